#!/usr/bin/env bash
# Swarm pieces for the lab (source after netns.sh): payloads and torrents,
# an opentracker, a libtorrent seeder, an nginx web seed, and velmora-cli
# with a scratch home.
# Everything started here is recorded and ended by lab_teardown.

SWARM_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SWARM_PY=/usr/bin/python3

swarm_require_tools() {
    local tool
    for tool in opentracker mktorrent aria2c "$SWARM_PY"; do
        if ! command -v "$tool" >/dev/null; then
            echo "SKIP: $tool is not installed" >&2
            exit 77
        fi
    done
    if ! "$SWARM_PY" -c 'import libtorrent' 2>/dev/null; then
        echo "SKIP: python3-libtorrent is not installed" >&2
        exit 77
    fi
    if [ -z "${VELMORA_CLI:-}" ] || [ ! -x "$VELMORA_CLI" ]; then
        echo "SKIP: VELMORA_CLI does not name velmora-cli" >&2
        exit 77
    fi
}

# swarm_payload FILE BYTES: random content.
swarm_payload() {
    mkdir -p "$(dirname "$1")"
    head -c "$2" /dev/urandom >"$1"
}

# swarm_torrent PATH OUT PIECE_EXP TRACKER...: one tier per tracker.
swarm_torrent() {
    local path=$1 out=$2 exp=$3
    shift 3
    local args=() t
    for t in "$@"; do args+=(-a "$t"); done
    mktorrent -l "$exp" "${args[@]}" -o "$out" "$path" >/dev/null
}

# swarm_info_hash TORRENT: 40 lower-case hexadecimal characters.
swarm_info_hash() {
    "$SWARM_PY" -c 'import sys, libtorrent as lt; print(str(lt.torrent_info(sys.argv[1]).info_hashes().v1))' "$1"
}

# swarm_opentracker HOST DIR INFO_HASH...: HTTP and UDP on port 6969 of the
# host, whitelisting the given info hashes.
swarm_opentracker() {
    local host=$1 dir=$2
    shift 2
    mkdir -p "$dir"
    chmod 755 "$dir"
    printf '%s\n' "$@" >"$dir/whitelist"
    chmod 644 "$dir/whitelist"
    local ip
    ip=$(lab_ip "$host")
    lab_spawn "$host" opentracker -i "$ip" -p 6969 -P 6969 -d "$dir" -w whitelist -u nobody \
        >"$dir/opentracker.log" 2>&1
    lab_wait_tcp_at "$host" "$ip" 6969 10
}

# swarm_lt_seeder HOST READY_FILE MAX_SECONDS (TORRENT SAVE_PATH)...
swarm_lt_seeder() {
    local host=$1 ready=$2 max=$3
    shift 3
    lab_spawn "$host" "$SWARM_PY" "$SWARM_LIB_DIR/lt_seed.py" "$(lab_ip "$host")" 6881 "$ready" "$max" "$@" \
        >"${ready}.log" 2>&1
}

# swarm_nginx HOST DIR ROOT LOG_FORMAT: nginx as HOST's web server on port 80,
# serving ROOT (with range support), its config, logs and temporary files in
# DIR; DIR/access.log is written in LOG_FORMAT (nginx variables, passed in
# single quotes). Returns non-zero, printing the error log, when it does not start.
swarm_nginx() {
    local host=$1 dir=$2 root=$3 format=$4 ip
    ip=$(lab_ip "$host")
    mkdir -p "$dir/tmp"
    cat >"$dir/nginx.conf" <<EOF
daemon off;
user root;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 64; }
http {
    default_type application/octet-stream;
    log_format lab escape=none '$format';
    access_log $dir/access.log lab;
    sendfile on;
    client_body_temp_path $dir/tmp/body;
    proxy_temp_path $dir/tmp/proxy;
    fastcgi_temp_path $dir/tmp/fastcgi;
    uwsgi_temp_path $dir/tmp/uwsgi;
    scgi_temp_path $dir/tmp/scgi;
    server { listen ${ip}:80; root $root; }
}
EOF
    lab_spawn "$host" nginx -e "$dir/error.log" -p "$dir" -c "$dir/nginx.conf"
    lab_wait_tcp_at "$host" "$ip" 80 10 || { echo "nginx did not start"; cat "$dir/error.log"; return 1; }
}

