#!/usr/bin/env bash
# S3 test peer: installs the locked npm project tests/peers/s3rver and mends
# s3rver's SigV4 query canonicalisation, which must escape ! ' ( ) * like S3.
set -euo pipefail
cd "$(dirname "$0")/../.."
peer=tests/peers/s3rver

if ! command -v npm >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "s3 deps: installing npm"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends npm >/dev/null
fi

if [ ! -d "$peer/node_modules/@20minutes/s3rver" ]; then
  echo "s3 deps: npm ci in $peer"
  (cd "$peer" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi

auth="$peer/node_modules/@20minutes/s3rver/lib/middleware/authentication.js"
if grep -qF '[param, value].map(encodeURIComponent)' "$auth"; then
  sed -i 's/\[param, value\]\.map(encodeURIComponent)/[param, value].map(encodeURIComponentRFC3986)/' "$auth"
fi
grep -qF '[param, value].map(encodeURIComponentRFC3986)' "$auth" || {
  echo "s3 deps: could not mend $auth" >&2
  exit 1
}
