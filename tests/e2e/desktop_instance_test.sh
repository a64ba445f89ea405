#!/usr/bin/env bash
# One window per state file, and input answered at once, under Xvfb:
#  - beside a running velmora-cli run, a window does not open: it exits 1,
#    saying why (standard error and the dialog program) and naming what it
#    was given;
#  - a second start (a relative .torrent path from another folder and a
#    magnet link) hands both to the first window, which lists them, and
#    exits 0 without a window of its own; velmora-cli run refuses the state
#    file the window holds;
#  - the magnet dialog opens with the focus in its field; a quick key
#    sequence typed with no delay (a wrong link, Ctrl+A, BackSpace, the
#    right link and a character too many, BackSpace, Enter) adds exactly
#    the right link;
#  - with the idle timer set to a minute, a click with the pointer kept
#    still is drawn: only the input can have made that frame.
# Screenshots: desktop_instance_handoff.png, desktop_instance_click_before.png,
# desktop_instance_click_after.png in the build folder.
# Nothing leaves the host: the torrents' only tracker is a loopback address
# (refused by the address guard), the magnet links have none, no DHT
# bootstrap. Exit code 77: skipped (no desktop client built, or no Xvfb).
set -euo pipefail
source "$(dirname "$0")/lib/desktop.sh"

build=${VELMORA_BUILD_DIR:?}
client=$build/bin/VelmoraBitTorrent
cli=${VELMORA_CLI:-$build/src/cli/velmora-cli}
[ -x "$client" ] || { echo "skip: $client not built"; exit 77; }
for tool in Xvfb xdotool import python3 timeout; do
  command -v "$tool" >/dev/null || { echo "skip: $tool missing"; exit 77; }
done

scratch=$(mktemp -d /tmp/velmora-desktop-instance.XXXXXX)
trap desktop_cleanup EXIT

fail() {
  echo "FAIL: $*"
  [ -s "$scratch/client.log" ] && tail -20 "$scratch/client.log"
  [ -n "${window:-}" ] && timeout 10 import -window "$window" "$build/desktop_instance_failure.png" 2>/dev/null &&
    echo "screenshot at failure: $build/desktop_instance_failure.png"
  exit 1
}
xdo() { timeout 10 xdotool "$@"; }

export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data
export XDG_RUNTIME_DIR=$scratch/run
export VELMORA_DHT_BOOTSTRAP=""  # never the public DHT from a test
export VELMORA_PORT_MAPPING=off  # nor the router of the machine's network
export XDG_DOWNLOAD_DIR=$scratch/downloads
mkdir -p "$HOME" "$scratch/elsewhere" "$scratch/torrents"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
state=$XDG_CONFIG_HOME/VelmoraBitTorrentClient/client_state.json

# Two small torrents (names first-task, second-task) with a loopback tracker.
PYTHONPATH="$(dirname "$0")/../testing" python3 - "$scratch/torrents" <<'PY'
import hashlib, sys
from bencode import encode as enc
for name in ("first-task", "second-task"):
    data = hashlib.sha256(name.encode()).digest() * 1000
    pieces = b"".join(hashlib.sha1(data[i:i + 16384]).digest() for i in range(0, len(data), 16384))
    info = {b"name": name, b"piece length": 16384, b"pieces": pieces, b"length": len(data)}
    open(f"{sys.argv[1]}/{name}.torrent", "wb").write(
        enc({b"announce": "http://127.0.0.1:9/announce", b"info": info}))
PY
handoff_hash=1111111111111111111111111111111111111111
# Typed with no delay: no character twice in a row in what must arrive (see
# the note on GLFW below).
typed_hash=0123456789abcdef0123456789abcdef01234567

state_check() {  # python expression over `doc` (the state file)
  python3 -c '
import json, sys
try:
    doc = json.load(open(sys.argv[1]))
    sys.exit(0 if eval(sys.argv[2]) else 1)
except Exception:
    sys.exit(1)
' "$state" "$1"
}
wait_state() {  # seconds expression
  local until=$(( SECONDS + $1 ))
  for _ in $(seq 1 $(( $1 * 10 ))); do
    state_check "$2" && return 0
    [ "$SECONDS" -le "$until" ] || break
    sleep 0.1
  done
  return 1
}
names() { python3 -c 'import json,sys; print([t["name"] for t in json.load(open(sys.argv[1]))["torrents"]])' "$state"; }

