#!/usr/bin/env bash
# Builds the benchmark tree and runs every micro-benchmark in it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh bench
found=0
for b in build/bench/bin/bench_*; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  "$b"
done
[ $found -eq 1 ] || echo "no benchmarks built yet"
