#!/usr/bin/env bash
# Desktop dialogs under Xvfb, driven by synthetic input: the create-torrent
# wizard (file-open and save dialogs answered by a stand-in zenity on PATH)
# writes a .torrent and its task seeds at once; a magnet link typed into the
# magnet dialog becomes a task; a .torrent chosen with "＋ .torrent追加" opens
# the add dialog, whose "一時停止状態で追加" and "▶ 追加" list it paused; a guard toggle and "save and close" in the
# settings dialog, and the behaviour button, "continue" and full exit in the
# close-confirmation dialog, reach the state file. Screenshots of the five
# dialogs go to the build folder.
#
# The client runs in a network namespace of its own with only loopback, and
# every tracker it is given is a TEST-NET address, so nothing leaves the host.
# Exit code 77: skipped (no desktop client built, tools missing, no root).
set -euo pipefail
source "$(dirname "$0")/lib/desktop.sh"

build=${VELMORA_BUILD_DIR:?}
client=$build/bin/VelmoraBitTorrent
[ -x "$client" ] || { echo "skip: $client not built"; exit 77; }
for tool in Xvfb xdotool import cc python3 unshare ip timeout; do
  command -v "$tool" >/dev/null || { echo "skip: $tool missing"; exit 77; }
done
[ "$(id -u)" -eq 0 ] || { echo "skip: the client's own network namespace needs root"; exit 77; }

scratch=$(mktemp -d /tmp/velmora-desktop-dialogs.XXXXXX)
rm -f "$build/desktop_dialogs_failure.png"  # from an earlier run
trap desktop_cleanup EXIT

fail() {
  echo "FAIL: $*"
  [ -s "$scratch/client.log" ] && tail -20 "$scratch/client.log"
  if [ -n "${window:-}" ]; then
    grab -window "$window" "$build/desktop_dialogs_failure.png" 2>/dev/null &&
      echo "screenshot at failure: $build/desktop_dialogs_failure.png"
  fi
  exit 1
}

# X clients with a time-out: a window that is gone can leave them waiting.
xdo() { timeout 10 xdotool "$@"; }
grab() { timeout 10 import "$@"; }

export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data
export VELMORA_DHT_BOOTSTRAP=""  # never the public DHT from a test
export VELMORA_PORT_MAPPING=off  # nor the router of the machine's network
export XDG_DOWNLOAD_DIR=$scratch/downloads
mkdir -p "$HOME" "$scratch/bin" "$scratch/payload" "$scratch/out"
state=$XDG_CONFIG_HOME/VelmoraBitTorrentClient/client_state.json

# The wizard's source: a few pieces of fixed content in a folder of its own.
source_file=$scratch/payload/velmora-wizard-payload.bin
python3 -c 'import sys; open(sys.argv[1], "wb").write(bytes(range(256)) * 1500)' "$source_file"
torrent_out=$scratch/out/dialog-made.torrent
tracker=udp://198.51.100.9:6969/announce  # TEST-NET-2: nothing answers, nothing routes
# The toolbar's "＋ .torrent追加" gets a torrent of its own.
add_payload=$scratch/payload/velmora-add-dialog.bin
python3 -c 'import sys; open(sys.argv[1], "wb").write(bytes(range(255, -1, -1)) * 900)' "$add_payload"
add_torrent=$scratch/out/add-dialog.torrent
"$build/src/cli/velmora-cli" create "$add_payload" "$add_torrent" --tracker "" >/dev/null \
  || { echo "could not make the add dialog's torrent"; exit 1; }

# Stand-in for the native dialog program: logs its arguments (one per line,
# one "--- call" line per start) and answers the save dialog with the output
# path, the .torrent file-open dialog with the add dialog's torrent, any
# other dialog with the source file.
zenity_log=$scratch/zenity.log
cat > "$scratch/bin/zenity" <<SH
#!/bin/sh
{ echo "--- call"; for arg in "\$@"; do printf '%s\n' "\$arg"; done; } >> '$zenity_log'
for arg in "\$@"; do
  if [ "\$arg" = --save ]; then printf '%s\n' '$torrent_out'; exit 0; fi
  case "\$arg" in *"BitTorrent Metadata"*) printf '%s\n' '$add_torrent'; exit 0 ;; esac
