#!/usr/bin/env bash
# Torrents as the common tools make them, in one short lab run:
# - velmora-cli downloads a hybrid (v1 + v2) torrent made by libtorrent from a
#   libtorrent seeder; the payload arrives byte for byte and no pad file is
#   ever created;
# - a folder torrent made by `velmora-cli create` is accepted by libtorrent,
#   aria2c and transmission-show, and libtorrent downloads it byte for byte
#   from velmora-cli seeding the folder it was made from.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
source "$here/lib/swarm.sh"
lab_require_root
swarm_require_tools
command -v transmission-show >/dev/null || { echo "SKIP: transmission-show is not installed" >&2; exit 77; }

lab_workdir /tmp/velmora-e2e-wild.XXXXXX

lab_host tracker 2
lab_host seeder 3
lab_host leecher 4
announce="http://198.51.100.2:6969/announce"

# --- A hybrid torrent made by libtorrent (pad files between the files) ---
seed_dir="$work/seed"
swarm_payload "$seed_dir/hybrid/a.bin" 100000
swarm_payload "$seed_dir/hybrid/sub/b.bin" 5000
swarm_payload "$seed_dir/hybrid/c.txt" 300
"$SWARM_PY" - "$seed_dir" "$work/hybrid.torrent" "$announce" <<'PY'
import sys, libtorrent as lt
seed_dir, out, announce = sys.argv[1:4]
fs = lt.file_storage()
lt.add_files(fs, seed_dir + "/hybrid")
t = lt.create_torrent(fs, 16384)  # hybrid by default
t.add_tracker(announce)
lt.set_piece_hashes(t, seed_dir)
meta = t.generate()
assert b"file tree" in meta[b"info"] and any(b"attr" in f for f in meta[b"info"][b"files"])
open(out, "wb").write(lt.bencode(meta))
PY
hash_hybrid=$(swarm_info_hash "$work/hybrid.torrent")

# --- A folder torrent made by velmora-cli, seeded from that folder ---
swarm_client_env "$work/client"
folder="$SWARM_SAVE_DIR/Folder"
swarm_payload "$folder/disc 1/track.bin" 70000
swarm_payload "$folder/notes.txt" 1234
swarm_payload "$folder/zero.bin" 0
swarm_payload "$folder/.hidden" 10
ln -s notes.txt "$folder/link.txt"
"$VELMORA_CLI" create "$folder" "$work/folder.torrent" --tracker "$announce" \
    --web-seed "http://127.0.0.1/never" --source LAB --comment wild \
    >"$work/create.out" 2>"$work/create.err"
hash_folder=$(swarm_info_hash "$work/folder.torrent")
failed=0
[ "$(cat "$work/create.out")" = "$hash_folder" ] || { echo "FAIL: create printed another hash"; failed=1; }
for want in "left out: .hidden" "left out: link.txt" "refused by the address guard, not written: http://127.0.0.1/never"; do
    grep -qFx "$want" "$work/create.err" || { echo "FAIL: create did not report '$want'"; cat "$work/create.err"; failed=1; }
done
transmission-show "$work/folder.torrent" >"$work/transmission-show.log" 2>&1 ||
    { echo "FAIL: transmission-show refused the folder torrent"; cat "$work/transmission-show.log"; failed=1; }
aria2c --show-files=true "$work/folder.torrent" >"$work/aria2c-show.log" 2>&1 ||
    { echo "FAIL: aria2c refused the folder torrent"; cat "$work/aria2c-show.log"; failed=1; }
"$SWARM_PY" - "$work/folder.torrent" <<'PY' || { echo "FAIL: libtorrent reads the folder torrent otherwise"; failed=1; }
import sys, libtorrent as lt
ti = lt.torrent_info(sys.argv[1])
files = ti.files()
paths = [files.file_path(i) for i in range(files.num_files())]
assert ti.name() == "Folder", ti.name()
assert paths == ["Folder/disc 1/track.bin", "Folder/notes.txt", "Folder/zero.bin"], paths
PY

swarm_opentracker tracker "$work/tracker" "$hash_hybrid" "$hash_folder" || { echo "opentracker did not start"; exit 1; }
swarm_lt_seeder seeder "$work/seeder.ready" 100 "$work/hybrid.torrent" "$seed_dir"
swarm_wait_file "$work/seeder.ready" 30 || { echo "the seeder never got a tracker reply"; cat "$work/seeder.ready.log"; exit 1; }

lab_spawn root "$VELMORA_CLI" run --max-seconds 90 "$work/hybrid.torrent" "$work/folder.torrent" \
    >"$work/client.log" 2>&1
client_pid=${LAB_PIDS[-1]}
swarm_wait_seeding "$hash_folder" || { tail -n 5 "$work/client.log"; exit 1; }

status=0
lab_exec leecher timeout 60 "$SWARM_PY" "$SWARM_LIB_DIR/lt_fetch.py" "$work/folder.torrent" "$work/leech" 50 \
    >"$work/lt_fetch.log" 2>"$work/lt_fetch.err" || status=$?
[ "$status" -eq 0 ] || { echo "FAIL: libtorrent did not download the folder torrent ($status)"; tail -n 5 "$work/lt_fetch.err"; failed=1; }
for rel in "disc 1/track.bin" notes.txt zero.bin; do
    cmp -s "$folder/$rel" "$work/leech/Folder/$rel" || { echo "FAIL: Folder/$rel differs or is missing"; failed=1; }
done
[ ! -e "$work/leech/Folder/.hidden" ] || { echo "FAIL: the hidden file was shared"; failed=1; }

for ((i = 0; i < 300; i++)); do
    [ "$(swarm_state_field "$hash_hybrid" 't["status"]')" = Seeding ] && break
    sleep 0.1
done
kill -TERM "$client_pid" 2>/dev/null || true
for ((i = 0; i < 100; i++)); do kill -0 "$client_pid" 2>/dev/null || break; sleep 0.1; done

for rel in a.bin sub/b.bin c.txt; do
    cmp -s "$seed_dir/hybrid/$rel" "$SWARM_SAVE_DIR/hybrid/$rel" || { echo "FAIL: hybrid/$rel differs or is missing"; failed=1; }
done
if [ -e "$SWARM_SAVE_DIR/hybrid/.pad" ] || find "$SWARM_SAVE_DIR" -path '*/.pad*' | grep -q .; then
    echo "FAIL: a pad file was created"
    failed=1
fi
shown=$(swarm_state_field "$hash_hybrid" '" ".join(f["relative_path"] for f in t["files"] if f.get("kind") != "Pad")')
[ "$shown" = "hybrid/a.bin hybrid/c.txt hybrid/sub/b.bin" ] || { echo "FAIL: shown files: $shown"; failed=1; }
[ "$failed" -eq 0 ] && echo "PASS: hybrid downloaded without pad files; folder torrent accepted and served"
exit "$failed"
