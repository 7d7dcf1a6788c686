#!/usr/bin/env bash
# Browser journeys: installs the locked npm project tests/e2e (playwright-core
# and axe, no browser download: the journeys drive Debian's chromium) when it
# has no install yet or its lock is newer than the install.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=tests/e2e

if ! command -v npm >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "e2e deps: installing npm"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends npm >/dev/null
fi

marker="$dir/node_modules/.package-lock.json"
if [ ! -f "$marker" ] || [ "$dir/package-lock.json" -nt "$marker" ]; then
  echo "e2e deps: npm ci in $dir"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  touch "$marker"
fi
