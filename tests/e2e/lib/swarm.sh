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

# swarm_wait_file FILE SECONDS
swarm_wait_file() {
    local i
    for ((i = 0; i < $2 * 10; i++)); do
        [ -e "$1" ] && return 0
        sleep 0.1
    done
    return 1
}

# swarm_client_env DIR: scratch config, download and home folders for velmora-cli.
swarm_client_env() {
    mkdir -p "$1/config" "$1/downloads" "$1/home"
    export XDG_CONFIG_HOME="$1/config" XDG_DOWNLOAD_DIR="$1/downloads" HOME="$1/home"
    # No public DHT bootstrap nodes in the lab (tests that want the DHT set
    # their own after this).
    export VELMORA_DHT_BOOTSTRAP=""
    SWARM_SAVE_DIR="$1/downloads/VelmoraTorrents"
    SWARM_STATE_FILE="$1/config/VelmoraBitTorrentClient/client_state.json"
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
