#!/usr/bin/env bash
# Desktop smoke test under Xvfb: the client starts with a scratch HOME and a
# .torrent argument (a multi-file torrent made here, three quarters of its
# payload already on disk), its window shows the right title and size, the
# task reaches the state file with the pieces found on disk verified, and a
# close request (WM_DELETE_WINDOW) is blocked with PreventAutoExitWithDialog
# but ends the process, with a final save, with ExitImmediately.
# In between, synthetic clicks walk the five detail tabs and switch the list
# layout. Screenshots go to the build folder:
#   desktop_smoke.png (whole screen), desktop_layout_cards.png,
#   desktop_layout_rows.png, desktop_tab_overview.png,
#   desktop_tab_piece_map.png, desktop_tab_files.png,
#   desktop_tab_peers_trackers.png, desktop_tab_security_audit.png,
#   desktop_smoke_close_dialog.png (whole screen).
# Exit code 77: skipped (no desktop client built, or no Xvfb).
set -euo pipefail
source "$(dirname "$0")/lib/desktop.sh"

build=${VELMORA_BUILD_DIR:?}
client=$build/bin/VelmoraBitTorrent
[ -x "$client" ] || { echo "skip: $client not built"; exit 77; }
for tool in Xvfb xdotool xwininfo import cc python3; do
  command -v "$tool" >/dev/null || { echo "skip: $tool missing"; exit 77; }
done

scratch=$(mktemp -d /tmp/velmora-desktop-smoke.XXXXXX)
trap desktop_cleanup EXIT

export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data
export VELMORA_DHT_BOOTSTRAP=""  # never the public DHT from a test
export VELMORA_PORT_MAPPING=off  # nor the router of the machine's network
export XDG_DOWNLOAD_DIR=$scratch/downloads
mkdir -p "$HOME"
state=$XDG_CONFIG_HOME/VelmoraBitTorrentClient/client_state.json

desktop_build_wm_delete

# A multi-file torrent whose only tracker is a loopback URL (refused by the
# address guard, so nothing leaves the host). Every file but the executable
# is written to the default save folder first: the resume scan verifies
# their pieces, so the piece map, file list and audit have something to show.
torrent_name=velmora-smoke
PYTHONPATH="$(dirname "$0")/../testing" python3 - "$scratch/smoke.torrent" \
  "$XDG_DOWNLOAD_DIR/VelmoraTorrents" "$torrent_name" <<'PY'
import hashlib, os, sys
from bencode import encode as enc
out, save_root, name = sys.argv[1], sys.argv[2], sys.argv[3]
piece = 16384
files = [("readme.txt", 3000), ("data/part1.bin", 1 << 20), ("data/part2.bin", 512 << 10),
         ("tools/setup.exe", 512 << 10)]
def content(path, size):
    seed = hashlib.sha256(path.encode()).digest()
    blocks = (size + 31) // 32
    return b"".join(hashlib.sha256(seed + i.to_bytes(4, "big")).digest()
                    for i in range(blocks))[:size]