done
printf '%s\n' '$source_file'
SH
chmod +x "$scratch/bin/zenity"
export PATH=$scratch/bin:$PATH

desktop_build_wm_delete

desktop_start_xvfb || fail "no X server"

# A fresh network namespace with loopback only. The client reaches the X
# server through its socket file, which the namespace does not hide.
# shellcheck disable=SC2016  # $0 belongs to the inner shell
unshare --net sh -c 'ip link set lo up && exec "$0"' "$client" > "$scratch/client.log" 2>&1 &
client_pid=$!
desktop_find_window "$client_pid" || fail "the main window did not appear"
for _ in $(seq 1 100); do [ -s "$state" ] && break; sleep 0.1; done
desktop_wait_drawn 1 || fail "the window drew no frame with its glyphs in place"

# The dialogs are centred in the 1380 × 860 window; positions below are
# offsets inside each dialog, measured on screen with the default theme and
# fonts. The settings and close dialogs grow beyond their least sizes to
# show all their rows (nothing scrolls).
declare -A dialog_w=([magnet]=560 [settings]=618 [close]=540 [wizard]=560 [add]=640)
declare -A dialog_h=([magnet]=200 [settings]=820 [close]=310 [wizard]=260 [add]=470)
# Toolbar buttons of the main window (they move if the toolbar changes).
add_button=(218 23)
magnet_button=(326 23)
wizard_button=(441 23)
settings_button=(1295 23)

click_at() {  # x y, window coordinates
  desktop_click "$window" "$1" "$2"
  sleep 0.4
}

click_in() {  # dialog dx dy
  click_at $(( (1380 - dialog_w[$1]) / 2 + $2 )) $(( (860 - dialog_h[$1]) / 2 + $3 ))
}

shot_ppm() { grab -window "$window" -depth 8 "$1"; }

# True when the right part of a dialog's title bar is drawn: a strip that is
# nearly one colour and differs almost everywhere from the earlier shot.
title_bar_shown() {  # dialog before.ppm after.ppm
  local w=${dialog_w[$1]} h=${dialog_h[$1]}
  python3 - "$2" "$3" $(( (1380 - w) / 2 + w * 65 / 100 )) $(( (1380 + w) / 2 - 40 )) \
    $(( (860 - h) / 2 + 4 )) $(( (860 - h) / 2 + 20 )) <<'PY'
import collections, sys
def load(path):
    magic, size, depth, pixels = open(path, "rb").read().split(b"\n", 3)
    width = int(size.split()[0])
    return lambda x, y: pixels[(y * width + x) * 3:(y * width + x) * 3 + 3]
before, after = load(sys.argv[1]), load(sys.argv[2])
x0, x1, y0, y1 = map(int, sys.argv[3:7])
points = [(x, y) for x in range(x0, x1) for y in range(y0, y1)]
colours = collections.Counter(after(x, y) for x, y in points)
uniform = colours.most_common(1)[0][1] / len(points)
changed = sum(before(x, y) != after(x, y) for x, y in points) / len(points)
sys.exit(0 if uniform > 0.9 and changed > 0.9 else 1)
PY
}

open_dialog() {  # dialog, then the click that opens it (or a command)
  local name=$1
  shift
  shot_ppm "$scratch/before.ppm"
  "$@"
  xdo mousemove --window "$window" 690 845  # no tooltip over the dialog
  for _ in $(seq 1 20); do
    sleep 0.3
    kill -0 "$client_pid" 2>/dev/null || fail "client ended while opening the $name dialog"
    shot_ppm "$scratch/after.ppm"
    title_bar_shown "$name" "$scratch/before.ppm" "$scratch/after.ppm" && return 0
  done
  fail "the $name dialog did not open"
}

screenshot() {  # dialog
  desktop_wait_drawn 2 || fail "no frame drawn for the $1 screenshot"
  grab -window "$window" "$build/desktop_dialog_$1.png"
}

# Waits at most 30 s for the Python condition on the state document `doc`.
wait_state() {  # condition message
  for _ in $(seq 1 150); do
    python3 -c "import json, sys; doc = json.load(open(sys.argv[1])); sys.exit(0 if ($1) else 1)" \
      "$state" 2>/dev/null && return 0
    kill -0 "$client_pid" 2>/dev/null || fail "client ended: $2"
    sleep 0.2
  done
  fail "$2"
}

