#!/usr/bin/env bash
# Web: the npm projects the build embeds (web/, the browser application;
# src/web/swagger, the documentation page's files) and the test suite's
# Swagger validator (tests/swagger). Each gets `npm ci` when it has no
# install yet or its lock is newer than the install.
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v npm >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "web deps: installing npm"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends npm >/dev/null
fi

install() {
  local dir=$1
  shift
  [ -f "$dir/package-lock.json" ] || return 0
  local marker="$dir/node_modules/.package-lock.json"
  if [ ! -f "$marker" ] || [ "$dir/package-lock.json" -nt "$marker" ]; then
    echo "web deps: npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error "$@" >/dev/null)
    touch "$marker"
  fi
}

install web
# swagger-ui-dist's dependency has an install script that only reports usage.
install src/web/swagger --ignore-scripts
install tests/swagger
