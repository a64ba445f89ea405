#!/usr/bin/env bash
# Many seeding torrents held (on demand, not part of the test run): TASKS
# small single-file torrents, every one announced to a real opentracker,
# seeded for HOLD seconds by velmora-cli run and then by a libtorrent
# session (lib/lt_seed.py, every torrent active), each in a host of its
# own. Once every torrent seeds and has a tracker reply, lib/proc_hold.py
# reads the process's threads (peak), CPU-seconds over the hold and peak
# resident memory; prints a table with velmora-cli's over libtorrent's.
#
#   VELMORA_CLI=build/rel/src/cli/velmora-cli tests/e2e/seeding_thousand_bench.sh
#   TASKS=1000 HOLD=60 FILE_KIB=32
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
source "$here/lib/swarm.sh"
lab_require_root
swarm_require_tools

TASKS=${TASKS:-1000}
HOLD=${HOLD:-60}
FILE_KIB=${FILE_KIB:-32}
VELMORA_CLI=$(readlink -f "$VELMORA_CLI")

lab_workdir /tmp/velmora-thousand-bench.XXXXXX
lab_host tracker 2
lab_host vhold 3
lab_host lthold 4
tracker="http://198.51.100.2:6969/announce"

swarm_client_env "$work/vhold" 6881
mkdir -p "$SWARM_SAVE_DIR" "$work/torrents"
torrents=() pairs=()
for ((i = 0; i < TASKS; i++)); do
    name=$(printf 'seed%04d.bin' "$i")
    head -c $((FILE_KIB * 1024)) /dev/urandom >"$SWARM_SAVE_DIR/$name"
    mktorrent -l 15 -a "$tracker" -o "$work/torrents/$name.torrent" "$SWARM_SAVE_DIR/$name" >/dev/null
    torrents+=("$work/torrents/$name.torrent")
    pairs+=("$work/torrents/$name.torrent" "$SWARM_SAVE_DIR")
done
mapfile -t hashes < <("$SWARM_PY" -c '
import sys, libtorrent as lt
for path in sys.argv[1:]:
    print(str(lt.torrent_info(path).info_hashes().v1))' "${torrents[@]}")
swarm_opentracker tracker "$work/tracker" "${hashes[@]}" || { echo "opentracker did not start"; exit 1; }

# seeding_count: "SEEDING ANSWERED" of velmora-cli's state file.
seeding_count() {
    "$SWARM_PY" - "$SWARM_STATE_FILE" <<'PY'
import json, sys
try:
    torrents = json.load(open(sys.argv[1], encoding="utf-8"))["torrents"]
except (OSError, ValueError, KeyError):
    torrents = []
seeding = [t for t in torrents if t["status"] == "Seeding"]
print(len(seeding), sum(1 for t in seeding if t["trackers"] and t["trackers"][0]["status_text"].startswith("✓ 応答OK")))
PY
}

declare -A cost
lab_spawn vhold "$VELMORA_CLI" run --max-seconds $((HOLD + 600)) "${torrents[@]}" >"$work/vhold.log" 2>&1
pid=${LAB_PIDS[-1]}
started=$SECONDS
seeding=0 answered=0
while [ $((SECONDS - started)) -lt 300 ]; do
    read -r seeding answered < <(seeding_count)
    [ "$answered" -ge "$TASKS" ] && break
    sleep 1
done
echo "velmora-cli: $seeding of $TASKS seeding, $answered with a tracker reply, after $((SECONDS - started)) s"
cost[velmora]=$("$SWARM_PY" "$SWARM_LIB_DIR/proc_hold.py" "$pid" "$HOLD")
kill "$pid" 2>/dev/null || true

rm -f "$work/lthold.ready"
swarm_lt_seeder lthold "$work/lthold.ready" $((HOLD + 600)) "${pairs[@]}"
pid=${LAB_PIDS[-1]}
started=$SECONDS
swarm_wait_file "$work/lthold.ready" 300 || echo "libtorrent: not every torrent had a tracker reply"
echo "libtorrent: seeding $TASKS torrents after $((SECONDS - started)) s"
cost[libtorrent]=$("$SWARM_PY" "$SWARM_LIB_DIR/proc_hold.py" "$pid" "$HOLD")
kill "$pid" 2>/dev/null || true

read -r vt vc vm <<<"${cost[velmora]}"
read -r lt lc lm <<<"${cost[libtorrent]}"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
echo
echo "$TASKS seeding torrents held for $HOLD s (velmora-cli run against a libtorrent session)"
printf '| %-26s | %10s | %10s | %8s |\n' measure velmora libtorrent ratio
printf '|%s|%s|%s|%s|\n' ---------------------------- ------------ ------------ ----------
printf '| %-26s | %10s | %10s | %8s |\n' "threads (peak)" "$vt" "$lt" "$(ratio "$vt" "$lt")"
printf '| %-26s | %10s | %10s | %8s |\n' "CPU-seconds in $HOLD s" "$vc" "$lc" "$(ratio "$vc" "$lc")"
printf '| %-26s | %10s | %10s | %8s |\n' "peak RSS (MiB)" "$vm" "$lm" "$(ratio "$vm" "$lm")"
