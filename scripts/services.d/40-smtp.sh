#!/usr/bin/env bash
# SMTP peer: tests/peers/smtp/peer.py (aiosmtpd) on three free loopback
# ports: one demanding STARTTLS and one speaking implicit TLS, both demanding
# AUTH with a fixed test user, and one offering neither. A fresh self-signed
# certificate for localhost and 127.0.0.1 is made at each start. Received
# messages land in .services/smtp/maildir, one JSON file each.
# Clients read .services/smtp/env: SMTP_HOST, SMTP_PORT, SMTPS_PORT,
# SMTP_OPEN_PORT, SMTP_USER, SMTP_PASSWORD, SMTP_CA_FILE, SMTP_MAILDIR.
# Also runs on its own: scripts/services.d/40-smtp.sh start|stop|status.

start_smtp() {
  local dir="$SERVICES_ROOT/smtp" peer="$PWD/tests/peers/smtp/peer.py"
  if [ -f "$dir/pid" ] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
    return 0
  fi
  mkdir -p "$dir"
  rm -rf "$dir/maildir" "$dir/env"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" >"$dir/openssl.log" 2>&1 || {
    echo "smtp: could not make a certificate; see $dir/openssl.log" >&2
    return 1
  }
  PYTHONUNBUFFERED=1 /usr/bin/python3 "$peer" --host 127.0.0.1 \
    --cert "$dir/cert.pem" --key "$dir/key.pem" \
    --user mailer@moku.test --password moku-smtp-test \
    --maildir "$dir/maildir" --env "$dir/env" </dev/null >"$dir/log" 2>&1 &
  echo $! >"$dir/pid"
  for _ in $(seq 200); do
    if ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
      echo "smtp: peer exited; see $dir/log" >&2
      rm -f "$dir/pid"
      return 1
    fi
    if [ -f "$dir/env" ]; then
      head -n 1 "$dir/log"
      return 0
    fi
    sleep 0.1
  done
  echo "smtp: peer did not listen within 20 s; see $dir/log" >&2
  stop_pidfile smtp
  return 1
}

stop_smtp() {
  stop_pidfile smtp
  rm -f "$SERVICES_ROOT/smtp/env"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  cd "$(dirname "$0")/../.."
  export SERVICES_ROOT="$PWD/.services"
  # The same as scripts/services, which sources this file instead.
  stop_pidfile() {
    local pidfile="$SERVICES_ROOT/$1/pid" pid
    [ -f "$pidfile" ] || return 0
    pid=$(cat "$pidfile")
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$pidfile"
  }
  case "${1:-}" in
    start) start_smtp ;;
    stop) stop_smtp ;;
    status)
      if [ -f "$SERVICES_ROOT/smtp/pid" ] && kill -0 "$(cat "$SERVICES_ROOT/smtp/pid")" 2>/dev/null; then
        echo "smtp: running"
      else
        echo "smtp: stopped"
      fi
      ;;
    *)
      echo "usage: scripts/services.d/40-smtp.sh start|stop|status" >&2
      exit 2
      ;;
  esac
fi
