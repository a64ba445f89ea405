#!/usr/bin/env bash
# velmora-cli completes a torrent that no peer holds whole: two libtorrent
# partial seeds, found through a real opentracker, hold disjoint halves
# (neither fetches the other half), so every piece must be asked of the one
# peer that has it. The payload must arrive byte for byte.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
source "$here/lib/swarm.sh"
lab_require_root
swarm_require_tools

lab_workdir /tmp/velmora-e2e-split.XXXXXX

lab_host tracker 2
lab_host first_half 3
lab_host second_half 4

name=split.bin
pieces=48
size=$((pieces * 65536 - 4321))
swarm_payload "$work/payload/$name" "$size"
swarm_torrent "$work/payload/$name" "$work/split.torrent" 16 "http://198.51.100.2:6969/announce"
hash=$(swarm_info_hash "$work/split.torrent")
low="0-$((pieces / 2 - 1))"
high="$((pieces / 2))-$((pieces - 1))"
for half in first_half second_half; do
    mkdir -p "$work/$half"
    cp "$work/payload/$name" "$work/$half/$name"
done
swarm_keep_pieces "$work/first_half/$name" 65536 "$low"
swarm_keep_pieces "$work/second_half/$name" 65536 "$high"

swarm_opentracker tracker "$work/tracker" "$hash" || { echo "opentracker did not start"; exit 1; }
swarm_lt_partial first_half "$work/first.ready" 200 0 "$work/split.torrent" "$work/first_half" "$low"
swarm_lt_partial second_half "$work/second.ready" 200 0 "$work/split.torrent" "$work/second_half" "$high"
for ready in first second; do
    if ! swarm_wait_file "$work/$ready.ready" 30; then
        echo "the $ready partial seed never got ready"
        cat "$work/$ready.ready.log" || true
        exit 1
    fi
    echo "$ready partial seed: $(cat "$work/$ready.ready")"
done

swarm_client_env "$work/client"
status=0
timeout 150 "$VELMORA_CLI" run --exit-when-done --max-seconds 120 "$work/split.torrent" \
    >"$work/client.log" 2>&1 || status=$?
tail -n 3 "$work/client.log"

failed=0
if ! cmp -s "$work/payload/$name" "$SWARM_SAVE_DIR/$name"; then
    echo "FAIL: $name differs or is missing"
    failed=1
fi
rows=$(swarm_state_field "$hash" 'len(t["peers"])')
echo "peer rows: ${rows:-none}"
if [ "${rows:-0}" -lt 2 ]; then
    echo "FAIL: pieces did not come from both partial seeds"
    failed=1
fi
if [ "$status" -ne 0 ]; then
    echo "FAIL: velmora-cli exited with $status"
    failed=1
fi
[ "$failed" -eq 0 ] && echo "PASS: two partial seeds with disjoint halves gave the whole payload"
exit "$failed"
