# PostgreSQL on 127.0.0.1 for the test suites: one throw-away cluster per
# checkout, trust authentication, durability off for speed.
# Clients read .services/postgres/env: PG_HOST, PG_PORT, PG_USER, PG_DB.

_pg_bin() {
  local dir
  for dir in /usr/lib/postgresql/15/bin /usr/lib/postgresql/*/bin; do
    [ -x "$dir/pg_ctl" ] && { echo "$dir"; return 0; }
  done
  dir=$(dirname "$(command -v pg_ctl 2>/dev/null || echo /nonexistent/pg_ctl)")
  [ -x "$dir/initdb" ] && { echo "$dir"; return 0; }
  echo "postgres: initdb/pg_ctl not found (run scripts/bootstrap)" >&2
  return 1
}

# The server refuses to run as root, so as root everything runs as `postgres`.
_pg_as() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# Picks the directory holding data/ and server.log. It must be reachable by the
# postgres user and short enough for the socket path; otherwise (say a checkout
# under a private home) a per-checkout folder under /tmp is used.
_pg_home() {
  local dir="$SERVICES_ROOT/postgres" owner
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres: "$dir"
    if runuser -u postgres -- test -w "$dir" -a -x "$dir" && [ ${#dir} -le 70 ]; then
      echo "$dir"; return 0
    fi
  elif [ ${#dir} -le 70 ]; then
    echo "$dir"; return 0
  fi
  dir="/tmp/moku-services-$(printf %s "$SERVICES_ROOT" | sha1sum | cut -c1-12)/postgres"
  mkdir -p "$dir"
  chmod 711 "$(dirname "$dir")"
  chmod 700 "$dir"
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres: "$dir"
    owner=postgres
  else
    owner=$(id -un)
  fi
  if [ "$(stat -c %U "$dir")" != "$owner" ]; then
    echo "postgres: $dir is not owned by $owner" >&2
    return 1
  fi
  echo "$dir"
}

_pg_fail() {
  echo "postgres: $1" >&2
  if [ -n "${2:-}" ] && [ -s "$2" ]; then
    echo "--- tail of $2" >&2
    tail -n 30 "$2" >&2
  fi
  return 1
}

_pg_write_env() {
  local svc="$SERVICES_ROOT/postgres"
  printf 'PG_HOST=127.0.0.1\nPG_PORT=%s\nPG_USER=postgres\nPG_DB=moku_test\n' "$1" >"$svc/env.tmp"
  mv -f "$svc/env.tmp" "$svc/env"
  echo "$2" >"$svc/pid"
}

start_postgres() {
  local svc="$SERVICES_ROOT/postgres" bin home data log port pid
  bin=$(_pg_bin) || return 1
  home=$(_pg_home) || return 1
  data="$home/data" log="$home/server.log"
  local fresh=
  [ -f "$svc/datadir" ] || fresh=1
  echo "$data" >"$svc/datadir"

  # Already up (a second start): keep it and refresh what clients read.
  if [ -f "$data/postmaster.pid" ] && (cd / && _pg_as "$bin/pg_ctl" -D "$data" status >/dev/null 2>&1); then
    pid=$(sed -n 1p "$data/postmaster.pid")
    port=$(sed -n 4p "$data/postmaster.pid")
    _pg_write_env "$port" "$pid"
    echo "postgres: 127.0.0.1:$port"
    return 0
  fi

  # A folder under /tmp can outlive the checkout's .services: a fresh
  # .services gets a fresh cluster there too.
  [ -z "$fresh" ] || rm -rf "$data"
  if [ ! -f "$data/PG_VERSION" ]; then
    rm -rf "$data"
    (cd / && _pg_as "$bin/initdb" -D "$data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 --no-sync \
      >"$svc/initdb.log" 2>&1) || _pg_fail "initdb failed" "$svc/initdb.log" || return 1
  fi

  port=$(free_port)
  (cd / && _pg_as "$bin/pg_ctl" -D "$data" -l "$log" -w -t 30 \
    -o "-p $port -c listen_addresses=127.0.0.1 -c unix_socket_directories=$data -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
    start >"$svc/pg_ctl.log" 2>&1) || {
    cat "$svc/pg_ctl.log" >&2
    _pg_fail "server did not start" "$log"
    return 1
  }

  if ! "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U postgres -d postgres \
    >"$svc/psql.log" 2>&1 <<'SQL'
SELECT 'CREATE DATABASE moku_test' WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = 'moku_test') \gexec
\c moku_test
-- The name search's trigram extension, once and in public: made from a test's
-- scratch schema it would live there and go with it, and with it every other
-- test's trigram index.
CREATE EXTENSION IF NOT EXISTS pg_trgm SCHEMA public;
SQL
  then
    _pg_fail "could not create moku_test: $(cat "$svc/psql.log")" "$log"
    return 1
  fi

  pid=$(sed -n 1p "$data/postmaster.pid")
  _pg_write_env "$port" "$pid"
  echo "postgres: 127.0.0.1:$port"
}

stop_postgres() {
  local svc="$SERVICES_ROOT/postgres" bin data
  if [ -f "$svc/datadir" ] && bin=$(_pg_bin 2>/dev/null); then
    data=$(cat "$svc/datadir")
    # Once pg_ctl has seen it stop, the pid may linger as a zombie that
    # stop_pidfile would wait for in vain.
    if [ -f "$data/postmaster.pid" ] &&
      (cd / && _pg_as "$bin/pg_ctl" -D "$data" stop -m fast -w -t 20 >/dev/null 2>&1); then
      rm -f "$svc/pid"
    fi
  fi
  stop_pidfile postgres
  rm -f "$svc/env"
}
