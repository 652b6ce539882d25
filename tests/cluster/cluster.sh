#!/usr/bin/env bash
# A cluster of hosts on one machine: network namespaces joined by a bridge that lives in a
# namespace of its own, so that no address is added outside them. Two database hosts (db1: a
# PostgreSQL primary; db2: a hot standby streaming from it, synchronously) and K relay hosts, each
# relay writing through a multi-host connection string (db1, db2: the one that takes writes) and
# reading from db2; a client host from which the tests speak to the relays.
#
#   cluster.sh probe                 exit 0 when namespaces can be made here, 77 (with why) if not
#   cluster.sh up DIR K RELAY_BIN    make the hosts, start the servers and the relays; state in DIR
#                                    (CLUSTER_APPLY_DELAY_MS: the standby replays that much late;
#                                    CLUSTER_DELAY_MS: each way between two hosts takes that long)
#   cluster.sh down DIR              stop everything and remove the hosts and DIR (idempotent)
#   cluster.sh exec DIR HOST CMD...  run CMD on HOST (db1, db2, r1..rK, client)
#   cluster.sh kill-db DIR HOST      kill HOST's PostgreSQL at once (as a crash)
#   cluster.sh promote DIR HOST      promote HOST's standby; returns once it takes writes
#   cluster.sh psql DIR HOST SQL     run SQL on HOST's database; prints the rows, unaligned
#   cluster.sh cut DIR HOST          drop every packet between HOST and the database hosts
#   cluster.sh heal DIR HOST         undo cut
#
# Addresses: 10.213.0.1 db1, .2 db2, .10+i relay i (port 7000), .100 the client.
# Replication is synchronous with synchronous_commit = remote_apply: a commit returns only once the
# standby has applied it, so an acknowledged event survives the primary's loss and every relay
# reading from the standby sees it as soon as it is acknowledged.
set -euo pipefail
command="${1:-}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
net=10.213.0

fail_probe() {
  echo "$1: skipping the cluster tests" >&2
  exit 77
}

probe() {
  [ "$(id -u)" = 0 ] || fail_probe "not root"
  command -v ip >/dev/null || fail_probe "no ip (iproute2)"
  command -v nft >/dev/null || fail_probe "no nft (nftables)"
  "$here/../postgresql/server.sh" probe 2>/dev/null || fail_probe "PostgreSQL is not installed"
  local name="pmprobe$$"
  ip netns add "$name" 2>/dev/null || fail_probe "cannot make network namespaces"
  local ok=1
  ip -n "$name" link add br0 type bridge 2>/dev/null || ok=0
  ip netns exec "$name" nft add table inet probe 2>/dev/null || ok=0
  ip netns del "$name"
  [ "$ok" = 1 ] || fail_probe "cannot make a bridge or nftables rules in a namespace"
}

