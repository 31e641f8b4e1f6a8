#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests, private to one folder:
#   pg-server.sh start DIR [utf8] [tcp]
#                            initialises DIR/data (once), starts the server with
#                            its Unix socket in DIR/socket and no TCP (unless it
#                            runs already), creates a fresh database
#                            dmtavlin_test (dropping the last run's; with utf8:
#                            dmtavlin_test_utf8, UTF8 and a UTF-8 locale) and
#                            prints a libpq connection string for it
#                            with tcp, the server listens on 127.0.0.1 too, on a
#                            free port, with TLS (a self-signed certificate) and
#                            a password (fresh at each start, in DIR/password:
#                            give it as PGPASSWORD) for connections from there;
#                            the string printed then names that address (for
#                            the Windows programs under Wine, which cannot
#                            reach a Unix socket)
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

utf8=0
tcp=0
for option in "${@:3}"; do
  case $option in
    utf8) utf8=1 ;;
    tcp) tcp=1 ;;
    *) echo "pg-server.sh: unknown option $option" >&2; exit 2 ;;
  esac
done

# Writes the TCP settings into the data folder (once): the certificate, and
# client authentication by password over TLS from 127.0.0.1 only.
prepare_tcp() {
  if [ ! -s "$data/server.crt" ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
      -subj /CN=127.0.0.1 -keyout "$data/server.key" -out "$data/server.crt" 2>/dev/null
    chmod 600 "$data/server.key"
    [ "$(id -u)" -eq 0 ] && chown postgres: "$data/server.key" "$data/server.crt"
  fi
  printf '%s\n' 'local all all trust' 'hostssl all all 127.0.0.1/32 scram-sha-256' \
    >"$data/pg_hba.conf"
}

# Starts the server on the Unix socket alone, or (tcp) on 127.0.0.1 too at
# the first free port from a pseudo-random start; DIR/port names it.
start_server() {
  local settings="-c unix_socket_directories='$socket' -c fsync=off -c synchronous_commit=off \
-c full_page_writes=off -c max_connections=200"
  if [ "$tcp" = 0 ]; then
    rm -f "$dir/port"
    as_server "$bin/pg_ctl" -D "$data" -l "$log" -w -t 60 \
      -o "-c listen_addresses='' $settings" start >/dev/null || { cat "$log" >&2; exit 1; }
    return
  fi
  prepare_tcp
  local port=$((20000 + RANDOM % 30000)) try
  for try in 1 2 3 4 5 6 7 8 9 10; do
    if as_server "$bin/pg_ctl" -D "$data" -l "$log" -w -t 60 \
      -o "-c listen_addresses='127.0.0.1' -p $port -c ssl=on $settings" start >/dev/null; then
      echo "$port" >"$dir/port"
      return
    fi
    grep -q 'could not bind\|could not create any TCP' "$log" || { cat "$log" >&2; exit 1; }
    port=$((port + 1 + RANDOM % 100))
  done
  cat "$log" >&2
  exit 1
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
    if as_server "$bin/pg_ctl" -D "$data" status >/dev/null 2>&1 &&
      [ "$tcp" = "$([ -s "$dir/port" ] && echo 1 || echo 0)" ]; then
      :  # runs already, as asked
    else
      as_server "$bin/pg_ctl" -D "$data" -m fast -w stop >/dev/null 2>&1 || true
      start_server
    fi
    # Bytes as the caller gives them; or, with utf8, the encoding and locale
    # most servers have (UPPER would fold non-ASCII letters there).
    db=dmtavlin_test
    encoding=(-E SQL_ASCII --locale=C)
    if [ "$utf8" = 1 ]; then
      db=dmtavlin_test_utf8
      encoding=(-E UTF8 --locale=C.UTF-8)
    fi
    port=5432
    [ -s "$dir/port" ] && port=$(cat "$dir/port")
    as_server "$bin/dropdb" -h "$socket" -p "$port" -U postgres --if-exists "$db"
    as_server "$bin/createdb" -h "$socket" -p "$port" -U postgres -T template0 "${encoding[@]}" "$db"
    if [ "$tcp" = 1 ]; then
      # Not in the string: a password there is a warning of the tool's and
      # visible on command lines.
      password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
      as_server "$bin/psql" -h "$socket" -p "$port" -U postgres -d "$db" -qAt \
        -c "ALTER ROLE postgres PASSWORD '$password'" >/dev/null
      (umask 077 && echo "$password" >"$dir/password")
      echo "host=127.0.0.1 port=$port dbname=$db user=postgres sslmode=require"
    else
      echo "host=$socket dbname=$db user=postgres"
    fi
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
