#!/usr/bin/env bash
# A slow peer is slow, not failed: the only seed of a tiny torrent is a
# libtorrent peer uploading at most 4 KiB/s, so each 16 KiB block takes
# about 4 s and the whole download well over 30 s. velmora-cli must keep
# its one connection to it (the seed's report shows a single connection
# from velmora-cli's address) and complete from its blocks, byte for byte.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
source "$here/lib/swarm.sh"
lab_require_root
swarm_require_tools

lab_workdir /tmp/velmora-e2e-slow.XXXXXX

lab_host tracker 2
lab_host slow 3

name=slow.bin
size=$((9 * 16384 - 321))
swarm_payload "$work/slow/$name" "$size"
swarm_torrent "$work/slow/$name" "$work/slow.torrent" 15 "http://198.51.100.2:6969/announce"
hash=$(swarm_info_hash "$work/slow.torrent")
swarm_opentracker tracker "$work/tracker" "$hash" || { echo "opentracker did not start"; exit 1; }
swarm_lt_partial slow "$work/slow.ready" 200 4096 "$work/slow.torrent" "$work/slow" "0-99" "$work/slow.report"
swarm_wait_file "$work/slow.ready" 30 || { echo "the slow seed never got ready"; cat "$work/slow.ready.log"; exit 1; }

swarm_client_env "$work/client"
started=$SECONDS
lab_spawn root "$VELMORA_CLI" run --max-seconds 150 "$work/slow.torrent" >"$work/client.log" 2>&1
client_pid=${LAB_PIDS[-1]}
# Until the task seeds and the seed's report counts every byte (at most 120 s):
# the client stays connected meanwhile, so the last blocks are counted too.
for ((i = 0; i < 600; i++)); do
    status=$(swarm_state_field "$hash" 't["status"]' || true)
    sent=$(swarm_report up "$LAB_ROOT_ADDR" "$work/slow.report")
    [ "$status" = Seeding ] && [ "$sent" -ge "$size" ] && break
    sleep 0.2
done
took=$((SECONDS - started))
swarm_stop "$client_pid"
tail -n 2 "$work/client.log"

failed=0
if ! cmp -s "$work/slow/$name" "$SWARM_SAVE_DIR/$name"; then
    echo "FAIL: velmora-cli did not complete from the slow seed (status ${status:-none})"
    failed=1
fi
conns=$(swarm_report conns "$LAB_ROOT_ADDR" "$work/slow.report")
echo "took ${took} s; connections from velmora-cli: $conns; bytes the seed sent it: $sent (payload $size)"
if [ "$conns" -ne 1 ]; then
    echo "FAIL: velmora-cli did not keep one connection to the slow seed"
    failed=1
fi
if [ "$sent" -lt "$size" ]; then
    echo "FAIL: the seed's report does not account for the payload"
    failed=1
fi
[ "$failed" -eq 0 ] && echo "PASS: a 4 KiB/s peer kept its session and gave the whole payload"
exit "$failed"
