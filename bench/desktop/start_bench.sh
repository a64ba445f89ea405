#!/usr/bin/env bash
# Start-up, memory and idle cost of the desktop client against the smallest
# Dear ImGui + GLFW + OpenGL 3 window (minimal_window.cpp, built here with
# the same toolkit and backends), on one private Xvfb display, in one run:
#
# - first drawn frame after the process starts, cold (the font files, the
#   programs and their libraries dropped from the page cache first) and warm,
#   ROUNDS alternating rounds, medians;
# - resident memory of the idle window with no task and with TASKS paused
#   tasks (a state file written here), after it settled (every glyph in
#   place) and SETTLE seconds passed, with where it goes (font file pages,
#   other mapped files, anonymous memory) and the atlas size the client
#   reports;
# - idle CPU over MEASURE seconds, TASKS paused tasks against none.
#
# The client reports each drawn frame to $VELMORA_FRAME_REPORT
# ("drawn=N settled=0|1 atlas=WxH"); so does the reference.
#
#   bench/desktop/start_bench.sh            # the client of build/release
#   VELMORA_BUILD_DIR=build/dev ROUNDS=3 bench/desktop/start_bench.sh
#
# Needs Xvfb, python3, g++ and libimgui-dev/libglfw3-dev (scripts/setup
# test). Cold rounds need root (posix_fadvise on system files is fine as any
# user, but some files may be unreadable otherwise). Takes about 3 minutes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${VELMORA_BUILD_DIR:-$root/build/release}" && pwd)
client=$build/bin/VelmoraBitTorrent
cli=$build/src/cli/velmora-cli
rounds=${ROUNDS:-5}
tasks=${TASKS:-1000}
settle=${SETTLE:-20}
measure=${MEASURE:-15}
for need in "$client" "$cli"; do
  [ -x "$need" ] || { echo "missing $need (build the client and velmora-cli first)"; exit 2; }
done
for tool in Xvfb python3 g++ pkg-config; do
  command -v "$tool" >/dev/null || { echo "$tool missing (scripts/setup test)"; exit 2; }
done

scratch=$(mktemp -d /tmp/velmora-start-bench.XXXXXX)
source "$root/tests/e2e/lib/desktop.sh"
trap desktop_cleanup EXIT

backends=/usr/share/doc/libimgui-dev/examples/backends
echo "building the reference window..."
# shellcheck disable=SC2046  # pkg-config prints several words
g++ -O2 -std=c++17 -o "$scratch/minimal_window" "$here/minimal_window.cpp" \
  "$backends/imgui_impl_glfw.cpp" "$backends/imgui_impl_opengl3.cpp" \
  -I/usr/include/imgui/backends $(pkg-config --cflags --libs imgui glfw3 gl) -ldl
minimal=$scratch/minimal_window

desktop_start_xvfb
export HOME=$scratch/home XDG_DATA_HOME=$scratch/data XDG_DOWNLOAD_DIR=$scratch/downloads
export VELMORA_DHT_BOOTSTRAP=""  # never the public DHT from a bench
mkdir -p "$HOME" "$XDG_DOWNLOAD_DIR"

# Each client run gets a configuration folder of its own: "empty" (no state
# file yet) or "loaded" (TASKS paused tasks).
config_for() { echo "$scratch/config-$1"; }

# The pages a cold start would have to read: the font files, both programs
# and every library they load, and the GL driver.
cold_files() {
  ls /usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc \
     /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf \
     /usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf 2>/dev/null || true
  echo "$client"
  echo "$minimal"
  { ldd "$client"; ldd "$minimal"; } | awk '/=> \// { print $3 }' | sort -u
  ls /usr/lib/x86_64-linux-gnu/dri/swrast_dri.so /usr/lib/x86_64-linux-gnu/libLLVM-*.so* \
     /usr/lib/x86_64-linux-gnu/libgallium* 2>/dev/null || true
}
drop_from_cache() {
  cold_files | python3 -c '
import os, sys
for path in sys.stdin.read().split():
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        continue
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)
'
}

pid=
stop_program() {
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}
cleanup_all() { stop_program; desktop_cleanup; }
trap cleanup_all EXIT

start_program() {  # name (minimal|empty|loaded)
  rm -f "$VELMORA_FRAME_REPORT"
  if [ "$1" = minimal ]; then
    "$minimal" >"$scratch/$1.log" 2>&1 &
  else
    XDG_CONFIG_HOME=$(config_for "$1") "$client" >"$scratch/$1.log" 2>&1 &
  fi
  pid=$!
}

