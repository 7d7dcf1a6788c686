# S3 peer: s3rver (it checks SigV4 signatures) on a free loopback port, with
# the bucket moku-test carrying the upload CORS rule, and moku-cors for the one
# test that rewrites a bucket's CORS (s3rver answers 500 to every request on a
# bucket whose CORS file is being rewritten). Starts on empty data; S3_DATA is
# where it keeps it, for tests that age an unfinished upload (see the peer's
# multipart.js).

start_s3() {
  local dir="$SERVICES_ROOT/s3" peer="$PWD/tests/peers/s3rver" port
  if [ -f "$dir/pid" ] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
    return 0
  fi
  [ -d "$peer/node_modules/@20minutes/s3rver" ] || bash scripts/deps/s3.sh
  port=$(free_port)
  rm -rf "$dir/data" "$dir/env"
  mkdir -p "$dir/data"
  (cd "$peer" && exec node start.js -d "$dir/data" -a 127.0.0.1 -p "$port" \
    --configure-bucket moku-test cors.xml --configure-bucket moku-cors cors.xml) </dev/null >"$dir/log" 2>&1 &
  echo $! >"$dir/pid"
  for _ in $(seq 200); do
    if ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
      echo "s3: s3rver exited; see $dir/log" >&2
      rm -f "$dir/pid"
      return 1
    fi
    if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/moku-test"; then
      cat >"$dir/env" <<ENV
S3_ENDPOINT=http://127.0.0.1:$port
S3_BUCKET=moku-test
S3_CORS_BUCKET=moku-cors
S3_ACCESS_KEY=S3RVER
S3_SECRET_KEY=S3RVER
S3_REGION=auto
S3_DATA=$dir/data
ENV
      return 0
    fi
    sleep 0.1
  done
  echo "s3: s3rver did not answer within 20 s; see $dir/log" >&2
  stop_pidfile s3
  return 1
}

stop_s3() {
  stop_pidfile s3
  rm -f "$SERVICES_ROOT/s3/env"
}
