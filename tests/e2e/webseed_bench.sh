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

work=$(mktemp -d "${BENCH_DIR:-/tmp}/velmora-webseed-bench.XXXXXX")
cleanup() {
    lab_teardown
    [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

lab_host mirror 2
ip=$(lab_ip mirror)
mkdir -p "$work/www" "$work/nginx/tmp" "$work/out"
head -c $((size_mib * 1048576)) /dev/urandom >"$work/www/bench.bin"
mktorrent -l "$piece_exp" -w "http://$ip/bench.bin" -o "$work/bench.torrent" "$work/www/bench.bin" >/dev/null
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
user root;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
    default_type application/octet-stream;
    access_log off;
    sendfile on;
    client_body_temp_path $work/nginx/tmp/body;
    proxy_temp_path $work/nginx/tmp/proxy;
    fastcgi_temp_path $work/nginx/tmp/fastcgi;
    uwsgi_temp_path $work/nginx/tmp/uwsgi;
    scgi_temp_path $work/nginx/tmp/scgi;
    server { listen ${ip}:80; root $work/www; }
}
EOF
lab_spawn mirror nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf"
lab_wait_tcp_at mirror "$ip" 80 10 || { echo "nginx did not start"; exit 1; }
cat "$work/www/bench.bin" >/dev/null  # the server reads from the page cache in both runs

now() { date +%s.%N; }
bytes=$((size_mib * 1048576))

t0=$(now)
/usr/bin/time -f "curl cpu: user %U s, sys %S s" curl -s -o "$work/out/bench.bin" "http://$ip/bench.bin"
t1=$(now)
cmp -s "$work/www/bench.bin" "$work/out/bench.bin" || { echo "curl copy differs"; exit 1; }
rm -f "$work/out/bench.bin"
sync

swarm_client_env "$work/client"
export XDG_DOWNLOAD_DIR="$work/out"
runner=(/usr/bin/time -f "velmora cpu: user %U s, sys %S s")
if [ -n "${PERF:-}" ]; then
    runner=(perf record -F 499 -g -o "$work/perf.data" --)
fi
t2=$(now)
"${runner[@]}" "$VELMORA_CLI" run --exit-when-done --max-seconds 600 "$work/bench.torrent" >"$work/client.log" 2>&1
t3=$(now)
cmp -s "$work/www/bench.bin" "$work/out/VelmoraTorrents/bench.bin" || { echo "velmora copy differs"; exit 1; }

python3 - "$bytes" "$t0" "$t1" "$t2" "$t3" <<'PY'
import sys
b, t0, t1, t2, t3 = int(sys.argv[1]), *map(float, sys.argv[2:])
curl = b / (t1 - t0) / 1048576
vel = b / (t3 - t2) / 1048576
print(f"curl:    {t1 - t0:7.2f} s  {curl:8.1f} MiB/s")
print(f"velmora: {t3 - t2:7.2f} s  {vel:8.1f} MiB/s (whole run: start-up and exit included)")
print(f"ratio velmora/curl: {vel / curl:.2f}")
PY
if [ -n "${PERF:-}" ]; then
    perf report -i "$work/perf.data" --no-children --sort dso,sym --stdio 2>/dev/null | grep -v '^#' | grep '%' | head -n 25
fi
