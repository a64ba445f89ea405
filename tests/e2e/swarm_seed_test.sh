#!/usr/bin/env bash
# aria2c downloads a torrent that velmora-cli seeds: aria2c finds the client
# through a real opentracker, the payload must arrive byte for byte, and the
# client's state file must count the bytes it served.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
source "$here/lib/swarm.sh"
lab_require_root
swarm_require_tools

lab_workdir /tmp/velmora-e2e-seed.XXXXXX

lab_host tracker 2
lab_host leecher 4

# The client seeds from its own save folder: the resume scan finds the payload.
swarm_client_env "$work/client"
name=served.bin
size=$((12 * 65536 + 4321))
swarm_payload "$SWARM_SAVE_DIR/$name" "$size"
swarm_torrent "$SWARM_SAVE_DIR/$name" "$work/served.torrent" 16 "http://198.51.100.2:6969/announce"
hash=$(swarm_info_hash "$work/served.torrent")
swarm_opentracker tracker "$work/tracker" "$hash" || { echo "opentracker did not start"; exit 1; }

lab_spawn root "$VELMORA_CLI" run --max-seconds 120 "$work/served.torrent" >"$work/client.log" 2>&1
client_pid=${LAB_PIDS[-1]}

if ! swarm_wait_seeding "$hash"; then
    tail -n 5 "$work/client.log"
    exit 1
fi

mkdir -p "$work/leech"
status=0
lab_exec leecher timeout 100 aria2c --dir="$work/leech" --seed-time=0 --enable-dht=false --enable-dht6=false \
    --enable-peer-exchange=false --bt-enable-lpd=false --listen-port=6881 --file-allocation=none \
    --summary-interval=0 --console-log-level=warn --bt-stop-timeout=90 "$work/served.torrent" \
    >"$work/aria2c.log" 2>&1 || status=$?

# Stop the client; it saves its state on the way out.
kill -TERM "$client_pid" 2>/dev/null || true
for ((i = 0; i < 100; i++)); do
    kill -0 "$client_pid" 2>/dev/null || break
    sleep 0.1
done

failed=0
if [ "$status" -ne 0 ]; then
    echo "FAIL: aria2c exited with $status"
    tail -n 20 "$work/aria2c.log"
    failed=1
fi
if ! cmp -s "$SWARM_SAVE_DIR/$name" "$work/leech/$name"; then
    echo "FAIL: the leeched payload differs or is missing"
    failed=1
fi
uploaded=$(swarm_state_field "$hash" 't["uploaded_bytes"]')
echo "uploaded_bytes: ${uploaded:-none} (payload $size)"
if [ -z "$uploaded" ] || [ "$uploaded" -lt "$size" ]; then
    echo "FAIL: uploaded_bytes does not account for the served payload"
    failed=1
fi
[ "$failed" -eq 0 ] && echo "PASS: aria2c downloaded the seeded payload"
exit "$failed"
