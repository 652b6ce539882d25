#!/usr/bin/env bash
# Ingest, REQ rate and cross-host live delivery of relays on K hosts over one primary with a
# synchronous standby (tests/cluster/cluster.sh), for each K given. As root.
#
#   bench/cluster/run.sh [RELAY_BIN] [HOSTS...]     e.g. bench/cluster/run.sh build/pellmire 1 2 4
#
# Environment: EVENTS per relay host (20000), CONNECTIONS per relay host (16), WINDOW events in
# flight per connection (32), REQ_SECONDS (10), LIVE_ROUNDS (500), DELAYS: the one-way delays
# between hosts to run with, in ms ("0 2"; the client host's own link has none).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
cluster="$root/tests/cluster/cluster.sh"
relay="$(realpath "${1:-$root/build/pellmire}")"
shift || true
hosts=("$@")
[ $# -gt 0 ] || hosts=(1 2 4)
events="${EVENTS:-20000}" connections="${CONNECTIONS:-16}" window="${WINDOW:-32}"
req_seconds="${REQ_SECONDS:-10}" live_rounds="${LIVE_ROUNDS:-500}" delays="${DELAYS:-0 2}"
"$cluster" probe

work="$(mktemp -d)"
chmod 755 "$work"
trap '"$cluster" down "$work/c" || true; rm -rf "$work"' EXIT
load() { "$cluster" exec "$work/c" client node "$here/load.mjs" "$@"; }

printf '%-6s %-6s %-14s %-10s %-10s %-16s\n' delay hosts "ingest ev/s" "per host" "REQ q/s" "live p50/p99 ms"
for delay in $delays; do
for k in "${hosts[@]}"; do
  CLUSTER_DELAY_MS="$delay" "$cluster" up "$work/c" "$k" "$relay" >"$work/up.log" 2>&1 || { cat "$work/up.log" >&2; exit 1; }
  pids=()
  for i in $(seq 1 "$k"); do
    load ingest "ws://10.213.0.$((10 + i)):7000" "$events" "$connections" "$window" >"$work/ingest$i" &
    pids+=($!)
  done
  wait "${pids[@]}"
  total=$(cat "$work"/ingest* | node -e 'let s=0,r=0;for(const l of require("fs").readFileSync(0,"utf8").trim().split("\n")){const v=JSON.parse(l);s+=v.rate;r+=v.refused}console.log(Math.round(s)+(r?` (${r} refused)`:""))')
  pids=()
  for i in $(seq 1 "$k"); do
    load req "ws://10.213.0.$((10 + i)):7000" "$req_seconds" "$connections" >"$work/req$i" &
    pids+=($!)
  done
  wait "${pids[@]}"
  queries=$(cat "$work"/req* | node -e 'let s=0;for(const l of require("fs").readFileSync(0,"utf8").trim().split("\n"))s+=JSON.parse(l).rate;console.log(Math.round(s))')
  live=-
  if [ "$k" -gt 1 ]; then
    live=$(load live ws://10.213.0.11:7000 ws://10.213.0.12:7000 "$live_rounds" |
      node -e 'const v=JSON.parse(require("fs").readFileSync(0,"utf8"));console.log(`${v.p50.toFixed(2)}/${v.p99.toFixed(2)}`)')
  fi
  per=$(( ${total%% *} / k ))
  printf '%-6s %-6s %-14s %-10s %-10s %-16s\n' "$delay" "$k" "$total" "$per" "$queries" "$live"
  "$cluster" down "$work/c"
  rm -f "$work"/ingest* "$work"/req*
done
done
