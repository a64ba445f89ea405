#!/usr/bin/env bash
# A save folder that fills up: velmora-cli downloads a 4 MiB torrent from a
# libtorrent seed into a 1 MiB tmpfs (mounted in a mount namespace of its
# own, gone with the client). The task must stop in Error with the detail
# "保存先への書き込みに失敗しました: " and the system's reason, the status
# line must show it after "※ ", and the seed must not be struck or banned.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
source "$here/lib/swarm.sh"
lab_require_root
swarm_require_tools
lab_require_tools unshare

lab_workdir /tmp/velmora-e2e-full.XXXXXX

lab_host tracker 2
lab_host seed 3

name=full.bin
swarm_payload "$work/seed/$name" $((4 * 1048576))
swarm_torrent "$work/seed/$name" "$work/full.torrent" 16 "http://198.51.100.2:6969/announce"
hash=$(swarm_info_hash "$work/full.torrent")
swarm_opentracker tracker "$work/tracker" "$hash" || { echo "opentracker did not start"; exit 1; }
swarm_lt_seeder seed "$work/seed.ready" 200 "$work/full.torrent" "$work/seed"
swarm_wait_file "$work/seed.ready" 30 || { echo "the seed never got ready"; cat "$work/seed.ready.log"; exit 1; }

swarm_client_env "$work/client"
mkdir -p "$SWARM_SAVE_DIR"
# shellcheck disable=SC2016  # expanded by the inner shell
lab_spawn root unshare --mount --propagation private sh -c \
    'mount -t tmpfs -o size=1m velmora-full "$0" && exec "$@"' "$SWARM_SAVE_DIR" \
    "$VELMORA_CLI" run --max-seconds 100 "$work/full.torrent" >"$work/client.log" 2>&1
client_pid=${LAB_PIDS[-1]}

# The state file is saved every 5 s: at most 60 s for the task to stop.
for ((i = 0; i < 300; i++)); do
    status=$(swarm_state_field "$hash" 't["status"]' || true)
    [ "$status" = Error ] && break
    kill -0 "$client_pid" 2>/dev/null || break
    sleep 0.2
done
swarm_stop "$client_pid"

failed=0
prefix="保存先への書き込みに失敗しました: "
detail=$(swarm_state_field "$hash" 't.get("error_detail") or ""')
echo "status: ${status:-none}; detail: ${detail:-none}"
if [ "$status" != Error ] || [[ "$detail" != "$prefix"?* ]]; then
    echo "FAIL: the task did not stop in Error with the write failure and its reason"
    tail -n 5 "$work/client.log"
    failed=1
fi
if [ -n "$detail" ] && ! grep -qF "※ $detail" "$work/client.log"; then
    echo "FAIL: the status line did not show the detail"
    failed=1
fi
strikes=$(swarm_state_field "$hash" 'sum(p["hash_fail_strikes"] for p in t["peers"])')
banned=$(swarm_state_field "$hash" 'len(t.get("banned_peers", []))')
echo "strikes: ${strikes:-none}; banned: ${banned:-none}"
if [ "${strikes:-1}" -ne 0 ] || [ "${banned:-1}" -ne 0 ]; then
    echo "FAIL: the seed was struck or banned for a disk fault"
    failed=1
fi
[ "$failed" -eq 0 ] && echo "PASS: a full disk stopped the task in Error and struck no peer"
exit "$failed"