# swarm_wait_seeding INFO_HASH: waits (at most 30 s) until velmora-cli's
# state file shows the task Seeding with a tracker reply (the state file is
# saved every 5 s); otherwise prints the last row seen and returns 1.
swarm_wait_seeding() {
    local row="" i
    for ((i = 0; i < 300; i++)); do
        row=$(swarm_state_field "$1" 't["status"] + " " + t["trackers"][0]["status_text"]' || true)
        case "$row" in "Seeding ✓ 応答OK"*) return 0 ;; esac
        sleep 0.1
    done
    echo "FAIL: the client never seeded with a tracker reply: ${row:-no state}"
    return 1
}

# swarm_wait_file FILE SECONDS
swarm_wait_file() {
    local i
    for ((i = 0; i < $2 * 10; i++)); do
        [ -e "$1" ] && return 0
        sleep 0.1
    done
    return 1
}

# swarm_client_env DIR [LISTEN_PORT]: scratch config, download and home
# folders for velmora-cli, and a state file whose settings have both speed
# caps at 0 (no limit) and the given listen port (default: a random one, so
# that labs run side by side in the root namespace do not share a port).
swarm_client_env() {
    mkdir -p "$1/config" "$1/downloads" "$1/home"
    export XDG_CONFIG_HOME="$1/config" XDG_DOWNLOAD_DIR="$1/downloads" HOME="$1/home"
    # No public DHT bootstrap nodes in the lab (tests that want the DHT set
    # their own after this).
    export VELMORA_DHT_BOOTSTRAP=""
    export VELMORA_PORT_MAPPING=off
    SWARM_SAVE_DIR="$1/downloads/VelmoraTorrents"
    SWARM_STATE_FILE="$1/config/VelmoraBitTorrentClient/client_state.json"
    # A first run writes the default state; then the settings are edited.
    "$VELMORA_CLI" run --max-seconds 0 >/dev/null 2>&1 || true
    "$SWARM_PY" - "$SWARM_STATE_FILE" "${2:-$((20000 + RANDOM % 40000))}" <<'PY'
import json, sys
path, port = sys.argv[1], sys.argv[2]
state = json.load(open(path, encoding="utf-8"))
state["settings"]["max_download_mbps"] = 0
state["settings"]["max_upload_mbps"] = 0
if port:
    state["settings"]["listen_port"] = int(port)
with open(path, "w", encoding="utf-8") as out:
    json.dump(state, out, ensure_ascii=False, indent=2)
PY
}

# swarm_set_caps DOWN UP: the speed caps (settings MB/s, 0: none) of the
# state file swarm_client_env just wrote.
swarm_set_caps() {
    "$SWARM_PY" - "$SWARM_STATE_FILE" "$1" "$2" <<'PY'
import json, sys
path, down, up = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
state = json.load(open(path, encoding="utf-8"))
state["settings"]["max_download_mbps"] = down
state["settings"]["max_upload_mbps"] = up
with open(path, "w", encoding="utf-8") as out:
    json.dump(state, out, ensure_ascii=False, indent=2)
PY
}

# swarm_trackerless TORRENT OUT: a copy without announce URLs (same info
# hash), for peers that must be reached only through an address announced
# by hand.
swarm_trackerless() {
    "$SWARM_PY" - "$1" "$2" <<'PY'
import sys, libtorrent as lt
meta = lt.bdecode(open(sys.argv[1], "rb").read())
for key in (b"announce", b"announce-list"):
    meta.pop(key, None)
open(sys.argv[2], "wb").write(lt.bencode(meta))
PY
}

# swarm_announce_by_hand HOST TRACKER_URL INFO_HASH PORT: announces HOST's
# address with PORT as a seeder of INFO_HASH (from inside HOST, so the
# tracker records HOST's address).
swarm_announce_by_hand() {
    lab_exec "$1" "$SWARM_PY" - "$2" "$3" "$4" <<'PY'
import os, sys, urllib.parse, urllib.request
url, info_hash, port = sys.argv[1], bytes.fromhex(sys.argv[2]), sys.argv[3]
query = "info_hash=%s&peer_id=%s&port=%s&uploaded=0&downloaded=0&left=0&compact=1&event=started&numwant=0" % (
    urllib.parse.quote_from_bytes(info_hash), urllib.parse.quote_from_bytes(b"-HA0001-" + os.urandom(6).hex()[:12].encode()), port)
with urllib.request.urlopen(url + "?" + query, timeout=10) as reply:
    reply.read()
PY
}

