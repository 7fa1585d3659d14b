#!/usr/bin/env bash
# Starts pontrel standalone on a SQLite database under ./data/.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -x build/release/bin/pontrel ]; then
  echo "nothing to run yet: the pontrel server is not built in this tree"
  exit 0
fi
exec build/release/bin/pontrel "$@"
