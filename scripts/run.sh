#!/usr/bin/env bash
# Starts pontrel standalone on a SQLite database under ./data/.
#
# First run: writes a local .env (never overwriting one that exists) with a
# fresh ENCRYPTION_KEY and JWT_SECRET, migrates the database and creates an
# admin token, kept in data/admin-token (mode 0600). Later runs reuse all of
# it. Stop the server with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/release/bin/pontrel
[ -x "$bin" ] || { echo "run.sh: $bin is not built (make build)" >&2; exit 1; }

random_text() {  # 32 printable characters
  head -c 64 /dev/urandom | base64 -w0 | tr -d "/+=" | head -c 32
}

if [ ! -f .env ]; then
  umask 077
  {
    echo "# Written by make run for a local standalone gateway."
    echo "ENCRYPTION_KEY=$(random_text)"
    echo "JWT_SECRET=$(random_text)$(random_text)"
    echo "GATEWAY_MODE=standalone"
    echo "DATABASE_TYPE=sqlite"
    echo "DATABASE_DSN=file:./data/pontrel.db?cache=shared&mode=rwc"
  } > .env
  umask 022
  echo "make run: wrote .env with a fresh encryption key"
fi
mkdir -p data
# Plugins fetched from OCI registries are cached beside the database unless
# the .env says otherwise (the built-in default lies under /var/lib).
grep -q '^OCI_PLUGINS_CACHE_DIR=' .env 2>/dev/null || export OCI_PLUGINS_CACHE_DIR=${OCI_PLUGINS_CACHE_DIR:-$PWD/data/oci-plugins}

"$bin" -migrate >/dev/null || { echo "run.sh: migrations failed" >&2; "$bin" -migrate; exit 1; }

if [ ! -s data/admin-token ]; then
  out=$("$bin" -create-admin-token -admin-name "make run admin") || { echo "$out" >&2; exit 1; }
  token=$(printf '%s\n' "$out" | sed -n 's/^Token: //p' | head -n 1)
  [ -n "$token" ] || { echo "run.sh: no token in the output of -create-admin-token" >&2; exit 1; }
  (umask 077 && printf '%s\n' "$token" > data/admin-token)
  echo "make run: admin token (shown once): $token"
fi

port=$(sed -n 's/^PORT=//p' .env | tail -n 1)
echo "make run: admin token in data/admin-token; listening on http://127.0.0.1:${PORT:-${port:-8080}}"
echo "make run: try  curl -H \"Authorization: Bearer \$(cat data/admin-token)\" http://127.0.0.1:${PORT:-${port:-8080}}/api/v1/system/info"
exec "$bin"
