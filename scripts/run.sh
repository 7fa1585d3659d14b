#!/usr/bin/env bash
# Starts pontrel standalone on a SQLite database under ./data/.
set -euo pipefail
cd "$(dirname "$0")/.."
# The binary so far loads its configuration and migrates its database, but
# serves nothing yet.
echo "nothing to run yet: build/release/bin/pontrel does not serve HTTP yet (try: build/release/bin/pontrel -version)"
exit 0
