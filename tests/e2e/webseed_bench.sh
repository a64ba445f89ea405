#!/usr/bin/env bash
# Web seed throughput, run on demand (not by ctest). One nginx web seed in the
# lab is the only source; velmora-cli downloads each torrent and curl fetches
# the same files from the same server into the same folder, in one run,
# alternating rounds (the best of each counts). Two cases:
#   single  a 1 GiB single-file torrent (file URL), against one curl download;
#   multi   a 256 MiB torrent of 20 files, some smaller than a piece (directory
#           URL), against one curl fetching the files one after the other.
# Prints both throughputs, the ratios (end to end and by the server's log),
# and with PERF=1 the CPU profile of the client (hashing, copying, writing).
#
#   VELMORA_CLI=build/x/src/cli/velmora-cli bash tests/e2e/webseed_bench.sh [MiB] [PIECE_EXP]
#   CASES="multi" ROUNDS=5 ...   # pick cases and rounds; MiB applies to "single"
#   HOST_INDEX=42 ...            # lab address 198.51.100.42, clear of other labs running
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
source "$here/lib/swarm.sh"
lab_require_root
size_mib=${1:-1024}
piece_exp=${2:-20}
cases=${CASES:-single multi}
rounds=${ROUNDS:-3}

lab_workdir "${BENCH_DIR:-/tmp}/velmora-webseed-bench.XXXXXX"

lab_host mirror "${HOST_INDEX:-2}"
ip=$(lab_ip mirror)
mkdir -p "$work/www" "$work/out"

# single: one file.
head -c $((size_mib * 1048576)) /dev/urandom >"$work/www/bench.bin"
mktorrent -l "$piece_exp" -w "http://$ip/bench.bin" -o "$work/single.torrent" "$work/www/bench.bin" >/dev/null
# multi: 20 files of 256 MiB in all; five are smaller than a 1 MiB piece and
# most boundaries fall inside a piece.
multi_sizes=(5000 70000 300000 700000 1000000)
rest=$((256 * 1048576))
for s in "${multi_sizes[@]}"; do rest=$((rest - s)); done
for i in $(seq 1 15); do
    if [ "$i" -lt 15 ]; then
        s=$((rest / 15 + (i * 7919) % 65536 - 32768))
    else
        s=$rest
    fi
    multi_sizes+=("$s")
    rest=$((rest - s))
done
mkdir -p "$work/www/Bench pack"
for i in "${!multi_sizes[@]}"; do
    head -c "${multi_sizes[$i]}" /dev/urandom >"$work/www/Bench pack/part $(printf %02d "$i").bin"
done
mktorrent -l "$piece_exp" -w "http://$ip/" -o "$work/multi.torrent" "$work/www/Bench pack" >/dev/null
multi_bytes=$((256 * 1048576))

# The log gives each request's end, duration and bytes sent.
swarm_nginx mirror "$work/nginx" "$work/www" '$msec $request_time $body_bytes_sent' || exit 1
cat "$work/www/bench.bin" "$work/www/Bench pack"/* >/dev/null  # both programs read the page cache

now() { date +%s.%N; }

# This machine is a VM whose memory is backed lazily: the first writes into
# never-touched guest pages cost ten times more than later ones. Touch
# enough page cache up front so neither program pays that in its timing.
dd if=/dev/zero of="$work/out/warm" bs=1M count=$((size_mib * 3)) status=none
rm -f "$work/out/warm"
sync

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

# curl_fetch CASE: the reference download into $work/out, then a check.
curl_fetch() {
    local f file
    case "$1" in
        single)
            /usr/bin/time -f "curl cpu: user %U s, sys %S s" curl -s -o "$work/out/bench.bin" "http://$ip/bench.bin"
            cmp -s "$work/www/bench.bin" "$work/out/bench.bin" || { echo "curl copy differs"; exit 1; }
            rm -f "$work/out/bench.bin"
            ;;
        multi)
            # One curl, one connection, the files in torrent order.
            : >"$work/curl.list"
            for f in "$work/www/Bench pack"/*; do
                file=$(basename "$f")
                printf 'url = "http://%s/Bench%%20pack/%s"\noutput = "%s/out/curl/%s"\n' \
                    "$ip" "${file// /%20}" "$work" "$file" >>"$work/curl.list"
            done
            /usr/bin/time -f "curl cpu: user %U s, sys %S s" curl -sS --create-dirs -K "$work/curl.list" || { echo "curl failed"; head -4 "$work/curl.list"; exit 1; }
            diff -rq "$work/www/Bench pack" "$work/out/curl" >/dev/null || { echo "curl copy differs"; exit 1; }
            rm -rf "$work/out/curl"
            ;;
    esac
}

velmora_check() {
    case "$1" in
        single)
            cmp -s "$work/www/bench.bin" "$SWARM_SAVE_DIR/bench.bin" || { echo "velmora copy differs"; exit 1; }
            ;;
        multi)
            diff -rq "$work/www/Bench pack" "$SWARM_SAVE_DIR/Bench pack" >/dev/null || { echo "velmora copy differs"; exit 1; }
            ;;
    esac
    rm -rf "$SWARM_SAVE_DIR"
}

report() {
    local name=$1 bytes=$2
    echo "== $name =="
    python3 - "$bytes" "$work/times.$name" <<'PY'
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
    python3 - "$work/windows.$name" "$work/times.$name" <<'PY'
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
          f"{requests:>4s} requests; launch to first request {first - launch:5.3f} s, "
          f"last byte to exit {exit_ - last:5.3f} s")
    best[who] = min(best.get(who, 1e9), seconds)
print(f"ratio of transfer windows velmora/curl (best rounds): {best['curl'] / best['velmora']:.2f}")
PY
}

for name in $cases; do
    case "$name" in
        single) bytes=$((size_mib * 1048576)) ;;
        multi) bytes=$multi_bytes ;;
        *) echo "unknown case $name"; exit 2 ;;
    esac
    runner=(/usr/bin/time -f "velmora cpu: user %U s, sys %S s")
    if [ -n "${PERF:-}" ]; then
        runner=(perf record -F 499 -g -o "$work/perf.$name.data" --)
    fi
    # Alternate the two programs; the best round of each counts.
    : >"$work/times.$name"
    : >"$work/windows.$name"
    for round in $(seq 1 "$rounds"); do
        : >"$work/nginx/access.log"
        t0=$(now)
        curl_fetch "$name"
        t1=$(now)
        window "curl" >>"$work/windows.$name"
        sync

        # The client saves into the folder of its scratch state ($SWARM_SAVE_DIR).
        rm -rf "$work/client"
        swarm_client_env "$work/client"
        : >"$work/nginx/access.log"
        t2=$(now)
        "${runner[@]}" "$VELMORA_CLI" run --exit-when-done --max-seconds 600 "$work/$name.torrent" >"$work/client.log" 2>&1
        t3=$(now)
        window "velmora" >>"$work/windows.$name"
        tail -n 1 "$work/client.log"
        velmora_check "$name"
        sync
        echo "$t0 $t1 $t2 $t3" >>"$work/times.$name"
    done
done

for name in $cases; do
    case "$name" in
        single) report single $((size_mib * 1048576)) ;;
        multi) report multi "$multi_bytes" ;;
    esac
done
if [ -n "${PERF:-}" ]; then
    for name in $cases; do
        echo "== profile: $name (last round) =="
        perf report -i "$work/perf.$name.data" --no-children --sort dso,sym --stdio 2>/dev/null | grep -v '^#' | grep '%' | head -n 25
    done
fi
