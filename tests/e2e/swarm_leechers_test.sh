#!/usr/bin/env bash
# velmora-cli as one leecher among several: one libtorrent seed uploading at
# most 256 KiB/s and three libtorrent leechers (lib/lt_leech.py, which stay
# on serving) start with velmora-cli on a small torrent. The seed alone
# cannot feed four downloaders quickly, so the leechers trade pieces:
# velmora-cli must complete byte for byte, receive blocks from the other
# leechers (their reports count bytes sent to its address) and serve them
# (bytes received from its address).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
source "$here/lib/swarm.sh"
lab_require_root
swarm_require_tools

lab_workdir /tmp/velmora-e2e-leechers.XXXXXX

lab_host tracker 2
lab_host seed 3
leechers=(leech0 leech1 leech2)
for i in "${!leechers[@]}"; do lab_host "${leechers[$i]}" $((10 + i)); done

name=crowd.bin
size=$((64 * 65536 - 1234))
swarm_payload "$work/seed/$name" "$size"
swarm_torrent "$work/seed/$name" "$work/crowd.torrent" 16 "http://198.51.100.2:6969/announce"
hash=$(swarm_info_hash "$work/crowd.torrent")
swarm_opentracker tracker "$work/tracker" "$hash" || { echo "opentracker did not start"; exit 1; }
swarm_lt_partial seed "$work/seed.ready" 200 $((256 * 1024)) "$work/crowd.torrent" "$work/seed" "0-63"
swarm_wait_file "$work/seed.ready" 30 || { echo "the seed never got ready"; cat "$work/seed.ready.log"; exit 1; }

reports=()
for l in "${leechers[@]}"; do
    mkdir -p "$work/$l"
    swarm_lt_leecher "$l" "$work/crowd.torrent" "$work/$l" 200 "$work/$l.report"
    reports+=("$work/$l.report")
done
swarm_client_env "$work/client"
lab_spawn root "$VELMORA_CLI" run --max-seconds 150 "$work/crowd.torrent" >"$work/client.log" 2>&1
client_pid=${LAB_PIDS[-1]}

# Until velmora-cli seeds and every leecher has completed (at most 120 s).
velmora=$LAB_ROOT_ADDR
for ((i = 0; i < 600; i++)); do
    status=$(swarm_state_field "$hash" 't["status"]' || true)
    read -r finished _ < <(swarm_report finished - "${reports[@]}")
    [ "$status" = Seeding ] && [ "$finished" -eq "${#leechers[@]}" ] && break
    sleep 0.2
done
swarm_stop "$client_pid"
tail -n 3 "$work/client.log"

failed=0
if ! cmp -s "$work/seed/$name" "$SWARM_SAVE_DIR/$name"; then
    echo "FAIL: $name differs or is missing (status ${status:-none})"
    failed=1
fi
echo "leechers completed: $finished of ${#leechers[@]}"
got=$(swarm_report up "$velmora" "${reports[@]}")
served=$(swarm_report down "$velmora" "${reports[@]}")
echo "bytes the leechers sent to velmora-cli: $got, received from it: $served (a piece is 65536)"
if [ "$got" -lt 65536 ]; then
    echo "FAIL: velmora-cli received less than a piece from the other leechers"
    failed=1
fi
if [ "$served" -lt 65536 ]; then
    echo "FAIL: velmora-cli served less than a piece to the other leechers"
    failed=1
fi
[ "$failed" -eq 0 ] && echo "PASS: velmora-cli completed among leechers, trading pieces with them"
exit "$failed"