# swarm_delay_proxy HOST LISTEN_PORT TARGET_IP TARGET_PORT DELAY_MS: the TCP
# delay proxy on HOST's address (each direction delayed by DELAY_MS).
swarm_delay_proxy() {
    local ip
    ip=$(lab_ip "$1")
    lab_spawn "$1" "$SWARM_PY" "$SWARM_LIB_DIR/delay_proxy.py" "$ip" "$2" "$3" "$4" "$5" \
        >"${work}/proxy-$1.log" 2>&1
    lab_wait_tcp_at "$1" "$ip" "$2" 10
}

# swarm_stop PID: ends a client started with lab_spawn (it saves its state
# on the way out), waiting at most 10 s.
swarm_stop() {
    local i
    kill -TERM "$1" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do
        kill -0 "$1" 2>/dev/null || return 0
        sleep 0.1
    done
}

# swarm_state_field INFO_HASH EXPRESSION: evaluates a Python expression over
# the torrent record `t` of the state file ("" when missing).
swarm_state_field() {
    "$SWARM_PY" - "$SWARM_STATE_FILE" "$1" "$2" <<'PY'
import json, sys
try:
    state = json.load(open(sys.argv[1], encoding="utf-8"))
except Exception:
    sys.exit(0)
for t in state.get("torrents", []):
    if t.get("info_hash") == sys.argv[2]:
        print(eval(sys.argv[3]))
PY
}

# swarm_lt_partial HOST READY_FILE MAX_SECONDS UPLOAD_LIMIT TORRENT SAVE_PATH HELD:
# a libtorrent peer that holds and serves only the pieces HELD names
# ("0-23,40-47"); see lt_partial.py.
swarm_lt_partial() {
    local host=$1 ready=$2
    shift 2
    lab_spawn "$host" "$SWARM_PY" "$SWARM_LIB_DIR/lt_partial.py" "$(lab_ip "$host")" 6881 "$ready" "$@" \
        >"${ready}.log" 2>&1
}

# swarm_keep_pieces FILE PIECE_LENGTH HELD: zeroes every piece of FILE (a
# single-file torrent's payload) that HELD ("0-23,40-47") does not name, so
# a peer checking it finds only those pieces.
swarm_keep_pieces() {
    "$SWARM_PY" - "$@" <<'PY'
import os, sys
path, length, ranges = sys.argv[1], int(sys.argv[2]), sys.argv[3]
count = (os.path.getsize(path) + length - 1) // length
held = set()
for part in filter(None, ranges.split(",")):
    first, _, last = part.partition("-")
    held.update(range(int(first), int(last or first) + 1))
with open(path, "r+b") as f:
    for i in range(count):
        if i in held:
            continue
        f.seek(i * length)
        size = min(length, os.path.getsize(path) - i * length)
        f.write(bytes(size))
PY
}

# swarm_lt_leecher HOST TORRENT SAVE_PATH MAX_SECONDS REPORT [START_FILE]: a
# libtorrent leecher that stays on serving (see lt_leech.py); its log is
# REPORT.log.
swarm_lt_leecher() {
    local host=$1
    shift
    lab_spawn "$host" "$SWARM_PY" "$SWARM_LIB_DIR/lt_leech.py" "$(lab_ip "$host")" 6881 "$@" >"${4}.log" 2>&1
}

# swarm_report MODE ADDRESS REPORT...: over the peer reports of lt_report.py,
#   down / up  payload bytes received from / sent to ADDRESS, summed;
#   conns      how many connections with ADDRESS carried payload (one per
#              remote port);
#   finished   "COUNT LAST": how many torrents completed, the latest
#              completion time (wall clock, 0 when none).
swarm_report() {
    "$SWARM_PY" - "$@" <<'PY'
import json, sys
mode, address, paths = sys.argv[1], sys.argv[2], sys.argv[3:]
reports = []
for path in paths:
    try:
        reports.append(json.load(open(path)))
    except (OSError, ValueError):
        reports.append({"done": None, "peers": {}})
if mode == "finished":
    times = [r["done"] for r in reports if r["done"]]
    print(len(times), max(times, default=0))
else:
    rows = [row for r in reports for key, row in r["peers"].items() if key.rsplit(":", 1)[0] == address]
    if mode == "conns":
        print(sum(1 for row in rows if row["down"] + row["up"] > 0))
    else:
        print(sum(row[mode] for row in rows))
PY
}

