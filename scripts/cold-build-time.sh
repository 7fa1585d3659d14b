#!/usr/bin/env bash
# Measures a cold build of the test tree as CI's smallest machine would do it:
# a fresh clone of HEAD in a temporary folder, built on two cores
# (taskset -c 0,1, two jobs) with ccache off, and prints the wall time and the
# CPU time (user + system of every compiler and linker) in minutes.
#   scripts/cold-build-time.sh [REV]      (default HEAD)
# Set PONTREL_COLD_CORES to pin to other cores, e.g. "2,3".
set -euo pipefail
cd "$(dirname "$0")/.."
rev=${1:-HEAD}
cores=${PONTREL_COLD_CORES:-0,1}
jobs=$(( $(tr ',' '\n' <<<"$cores" | wc -l) ))

work=$(mktemp -d /tmp/pontrel-cold.XXXXXX)
trap 'rm -rf "$work"' EXIT
git clone -q --no-local . "$work/src"
git -C "$work/src" checkout -q --detach "$(git rev-parse "$rev")"

export CCACHE_DISABLE=1
cd "$work/src"
start=$(date +%s)
# bash's `times` after the build gives the CPU time of all waited-for children.
taskset -c "$cores" cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DPONTREL_SANITIZE=ON -DPONTREL_TESTS=ON >"$work/configure.log" 2>&1
taskset -c "$cores" cmake --build build/test -j "$jobs" >"$work/build.log" 2>&1 || {
  tail -30 "$work/build.log" >&2
  exit 1
}
end=$(date +%s)
# `times` must run in this shell, not in a pipe or a substitution (a subshell
# starts with no children's time of its own).
times >"$work/times.txt"
read -r cuser csys < <(tail -1 "$work/times.txt" | sed -E 's/([0-9]+)m([0-9.]+)s/\1 \2/g' \
  | awk '{print $1*60+$2, $3*60+$4}')
awk -v w="$((end - start))" -v u="$cuser" -v s="$csys" -v r="$(git rev-parse --short HEAD)" \
  -v c="$cores" -v n="$(nproc)" 'BEGIN {
    printf "cold build of the test tree at %s on cores %s (machine has %d): wall %.1f min, CPU %.1f min (user %.1f, system %.1f)\n",
      r, c, n, w / 60, (u + s) / 60, u / 60, s / 60 }'
# Ten slowest steps, from ninja's own log (milliseconds); the whole log is
# kept for a closer look.
log_copy=/tmp/pontrel-cold-$(git rev-parse --short HEAD).ninja_log
cp build/test/.ninja_log "$log_copy"
awk 'NR > 1 { printf "%8.1f s  %s\n", ($2 - $1) / 1000, $4 }' build/test/.ninja_log | sort -rn | head -10
echo "ninja's log: $log_copy"
