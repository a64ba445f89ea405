#!/usr/bin/env bash
# Every theme on screen: the client starts under Xvfb once per theme (the
# theme read from the state file) with one task selected, the pointer
# resting on a toolbar button, and leaves a screenshot of the whole window
# for each: desktop_theme_<name>.png in the build folder. The pictures show
# the selection fill, the hover outline, the category badge and the frame
# colours of each theme. Two themes that drew the same picture would mean
# the theme was not applied. With the first theme the idle window must also
# show its frame again from the kept copy, with the same picture.
# Exit code 77: skipped (no desktop client built, or no Xvfb).
set -euo pipefail
source "$(dirname "$0")/lib/desktop.sh"

build=${VELMORA_BUILD_DIR:?}
client=$build/bin/VelmoraBitTorrent
cli=${VELMORA_CLI:?}
[ -x "$client" ] || { echo "skip: $client not built"; exit 77; }
for tool in Xvfb xdotool import python3; do
  command -v "$tool" >/dev/null || { echo "skip: $tool missing"; exit 77; }
done

scratch=$(mktemp -d /tmp/velmora-desktop-themes.XXXXXX)
trap desktop_cleanup EXIT
export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data
export XDG_DOWNLOAD_DIR=$scratch/downloads
mkdir -p "$HOME" "$scratch/src"
state=$XDG_CONFIG_HOME/VelmoraBitTorrentClient/client_state.json

# One task (no tracker, so nothing leaves the host) with a name in three
# scripts, for the glyphs as well.
payload="$scratch/src/説明書_鬱蒼と檸檬 한국어 简体.pdf"
head -c 300000 /dev/urandom >"$payload"
"$cli" create "$payload" "$scratch/themes.torrent" --tracker "" --comment "themes" >/dev/null

desktop_start_xvfb || exit 1
rm -f "$VELMORA_FRAME_REPORT"
"$client" "$scratch/themes.torrent" >"$scratch/client.log" 2>&1 &
client_pid=$!
desktop_find_window "$client_pid" || { cat "$scratch/client.log"; exit 1; }
for _ in $(seq 1 100); do grep -q '"torrents": \[$' "$state" 2>/dev/null && break; sleep 0.1; done
kill "$client_pid"; wait "$client_pid" 2>/dev/null || true
client_pid=
grep -q '"name": "説明書_鬱蒼と檸檬 한국어 简体.pdf"' "$state" || { echo "task not stored"; exit 1; }

themes=(CyberNeon MidnightGlass NordicFrost SunsetSynth MatrixHacker SakuraLight)
shots=()
for theme in "${themes[@]}"; do
  sed -i -E "s/\"theme\": \"[A-Za-z]+\"/\"theme\": \"$theme\"/" "$state"
  rm -f "$VELMORA_FRAME_REPORT"
  "$client" >"$scratch/client.log" 2>&1 &
  client_pid=$!
  desktop_find_window "$client_pid" || { cat "$scratch/client.log"; exit 1; }
  desktop_wait_drawn 1 || { cat "$scratch/client.log"; exit 1; }
  # The pointer on "＋ .torrent追加" (hover fill and outline), then two more
  # frames: the second one was built after the pointer moved, with the
  # glyphs of the task's name in the atlas.
  timeout 10 xdotool mousemove --window "$window" 190 23
  desktop_wait_drawn 2 || { cat "$scratch/client.log"; exit 1; }
  shot=$build/desktop_theme_$theme.png
  import -window "$window" "$shot"
  echo "screenshot: $shot"
  shots+=("$shot")
  if [ "$theme" = "${themes[0]}" ]; then
    # Left alone, the window shows its unchanged frame again from the kept
    # copy (frames change until the task's speed history is full: 36
    # samples, 14.4 s); mapped again, it draws the frame. Both pictures
    # are the same.
    kept_at_start=$(desktop_kept_frames)
    for _ in $(seq 1 400); do
      [ "$(desktop_kept_frames)" -gt "$kept_at_start" ] && break
      sleep 0.1
    done
    kept=$(desktop_kept_frames)
    [ "$kept" -gt "$kept_at_start" ] ||
      { echo "no frame shown from the kept copy (report: $(cat "$VELMORA_FRAME_REPORT"))"; exit 1; }
    import -window "$window" "$scratch/kept.rgb"
    timeout 10 xdotool windowunmap --sync "$window"
    timeout 10 xdotool windowmap --sync "$window"
    desktop_wait_drawn 1 || { cat "$scratch/client.log"; exit 1; }
    import -window "$window" "$scratch/drawn.rgb"
    cmp -s "$scratch/drawn.rgb" "$scratch/kept.rgb" ||
      { echo "the kept copy differs from the frame drawn"; exit 1; }
  fi
  kill "$client_pid"; wait "$client_pid" 2>/dev/null || true
  client_pid=
done

python3 - "${shots[@]}" <<'PY'
import hashlib, sys
digests = [hashlib.sha256(open(p, "rb").read()).hexdigest() for p in sys.argv[1:]]
assert len(set(digests)) == len(digests), "two themes drew the same picture"
PY
echo "desktop themes test passed"
