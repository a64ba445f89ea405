#!/usr/bin/env bash
# The daemon's own web page in Debian's headless chromium (driven over the
# DevTools pipe): a task added by magnet link and one by .torrent upload,
# paused, resumed and removed, with the state file following. Leaves
# web_page.png in the build folder. Loopback only; no lab hosts needed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command -v chromium >/dev/null || { echo "SKIP: chromium missing"; exit 77; }
: "${VELMORA_CLI:?}"
work=$(mktemp -d /tmp/velmora-e2e-web.XXXXXX)
daemon_pid=
cleanup() {
    [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true
    [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/config" "$work/downloads" "$work/home" "$work/src"
export XDG_CONFIG_HOME="$work/config" XDG_DOWNLOAD_DIR="$work/downloads" HOME="$work/home"
export VELMORA_DHT_BOOTSTRAP=""
export VELMORA_PORT_MAPPING=off  # nor the router of the machine's network
head -c 100000 /dev/urandom >"$work/src/uploaded.bin"
"$VELMORA_CLI" create "$work/src/uploaded.bin" "$work/uploaded.torrent" --tracker "" >/dev/null

port=$((20000 + RANDOM % 20000))
timeout 90 "$VELMORA_CLI" daemon --rpc-port "$port" >"$work/daemon.log" 2>&1 &
daemon_pid=$!
for ((i = 0; i < 100; i++)); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done

shot="${VELMORA_BUILD_DIR:-$work}/web_page.png"
status=0
timeout 60 python3 "$here/lib/web_page_drive.py" "http://localhost:$port/" "$work/uploaded.torrent" \
    "magnet:?xt=urn:btih:89abcdef0123456789abcdef0123456789abcdef&dn=web-magnet" "$shot" \
    "$work/profile" || status=$?
state="$work/config/VelmoraBitTorrentClient/client_state.json"
# The daemon saves in the background, at most one save every 5 s.
for ((i = 0; i < 75; i++)); do
    left=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["torrents"]))' "$state")
    [ "$left" = 0 ] && break
    sleep 0.2
done
if [ "$status" -ne 0 ]; then
    echo "FAIL: the page script failed"
    tail -n 5 "$work/daemon.log"
    exit 1
fi
[ "$left" = 0 ] || { echo "FAIL: $left tasks left in the state file"; exit 1; }
[ -s "$shot" ] || { echo "FAIL: no screenshot"; exit 1; }
echo "PASS: the web page added, paused and removed tasks (screenshot: $shot)"
