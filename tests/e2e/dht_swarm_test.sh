#!/usr/bin/env bash
# Peers through the mainline DHT alone: no tracker anywhere in the lab.
# A libtorrent DHT node (the bootstrap node), a libtorrent seeder announced
# in the DHT, and velmora-cli given only a bare magnet link (no tracker) and
# VELMORA_DHT_BOOTSTRAP pointing at the lab node: it must find the seeder,
# fetch the info dictionary from it and complete byte for byte. Then the
# reverse: velmora-cli seeds a trackerless torrent and a libtorrent session
# given only its bare magnet link finds it through the DHT.
# A libtorrent downloader given the same link in the same run is the
# reference; the timings are printed (never asserted).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
source "$here/lib/swarm.sh"
lab_require_root
swarm_require_tools
LT_DHT="$here/lib/lt_dht.py"

lab_workdir /tmp/velmora-e2e-dht.XXXXXX

lab_host node 221
lab_host seeder 222
lab_host ltfetch 223
lab_host ltleech 224
# velmora-cli runs in hosts of its own: its TCP and UDP ports are then its
# own whatever else runs on this machine. High host numbers keep clear of
# the other lab tests' addresses.
lab_host client 225
lab_host client2 226
boot="198.51.100.221:6881"

size=$((4 * 1024 * 1024 + 4321))
swarm_payload "$work/seed/from-dht.bin" "$size"
swarm_payload "$work/velmora-seed/to-dht.bin" "$size"
"$SWARM_PY" "$LT_DHT" make "$work/seed/from-dht.bin" "$work/from.torrent"
"$SWARM_PY" "$LT_DHT" make "$work/velmora-seed/to-dht.bin" "$work/to.torrent"
magnet_from="magnet:?xt=urn:btih:$(swarm_info_hash "$work/from.torrent")"
magnet_to="magnet:?xt=urn:btih:$(swarm_info_hash "$work/to.torrent")"

lab_spawn node "$SWARM_PY" "$LT_DHT" node 198.51.100.221 6881 "$work/node.ready" 280 >"$work/node.log" 2>&1
swarm_wait_file "$work/node.ready" 10 || { echo "the DHT node did not start"; exit 1; }
lab_spawn seeder "$SWARM_PY" "$LT_DHT" seed 198.51.100.222 6881 "$boot" "$work/seeder.ready" 280 \
    "$work/from.torrent" "$work/seed" >"$work/seeder.log" 2>&1
if ! swarm_wait_file "$work/seeder.ready" 40; then
    echo "the seeder never announced itself in the DHT"
    cat "$work/seeder.log" "$work/node.log" || true
    exit 1
fi

failed=0

# Reference: libtorrent downloads the same torrent through the DHT.
mkdir -p "$work/ltfetch"
lab_exec ltfetch timeout 100 "$SWARM_PY" "$LT_DHT" fetch 198.51.100.223 6881 "$boot" "$work/lt.report" 90 \
    "$magnet_from" "$work/ltfetch" 2>"$work/ltfetch.log" || true
cmp -s "$work/seed/from-dht.bin" "$work/ltfetch/from-dht.bin" || { echo "FAIL: the libtorrent reference did not complete"; failed=1; }

# velmora-cli with a bare magnet link: no tracker at all, not even the dictionary.
swarm_client_env "$work/client"
export VELMORA_DHT_BOOTSTRAP="$boot"
status=0
started=$(date +%s.%N)
lab_exec client timeout 150 "$VELMORA_CLI" run --exit-when-done --max-seconds 120 "$magnet_from" >"$work/client.log" 2>&1 || status=$?
ended=$(date +%s.%N)
tail -n 3 "$work/client.log"
if ! cmp -s "$work/seed/from-dht.bin" "$SWARM_SAVE_DIR/from-dht.bin"; then
    echo "FAIL: velmora-cli did not get the payload through the DHT"
    failed=1
fi
[ "$status" -eq 0 ] || { echo "FAIL: velmora-cli exited with $status"; failed=1; }
first_contact=$(awk '/incoming .*198\.51\.100\.225:/ {print $2; exit}' "$work/seeder.log")
state="$work/client/config/VelmoraBitTorrentClient/dht_state.json"
if ! grep -q '"node_id": "[0-9a-f]\{40\}"' "$state" || ! grep -q "$boot" "$state"; then
    echo "FAIL: dht_state.json lacks the node id or the lab node"
    cat "$state" || true
    failed=1
fi

# The reverse: velmora-cli seeds, libtorrent finds it through the DHT alone.
swarm_client_env "$work/client2"
export VELMORA_DHT_BOOTSTRAP="$boot"
mkdir -p "$SWARM_SAVE_DIR"
cp "$work/velmora-seed/to-dht.bin" "$SWARM_SAVE_DIR/"
lab_spawn client2 "$VELMORA_CLI" run --max-seconds 120 "$work/to.torrent" >"$work/client2.log" 2>&1
seeder_pid=${LAB_PIDS[-1]}
sleep 2
mkdir -p "$work/ltleech"
lab_exec ltleech env LT_PEER_LOG="${LT_PEER_LOG:-}" timeout 100 "$SWARM_PY" "$LT_DHT" fetch 198.51.100.224 6881 "$boot" "$work/leech.report" 90 \
    "$magnet_to" "$work/ltleech" 2>"$work/ltleech.log" || true
# ip netns exec hands the signal on to velmora-cli, which saves and ends.
kill -INT "$seeder_pid" 2>/dev/null || true
for ((i = 0; i < 50; i++)); do kill -0 "$seeder_pid" 2>/dev/null || break; sleep 0.1; done
if ! cmp -s "$work/velmora-seed/to-dht.bin" "$work/ltleech/to-dht.bin"; then
    echo "FAIL: libtorrent did not get the payload from velmora-cli through the DHT"
    tail -n 20 "$work/ltleech.log" || true
    failed=1
fi
if ! grep -q "first peer.*198\.51\.100\.226" "$work/ltleech.log"; then
    echo "FAIL: libtorrent's peer was not velmora-cli"
    failed=1
fi

echo "--- timings (seconds) ---"
echo "libtorrent from libtorrent: $(tr '\n' ' ' <"$work/lt.report" 2>/dev/null)"
awk -v s="$started" -v e="$ended" -v f="${first_contact:-0}" \
    'BEGIN { printf "velmora-cli from libtorrent: first_peer %.3f complete %.3f\n", (f > 0 ? f - s : -1), e - s }'
echo "libtorrent from velmora-cli: $(tr '\n' ' ' <"$work/leech.report" 2>/dev/null)"
if [ "$failed" -eq 0 ]; then echo "PASS: peers found through the DHT alone, both ways"; fi
exit "$failed"
