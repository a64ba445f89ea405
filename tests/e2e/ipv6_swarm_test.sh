#!/usr/bin/env bash
# IPv6: a libtorrent seeder that listens only on its IPv6 address
# (documentation prefix) is listed only as an IPv6 peer by a tracker reached
# over IPv6, through HTTP ("peers6") and UDP (18-byte entries), one torrent
# each. velmora-cli must download both payloads from it and show a reply in
# both tracker rows.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
source "$here/lib/swarm.sh"
lab_require_root
swarm_require_tools

lab_workdir /tmp/velmora-e2e-ipv6.XXXXXX

lab_host tracker 2
lab_host seeder 3
tracker6=$(lab_ip6 tracker)
seeder6=$(lab_ip6 seeder)
if ! ip -6 route get "$seeder6" >/dev/null 2>&1; then
    echo "SKIP: the machine has no IPv6" >&2
    exit 77
fi

seed_dir="$work/seed"
swarm_payload "$seed_dir/over-http6.bin" $((3 * 1048576 + 555))
swarm_payload "$seed_dir/over-udp6.bin" $((2 * 1048576 + 66))
swarm_torrent "$seed_dir/over-http6.bin" "$work/http6.torrent" 16 "http://[${tracker6}]:6969/announce"
swarm_torrent "$seed_dir/over-udp6.bin" "$work/udp6.torrent" 16 "udp://[${tracker6}]:6969/announce"
hash_http=$(swarm_info_hash "$work/http6.torrent")
hash_udp=$(swarm_info_hash "$work/udp6.torrent")
swarm_trackerless "$work/http6.torrent" "$work/http6.seed.torrent"
swarm_trackerless "$work/udp6.torrent" "$work/udp6.seed.torrent"

# One seeder process per torrent, both on the seeder's IPv6 address.
swarm_tracked_seeders tracker "$tracker6" seeder "$seeder6" 200 "$seed_dir" \
    "$work/http6.seed.torrent" 0 "$work/udp6.seed.torrent" 0

swarm_client_env "$work/client"
status=0
timeout 150 "$VELMORA_CLI" run --exit-when-done --max-seconds 120 "$work/http6.torrent" "$work/udp6.torrent" \
    >"$work/client.log" 2>&1 || status=$?
tail -n 3 "$work/client.log"

failed=0
for name in over-http6.bin over-udp6.bin; do
    if ! cmp -s "$seed_dir/$name" "$SWARM_SAVE_DIR/$name"; then
        echo "FAIL: $name differs or is missing"
        failed=1
    fi
done
for h in "$hash_http" "$hash_udp"; do
    row=$(swarm_state_field "$h" 't["trackers"][0]["status_text"]')
    echo "tracker row of $h: $row"
    case "$row" in "✓ 応答OK"*) ;; *) echo "FAIL: tracker row"; failed=1 ;; esac
done
sort "$work/tracker.log" | uniq -c
for kind in http udp; do
    grep -q "^${kind} 2001:db8::1$" "$work/tracker.log" || { echo "FAIL: no ${kind} announce over IPv6"; failed=1; }
done
if [ "$status" -ne 0 ]; then
    echo "FAIL: velmora-cli exited with $status"
    failed=1
fi
if [ "$failed" -ne 0 ]; then
    echo "--- seeders"; tail -n 10 "$work/seed1.log" "$work/seed2.log"
    echo "--- tracker"; cat "$work/tracker.err"
fi
[ "$failed" -eq 0 ] && echo "PASS: both payloads downloaded from a seeder reachable only over IPv6"
exit "$failed"
