#!/usr/bin/env bash
# Configures (once) and builds one build tree.
#   scripts/build.sh release   -> build/release (RelWithDebInfo)
#   scripts/build.sh test      -> build/test (ASan + UBSan, with tests)
set -euo pipefail
cd "$(dirname "$0")/.."
tree=${1:-release}
shift || true
dir=build/$tree
# Let ccache hit across clones of the repository in other folders.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
# The trees compile with precompiled headers (cmake/pontrel.cmake); ccache
# caches such compiles only with these. A freshly built .gch is newer than
# the compile that reads it, which the mtime/ctime checks would refuse.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
case "$tree" in
  release) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPONTREL_TESTS=OFF) ;;
  test)    args=(-DCMAKE_BUILD_TYPE=Debug -DPONTREL_SANITIZE=ON -DPONTREL_TESTS=ON) ;;
  bench)   args=(-DCMAKE_BUILD_TYPE=Release -DPONTREL_TESTS=OFF -DPONTREL_BENCH=ON) ;;
  *) echo "unknown build tree: $tree" >&2; exit 2 ;;
esac
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${args[@]}" "$@"
fi
cmake --build "$dir"
