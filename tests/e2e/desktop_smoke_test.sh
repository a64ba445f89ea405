#!/usr/bin/env bash
# Desktop smoke test under Xvfb: the client starts with a scratch HOME and a
# .torrent argument, its window shows the right title and size, the task
# reaches the state file, and a close request (WM_DELETE_WINDOW) is blocked
# with PreventAutoExitWithDialog but ends the process, with a final save,
# with ExitImmediately. A screenshot goes to the build folder.
# Exit code 77: skipped (no desktop client built, or no Xvfb).
set -euo pipefail

build=${VELMORA_BUILD_DIR:?}
client=$build/bin/VelmoraBitTorrent
[ -x "$client" ] || { echo "skip: $client not built"; exit 77; }
for tool in Xvfb xdotool xwininfo import cc python3; do
  command -v "$tool" >/dev/null || { echo "skip: $tool missing"; exit 77; }
done

scratch=$(mktemp -d /tmp/velmora-desktop-smoke.XXXXXX)
xvfb_pid=
client_pid=
cleanup() {
  [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  [ -n "${VELMORA_KEEP_SCRATCH:-}" ] || rm -rf "$scratch"
}
trap cleanup EXIT

export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data
export XDG_DOWNLOAD_DIR=$scratch/downloads
mkdir -p "$HOME"
state=$XDG_CONFIG_HOME/VelmoraBitTorrentClient/client_state.json

# A close request the way a window manager sends it.
cat > "$scratch/wm_delete.c" <<'C'
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
int main(int argc, char** argv) {
    if (argc != 2) return 2;
    Display* d = XOpenDisplay(NULL);
    if (!d) return 1;
    Window w = (Window)strtoul(argv[1], NULL, 0);
    XEvent e = {0};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
    XCloseDisplay(d);
    return 0;
}
C
cc -o "$scratch/wm_delete" "$scratch/wm_delete.c" -lX11

# A single-file torrent without trackers, so nothing leaves the host.
mkdir -p "$scratch/payload"
python3 - "$scratch/smoke.torrent" <<'PY'
import hashlib, sys
data = b"velmora desktop smoke payload\n" * 100
def enc(v):
    if isinstance(v, int): return b"i%de" % v
    if isinstance(v, bytes): return b"%d:%s" % (len(v), v)
    if isinstance(v, dict):
        return b"d" + b"".join(enc(k) + enc(v[k]) for k in sorted(v)) + b"e"
info = {b"name": b"smoke-payload.bin", b"length": len(data), b"piece length": 16384,
        b"pieces": hashlib.sha1(data).digest()}
open(sys.argv[1], "wb").write(enc({b"info": info}))
PY

exec 3> "$scratch/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp > "$scratch/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
export DISPLAY=:$(head -1 "$scratch/display")

start_client() {
  "$client" "$@" > "$scratch/client.log" 2>&1 &
  client_pid=$!
  window=
  for _ in $(seq 1 150); do
    window=$(xdotool search --name '^Velmora BitTorrent Client - Tavrin Real P2P & WebSeed Engine$' 2>/dev/null | head -1 || true)
    [ -n "$window" ] && break
    kill -0 "$client_pid" 2>/dev/null || { cat "$scratch/client.log"; echo "client ended early"; exit 1; }
    sleep 0.2
  done
  [ -n "$window" ] || { echo "no window"; exit 1; }
}

alive_after() {  # pid seconds -> 0 while still running at the end
  for _ in $(seq 1 $(( $2 * 10 ))); do kill -0 "$1" 2>/dev/null || return 1; sleep 0.1; done
}

ended_within() {  # pid seconds -> 0 once ended
  for _ in $(seq 1 $(( $2 * 10 ))); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}

# Phase 1: default settings (PreventAutoExitWithDialog) with a path argument.
start_client "  \"$scratch/smoke.torrent\"  "
geometry=$(xwininfo -id "$window")
echo "$geometry" | grep -q 'Width: 1380' || { echo "$geometry"; echo "wrong width"; exit 1; }
echo "$geometry" | grep -q 'Height: 860' || { echo "$geometry"; echo "wrong height"; exit 1; }
for _ in $(seq 1 100); do
  python3 -c 'import json,sys; t=json.load(open(sys.argv[1]))["torrents"]; sys.exit(0 if t and t[0]["name"]=="smoke-payload.bin" else 1)' "$state" 2>/dev/null && break
  sleep 0.1
done
python3 -c 'import json,sys; t=json.load(open(sys.argv[1]))["torrents"]; sys.exit(0 if t and t[0]["name"]=="smoke-payload.bin" else 1)' "$state" \
  || { echo "task not in the state file"; exit 1; }
sleep 2  # a few frames with the fonts in place
import -window root "$build/desktop_smoke.png"
echo "screenshot: $build/desktop_smoke.png"
"$scratch/wm_delete" "$window"
alive_after "$client_pid" 3 || { echo "closed despite PreventAutoExitWithDialog"; exit 1; }
import -window root "$build/desktop_smoke_close_dialog.png"
kill "$client_pid"; wait "$client_pid" 2>/dev/null || true
client_pid=

# Phase 2: ExitImmediately: the close request ends the process after a save.
sed -i 's/"close_button_behavior": "PreventAutoExitWithDialog"/"close_button_behavior": "ExitImmediately"/' "$state"
grep -q '"close_button_behavior": "ExitImmediately"' "$state" || { echo "could not change the setting"; exit 1; }
start_client
# The window opens before the state is loaded; the engine's listener on the
# listen port shows the application object is built.
for _ in $(seq 1 150); do ss -ltn 2>/dev/null | grep -q ':51413 ' && break; sleep 0.1; done
sleep 0.5
rm -f "$state"  # only the final save can bring it back now
"$scratch/wm_delete" "$window"
ended_within "$client_pid" 15 || { echo "ExitImmediately did not end the process"; exit 1; }
rc=0; wait "$client_pid" || rc=$?
client_pid=
[ "$rc" -eq 0 ] || { cat "$scratch/client.log"; echo "exit code $rc"; exit 1; }
python3 -c '
import json, sys
doc = json.load(open(sys.argv[1]))
assert doc["settings"]["close_button_behavior"] == "ExitImmediately"
assert doc["torrents"][0]["name"] == "smoke-payload.bin"
' "$state" || { echo "no final save"; exit 1; }
echo "desktop smoke test passed"