# swarm_timed_fetch CLIENT TORRENT FILE DIR PORT LIMIT: one timed download of
# TORRENT (whose payload is the single file FILE) by velmora, aria2c or
# libtorrent into the fresh folder DIR, listening on PORT, for at most LIMIT
# seconds. Sets SWARM_FETCH_STATUS (the client's exit status),
# SWARM_FETCH_SECONDS and SWARM_FETCH_OUT (where the payload should be).
swarm_timed_fetch() {
    local client=$1 torrent=$2 file=$3 dir=$4 port=$5 limit=$6 start end
    mkdir -p "$dir"
    SWARM_FETCH_STATUS=0
    start=$(date +%s.%N)
    case "$client" in
        velmora)
            (
                swarm_client_env "$dir/client" "$port"
                timeout $((limit + 10)) "$VELMORA_CLI" run --exit-when-done --max-seconds "$limit" \
                    "$torrent" >"$dir/log" 2>&1
            ) || SWARM_FETCH_STATUS=$?
            SWARM_FETCH_OUT="$dir/client/downloads/VelmoraTorrents/$file"
            ;;
        aria2c)
            timeout $((limit + 10)) aria2c --dir="$dir" --seed-time=0 --enable-dht=false --enable-dht6=false \
                --enable-peer-exchange=false --bt-enable-lpd=false --listen-port="$port" \
                --file-allocation=none --summary-interval=0 --console-log-level=warn \
                --bt-stop-timeout="$limit" --max-overall-download-limit=0 "$torrent" \
                >"$dir/log" 2>&1 || SWARM_FETCH_STATUS=$?
            SWARM_FETCH_OUT="$dir/$file"
            ;;
        libtorrent)
            timeout $((limit + 10)) "$SWARM_PY" "$SWARM_LIB_DIR/lt_fetch.py" "$torrent" "$dir" \
                "$limit" "$port" >"$dir/log" 2>&1 || SWARM_FETCH_STATUS=$?
            SWARM_FETCH_OUT="$dir/$file"
            ;;
    esac
    end=$(date +%s.%N)
    SWARM_FETCH_SECONDS=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
}

# swarm_tracked_seeders TRACKER_HOST TRACKER_IP SEEDER_HOST SEEDER_IP SECONDS SEED_DIR
#     TORRENT RATE [TORRENT RATE]...: a fixed tracker at TRACKER_IP:6969
# naming one libtorrent seeder per torrent, each a process of its own on
# SEEDER_IP at 6881, 6882, ... that sends at most RATE bytes/s (0: no cap)
# for SECONDS; returns once every one listens. Logs: $work/tracker.*,
# $work/seedN.*.
swarm_tracked_seeders() {
    local tracker_host=$1 tracker_ip=$2 seeder_host=$3 seeder_ip=$4 seconds=$5 seed_dir=$6
    shift 6
    local named=$seeder_ip peers=() n
    [[ $seeder_ip == *:* ]] && named="[$seeder_ip]"
    for ((n = 1; n <= $# / 2; n++)); do peers+=("${named}:$((6880 + n))"); done
    lab_spawn "$tracker_host" "$SWARM_PY" "$SWARM_LIB_DIR/fixed_tracker.py" "$tracker_ip" 6969 "$work/tracker.log" \
        "${peers[@]}" >"$work/tracker.err" 2>&1
    lab_wait_tcp_at "$tracker_host" "$tracker_ip" 6969 10 || { echo "the tracker did not start"; cat "$work/tracker.err"; exit 1; }
    n=0
    while [ $# -ge 2 ]; do
        n=$((n + 1))
        lab_spawn "$seeder_host" "$SWARM_PY" "$SWARM_LIB_DIR/lt_pex.py" "$seeder_ip" $((6880 + n)) "$work/seed$n.ready" \
            "$seconds" "$2" "$1" "$seed_dir" >"$work/seed$n.log" 2>&1
        shift 2
    done
    local count=$n
    for ((n = 1; n <= count; n++)); do
        lab_wait_tcp_at "$seeder_host" "$seeder_ip" $((6880 + n)) 20 || { echo "the seeder did not start"; cat "$work/seed$n.log"; exit 1; }
    done
}
