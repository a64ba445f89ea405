#!/usr/bin/env bash
# The DHT over IPv6 alone: a libtorrent DHT node and a libtorrent seeder
# announced to it, both listening only on the lab host's IPv6 address
# (documentation prefix), no tracker anywhere. velmora-cli, given only a
# bare magnet link and VELMORA_DHT_BOOTSTRAP naming the node's IPv6
# address, must find the seeder through its IPv6 DHT table, fetch the info
# dictionary from it and complete byte for byte; its dht_state.json then
# lists the node among its IPv6 nodes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
source "$here/lib/swarm.sh"
lab_require_root
swarm_require_tools
LT_DHT="$here/lib/lt_dht.py"

lab_workdir /tmp/velmora-e2e-dht6.XXXXXX

# Lab hosts reach only the root namespace over IPv6, so the node and the
# seeder share one host (two ports) and velmora-cli runs in the root one.
lab_host dht6 231
host6=$(lab_ip6 dht6)
if ! ip -6 route get "$host6" >/dev/null 2>&1; then
    echo "SKIP: the machine has no IPv6" >&2
    exit 77
fi
boot="[${host6}]:6881"

size=$((3 * 1024 * 1024 + 777))
swarm_payload "$work/seed/over-dht6.bin" "$size"
"$SWARM_PY" "$LT_DHT" make "$work/seed/over-dht6.bin" "$work/dht6.torrent"
magnet="magnet:?xt=urn:btih:$(swarm_info_hash "$work/dht6.torrent")"

lab_spawn dht6 "$SWARM_PY" "$LT_DHT" node "$host6" 6881 "$work/node.ready" 200 >"$work/node.log" 2>&1
swarm_wait_file "$work/node.ready" 10 || { echo "the DHT node did not start"; exit 1; }
lab_spawn dht6 "$SWARM_PY" "$LT_DHT" seed "$host6" 6882 "$boot" "$work/seeder.ready" 200 \
    "$work/dht6.torrent" "$work/seed" >"$work/seeder.log" 2>&1
if ! swarm_wait_file "$work/seeder.ready" 40; then
    echo "the seeder never announced itself in the DHT"
    cat "$work/seeder.log" "$work/node.log" || true
    exit 1
fi

failed=0
swarm_client_env "$work/client"
export VELMORA_DHT_BOOTSTRAP="$boot"
status=0
timeout 150 "$VELMORA_CLI" run --exit-when-done --max-seconds 120 "$magnet" >"$work/client.log" 2>&1 || status=$?
tail -n 3 "$work/client.log"
if ! cmp -s "$work/seed/over-dht6.bin" "$SWARM_SAVE_DIR/over-dht6.bin"; then
    echo "FAIL: velmora-cli did not get the payload through the IPv6 DHT"
    failed=1
fi
[ "$status" -eq 0 ] || { echo "FAIL: velmora-cli exited with $status"; failed=1; }
if ! grep -q "incoming .*2001:db8::1" "$work/seeder.log"; then
    echo "FAIL: the seeder saw no connection from velmora-cli over IPv6"
    failed=1
fi
state="$work/client/config/VelmoraBitTorrentClient/dht_state.json"
if ! "$SWARM_PY" - "$state" "$boot" <<'PY'; then
import json, sys
state = json.load(open(sys.argv[1]))
assert len(state["node_id6"]) == 40, state
assert sys.argv[2] in state["nodes6"], state
assert not state["nodes"], state
PY
    echo "FAIL: dht_state.json lacks the IPv6 node id or the lab node"
    cat "$state" || true
    failed=1
fi
if [ "$failed" -ne 0 ]; then
    echo "--- node"; tail -n 20 "$work/node.log"
    echo "--- seeder"; tail -n 20 "$work/seeder.log"
    echo "--- client"; tail -n 20 "$work/client.log"
fi
[ "$failed" -eq 0 ] && echo "PASS: a bare magnet completed through an IPv6-only DHT node"
exit "$failed"