bindir() {
  local found=""
  for candidate in "$(pg_config --bindir 2>/dev/null || true)" /usr/lib/postgresql/*/bin; do
    if [ -n "$candidate" ] && [ -x "$candidate/initdb" ]; then found="$candidate"; fi
  done
  echo "$found"
}

# Namespace names carry DIR's own id, so that clusters of concurrent runs never meet.
prefix_of() { cat "$1/prefix"; }
ns() { echo "$(prefix_of "$dir")-$1"; }
as_pg() { runuser -u nobody -- "$@"; }
pg_in() { # HOST CMD...: a PostgreSQL program on HOST as the server's owner
  local host="$1"
  shift
  ip netns exec "$(ns "$host")" runuser -u nobody -- "$@"
}

add_host() { # HOST ADDRESS
  local host="$1" address="$2" sw
  sw="$(ns sw)"
  ip netns add "$(ns "$host")"
  echo "$host" >>"$dir/hosts"
  ip -n "$(ns "$host")" link set lo up
  if [ "${CLUSTER_DELAY_MS:-0}" != 0 ] && [ "$host" != client ]; then
    # The kernel has no delay of its own here: the host's interface is a tap of a switch of its
    # own, joined to the bridge's switch through a wire that holds each frame back half the delay,
    # so that from host to host each way takes CLUSTER_DELAY_MS. The client's link has none.
    if [ ! -e "$dir/sw.ctl" ]; then
      ip netns exec "$sw" vde_switch --daemon --sock "$dir/sw.ctl" --tap vmain --pidfile "$dir/sw.vde.pid"
      ip -n "$sw" link set vmain master br0 up
    fi
    ip netns exec "$(ns "$host")" vde_switch --daemon --sock "$dir/$host.ctl" --tap eth0 --pidfile "$dir/$host.vde.pid"
    wirefilter --daemon -v "$dir/$host.ctl:$dir/sw.ctl" -d "$(awk "BEGIN { print ${CLUSTER_DELAY_MS} / 2 }")" \
      --pidfile "$dir/$host.wire.pid"
  else
    ip -n "$sw" link add "p-$host" type veth peer name eth0 netns "$(ns "$host")"
    ip -n "$sw" link set "p-$host" master br0 up
  fi
  ip -n "$(ns "$host")" addr add "$address/24" dev eth0
  ip -n "$(ns "$host")" link set eth0 up
}

start_pg() { # HOST ADDRESS EXTRA_OPTIONS
  local host="$1" address="$2" extra="${3:-}"
  pg_in "$host" "$pg/pg_ctl" -D "$dir/$host/data" -l "$dir/$host/server.log" -w -t 60 \
    -o "-c listen_addresses=$address -c unix_socket_directories=$dir/$host -c port=5432 -c fsync=on -c max_connections=200 $extra" start </dev/null >/dev/null 2>&1
}

up() {
  local k="$1" relay_bin
  relay_bin="$(realpath "$2")"
  pg="$(bindir)"
  mkdir -p "$dir"
  chmod 755 "$dir"
  echo "pmc$(printf '%05d' $(($$ % 100000)))" >"$dir/prefix"
  : >"$dir/hosts"
  echo sw >>"$dir/hosts"
  ip netns add "$(ns sw)"
  ip -n "$(ns sw)" link add br0 type bridge
  ip -n "$(ns sw)" link set br0 up
  add_host db1 "$net.1"
  add_host db2 "$net.2"
  add_host client "$net.100"
  for i in $(seq 1 "$k"); do add_host "r$i" "$net.$((10 + i))"; done

  # The primary: trust inside the cluster's own network only, replication included.
  mkdir -p "$dir/db1" "$dir/db2"
  chown nobody "$dir/db1" "$dir/db2"
  chmod 700 "$dir/db1" "$dir/db2"
  as_pg "$pg/initdb" -D "$dir/db1/data" -A trust -U pellmire -E UTF8 --locale=C >"$dir/db1/initdb.log" 2>&1
  echo "host all all $net.0/24 trust" >>"$dir/db1/data/pg_hba.conf"
  echo "host replication all $net.0/24 trust" >>"$dir/db1/data/pg_hba.conf"
  start_pg db1 "$net.1"
  pg_in db1 "$pg/psql" -qAt -v ON_ERROR_STOP=1 -h "$dir/db1" -U pellmire -d postgres -c 'CREATE DATABASE pellmire' >/dev/null
  pg_in db1 "$pg/psql" -qAt -v ON_ERROR_STOP=1 -h "$dir/db1" -U pellmire -d pellmire -f - \
    <"$here/../../db/schema-postgresql.sql" >/dev/null

  pg_in db2 "$pg/pg_basebackup" -D "$dir/db2/data" -R -X stream -c fast \
    -d "host=$net.1 port=5432 user=pellmire application_name=db2" >"$dir/db2/basebackup.log" 2>&1
  # CLUSTER_APPLY_DELAY_MS holds the standby's replay back, as a loaded standby lags.
  start_pg db2 "$net.2" "-c hot_standby_feedback=on -c recovery_min_apply_delay=${CLUSTER_APPLY_DELAY_MS:-0}ms"
  # Synchronous from here: the primary waits for db2 to apply each commit. Set once the standby
  # is copied, so that it is not in the standby's files: promoted, it has no standby of its own
  # and must not wait for one.
  pg_in db1 "$pg/psql" -qAt -v ON_ERROR_STOP=1 -h "$dir/db1" -U pellmire -d postgres \
    -c "ALTER SYSTEM SET synchronous_standby_names = 'db2'" -c "ALTER SYSTEM SET synchronous_commit = 'remote_apply'" \
    -c "SELECT pg_reload_conf()" >/dev/null
  local i
  for i in $(seq 1 100); do
    [ "$(pg_in db1 "$pg/psql" -qAt -h "$dir/db1" -U pellmire -d postgres -c "SELECT sync_state FROM pg_stat_replication WHERE application_name = 'db2'")" = sync ] && break
    sleep 0.1
  done

  # Odd relays name the databases by URL, even ones in the keyword form: both are what operators write.
  local write read
  for i in $(seq 1 "$k"); do
    if [ $((i % 2)) = 1 ]; then
      write="postgresql://pellmire@$net.1:5432,$net.2:5432/pellmire?target_session_attrs=read-write"
      read="postgresql://pellmire@$net.2:5432/pellmire"
    else
      write="host=$net.1,$net.2 port=5432,5432 user=pellmire dbname=pellmire target_session_attrs=read-write"
      read="host=$net.2 user=pellmire dbname=pellmire"
    fi
    mkdir -p "$dir/r$i/db"
    # The client host is the tests' and the benchmark's load, not a client the limits are for.
    printf '[database]\nbackend = "postgresql"\nurl = "%s"\nread_url = "%s"\n[limits]\nrate_exempt_addresses = ["%s"]\n' \
      "$write" "$read" "$net.100" >"$dir/r$i/pellmire.toml"
    # The relay writes its own pid: what started it may fork on the way.
    (cd "$dir/r$i" && ip netns exec "$(ns "r$i")" sh -c 'echo $$ >pid; exec "$0" -p 7000' "$relay_bin" \
      </dev/null >"$dir/r$i/relay.log" 2>&1 &)
  done
  for i in $(seq 1 "$k"); do
    local n
    for n in $(seq 1 150); do
      grep -q "WebSocket relay started" "$dir/r$i/relay.log" 2>/dev/null && break
      if [ -f "$dir/r$i/pid" ] && ! kill -0 "$(cat "$dir/r$i/pid")" 2>/dev/null; then cat "$dir/r$i/relay.log" >&2; exit 1; fi
      sleep 0.1
    done
  done
}

down() {
  [ -d "$dir" ] || return 0
  pg="$(bindir)"
  local pidfile
  for pidfile in "$dir"/r*/pid; do
    [ -f "$pidfile" ] && kill -9 "$(cat "$pidfile")" 2>/dev/null || true
  done
  local host
  for host in db1 db2; do
    if [ -f "$dir/$host/data/postmaster.pid" ]; then
      as_pg "$pg/pg_ctl" -D "$dir/$host/data" -m immediate stop >/dev/null 2>&1 || true
    fi
  done
  for pidfile in "$dir"/*.wire.pid "$dir"/*.vde.pid; do
    [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
  done
  if [ -f "$dir/prefix" ] && [ -f "$dir/hosts" ]; then
    while read -r host; do ip netns del "$(ns "$host")" 2>/dev/null || true; done <"$dir/hosts"
  fi
  rm -rf "$dir"
}

case "$command" in
  probe) probe ;;
  up)
    dir="${2:?DIR}"
    trap 'status=$?; [ $status = 0 ] || down; exit $status' EXIT
    trap 'exit 1' INT TERM
    up "${3:?K}" "${4:?relay binary}"
    ;;
  down) dir="${2:?DIR}"; down ;;
  exec)
    dir="${2:?DIR}"
    host="${3:?HOST}"
    shift 3
    exec ip netns exec "$(ns "$host")" "$@"
    ;;
  kill-db)
    dir="${2:?DIR}"
    kill -9 "$(head -1 "$dir/${3:?HOST}/data/postmaster.pid")"
    ;;
  promote)
    dir="${2:?DIR}"
    pg="$(bindir)"
    as_pg "$pg/pg_ctl" -D "$dir/${3:?HOST}/data" -w -t 60 promote >/dev/null
    ;;
  psql)
    dir="${2:?DIR}"
    pg="$(bindir)"
    pg_in "${3:?HOST}" "$pg/psql" -qAt -v ON_ERROR_STOP=1 -h "$dir/$3" -U pellmire -d pellmire -c "${4:?SQL}"
    ;;
  cut)
    dir="${2:?DIR}"
    ip netns exec "$(ns "${3:?HOST}")" nft -f - <<EOF
table inet cut {
  chain out { type filter hook output priority 0; ip daddr { $net.1, $net.2 } drop; }
  chain in { type filter hook input priority 0; ip saddr { $net.1, $net.2 } drop; }
}
EOF
    ;;
  heal)
    dir="${2:?DIR}"
    ip netns exec "$(ns "${3:?HOST}")" nft delete table inet cut
    ;;
  *) echo "usage: $0 probe|up|down|exec|kill-db|promote|psql|cut|heal ..." >&2; exit 2 ;;
esac