# Seconds from the start of the process to its first drawn frame.
first_frame() {  # name
  local start now
  start=$(date +%s.%N)
  start_program "$1"
  for _ in $(seq 1 12000); do
    [ -s "$VELMORA_FRAME_REPORT" ] && break
    kill -0 "$pid" 2>/dev/null || { cat "$scratch/$1.log"; echo "$1 ended early" >&2; return 1; }
    sleep 0.005
  done
  now=$(date +%s.%N)
  stop_program
  python3 -c "print(f'{$now - $start:.3f}')"
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# Where the resident memory of a process lies, in KiB: font files, other
# mapped files (programs, libraries, the driver), anonymous memory.
rss_split() {  # pid
  python3 - "$1" <<'PY'
import re, sys
fonts = files = anon = 0
name = ""
for line in open(f"/proc/{sys.argv[1]}/smaps"):
    head = re.match(r"^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$", line)
    if head:
        name = head.group(1)
        continue
    if line.startswith("Rss:"):
        kib = int(line.split()[1])
        if "/fonts/" in name:
            fonts += kib
        elif name.startswith("/"):
            files += kib
        else:
            anon += kib
print(f"fonts={fonts} files={files} anon={anon}")
PY
}

# One long run: settle, resident memory, then CPU over the measuring time.
idle_run() {  # name -> "rss_kib cpu_percent split atlas"
  local started line rss split cpu0 cpu1 hz atlas
  start_program "$1"
  started=$SECONDS
  for _ in $(seq 1 1200); do
    line=$(cat "$VELMORA_FRAME_REPORT" 2>/dev/null || true)
    [[ "$line" == *settled=1* ]] && break
    kill -0 "$pid" 2>/dev/null || { cat "$scratch/$1.log"; echo "$1 ended early" >&2; return 1; }
    sleep 0.1
  done
  while [ $(( SECONDS - started )) -lt "$settle" ]; do sleep 0.5; done
  rss=$(rss_kib "$pid")
  split=$(rss_split "$pid")
  cpu0=$(cpu_ticks "$pid")
  sleep "$measure"
  cpu1=$(cpu_ticks "$pid")
  hz=$(getconf CLK_TCK)
  line=$(cat "$VELMORA_FRAME_REPORT" 2>/dev/null || true)
  atlas=$(sed -n 's/.*atlas=\([0-9x]*\).*/\1/p' <<<"$line")
  stop_program
  python3 -c "print($rss, f'{100.0 * ($cpu1 - $cpu0) / $hz / $measure:.2f}', '$split'.replace(' ', ','), '${atlas:--}')"
}

# The loaded state: TASKS paused copies of one record (128 pieces with
# their digests, like a 1 GiB torrent), written before the first run.
make_loaded_state() {
  local empty_state
  empty_state=$(config_for empty)/VelmoraBitTorrentClient/client_state.json
  head -c 300000 /dev/urandom >"$scratch/one.bin"
  "$cli" create "$scratch/one.bin" "$scratch/one.torrent" --tracker "" >/dev/null
  "$cli" inspect "$scratch/one.torrent" >"$scratch/one.json"
  mkdir -p "$(config_for loaded)/VelmoraBitTorrentClient"
  python3 - "$empty_state" "$scratch/one.json" "$tasks" \
    "$(config_for loaded)/VelmoraBitTorrentClient/client_state.json" <<'PY'
import base64, copy, hashlib, json, sys
state = json.load(open(sys.argv[1]))
one = json.load(open(sys.argv[2]))
count = int(sys.argv[3])
pieces = 128
tasks = []
for i in range(count):
    t = copy.deepcopy(one)
    digest = hashlib.sha1(b"bench %d" % i).hexdigest()
    t["id"] = "bench-%d" % i
    t["name"] = "ベンチマーク用タスク %d.iso" % i
    t["info_hash"] = digest
    if "info_hash_bytes" in t:
        t["info_hash_bytes"] = list(bytes.fromhex(digest)) if isinstance(t["info_hash_bytes"], list) else digest
    t["status"] = "Paused"
    t["piece_count"] = pieces
    t["piece_length"] = (1 << 30) // pieces
    t["total_bytes"] = 1 << 30
    t["downloaded_bytes"] = (i * 7919) % (1 << 30)
    if t.get("files"):
        t["files"] = [dict(t["files"][0], size_bytes=1 << 30, relative_path="bench-%d.iso" % i)]
    # The state file's one-string forms: a letter per piece, and the
    # digests (20 bytes each) in base64.
    t["piece_states"] = "P" * pieces
    t["piece_hashes"] = base64.b64encode(
        b"".join(hashlib.sha1(b"%d %d" % (i, k)).digest() for k in range(pieces))).decode()
    tasks.append(t)
state["torrents"] = tasks
json.dump(state, open(sys.argv[4], "w"), ensure_ascii=False, indent=2)
PY
}

median() { python3 -c 'import statistics, sys; print(f"{statistics.median(map(float, sys.argv[1:])):.3f}")' "$@"; }
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$1" "$2"; }

# A first start writes the empty state file (and warms everything up).
first_frame empty >/dev/null
for _ in $(seq 1 50); do
  [ -s "$(config_for empty)/VelmoraBitTorrentClient/client_state.json" ] && break
  sleep 0.1
done
make_loaded_state

echo "first drawn frame, $rounds alternating rounds..."
declare -a cold_min cold_cli warm_min warm_cli
for round in $(seq 1 "$rounds"); do
  drop_from_cache; cold_min+=("$(first_frame minimal)")
  drop_from_cache; cold_cli+=("$(first_frame empty)")
  warm_min+=("$(first_frame minimal)")
  warm_cli+=("$(first_frame empty)")
  echo "  round $round: cold ${cold_cli[-1]} s vs ${cold_min[-1]} s, warm ${warm_cli[-1]} s vs ${warm_min[-1]} s"
done

echo "idle runs (${settle} s settle, ${measure} s measured each)..."
read -r min_rss min_cpu min_split _ < <(idle_run minimal)
read -r empty_rss empty_cpu empty_split empty_atlas < <(idle_run empty)
read -r loaded_rss loaded_cpu loaded_split loaded_atlas < <(idle_run loaded)
# A state file the client could not read is set aside and replaced by an
# empty one: the loaded run would then have measured an empty window.
loaded_dir=$(config_for loaded)/VelmoraBitTorrentClient
if compgen -G "$loaded_dir/client_state.json.corrupt-*" >/dev/null; then
  echo "the client did not load the state file of $tasks tasks" >&2
  exit 1
fi

mc=$(median "${cold_min[@]}"); cc=$(median "${cold_cli[@]}")
mw=$(median "${warm_min[@]}"); cw=$(median "${warm_cli[@]}")
echo
echo "reference: minimal Dear ImGui + GLFW + OpenGL 3 window, same display, same run"
printf '%-34s %10s %10s %7s\n' "" client reference ratio
printf '%-34s %9ss %9ss %7s\n' "first frame, cold (median)" "$cc" "$mc" "$(ratio "$cc" "$mc")"
printf '%-34s %9ss %9ss %7s\n' "first frame, warm (median)" "$cw" "$mw" "$(ratio "$cw" "$mw")"
printf '%-34s %8sMB %8sMB %7s\n' "resident, idle, no task" "$((empty_rss / 1024))" "$((min_rss / 1024))" "$(ratio "$empty_rss" "$min_rss")"
printf '%-34s %8sMB %8sMB %7s\n' "resident, idle, $tasks paused tasks" "$((loaded_rss / 1024))" "$((min_rss / 1024))" "$(ratio "$loaded_rss" "$min_rss")"
printf '%-34s %9s%% %9s%%\n' "idle CPU, no task" "$empty_cpu" "$min_cpu"
printf '%-34s %9s%% %9s%% %7s\n' "idle CPU, $tasks paused tasks" "$loaded_cpu" "$empty_cpu" \
  "$(python3 -c "a, b = $loaded_cpu, $empty_cpu; print(f'{a / b:.2f}' if b > 0 else '-')")"
echo
echo "where the resident memory lies (KiB): fonts = font file pages, files = programs,"
echo "libraries and driver, anon = heap and driver buffers (atlas pixels, texture, records)"
echo "  reference:           ${min_split//,/ }"
echo "  client, no task:     ${empty_split//,/ }  atlas ${empty_atlas}"
echo "  client, $tasks tasks: ${loaded_split//,/ }  atlas ${loaded_atlas}"
echo "  per task: $(( (loaded_rss - empty_rss) / tasks )) KiB"
