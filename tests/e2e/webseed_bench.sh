#!/usr/bin/env bash
# Web seed throughput, run on demand (not by ctest): a 1 GiB single-file
# torrent whose only source is one nginx web seed in the lab, fetched by
# velmora-cli, against curl fetching the same file from the same server into
# the same folder, in one run. Prints both throughputs, the ratio, and with
# PERF=1 the CPU profile of the client (hashing, copying, writing).
#
#   VELMORA_CLI=build/x/src/cli/velmora-cli bash tests/e2e/webseed_bench.sh [MiB] [PIECE_EXP]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
source "$here/lib/swarm.sh"
lab_require_root
size_mib=${1:-1024}
piece_exp=${2:-20}

lab_workdir "${BENCH_DIR:-/tmp}/velmora-webseed-bench.XXXXXX"

lab_host mirror 2
ip=$(lab_ip mirror)
mkdir -p "$work/www" "$work/out"
head -c $((size_mib * 1048576)) /dev/urandom >"$work/www/bench.bin"
mktorrent -l "$piece_exp" -w "http://$ip/bench.bin" -o "$work/bench.torrent" "$work/www/bench.bin" >/dev/null
# The log gives each request's end, duration and bytes sent.
swarm_nginx mirror "$work/nginx" "$work/www" '$msec $request_time $body_bytes_sent' || exit 1
cat "$work/www/bench.bin" >/dev/null  # the server reads from the page cache in both runs

now() { date +%s.%N; }
bytes=$((size_mib * 1048576))
rounds=${ROUNDS:-3}

# This machine is a VM whose memory is backed lazily: the first writes into
# never-touched guest pages cost ten times more than later ones. Touch
# enough page cache up front so neither program pays that in its timing.
dd if=/dev/zero of="$work/out/warm" bs=1M count=$((size_mib * 3)) status=none
rm -f "$work/out/warm"
sync

runner=(/usr/bin/time -f "velmora cpu: user %U s, sys %S s")
if [ -n "${PERF:-}" ]; then
    runner=(perf record -F 499 -g -o "$work/perf.data" --)
fi

# The server's view of one program's transfer: from the start of its first
# request to the end of its last one, and the bytes sent in between. This
# leaves out each program's start-up and exit.
window() {
    python3 - "$1" "$work/nginx/access.log" <<'PY'
import sys
rows = [line.split() for line in open(sys.argv[2]) if line.strip()]
ends = [float(r[0]) for r in rows]
starts = [float(r[0]) - float(r[1]) for r in rows]
sent = sum(int(r[2]) for r in rows)
print(sys.argv[1], min(starts), max(ends), sent, len(rows))
PY
}

# Alternate the two programs; the best round of each counts.
: >"$work/times"
: >"$work/windows"
for round in $(seq 1 "$rounds"); do
    : >"$work/nginx/access.log"
    t0=$(now)
    /usr/bin/time -f "curl cpu: user %U s, sys %S s" curl -s -o "$work/out/bench.bin" "http://$ip/bench.bin"
    t1=$(now)
    window "curl" >>"$work/windows"
    cmp -s "$work/www/bench.bin" "$work/out/bench.bin" || { echo "curl copy differs"; exit 1; }
    rm -f "$work/out/bench.bin"
    sync

    rm -rf "$work/client" "$work/out/VelmoraTorrents"
    swarm_client_env "$work/client"
    export XDG_DOWNLOAD_DIR="$work/out"
    : >"$work/nginx/access.log"
    t2=$(now)
    "${runner[@]}" "$VELMORA_CLI" run --exit-when-done --max-seconds 600 "$work/bench.torrent" >"$work/client.log" 2>&1
    t3=$(now)
    window "velmora" >>"$work/windows"
    tail -n 1 "$work/client.log"
    cmp -s "$work/www/bench.bin" "$work/out/VelmoraTorrents/bench.bin" || { echo "velmora copy differs"; exit 1; }
    rm -f "$work/out/VelmoraTorrents/bench.bin"
    sync
    echo "$t0 $t1 $t2 $t3" >>"$work/times"
done

python3 - "$bytes" "$work/times" <<'PY'
import sys
b = int(sys.argv[1])
rows = [list(map(float, line.split())) for line in open(sys.argv[2])]
curl = [r[1] - r[0] for r in rows]
vel = [r[3] - r[2] for r in rows]
for i, (c, v) in enumerate(zip(curl, vel), 1):
    print(f"round {i}: curl {c:6.2f} s  velmora {v:6.2f} s  ratio {c / v:.2f}")
c, v = min(curl), min(vel)
print(f"curl:    {c:7.2f} s  {b / c / 1048576:8.1f} MiB/s (best round)")
print(f"velmora: {v:7.2f} s  {b / v / 1048576:8.1f} MiB/s (best round; start-up and exit included)")
print(f"ratio velmora/curl: {c / v:.2f}")
PY
python3 - "$work/windows" "$work/times" <<'PY'
import sys
launches = []
for line in open(sys.argv[2]):
    t0, t1, t2, t3 = map(float, line.split())
    launches += [(t0, t1), (t2, t3)]
best = {}
for (who, first, last, sent, requests), (launch, exit_) in zip(
        (line.split() for line in open(sys.argv[1])), launches):
    first, last, sent = float(first), float(last), int(sent)
    seconds = last - first
    print(f"server window {who:8s}: {seconds:6.2f} s  {sent / seconds / 1048576:8.1f} MiB/s  "
          f"{requests:>3s} requests; launch to first request {first - launch:5.2f} s, "
          f"last byte to exit {exit_ - last:5.2f} s")
    best[who] = min(best.get(who, 1e9), seconds)
print(f"ratio of transfer windows velmora/curl (best rounds): {best['curl'] / best['velmora']:.2f}")
PY
if [ -n "${PERF:-}" ]; then
    perf report -i "$work/perf.data" --no-children --sort dso,sym --stdio 2>/dev/null | grep -v '^#' | grep '%' | head -n 25
fi