# The frame report's fields: "drawn input queued".
report() {
  local line
  line=$(cat "$VELMORA_FRAME_REPORT" 2>/dev/null || true)
  if [[ "$line" =~ drawn=([0-9]+).*input=([0-9]+)\ queued=([0-9]+) ]]; then
    echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]} ${BASH_REMATCH[3]}"
  else
    echo "0 0 0"
  fi
}
# Waits (at most $1 s) until every input event has been handed to the
# toolkit and no new one has come for half a second (frames may go on).
wait_input_done() {
  local last="" same=0 now until=$(( SECONDS + $1 ))
  for _ in $(seq 1 $(( $1 * 20 ))); do
    [ "$SECONDS" -le "$until" ] || break
    now=$(report); now=${now#* }
    if [ "$now" = "$last" ] && [ "${now##* }" = 0 ]; then
      same=$(( same + 1 )); [ "$same" -ge 5 ] && return 0
    else
      same=0
    fi
    last=$now
    sleep 0.1
  done
  return 1
}

desktop_start_xvfb || fail "no X server"

# ---- a headless client holds the state: no window opens ----
# A stand-in for the desktop's dialog program records what the user is told.
mkdir -p "$scratch/bin"
cat > "$scratch/bin/zenity" <<SH
#!/bin/sh
printf '%s\n' "\$@" > '$scratch/zenity.log'
SH
chmod +x "$scratch/bin/zenity"
export PATH=$scratch/bin:$PATH
"$cli" run --max-seconds 60 > "$scratch/headless.log" 2>&1 &
headless_pid=$!
wait_state 15 "doc['torrents'] == []" || fail "velmora-cli run wrote no state"
set +e
timeout 30 "$client" "$scratch/torrents/first-task.torrent" > "$scratch/busy.log" 2>&1
busy_rc=$?
set -e
kill "$headless_pid"; wait "$headless_pid" 2>/dev/null || true
[ "$busy_rc" = 1 ] || { cat "$scratch/busy.log"; fail "a window beside velmora-cli run exited $busy_rc"; }
grep -qx "※ 別のプロセスが同じ状態ファイルを使用中です" "$scratch/busy.log" || fail "busy window said: $(cat "$scratch/busy.log")"
grep -qx "$scratch/torrents/first-task.torrent" "$scratch/busy.log" || fail "the argument was not named"
for _ in $(seq 1 50); do [ -s "$scratch/zenity.log" ] && break; sleep 0.1; done
grep -qx -- "--error" "$scratch/zenity.log" && grep -qx "※ 別のプロセスが同じ状態ファイルを使用中です" "$scratch/zenity.log" \
  || fail "the user was not told: $(cat "$scratch/zenity.log" 2>/dev/null)"
state_check "doc['torrents'] == []" || fail "the busy window changed the state file"

# ---- one instance ----
"$client" "$scratch/torrents/first-task.torrent" > "$scratch/client.log" 2>&1 &
client_pid=$!
desktop_find_window "$client_pid" || fail "no window"
wait_state 15 "[t['name'] for t in doc['torrents']] == ['first-task']" || fail "first task not stored: $(names)"
socket=$(ls "$XDG_RUNTIME_DIR"/velmora-bittorrent-*.sock 2>/dev/null | head -1)
[ -S "$socket" ] || fail "no socket in $XDG_RUNTIME_DIR"
[ "$(stat -c %a "$socket")" = 600 ] || fail "socket mode $(stat -c %a "$socket")"

# velmora-cli run on the window's state file: refused, nothing written.
before=$(sha256sum "$state")
set +e
"$cli" run --max-seconds 5 > "$scratch/cli.out" 2> "$scratch/cli.err"
cli_rc=$?
set -e
[ "$cli_rc" = 1 ] || fail "velmora-cli run exited $cli_rc"
[ "$(cat "$scratch/cli.err")" = "※ 別のプロセスが同じ状態ファイルを使用中です" ] || fail "cli said: $(cat "$scratch/cli.err")"

# The second start, from another folder with a relative path.
set +e
(cd "$scratch/elsewhere" && timeout 20 "$client" ../torrents/second-task.torrent \
   "magnet:?xt=urn:btih:$handoff_hash&dn=handoff-magnet" > "$scratch/second.log" 2>&1)
second_rc=$?
set -e
[ "$second_rc" = 0 ] || { cat "$scratch/second.log"; fail "the second start exited $second_rc"; }
wait_state 15 "sorted(t['name'] for t in doc['torrents']) == ['first-task', 'handoff-magnet', 'second-task']" \
  || fail "the hand-off did not reach the list: $(names)"
[ "$(xdo search --name "$DESKTOP_WINDOW_TITLE" | wc -l)" = 1 ] || fail "more than one window"
kill -0 "$client_pid" || fail "the first window ended"
xdo mousemove --window "$window" 800 450
desktop_wait_drawn 2 || fail "no frame after the hand-off"
timeout 10 import -window "$window" "$build/desktop_instance_handoff.png"
echo "screenshot: $build/desktop_instance_handoff.png"

# ---- keys typed with no delay ----
desktop_click "$window" 326 23  # "＋ マグネット起動"; the field has the focus
wait_input_done 10 || fail "the click's events were not all handed over: $(report)"
xdo type --delay 0 "magnet:?xt=urn:btih:$handoff_hash&dn=wrong"
xdo key --delay 0 ctrl+a BackSpace
# (No key twice in one burst: GLFW on X11 takes a release and press of one
# key at the same server time for auto-repeat and drops the pair.)
xdo type --delay 0 "magnet:?xt=urn:btih:$typed_hash&dn=typed-magnetX"
xdo key --delay 0 BackSpace Return
wait_input_done 30 || fail "the typed events were not all handed over: $(report)"
wait_state 15 "any(t['info_hash'] == '$typed_hash' and t['name'] == 'typed-magnet' for t in doc['torrents'])" \
  || fail "the typed link was not added exactly: $(names)"
[ "$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["torrents"]))' "$state")" = 4 ] \
  || fail "the list holds $(names)"
kill "$client_pid"; wait "$client_pid" 2>/dev/null || true
client_pid=
# Killed, the window left its socket file behind: the next start finds
# nobody there and becomes the first window itself.
[ -S "$socket" ] || echo "(the socket file went with the window)"

# ---- a click drawn without the timer ----
rm -f "$VELMORA_FRAME_REPORT"
VELMORA_FRAME_WAIT_MS=60000 "$client" > "$scratch/client.log" 2>&1 &
client_pid=$!
desktop_find_window "$client_pid" || fail "no window"
# With a minute between idle frames, only input makes frames: the pointer
# walks until every glyph is in place.
settle_until=$(( SECONDS + 30 ))
for i in $(seq 1 100); do
  [ "$SECONDS" -le "$settle_until" ] || break
  read -r _ settled < <(desktop_frame_state)
  [ "$settled" = 1 ] && break
  xdo mousemove --window "$window" $(( 700 + i % 2 * 20 )) 450
  sleep 0.2
done
[ "$settled" = 1 ] || fail "the window never settled: $(report)"
tab=(397 632)  # the detail panel's "ピースマップ" tab (see desktop_smoke_test.sh)
xdo mousemove --window "$window" "${tab[@]}"
wait_input_done 10 || fail "the move was not handled"
timeout 10 import -window "$window" "$build/desktop_instance_click_before.png"
read -r drawn_before _ < <(report)
xdo click 1  # the pointer stays where it is
wait_input_done 10 || fail "the click was not handed over: $(report)"
read -r drawn_after _ < <(report)
[ "$drawn_after" -gt "$drawn_before" ] || fail "no frame drawn after the click: $(report)"
timeout 10 import -window "$window" "$build/desktop_instance_click_after.png"
echo "screenshots: $build/desktop_instance_click_{before,after}.png"
if command -v compare >/dev/null; then
  differing=$(compare -metric AE "$build/desktop_instance_click_before.png" \
    "$build/desktop_instance_click_after.png" null: 2>&1 | sed 's/[^0-9].*//' || true)
  [ "${differing:-0}" -ge 1000 ] || fail "the click's result is not on screen ($differing pixels changed)"
fi
echo "ok"
