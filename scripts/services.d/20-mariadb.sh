# MariaDB on 127.0.0.1 for the test suites: one throw-away server per
# checkout, durability relaxed for speed. Clients read .services/mariadb/env:
# MYSQL_HOST, MYSQL_PORT, MYSQL_USER, MYSQL_PASSWORD, MYSQL_DB.

# Picks the directory holding data/, the log and the server's pid file. It must
# be reachable by the mysql user and short enough for the socket path;
# otherwise a per-checkout folder under /tmp is used.
_mariadb_home() {
  local dir="$SERVICES_ROOT/mariadb" owner
  if [ "$(id -u)" -eq 0 ]; then
    chown mysql: "$dir"
    if runuser -u mysql -- test -w "$dir" -a -x "$dir" && [ ${#dir} -le 80 ]; then
      echo "$dir"; return 0
    fi
  elif [ ${#dir} -le 80 ]; then
    echo "$dir"; return 0
  fi
  dir="/tmp/moku-services-$(printf %s "$SERVICES_ROOT" | sha1sum | cut -c1-12)/mariadb"
  mkdir -p "$dir"
  chmod 711 "$(dirname "$dir")"
  chmod 700 "$dir"
  if [ "$(id -u)" -eq 0 ]; then
    chown mysql: "$dir"
    owner=mysql
  else
    owner=$(id -un)
  fi
  if [ "$(stat -c %U "$dir")" != "$owner" ]; then
    echo "mariadb: $dir is not owned by $owner" >&2
    return 1
  fi
  echo "$dir"
}

_mariadb_fail() {
  echo "mariadb: $1" >&2
  if [ -n "${2:-}" ] && [ -s "$2" ]; then
    echo "--- tail of $2" >&2
    tail -n 30 "$2" >&2
  fi
  return 1
}

# True when pid $1 is a running MariaDB server. An exited server can linger as
# a zombie until init reaps it, and kill -0 still succeeds on one.
_mariadb_pid_alive() {
  local stat
  [ -n "$1" ] && stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ] && grep -qE '^(mariadbd|mysqld)$' "/proc/$1/comm" 2>/dev/null
}

# The same for the pid recorded in file $1.
_mariadb_alive() {
  [ -f "$1" ] && _mariadb_pid_alive "$(cat "$1" 2>/dev/null)"
}

start_mariadb() {
  local svc="$SERVICES_ROOT/mariadb" home data log port pid user=()
  command -v mariadbd >/dev/null || PATH="$PATH:/usr/sbin"
  command -v mariadbd >/dev/null || _mariadb_fail "mariadbd not found (run scripts/bootstrap)" || return 1
  home=$(_mariadb_home) || return 1
  data="$home/data" log="$home/server.log"
  local fresh=
  [ -f "$svc/datadir" ] || fresh=1
  echo "$data" >"$svc/datadir"
  [ "$(id -u)" -eq 0 ] && user=(--user=mysql)

  # Already up (a second start): keep it.
  if _mariadb_alive "$home/mariadbd.pid" && [ -f "$svc/env" ]; then
    cp "$home/mariadbd.pid" "$svc/pid"
    echo "mariadb: 127.0.0.1:$(sed -n 's/^MYSQL_PORT=//p' "$svc/env")"
    return 0
  fi
  # Running but we lost its port: restart it cleanly.
  _mariadb_alive "$home/mariadbd.pid" && { cp "$home/mariadbd.pid" "$svc/pid"; stop_mariadb; }

  # A folder under /tmp can outlive the checkout's .services: a fresh
  # .services gets a fresh server there too.
  [ -z "$fresh" ] || rm -rf "$data"
  if [ ! -d "$data/mysql" ]; then
    rm -rf "$data"
    mkdir -m 700 "$data"
    [ "$(id -u)" -eq 0 ] && chown mysql: "$data"
    mariadb-install-db --no-defaults "${user[@]}" --datadir="$data" \
      --auth-root-authentication-method=normal --skip-test-db --skip-name-resolve \
      >"$svc/install.log" 2>&1 || {
      rm -rf "$data"
      _mariadb_fail "mariadb-install-db failed" "$svc/install.log"
      return 1
    }
  fi

  port=$(free_port)
  rm -f "$home/mariadbd.pid"
  # The server opens the log as mysql: a root-owned file would lock it out.
  touch "$log"
  [ "$(id -u)" -eq 0 ] && chown mysql: "$log"
  setsid mariadbd --no-defaults "${user[@]}" --datadir="$data" --port="$port" \
    --bind-address=127.0.0.1 --socket="$data/mysqld.sock" \
    --pid-file="$home/mariadbd.pid" --log-error="$log" --skip-name-resolve \
    --innodb-flush-log-at-trx-commit=0 --character-set-server=utf8mb4 \
    --innodb-buffer-pool-dump-at-shutdown=0 --innodb-buffer-pool-load-at-startup=0 \
    </dev/null >>"$log" 2>&1 &
  pid=$!

  local client=(mariadb --no-defaults -h 127.0.0.1 -P "$port" -u root --connect-timeout=2)
  local ready='' deadline=$((SECONDS + 30))
  while ((SECONDS < deadline)); do
    if "${client[@]}" -e 'SELECT 1' >/dev/null 2>&1; then ready=1; break; fi
    _mariadb_pid_alive "$pid" || break
    sleep 0.1
  done
  if [ -z "$ready" ]; then
    kill "$pid" 2>/dev/null || true
    _mariadb_fail "server did not come up on 127.0.0.1:$port" "$log"
    return 1
  fi
  echo "$pid" >"$svc/pid"

  if ! "${client[@]}" >"$svc/setup.log" 2>&1 <<'SQL'
CREATE DATABASE IF NOT EXISTS moku_test CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS 'moku'@'127.0.0.1' IDENTIFIED BY 'moku';
GRANT ALL PRIVILEGES ON moku_test.* TO 'moku'@'127.0.0.1';
GRANT ALL PRIVILEGES ON `moku\_test\_%`.* TO 'moku'@'127.0.0.1';
SQL
  then
    _mariadb_fail "setup failed: $(cat "$svc/setup.log")" "$log"
    return 1
  fi

  printf 'MYSQL_HOST=127.0.0.1\nMYSQL_PORT=%s\nMYSQL_USER=moku\nMYSQL_PASSWORD=moku\nMYSQL_DB=moku_test\n' "$port" >"$svc/env.tmp"
  mv -f "$svc/env.tmp" "$svc/env"
  echo "mariadb: 127.0.0.1:$port"
}

stop_mariadb() {
  local svc="$SERVICES_ROOT/mariadb" data pid
  if [ -f "$svc/datadir" ] && _mariadb_alive "$svc/pid"; then
    data=$(cat "$svc/datadir")
    pid=$(cat "$svc/pid")
    # SHUTDOWN returns at once; mariadb-admin would poll in whole seconds.
    timeout 30 mariadb --no-defaults --socket="$data/mysqld.sock" -u root \
      --connect-timeout=3 -e SHUTDOWN >/dev/null 2>&1 || true
    for _ in $(seq 300); do _mariadb_pid_alive "$pid" || break; sleep 0.1; done
    _mariadb_pid_alive "$pid" || rm -f "$svc/pid"
  fi
  stop_pidfile mariadb
  rm -f "$svc/env"
}