call_args() {  # n -> the arguments of the n-th dialog start, one per line
  awk -v n="$1" '/^--- call$/ { c++; next } c == n' "$zenity_log"
}

# --- Create-torrent wizard --------------------------------------------------
open_dialog wizard click_at "${wizard_button[@]}"
click_in wizard 340 88  # "ファイルを選択"
for _ in $(seq 1 50); do [ -s "$zenity_log" ] && break; sleep 0.1; done
[ "$(call_args 1)" = "--file-selection" ] || { cat "$zenity_log"; fail "file-open dialog arguments"; }
click_in wizard 300 123  # the tracker field, replaced by the TEST-NET tracker
# Ctrl held across frames: the toolkit reads modifiers once per frame.
xdo keydown ctrl
sleep 0.2
xdo key a
sleep 0.2
xdo keyup ctrl
sleep 0.2
xdo type --delay 30 "$tracker"
sleep 0.3
xdo mousemove --window "$window" 690 845
screenshot wizard
click_in wizard 101 216  # "▶ .torrent を生成してシード開始"
for _ in $(seq 1 100); do [ -s "$torrent_out" ] && break; sleep 0.1; done
[ -s "$torrent_out" ] || { cat "$zenity_log"; fail "no .torrent written"; }
save_args=$(call_args 2)
for want in --file-selection --save --filename=created_package.torrent --confirm-overwrite \
    '--file-filter=Torrent | *.torrent'; do
  grep -qFx -e "$want" <<< "$save_args" || { cat "$zenity_log"; fail "save dialog lacks $want"; }
done
payload_dir=$(dirname "$source_file")
wait_state "any(t['name'] == 'velmora-wizard-payload.bin' and t['status'] == 'Seeding'
               and t['save_dir'] == '$payload_dir' for t in doc['torrents'])" \
  "the wizard's task is not seeding from the source folder"
# The task exists, so the file is complete.
python3 - "$torrent_out" "$tracker" <<'PY' || fail "the .torrent lacks the tracker or the comment"
import sys
data = open(sys.argv[1], "rb").read()
tracker = sys.argv[2].encode()
assert data.startswith(b"d")
assert b"8:announce%d:%s" % (len(tracker), tracker) in data, data[:160]
assert b"Created with Velmora BitTorrent Client (Tavrin)" in data
PY

# --- Magnet dialog -----------------------------------------------------------
hash=0123456789abcdef0123456789abcdef01234567
magnet="magnet:?xt=urn:btih:$hash&dn=velmora-dialog-magnet&tr=udp%3A%2F%2F198.51.100.9%3A6969%2Fannounce"
open_dialog magnet click_at "${magnet_button[@]}"
click_in magnet 210 90  # the link field
xdo type --delay 20 "$magnet"
sleep 0.3
xdo mousemove --window "$window" 690 845
screenshot magnet
click_in magnet 107 148  # "▶ セキュリティ検証して直ちに開始"
wait_state "any(t['info_hash'] == '$hash' and t['name'] == 'velmora-dialog-magnet'
               for t in doc['torrents'])" "the magnet task is not in the state file"
python3 - "$state" <<'PY' || fail "a task has a tracker outside TEST-NET"
import json, sys
for task in json.load(open(sys.argv[1]))["torrents"]:
    for t in task["trackers"]:
        assert "198.51.100." in t["url"], t["url"]
PY

# --- Add dialog --------------------------------------------------------------
open_dialog add click_at "${add_button[@]}"
screenshot add
click_in add 21 394  # "一時停止状態で追加"
click_in add 35 448  # "▶ 追加"
wait_state "any(t['name'] == 'velmora-add-dialog.bin' and t['status'] == 'Paused'
               for t in doc['torrents'])" "the add dialog's task is not listed paused"

# --- Settings dialog ---------------------------------------------------------
# The dialog edits a copy: "キャンセル" drops the toggle, the save button keeps it.
open_dialog settings click_at "${settings_button[@]}"
click_in settings 87 458  # first guard toggle: path traversal guard
screenshot settings
click_in settings 193 800  # "キャンセル"
desktop_wait_drawn 2 || fail "no frame drawn after the settings were cancelled"
shot_ppm "$scratch/after.ppm"
title_bar_shown settings "$scratch/before.ppm" "$scratch/after.ppm" && fail "cancel left the settings open"
python3 -c "import json, sys; sys.exit(json.load(open(sys.argv[1]))['settings']['path_traversal_guard'] != 'Enforced')" \
  "$state" || fail "a cancelled toggle reached the state file"
