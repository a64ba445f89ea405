#!/usr/bin/env bash
# velmora-cli downloads three torrents from a libtorrent seeder found through
# a real opentracker: one torrent announced over HTTP, one over UDP, and one
# whose seeder is reached only through the lab's TCP delay proxy (50 ms of
# added round trip; the proxy's address is announced by hand). Every payload
# must arrive byte for byte and every tracker row must show a reply.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
source "$here/lib/swarm.sh"
lab_require_root
swarm_require_tools

lab_workdir /tmp/velmora-e2e-download.XXXXXX

lab_host tracker 2
lab_host seeder 3
lab_host proxy 5

# Two small multi-piece payloads (64 KiB pieces).
seed_dir="$work/seed"
swarm_payload "$seed_dir/over-http.bin" $((4 * 65536 + 1234))
swarm_payload "$seed_dir/over-udp.bin" $((3 * 65536 + 77))
swarm_payload "$seed_dir/over-proxy.bin" $((40 * 65536 + 999))
swarm_torrent "$seed_dir/over-http.bin" "$work/http.torrent" 16 "http://198.51.100.2:6969/announce"
swarm_torrent "$seed_dir/over-udp.bin" "$work/udp.torrent" 16 "udp://198.51.100.2:6969/announce"
hash_http=$(swarm_info_hash "$work/http.torrent")
hash_udp=$(swarm_info_hash "$work/udp.torrent")
swarm_torrent "$seed_dir/over-proxy.bin" "$work/proxy.torrent" 16 "http://198.51.100.2:6969/announce"
swarm_trackerless "$work/proxy.torrent" "$work/proxy.seed.torrent"
hash_proxy=$(swarm_info_hash "$work/proxy.torrent")

swarm_opentracker tracker "$work/tracker" "$hash_http" "$hash_udp" "$hash_proxy" || { echo "opentracker did not start"; exit 1; }
swarm_lt_seeder seeder "$work/seeder.ready" 200 "$work/http.torrent" "$seed_dir" "$work/udp.torrent" "$seed_dir" \
    "$work/proxy.seed.torrent" "$seed_dir"
if ! swarm_wait_file "$work/seeder.ready" 30; then
    echo "the seeder never got a tracker reply"
    cat "$work/seeder.ready.log" || true
    exit 1
fi
swarm_delay_proxy proxy 6881 "$(lab_ip seeder)" 6881 25 || { echo "the delay proxy did not start"; exit 1; }
swarm_announce_by_hand proxy "http://198.51.100.2:6969/announce" "$hash_proxy" 6881

swarm_client_env "$work/client"
status=0
timeout 150 "$VELMORA_CLI" run --exit-when-done --max-seconds 120 "$work/http.torrent" "$work/udp.torrent" "$work/proxy.torrent" \
    >"$work/client.log" 2>&1 || status=$?
tail -n 5 "$work/client.log"

failed=0
for name in over-http.bin over-udp.bin over-proxy.bin; do
    if ! cmp -s "$seed_dir/$name" "$SWARM_SAVE_DIR/$name"; then
        echo "FAIL: $name differs or is missing"
        failed=1
    fi
done
for h in "$hash_http" "$hash_udp" "$hash_proxy"; do
    row=$(swarm_state_field "$h" 't["trackers"][0]["status_text"]')
    echo "tracker row of $h: $row"
    case "$row" in "✓ 応答OK"*) ;; *) echo "FAIL: tracker row"; failed=1 ;; esac
done
if [ "$status" -ne 0 ]; then
    echo "FAIL: velmora-cli exited with $status"
    failed=1
fi
[ "$failed" -eq 0 ] && echo "PASS: payloads downloaded through HTTP and UDP trackers and through the delay proxy"
exit "$failed"
