#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests, private to one folder:
#   pg-server.sh start DIR [utf8]
#                            initialises DIR/data (once), starts the server with
#                            its Unix socket in DIR/socket and no TCP (unless it
#                            runs already), creates a fresh database
#                            dmtavlin_test (dropping the last run's; with utf8:
#                            dmtavlin_test_utf8, UTF8 and a UTF-8 locale) and
#                            prints a libpq connection string for it
#   pg-server.sh stop DIR    stops the server (harmless when it is not running)
# The server never runs as root: under root it runs as the `postgres` system
# user, created when missing. Durability is off; nothing here is kept.
set -euo pipefail
action=${1:?usage: pg-server.sh start|stop DIR}
dir=${2:?usage: pg-server.sh start|stop DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
bin=${PG_BIN:-/usr/lib/postgresql/15/bin}
data=$dir/data
socket=$dir/socket
log=$dir/server.log

as_server() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

case $action in
  start)
    if [ "$(id -u)" -eq 0 ]; then
      id postgres >/dev/null 2>&1 ||
        useradd --system --home-dir /var/lib/postgresql --shell /bin/bash postgres
      chown postgres: "$dir"
    fi
    mkdir -p "$socket"
    [ "$(id -u)" -eq 0 ] && chown postgres: "$socket"
    if [ ! -s "$data/PG_VERSION" ]; then
      as_server "$bin/initdb" -D "$data" -U postgres --auth=trust --encoding=UTF8 \
        --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 ||
        { cat "$dir/initdb.log" >&2; exit 1; }
    fi
    if ! as_server "$bin/pg_ctl" -D "$data" status >/dev/null 2>&1; then
      as_server "$bin/pg_ctl" -D "$data" -l "$log" -w -t 60 \
        -o "-c listen_addresses='' -c unix_socket_directories='$socket' -c fsync=off \
-c synchronous_commit=off -c full_page_writes=off -c max_connections=200" start >/dev/null ||
        { cat "$log" >&2; exit 1; }
    fi
    # Bytes as the caller gives them; or, with utf8, the encoding and locale
    # most servers have (UPPER would fold non-ASCII letters there).
    db=dmtavlin_test
    encoding=(-E SQL_ASCII --locale=C)
    if [ "${3:-}" = utf8 ]; then
      db=dmtavlin_test_utf8
      encoding=(-E UTF8 --locale=C.UTF-8)
    fi
    as_server "$bin/dropdb" -h "$socket" -U postgres --if-exists "$db"
    as_server "$bin/createdb" -h "$socket" -U postgres -T template0 "${encoding[@]}" "$db"
    echo "host=$socket dbname=$db user=postgres"
    ;;
  stop)
    if [ -s "$data/postmaster.pid" ]; then
      as_server "$bin/pg_ctl" -D "$data" -m fast -w stop >/dev/null || true
    fi
    ;;
  *)
    echo "usage: pg-server.sh start|stop DIR" >&2
    exit 2
    ;;
esac
