#!/usr/bin/env bash
# Runs every browser journey against $MOKU_BIN and the test peers that
# scripts/services started. Installs the locked npm project first when it is
# missing or older than its lock, and starts from an empty screenshot folder.
set -euo pipefail
cd "$(dirname "$0")"

marker=node_modules/.package-lock.json
if [ ! -f "$marker" ] || [ package-lock.json -nt "$marker" ]; then
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
  touch "$marker"
fi

shots=${MOKU_E2E_SCREENSHOTS:-../../build/e2e-screenshots}
rm -rf "$shots"
mkdir -p "$shots"
export MOKU_E2E_SCREENSHOTS=$(cd "$shots" && pwd)
exec node --test --test-concurrency="${MOKU_E2E_JOBS:-1}" journeys/
