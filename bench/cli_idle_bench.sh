#!/usr/bin/env bash
# Idle CPU of `velmora-cli run` (or `velmora-cli daemon`, COMMAND=daemon,
# its remote control on a free loopback port) with TASKS paused tasks (128
# pieces each, with their digests) against the same client with no task,
# one after the other in one run: CPU seconds per minute of each, measured
# from /proc/PID/stat over MEASURE seconds after SETTLE seconds, and how
# many times a second the main thread went to sleep (its voluntary context
# switches: the loop's wake-ups).
#
#   bench/cli_idle_bench.sh                      # velmora-cli of build/release
#   VELMORA_CLI=build/rel/src/cli/velmora-cli TASKS=1000 MEASURE=60 bench/cli_idle_bench.sh
#   COMMAND=daemon bench/cli_idle_bench.sh
#
# Loopback only: no tracker, no DHT bootstrap, no port mapping. ~2.5 min.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cli=$(realpath "${VELMORA_CLI:-$root/build/release/src/cli/velmora-cli}")
tasks=${TASKS:-1000}
settle=${SETTLE:-10}
measure=${MEASURE:-60}
command=${COMMAND:-run}
case $command in run | daemon) ;; *) echo "COMMAND is run or daemon"; exit 2 ;; esac
[ -x "$cli" ] || { echo "missing $cli (build velmora-cli first)"; exit 2; }

scratch=$(mktemp -d /tmp/velmora-cli-idle.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
export HOME=$scratch/home XDG_DOWNLOAD_DIR=$scratch/downloads
export VELMORA_DHT_BOOTSTRAP="" VELMORA_PORT_MAPPING=off
mkdir -p "$HOME" "$XDG_DOWNLOAD_DIR"

# The empty state file the client writes, then TASKS paused copies of one
# task in the state file's one-string forms (a letter per piece, base64
# digests).
XDG_CONFIG_HOME=$scratch/empty timeout 30 "$cli" run --max-seconds 2 >/dev/null 2>&1 || true
empty=$scratch/empty/VelmoraBitTorrentClient/client_state.json
[ -s "$empty" ] || { echo "the client wrote no state file"; exit 1; }
head -c 300000 /dev/urandom >"$scratch/one.bin"
"$cli" create "$scratch/one.bin" "$scratch/one.torrent" --tracker "" >/dev/null
"$cli" inspect "$scratch/one.torrent" >"$scratch/one.json"
loaded=$scratch/loaded/VelmoraBitTorrentClient
mkdir -p "$loaded"
python3 - "$empty" "$scratch/one.json" "$tasks" "$loaded/client_state.json" <<'PY'
import base64, copy, hashlib, json, sys
state = json.load(open(sys.argv[1]))
one = json.load(open(sys.argv[2]))
pieces = 128
tasks = []
for i in range(int(sys.argv[3])):
    t = copy.deepcopy(one)
    digest = hashlib.sha1(b"bench %d" % i).hexdigest()
    t.update(id="bench-%d" % i, name="task %d.iso" % i, info_hash=digest,
             info_hash_bytes=list(bytes.fromhex(digest)), status="Paused",
             piece_count=pieces, piece_length=(1 << 30) // pieces, total_bytes=1 << 30,
             downloaded_bytes=(i * 7919) % (1 << 30), piece_states="P" * pieces,
             piece_hashes=base64.b64encode(b"".join(
                 hashlib.sha1(b"%d %d" % (i, k)).digest() for k in range(pieces))).decode())
    t["files"] = [dict(t["files"][0], size_bytes=1 << 30, relative_path="bench-%d.iso" % i)]
    tasks.append(t)
state["torrents"] = tasks
json.dump(state, open(sys.argv[4], "w"), ensure_ascii=False)
PY

hz=$(getconf CLK_TCK)
cpu_per_minute() {  # config-name -> CPU seconds per minute
  local extra=()
  if [ "$command" = daemon ]; then
    extra=(--rpc-bind 127.0.0.1 --rpc-port "$(python3 -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')")
  fi
  XDG_CONFIG_HOME=$scratch/$1 "$cli" "$command" "${extra[@]}" >"$scratch/$1.log" 2>&1 &
  pid=$!
  sleep "$settle"
  local before after woke slept
  before=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
  woke=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "/proc/$pid/task/$pid/status")
  sleep "$measure"
  after=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
  slept=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "/proc/$pid/task/$pid/status")
  kill -INT "$pid"; wait "$pid" || true
  pid=
  # CPU seconds per minute, and how often the main thread went to sleep.
  python3 -c "print(f'{($after - $before) / $hz * 60 / $measure:.2f} {($slept - $woke) / $measure:.1f}')"
}
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
read -r none none_wakes < <(cpu_per_minute empty)
read -r some some_wakes < <(cpu_per_minute loaded)
if compgen -G "$loaded/client_state.json.corrupt-*" >/dev/null; then
  echo "the client did not load the state file of $tasks tasks" >&2
  exit 1
fi
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-32s %9s %16s\n' "" "CPU s/min" "main waits/s"
printf '%-32s %9s %16s\n' "velmora-cli $command, no task" "$none" "$none_wakes"
printf '%-32s %9s %16s   ratio %s\n' "velmora-cli $command, $tasks paused" "$some" "$some_wakes" \
  "$(python3 -c "a, b = $some, $none; print(f'{a / b:.2f}' if b > 0 else '-')")"
