#!/usr/bin/env bash
# Peer exchange: the tracker knows only peer B (libtorrent, a seeder held to
# a trickle of upload); seed C (libtorrent) is announced nowhere (no tracker,
# no DHT) and only B connects to it. velmora-cli can complete in time only
# by learning C from B's peer exchange messages and downloading from C. C
# must see velmora-cli connect and must receive velmora-cli's own peer
# exchange message (naming B).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
source "$here/lib/swarm.sh"
lab_require_root
swarm_require_tools

lab_workdir /tmp/velmora-e2e-pex.XXXXXX

lab_host tracker 2
lab_host peer_b 3
lab_host seed_c 4
tracker_url="http://198.51.100.2:6969/announce"

seed_dir="$work/seed"
swarm_payload "$seed_dir/exchanged.bin" $((6 * 1048576 + 4321))
swarm_torrent "$seed_dir/exchanged.bin" "$work/pex.torrent" 16 "$tracker_url"
swarm_trackerless "$work/pex.torrent" "$work/pex.hidden.torrent"
info_hash=$(swarm_info_hash "$work/pex.torrent")

swarm_opentracker tracker "$work/tracker" "$info_hash" || { echo "opentracker did not start"; exit 1; }
c_ip=$(lab_ip seed_c)
lab_spawn seed_c "$SWARM_PY" "$SWARM_LIB_DIR/lt_pex.py" "$c_ip" 6881 "$work/c.ready" 250 0 \
    "$work/pex.hidden.torrent" "$seed_dir" >"$work/c.log" 2>&1
# B alone would need about 6 MiB / 8 KB/s = 13 minutes.
lab_spawn peer_b "$SWARM_PY" "$SWARM_LIB_DIR/lt_pex.py" "$(lab_ip peer_b)" 6881 "$work/b.ready" 250 8000 \
    "$work/pex.torrent" "$seed_dir" "${c_ip}:6881" >"$work/b.log" 2>&1
if ! swarm_wait_file "$work/b.ready" 30; then
    echo "B never got a tracker reply"
    cat "$work/b.log" || true
    exit 1
fi
# B is connected to C before velmora-cli starts.
for ((i = 0; i < 200; i++)); do
    grep -qF "connect ('${c_ip}'" "$work/b.log" 2>/dev/null && break
    sleep 0.1
done

swarm_client_env "$work/client"
status=0
started=$(date +%s)
timeout 230 "$VELMORA_CLI" run --exit-when-done --max-seconds 200 "$work/pex.torrent" \
    >"$work/client.log" 2>&1 || status=$?
echo "velmora-cli ended with $status after $(($(date +%s) - started)) s"

failed=0
if ! cmp -s "$seed_dir/exchanged.bin" "$SWARM_SAVE_DIR/exchanged.bin"; then
    echo "FAIL: the payload differs or is missing"
    failed=1
fi
[ "$status" -eq 0 ] || { echo "FAIL: velmora-cli exited with $status"; failed=1; }
# Remote addresses are logged as Python tuples: ('198.51.100.1', 39216).
client="('198.51.100.1',"
if ! grep -qF "connect ${client}" "$work/c.log"; then
    echo "FAIL: velmora-cli never connected to C"
    failed=1
fi
grep -F "pex-in ${client}" "$work/c.log" | head -n 2 || true
if ! grep -qF "pex-in ${client}" "$work/c.log"; then
    echo "FAIL: C received no peer exchange message from velmora-cli"
    failed=1
fi
if [ "$failed" -ne 0 ]; then
    echo "--- B"; tail -n 20 "$work/b.log"
    echo "--- C"; tail -n 20 "$work/c.log"
    echo "--- velmora-cli"; tail -n 10 "$work/client.log"
fi
[ "$failed" -eq 0 ] && echo "PASS: velmora-cli found the hidden seed through peer exchange and completed"
exit "$failed"
