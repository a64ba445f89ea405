#!/usr/bin/env bash
# Magnet links that download. A libtorrent seeder and an opentracker serve
# two torrents, one single-file (its info dictionary spans two metadata
# pieces) and one multi-file; velmora-cli is given only their magnet links:
#   phase 1: it fetches both dictionaries from the seeder and is stopped
#            as soon as they are adopted (the download has barely begun);
#   phase 2: started again with no argument, it resumes both tasks from its
#            state file and kept dictionaries and completes them byte for byte.
# The reverse: velmora-cli seeds a torrent added from its .torrent file, and
# aria2c given only the magnet link fetches the dictionary from it and
# completes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
source "$here/lib/swarm.sh"
lab_require_root
swarm_require_tools

lab_workdir /tmp/velmora-e2e-magnet.XXXXXX

lab_host tracker 2
lab_host seeder 3
lab_host leecher 4
tracker_url="http://198.51.100.2:6969/announce"
tracker_param="http%3A%2F%2F198.51.100.2%3A6969%2Fannounce"

seed_dir="$work/seed"
swarm_payload "$seed_dir/single.bin" $((32 * 1048576 + 777))
swarm_payload "$seed_dir/album/cd1/01.flac" $((1048576 + 5))
swarm_payload "$seed_dir/album/cd1/02.flac" 300000
swarm_payload "$seed_dir/album/notes.txt" 5
# 32 KiB pieces: 1,025 digests, so the single file's dictionary takes two metadata pieces.
swarm_torrent "$seed_dir/single.bin" "$work/single.torrent" 15 "$tracker_url"
swarm_torrent "$seed_dir/album" "$work/album.torrent" 16 "$tracker_url"
hash_single=$(swarm_info_hash "$work/single.torrent")
hash_album=$(swarm_info_hash "$work/album.torrent")

swarm_client_env "$work/client"
served=served.bin
swarm_payload "$SWARM_SAVE_DIR/../served-src/$served" $((3 * 1048576 + 99))
swarm_torrent "$SWARM_SAVE_DIR/../served-src/$served" "$work/served.torrent" 16 "$tracker_url"
hash_served=$(swarm_info_hash "$work/served.torrent")

swarm_opentracker tracker "$work/tracker" "$hash_single" "$hash_album" "$hash_served" || {
    echo "opentracker did not start"
    exit 1
}
swarm_lt_seeder seeder "$work/seeder.ready" 250 "$work/single.torrent" "$seed_dir" "$work/album.torrent" "$seed_dir"
if ! swarm_wait_file "$work/seeder.ready" 30; then
    echo "the seeder never got a tracker reply"
    cat "$work/seeder.ready.log" || true
    exit 1
fi

magnet_single="magnet:?xt=urn:btih:${hash_single}&dn=single-link&tr=${tracker_param}"
magnet_album="magnet:?xt=urn:btih:${hash_album}&tr=${tracker_param}"
failed=0

# ---- Phase 1: the dictionaries arrive; the client is stopped at once ----
started_ms=$(($(date +%s%N) / 1000000))
lab_spawn root "$VELMORA_CLI" run --max-seconds 100 "$magnet_single" "$magnet_album" >"$work/phase1.log" 2>&1
client_pid=${LAB_PIDS[-1]}
adopted=0
for ((i = 0; i < 600; i++)); do
    names=$(swarm_state_field "$hash_single" 't["name"]')" / "$(swarm_state_field "$hash_album" 't["name"]')
    if [ "$names" = "single.bin / album" ]; then
        adopted=1
        break
    fi
    sleep 0.05
done
metadata_ms=$(($(date +%s%N) / 1000000 - started_ms))
kill -TERM "$client_pid" 2>/dev/null || true
for ((i = 0; i < 100; i++)); do
    kill -0 "$client_pid" 2>/dev/null || break
    sleep 0.1
done
echo "phase 1: names '$names' after ${metadata_ms} ms; downloaded at stop:" \
    "$(swarm_state_field "$hash_single" 't["downloaded_bytes"]') / $(stat -c %s "$seed_dir/single.bin")"
if [ "$adopted" -ne 1 ]; then
    echo "FAIL: the dictionaries were not adopted"
    tail -n 5 "$work/phase1.log"
    exit 1
fi
metadata_dir="$(dirname "$SWARM_STATE_FILE")/metadata"
for h in "$hash_single" "$hash_album"; do
    if [ ! -s "$metadata_dir/$h.info" ] || [ "$(sha1sum <"$metadata_dir/$h.info" | cut -c1-40)" != "$h" ]; then
        echo "FAIL: no kept dictionary for $h"
        failed=1
    fi
done
files=$(swarm_state_field "$hash_album" '" ".join(sorted(f["relative_path"] for f in t["files"]))')
echo "album files: $files"
[ "$files" = "album/cd1/01.flac album/cd1/02.flac album/notes.txt" ] || { echo "FAIL: album layout"; failed=1; }

# ---- Phase 2: resumed from the state file alone ----
status=0
timeout 150 "$VELMORA_CLI" run --exit-when-done --max-seconds 120 >"$work/phase2.log" 2>&1 || status=$?
tail -n 3 "$work/phase2.log"
if [ "$status" -ne 0 ]; then
    echo "FAIL: velmora-cli exited with $status"
    failed=1
fi
for name in single.bin album/cd1/01.flac album/cd1/02.flac album/notes.txt; do
    if ! cmp -s "$seed_dir/$name" "$SWARM_SAVE_DIR/$name"; then
        echo "FAIL: $name differs or is missing"
        failed=1
    fi
done

# ---- The reverse: aria2c fetches the dictionary from velmora-cli ----
mkdir -p "$SWARM_SAVE_DIR"
cp "$SWARM_SAVE_DIR/../served-src/$served" "$SWARM_SAVE_DIR/$served"
lab_spawn root "$VELMORA_CLI" run --max-seconds 120 "$work/served.torrent" >"$work/seed.log" 2>&1
seed_pid=${LAB_PIDS[-1]}
swarm_wait_seeding "$hash_served" || exit 1
mkdir -p "$work/leech"
status=0
lab_exec leecher timeout 100 aria2c --dir="$work/leech" --seed-time=0 --enable-dht=false --enable-dht6=false \
    --enable-peer-exchange=false --bt-enable-lpd=false --listen-port=6881 --file-allocation=none \
    --summary-interval=0 --console-log-level=warn --bt-stop-timeout=90 \
    "magnet:?xt=urn:btih:${hash_served}&tr=${tracker_param}" >"$work/aria2c.log" 2>&1 || status=$?
kill -TERM "$seed_pid" 2>/dev/null || true
if [ "$status" -ne 0 ] || ! cmp -s "$SWARM_SAVE_DIR/$served" "$work/leech/$served"; then
    echo "FAIL: aria2c did not get the payload from the magnet link (status $status)"
    tail -n 20 "$work/aria2c.log"
    failed=1
fi

[ "$failed" -eq 0 ] && echo "PASS: magnet links downloaded, resumed after a restart, and served"
exit "$failed"