open_dialog settings click_at "${settings_button[@]}"
click_in settings 87 458
click_in settings 78 800  # "✓ 設定を保存して閉じる"
wait_state "doc['settings']['path_traversal_guard'] == 'Permissive'" "the saved toggle is not stored"
desktop_wait_drawn 2 || fail "no frame drawn after the settings were saved"
shot_ppm "$scratch/after.ppm"
title_bar_shown settings "$scratch/before.ppm" "$scratch/after.ppm" && fail "the settings dialog stayed open"

# --- Removal with files asks first --------------------------------------------
click_at 990 347  # "≡ メニュー" of the third card (the wizard's task)
xdo mousemove --window "$window" 1000 350
desktop_wait_drawn 2 || true
grab -window "$window" "$build/desktop_dialog_menu.png"
shot_ppm "$scratch/before.ppm"
click_at 1100 611  # "× 保存ファイルごと完全削除 (ディスクからも削除)"
xdo mousemove --window "$window" 690 845
screenshot remove_confirm
# The question is a modal pop-up: the list beside it is dimmed.
shot_ppm "$scratch/after.ppm"
python3 - "$scratch/before.ppm" "$scratch/after.ppm" <<'PY' || fail "no confirmation before the removal"
import sys
def load(path):
    magic, size, depth, pixels = open(path, "rb").read().split(b"\n", 3)
    width = int(size.split()[0])
    return lambda x, y: pixels[(y * width + x) * 3:(y * width + x) * 3 + 3]
before, after = load(sys.argv[1]), load(sys.argv[2])
points = [(x, y) for x in range(260, 400) for y in range(330, 350)]
sys.exit(0 if sum(before(x, y) != after(x, y) for x, y in points) > 0.9 * len(points) else 1)
PY
xdo key Escape  # the confirmation's cancel
sleep 0.4
python3 - "$state" "$source_file" <<'PY' || fail "the removal did not wait for its answer"
import json, os, sys
doc = json.load(open(sys.argv[1]))
assert any(t["name"] == "velmora-wizard-payload.bin" for t in doc["torrents"])
assert os.path.exists(sys.argv[2])
PY

# --- Close-confirmation dialog -----------------------------------------------
open_dialog close "$scratch/wm_delete" "$window"
screenshot close
# The behaviour button cycles and saves: three presses come back round.
click_in close 140 288
wait_state "doc['settings']['close_button_behavior'] == 'MinimizeToTaskbarOnClose'" \
  "the behaviour button did not save"
click_in close 140 288
wait_state "doc['settings']['close_button_behavior'] == 'ExitImmediately'" "second press"
click_in close 140 288
wait_state "doc['settings']['close_button_behavior'] == 'PreventAutoExitWithDialog'" "third press"
click_in close 91 162  # "▶ 閉じずにそのまま継続する"
sleep 1
kill -0 "$client_pid" 2>/dev/null || fail "the client ended after \"continue\""

# Full exit from the dialog: the process ends by itself after a last save.
open_dialog close "$scratch/wm_delete" "$window"
rm -f "$state"  # only the exit's save can bring it back now
click_in close 118 198  # "× 通信を停止してアプリを完全終了する"
for _ in $(seq 1 150); do kill -0 "$client_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$client_pid" 2>/dev/null && fail "full exit did not end the client"
rc=0
wait "$client_pid" || rc=$?
client_pid=
[ "$rc" -eq 0 ] || fail "the client ended with code $rc"
python3 - "$state" <<'PY' || fail "no final save with both tasks"
import json, sys
doc = json.load(open(sys.argv[1]))
names = sorted(t["name"] for t in doc["torrents"])
assert names == ["velmora-add-dialog.bin", "velmora-dialog-magnet",
                 "velmora-wizard-payload.bin"], names
assert doc["settings"]["path_traversal_guard"] == "Permissive"
assert any(t["status"] == "Seeding" for t in doc["torrents"] if t["name"].endswith(".bin"))
PY
echo "screenshots: $build/desktop_dialog_{wizard,magnet,add,settings,close}.png"
echo "desktop dialogs test passed"
