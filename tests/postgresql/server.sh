#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests: its own cluster in DIR (initdb), reached only
# through a Unix socket in DIR, fsync on, run as an unprivileged user when called as root.
#
#   server.sh start DIR        make and start the cluster; prints its base URL
#   server.sh stop DIR         stop it (fast shutdown) and remove DIR
#   server.sh kill DIR         stop it at once (immediate shutdown: crash recovery at the next start)
#   server.sh restart DIR      start it again after stop-keep or kill
#   server.sh stop-keep DIR    stop it, keeping DIR
#   server.sh createdb DIR NAME [SCHEMA]  a database NAME (with SCHEMA applied); prints its URL
#   server.sh psql DIR NAME SQL            runs SQL in database NAME; prints the rows, unaligned
#   server.sh standby DIR PRIMARY_DIR      a hot standby of the server in PRIMARY_DIR, streaming
#                                          from it, in DIR; prints its base URL
#
# Exit status 77 when no PostgreSQL server is installed: callers skip their tests.
set -euo pipefail
command="${1:-}"
dir="${2:-}"
[ "$command" = probe ] || [ -n "$dir" ] || { echo "usage: $0 start|stop|kill|restart|stop-keep|createdb DIR [NAME [SCHEMA]]" >&2; exit 2; }
# Absolute, since the server's programs run from another directory.
[ -z "$dir" ] || dir="$(realpath -m -- "$dir")"

bindir=""
for candidate in "$(pg_config --bindir 2>/dev/null || true)" /usr/lib/postgresql/*/bin; do
  if [ -n "$candidate" ] && [ -x "$candidate/initdb" ] && [ -x "$candidate/pg_ctl" ]; then bindir="$candidate"; fi
done
if [ -z "$bindir" ]; then
  echo "PostgreSQL server is not installed (no initdb): skipping the PostgreSQL tests" >&2
  exit 77
fi

# The server refuses to run as root. Its user may not enter the caller's directory (the build
# tree, under root's home), and each of its programs would say so: they start from / instead.
as_owner() {
  if [ "$(id -u)" = 0 ]; then
    (cd / && runuser -u nobody -- "$@")
  else
    "$@"
  fi
}

# The socket file is DIR/.s.PGSQL.5432: each cluster has its own directory, so no port is shared.
port=5432
url_of() { echo "postgresql://pellmire@/$1?host=$dir&port=$port"; }
ctl() { as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" "$@" >/dev/null; }
start_server() {
  ctl -w -t 30 -o "-c listen_addresses= -c unix_socket_directories=$dir -c port=$port -c fsync=on -c synchronous_commit=on -c max_connections=300" start
}

case "$command" in
  probe) exit 0 ;;
  start)
    mkdir -p "$dir"
    if [ "$(id -u)" = 0 ]; then chown nobody "$dir"; fi
    chmod 700 "$dir"
    as_owner "$bindir/initdb" -D "$dir/data" -A trust -U pellmire -E UTF8 --locale=C >"$dir/initdb.log" 2>&1 \
      || { cat "$dir/initdb.log" >&2; exit 1; }
    start_server
    url_of postgres
    ;;
  restart) start_server ;;
  stop-keep) ctl -w -m fast stop ;;
  kill) ctl -m immediate stop || true ;;
  stop)
    if [ -f "$dir/data/postmaster.pid" ]; then ctl -w -m fast stop || ctl -m immediate stop || true; fi
    rm -rf "$dir"
    ;;
  createdb)
    name="${3:?database name}"
    schema="${4:-}"
    as_owner "$bindir/psql" -qAt -v ON_ERROR_STOP=1 -h "$dir" -p "$port" -U pellmire -d postgres \
      -c "CREATE DATABASE \"$name\"" >/dev/null
    if [ -n "$schema" ]; then
      as_owner "$bindir/psql" -qAt -v ON_ERROR_STOP=1 -h "$dir" -p "$port" -U pellmire -d "$name" -f - <"$schema" >/dev/null
    fi
    url_of "$name"
    ;;
  standby)
    primary="${3:?primary directory}"
    mkdir -p "$dir"
    if [ "$(id -u)" = 0 ]; then chown nobody "$dir"; fi
    chmod 700 "$dir"
    as_owner "$bindir/pg_basebackup" -D "$dir/data" -R -X stream -c fast -h "$primary" -p "$port" -U pellmire >"$dir/basebackup.log" 2>&1 \
      || { cat "$dir/basebackup.log" >&2; exit 1; }
    start_server
    url_of postgres
    ;;
  psql)
    as_owner "$bindir/psql" -qAt -v ON_ERROR_STOP=1 -h "$dir" -p "$port" -U pellmire -d "${3:?database name}" -c "${4:?SQL}"
    ;;
  *) echo "unknown command $command" >&2; exit 2 ;;
esac
