#!/usr/bin/env bash
# transmission-remote (Debian's transmission-cli) drives `velmora-cli daemon`
# over the RPC on loopback: every command a user types exits 0 and the state
# file shows its effect; a download added this way completes from a
# libtorrent seeder in the lab and runs the completion command; a .torrent
# dropped in the watch folder is added and renamed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
source "$here/lib/swarm.sh"
lab_require_root
swarm_require_tools
command -v transmission-remote >/dev/null || { echo "SKIP: transmission-remote missing"; exit 77; }

lab_workdir /tmp/velmora-e2e-rpc.XXXXXX
lab_host tracker 2
lab_host seeder 3

seed_dir="$work/seed"
swarm_payload "$seed_dir/remote.bin" $((6 * 65536 + 321))
swarm_torrent "$seed_dir/remote.bin" "$work/remote.torrent" 16 "http://198.51.100.2:6969/announce"
hash=$(swarm_info_hash "$work/remote.torrent")
swarm_payload "$work/other/watched.bin" 70000
swarm_torrent "$work/other/watched.bin" "$work/watched.torrent" 16
swarm_opentracker tracker "$work/tracker" "$hash" || { echo "opentracker did not start"; exit 1; }
swarm_lt_seeder seeder "$work/seeder.ready" 200 "$work/remote.torrent" "$seed_dir"
swarm_wait_file "$work/seeder.ready" 30 || { echo "the seeder never got a tracker reply"; exit 1; }

swarm_client_env "$work/client"
# The completion command writes its environment where the test can see it.
"$SWARM_PY" - "$SWARM_STATE_FILE" "$work/done.txt" <<'PY'
import json, sys
path, done = sys.argv[1], sys.argv[2]
state = json.load(open(path, encoding="utf-8"))
state["settings"]["on_complete_command"] = (
    "/bin/sh -c 'printf \"%s|%s|%s\" \"$VELMORA_TORRENT_NAME\" \"$VELMORA_TORRENT_HASH\" "
    "\"$VELMORA_TORRENT_DIR\" > " + done + "'")
json.dump(state, open(path, "w", encoding="utf-8"), ensure_ascii=False, indent=2)
PY
port=$((20000 + RANDOM % 20000))
mkdir -p "$work/watch"
lab_spawn root timeout 160 "$VELMORA_CLI" daemon --rpc-port "$port" --watch-dir "$work/watch" \
    >"$work/daemon.log" 2>&1
lab_wait_tcp_at root 127.0.0.1 "$port" 20 2>/dev/null || {
    for ((i = 0; i < 100; i++)); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
}

failed=0
remote() {
    local out
    if ! out=$(timeout 20 transmission-remote "127.0.0.1:$port" "$@" 2>&1); then
        echo "FAIL: transmission-remote $* exited non-zero"
        echo "$out"
        failed=1
    fi
    printf '%s\n' "$out" >>"$work/remote.log"
    REPLY_TEXT=$out
}
state() { swarm_state_field "${2:-$hash}" "$1"; }
wait_state() {  # wait_state EXPR VALUE SECONDS [INFO_HASH]
    local i
    for ((i = 0; i < $3 * 5; i++)); do
        [ "$(state "$1" "${4:-}")" = "$2" ] && return 0
        sleep 0.2
    done
    echo "FAIL: state $1 of ${4:-$hash} is '$(state "$1" "${4:-}")', wanted '$2'"
    failed=1
}
magnet_hash=0123456789abcdef0123456789abcdef01234567

remote -a "$work/remote.torrent"
remote -a "magnet:?xt=urn:btih:$magnet_hash&dn=magnet-task"
# The daemon saves in the background, at most one save every 5 s.
wait_state 't["name"]' magnet-task 10 "$magnet_hash"
remote -l
grep -q "remote.bin" <<<"$REPLY_TEXT" || { echo "FAIL: -l does not list the task"; failed=1; }
wait_state 't["status"]' Seeding 60
cmp -s "$seed_dir/remote.bin" "$SWARM_SAVE_DIR/remote.bin" || { echo "FAIL: payload differs"; failed=1; }
swarm_wait_file "$work/done.txt" 10 || true
[ "$(cat "$work/done.txt" 2>/dev/null)" = "remote.bin|$hash|$SWARM_SAVE_DIR" ] ||
    { echo "FAIL: completion command wrote '$(cat "$work/done.txt" 2>/dev/null)'"; failed=1; }

remote -t 1 -i
grep -q "$hash" <<<"$REPLY_TEXT" || { echo "FAIL: -i does not show the hash"; failed=1; }
remote -t 1 -S
wait_state 't["status"]' Paused 10
remote -t 1 -s
wait_state 't["status"]' Seeding 10
remote -t 1 -v
for ((i = 0; i < 50; i++)); do grep -q "SHA-1 検証を開始: remote.bin" "$work/daemon.log" && break; sleep 0.2; done
grep -q "SHA-1 検証を開始: remote.bin" "$work/daemon.log" || { echo "FAIL: -v started no recheck"; failed=1; }
wait_state 't["status"]' Seeding 20
remote -t 1 -G 0
wait_state 't["files"][0]["priority"]' Skip 10
remote -t 1 --move "$work/moved"
wait_state 't["save_dir"]' "$work/moved" 10
[ -f "$work/moved/remote.bin" ] || { echo "FAIL: --move left the file behind"; failed=1; }
remote -st
remote -si
grep -q "Velmora" <<<"$REPLY_TEXT" || { echo "FAIL: -si does not name the daemon"; failed=1; }
remote -t 2 -r
wait_state '"kept"' "" 10 "$magnet_hash"
remote -t "$hash" --remove-and-delete
for ((i = 0; i < 50; i++)); do [ -e "$work/moved/remote.bin" ] || break; sleep 0.2; done
[ -e "$work/moved/remote.bin" ] && { echo "FAIL: --remove-and-delete kept the file"; failed=1; }

# The watch folder: added within 2 s of settling and renamed.
cp "$work/watched.torrent" "$work/watch/dropped.torrent"
printf 'junk' >"$work/watch/broken.torrent"
swarm_wait_file "$work/watch/dropped.torrent.added" 5 || { echo "FAIL: watch folder did not add"; failed=1; }
swarm_wait_file "$work/watch/broken.torrent.invalid" 5 || { echo "FAIL: no .invalid"; failed=1; }

# Left: the watched task (the magnet and the download were removed). The
# daemon saves in the background, at most one save every 5 s.
for ((i = 0; i < 75; i++)); do
    count=$("$SWARM_PY" -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["torrents"]))' "$SWARM_STATE_FILE")
    [ "$count" = 1 ] && break
    sleep 0.2
done
[ "$count" = 1 ] || { echo "FAIL: $count tasks in the state file, wanted 1"; failed=1; }
tail -n 5 "$work/daemon.log"
[ "$failed" -eq 0 ] && echo "PASS: transmission-remote drove the daemon"
exit "$failed"
