#!/usr/bin/env bash
# Builds the sanitizer tree, starts the services the tests need, runs the whole
# suite with ctest and stops the services again, whatever happened.
set -euo pipefail
cd "$(dirname "$0")/.."

t0=$(date +%s)
scripts/build.sh test
t1=$(date +%s)
echo "build took $((t1 - t0)) s"

pgdir=$(mktemp -d /tmp/pontrel-pg.XXXXXX)
trap 'scripts/pg.sh stop "$pgdir"' EXIT
eval "$(scripts/pg.sh start "$pgdir")"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Gateways started by the tests cache OCI plugins here, not under /var/lib.
ocidir=$(mktemp -d /tmp/pontrel-oci.XXXXXX)
trap 'scripts/pg.sh stop "$pgdir"; rm -rf "$ocidir"' EXIT
export OCI_PLUGINS_CACHE_DIR=$ocidir
status=0
(cd build/test && ctest --output-on-failure --no-tests=error -j"$(nproc)" "$@") || status=$?
t2=$(date +%s)
echo "tests took $((t2 - t1)) s"
exit $status