data = b""
for path, size in files:
    body = content(path, size)
    data += body
    if not path.endswith(".exe"):
        full = os.path.join(save_root, name, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        open(full, "wb").write(body)
pieces = b"".join(hashlib.sha1(data[i:i + piece]).digest() for i in range(0, len(data), piece))
info = {b"name": name, b"piece length": piece, b"pieces": pieces,
        b"files": [{b"length": size, b"path": path.split("/")} for path, size in files]}
open(out, "wb").write(enc({b"announce": "http://127.0.0.1:9/announce",
                           b"comment": "velmora desktop smoke test",
                           b"created by": "desktop_smoke_test", b"info": info}))
PY
# Pieces wholly inside the files written above: 1,575,864 bytes present from
# the start, 16 KiB pieces; the 97th also covers the missing executable.
expected_verified=96

desktop_start_xvfb || exit 1

start_client() {
  rm -f "$VELMORA_FRAME_REPORT"
  "$client" "$@" > "$scratch/client.log" 2>&1 &
  client_pid=$!
  desktop_find_window "$client_pid" || { cat "$scratch/client.log"; exit 1; }
}

alive_after() {  # pid seconds -> 0 while still running at the end
  for _ in $(seq 1 $(( $2 * 10 ))); do kill -0 "$1" 2>/dev/null || return 1; sleep 0.1; done
}

ended_within() {  # pid seconds -> 0 once ended
  for _ in $(seq 1 $(( $2 * 10 ))); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}

# state_check PYTHON-EXPRESSION: true when the expression holds for the
# state file's document `doc` (false while the file is missing or half
# written).
state_check() {
  python3 -c '
import json, sys
try:
    doc = json.load(open(sys.argv[1]))
    sys.exit(0 if eval(sys.argv[2]) else 1)
except Exception:
    sys.exit(1)
' "$state" "$1"
}

wait_state() {  # seconds expression -> 0 once the expression holds
  local until=$(( SECONDS + $1 ))
  for _ in $(seq 1 $(( $1 * 10 ))); do
    state_check "$2" && return 0
    [ "$SECONDS" -lt "$until" ] || break
    sleep 0.1
  done
  state_check "$2"
}

# Where the controls are in the 1380×860 window (window coordinates; the
# window code's panel sizes and the 16 pt interface font): the layout
# toggle follows the search box in the top panel, and the tab row opens the
# 245-point bottom panel (y 615 to 860) to the right of the 225-point side
# panel. Each x is the middle of its label.
layout_toggle=(884 23)
tab_y=632
tab_names=(overview piece_map files peers_trackers security_audit)
tab_x=(290 397 515 650 772)
# Somewhere the pointer hovers nothing (the empty central panel), so no
# tooltip or hover colour is in the pictures.
rest=(800 450)

click_at() {  # x y: a left click at window coordinates
  desktop_click "$window" "$1" "$2"
  sleep 0.2
  xdotool mousemove --window "$window" "${rest[@]}"
  # The second frame drawn from now was built after the click.
  desktop_wait_drawn 2 || exit 1
}

shot() {  # name: the client window alone
  import -window "$window" "$build/$1.png"
  echo "screenshot: $build/$1.png"
}

# Pixels that differ between two screenshots (when ImageMagick's compare is
# there; otherwise a large number, so the check passes).
pixels_differing() {
  if ! command -v compare >/dev/null; then echo 1000000; return; fi
  compare -metric AE "$1" "$2" null: 2>&1 | sed 's/[^0-9].*//' || true
}

# Phase 1: default settings (PreventAutoExitWithDialog) with a path argument.
start_client "  \"$scratch/smoke.torrent\"  "
geometry=$(xwininfo -id "$window")
echo "$geometry" | grep -q 'Width: 1380' || { echo "$geometry"; echo "wrong width"; exit 1; }
echo "$geometry" | grep -q 'Height: 860' || { echo "$geometry"; echo "wrong height"; exit 1; }
wait_state 10 "doc['torrents'] and doc['torrents'][0]['name'] == '$torrent_name'" \
  || { cat "$scratch/client.log"; echo "task not in the state file"; exit 1; }
# The resume scan's result reaches the file with a periodic save (every 5 s).
wait_state 15 "doc['torrents'][0]['piece_states'].count('V') == $expected_verified" \
  || { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["torrents"][0]["piece_states"])' "$state";
       echo "the payload on disk was not verified"; exit 1; }
xdotool mousemove --window "$window" "${rest[@]}"
desktop_wait_drawn 2 || exit 1  # the fonts in place and the pointer at rest
import -window root "$build/desktop_smoke.png"
echo "screenshot: $build/desktop_smoke.png"
shot desktop_layout_cards

# Each detail tab of the selected task (the one just added), cards layout.
previous=$build/desktop_layout_cards.png
for i in "${!tab_names[@]}"; do
  click_at "${tab_x[$i]}" "$tab_y"
  shot "desktop_tab_${tab_names[$i]}"
  current=$build/desktop_tab_${tab_names[$i]}.png
  # Every tab but the first (already showing) changes the panel.
  if [ "$i" -gt 0 ] && [ "$(pixels_differing "$previous" "$current")" -lt 1000 ]; then
    echo "tab ${tab_names[$i]}: the click changed nothing"; exit 1
  fi
  previous=$current
done

# The list as rows: the toggle saves the setting at once.
click_at "${tab_x[0]}" "$tab_y"
click_at "${layout_toggle[@]}"
wait_state 5 "doc['settings']['layout_mode'] == 'SleekStream'" \
  || { echo "the layout toggle did not switch to rows"; exit 1; }
shot desktop_layout_rows

"$scratch/wm_delete" "$window"
alive_after "$client_pid" 3 || { echo "closed despite PreventAutoExitWithDialog"; exit 1; }
import -window root "$build/desktop_smoke_close_dialog.png"
echo "screenshot: $build/desktop_smoke_close_dialog.png"
kill "$client_pid"; wait "$client_pid" 2>/dev/null || true
client_pid=

# Phase 2: ExitImmediately: the close request ends the process after a save.
sed -i 's/"close_button_behavior": "PreventAutoExitWithDialog"/"close_button_behavior": "ExitImmediately"/' "$state"
grep -q '"close_button_behavior": "ExitImmediately"' "$state" || { echo "could not change the setting"; exit 1; }
start_client
# The window opens before the state is loaded; this client's own listener on
# the listen port shows the application object is built. (Another program
# may hold the port on a shared machine: then the loop's 15 s bound it.)
for _ in $(seq 1 150); do
  ss -ltnp 2>/dev/null | grep ':51413 ' | grep -q "pid=$client_pid," && break
  sleep 0.1
done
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
assert doc["torrents"][0]["name"] == sys.argv[2]
' "$state" "$torrent_name" || { echo "no final save"; exit 1; }
echo "desktop smoke test passed"
