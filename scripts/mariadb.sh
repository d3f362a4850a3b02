# Sourced by scripts/test: a private MariaDB server for the database tests.
# It lives in a temporary directory, listens only on a Unix socket there and
# is stopped by its own pid; a system instance is never touched.
#
# mariadb_start: installs a fresh data directory, starts the server, waits a
# bounded time for it, creates the test database and exports its connection
# text as EPHGATE_TEST_MARIADB. mariadb_stop: stops the server and removes
# the directory; safe to call more than once.

mariadb_dir=""
mariadb_pid=""

mariadb_start() {
  local wait_tenths=${EPHGATE_MARIADB_WAIT:-300}
  mariadb_dir=$(mktemp -d "${TMPDIR:-/tmp}/ephgate-mariadb.XXXXXX") || return 1
  if ! mariadb-install-db --no-defaults --user=root --datadir="$mariadb_dir/data" \
      --auth-root-authentication-method=normal --skip-test-db >"$mariadb_dir/install.log" 2>&1; then
    tail -n 20 "$mariadb_dir/install.log" >&2
    echo "mariadb: mariadb-install-db failed" >&2
    return 1
  fi
  mariadbd --no-defaults --user=root --datadir="$mariadb_dir/data" --socket="$mariadb_dir/sock" \
    --skip-networking --pid-file="$mariadb_dir/mariadbd.pid" --log-error="$mariadb_dir/error.log" \
    --character-set-server=utf8mb4 --innodb-buffer-pool-size=32M --innodb-flush-log-at-trx-commit=0 --max-connections=500 >/dev/null 2>&1 &
  mariadb_pid=$!
  local i
  for ((i = 0; i < wait_tenths; i++)); do
    if ! kill -0 "$mariadb_pid" 2>/dev/null; then
      tail -n 20 "$mariadb_dir/error.log" >&2
      echo "mariadb: the server ended while starting" >&2
      mariadb_pid=""
      return 1
    fi
    if [ -S "$mariadb_dir/sock" ] &&
        mariadb --no-defaults -uroot --socket="$mariadb_dir/sock" -e 'CREATE DATABASE IF NOT EXISTS ephgate_test CHARACTER SET utf8mb4' 2>/dev/null; then
      export EPHGATE_TEST_MARIADB="root@unix($mariadb_dir/sock)/ephgate_test"
      echo "== mariadb: private server $mariadb_pid on $mariadb_dir/sock"
      return 0
    fi
    sleep 0.1
  done
  tail -n 20 "$mariadb_dir/error.log" >&2
  echo "mariadb: the server did not answer within $((wait_tenths / 10)) s" >&2
  return 1
}

mariadb_stop() {
  if [ -n "$mariadb_pid" ]; then
    kill "$mariadb_pid" 2>/dev/null
    local i
    for ((i = 0; i < 300; i++)); do
      kill -0 "$mariadb_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$mariadb_pid" 2>/dev/null
    wait "$mariadb_pid" 2>/dev/null
    mariadb_pid=""
  fi
  if [ -n "$mariadb_dir" ]; then
    rm -rf "$mariadb_dir"
    mariadb_dir=""
  fi
  unset EPHGATE_TEST_MARIADB
}
