#!/usr/bin/env bash
# Swarm throughput benchmark (on demand, not part of the test run).
#
# Downloads: one 64 MiB torrent from one libtorrent seeder, fetched by
# velmora-cli run, aria2c and libtorrent's Python binding in turn, directly
# (0 ms added) and through the TCP delay proxy (DELAY_MS each way, so twice
# that of added round trip). Upload: aria2c fetching the same payload from
# velmora-cli run seeding, against aria2c fetching it from the libtorrent
# seeder, at both delays. Each seeder gets a copy of its torrents without
# trackers, and its address (or the proxy's) is announced to the tracker by
# hand, so clients reach it only where intended. Both speed caps of the
# client's settings are 0.
#
# Prints one line per fetch and a table of throughput ratios against aria2c
# and libtorrent measured in the same run.
#
#   VELMORA_CLI=build/release/src/cli/velmora-cli tests/e2e/swarm_bench.sh
#   ROUNDS=2 SIZE_MIB=64 DELAY_MS=25 PIECE_EXP=18
#   CASES=upload  only the direct uploads to aria2c (velmora-cli against the
#                 libtorrent seeder), alternating, ROUNDS times
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
source "$here/lib/swarm.sh"
lab_require_root
swarm_require_tools

ROUNDS=${ROUNDS:-1}
SIZE_MIB=${SIZE_MIB:-64}
DELAY_MS=${DELAY_MS:-25}
PIECE_EXP=${PIECE_EXP:-18}
LIMIT=${LIMIT:-240}  # seconds per fetch
CASES=${CASES:-all}
VELMORA_CLI=$(readlink -f "$VELMORA_CLI")

lab_workdir /tmp/velmora-swarm-bench.XXXXXX
lab_host tracker 2
lab_host seeder 3
lab_host proxy 5
lab_host vseed 6
lab_host vproxy 7

tracker="http://198.51.100.2:6969/announce"
seed_dir="$work/seed"
swarm_payload "$seed_dir/bench.bin" $((SIZE_MIB * 1024 * 1024))

# One torrent per way in (same payload, a source tag makes the info hash differ).
declare -A hash
for t in lt-direct lt-proxied vm-direct vm-proxied; do
    mktorrent -l "$PIECE_EXP" -s "$t" -a "$tracker" -o "$work/$t.torrent" "$seed_dir/bench.bin" >/dev/null
    swarm_trackerless "$work/$t.torrent" "$work/$t.seed.torrent"
    hash[$t]=$(swarm_info_hash "$work/$t.torrent")
done
swarm_opentracker tracker "$work/tracker" "${hash[@]}" || { echo "opentracker did not start"; exit 1; }

# libtorrent seeder, reached directly and through its proxy.
swarm_lt_seeder seeder "$work/seeder.ready" 3600 "$work/lt-direct.seed.torrent" "$seed_dir" \
    "$work/lt-proxied.seed.torrent" "$seed_dir"
swarm_wait_file "$work/seeder.ready" 30 || { echo "the libtorrent seeder did not start"; exit 1; }
lab_wait_tcp_at seeder 198.51.100.3 6881 20
swarm_delay_proxy proxy 6881 198.51.100.3 6881 "$DELAY_MS"

# velmora seeder in its own host, reached directly and through its proxy.
vm_port=7000
(
    swarm_client_env "$work/vseed" "$vm_port"
    mkdir -p "$SWARM_SAVE_DIR"
    cp "$seed_dir/bench.bin" "$SWARM_SAVE_DIR/bench.bin"
    lab_spawn vseed "$VELMORA_CLI" run --max-seconds 3600 "$work/vm-direct.seed.torrent" \
        "$work/vm-proxied.seed.torrent" >"$work/vseed.log" 2>&1
    echo "${LAB_PIDS[-1]}" >"$work/vseed.pid"
)
lab_wait_tcp_at vseed 198.51.100.6 "$vm_port" 20 || { echo "velmora seeder did not listen"; exit 1; }
swarm_delay_proxy vproxy "$vm_port" 198.51.100.6 "$vm_port" "$DELAY_MS"
# Wait until the velmora seeder has found its payload (status Seeding).
for ((i = 0; i < 300; i++)); do
    seeding=$(SWARM_STATE_FILE="$work/vseed/config/VelmoraBitTorrentClient/client_state.json" \
        swarm_state_field "${hash[vm-direct]}" 't["status"]')
    [ "$seeding" = Seeding ] && break
    sleep 0.2
done
[ "$seeding" = Seeding ] || { echo "velmora seeder never seeded"; tail "$work/vseed.log"; exit 1; }

swarm_announce_by_hand seeder "$tracker" "${hash[lt-direct]}" 6881
swarm_announce_by_hand proxy "$tracker" "${hash[lt-proxied]}" 6881
swarm_announce_by_hand vseed "$tracker" "${hash[vm-direct]}" "$vm_port"
swarm_announce_by_hand vproxy "$tracker" "${hash[vm-proxied]}" "$vm_port"

declare -A total  # "client way" -> summed seconds
port=7100

# fetch CLIENT TORRENT_NAME: one timed download into a fresh folder.
fetch() {
    local client=$1 name=$2 dir
    port=$((port + 1))
    dir="$work/fetch-$client-$name-$port"
    swarm_timed_fetch "$client" "$work/$name.torrent" bench.bin "$dir" "$port" "$LIMIT"
    local seconds=$SWARM_FETCH_SECONDS status=$SWARM_FETCH_STATUS out=$SWARM_FETCH_OUT
    if [ "$status" -ne 0 ] || ! cmp -s "$seed_dir/bench.bin" "$out"; then
        printf '%-10s %-11s FAILED (exit %s) after %.2f s\n' "$client" "$name" "$status" "$seconds"
        tail -n 5 "$dir/log" || true
        seconds=$LIMIT
    else
        printf '%-10s %-11s %7.2f s  %7.1f MiB/s\n' "$client" "$name" "$seconds" \
            "$(awk -v m="$SIZE_MIB" -v s="$seconds" 'BEGIN { printf "%.3f", m / s }')"
    fi
    total["$client $name"]=$(awk -v a="${total["$client $name"]:-0}" -v b="$seconds" 'BEGIN { printf "%.3f", a + b }')
    rm -rf "$dir"
}

if [ "$CASES" = upload ]; then
    for ((round = 1; round <= ROUNDS; round++)); do
        fetch aria2c lt-direct
        fetch aria2c vm-direct
    done
    ratio() { awk -v a="${total[$1]}" -v b="${total[$2]}" 'BEGIN { printf "%.2f", b / a }'; }
    echo
    echo "upload to aria2c ($SIZE_MIB MiB, $ROUNDS round(s)): velmora / libtorrent seeder" \
        "$(ratio "aria2c vm-direct" "aria2c lt-direct")"
    exit 0
fi

for ((round = 1; round <= ROUNDS; round++)); do
    for name in lt-direct lt-proxied; do
        for client in velmora aria2c libtorrent; do fetch "$client" "$name"; done
    done
    for name in vm-direct vm-proxied; do fetch aria2c "$name"; done
done

ratio() { awk -v a="${total[$1]}" -v b="${total[$2]}" 'BEGIN { printf "%.2f", b / a }'; }  # throughput of $1 over $2
added=$((2 * DELAY_MS))
echo
echo "Throughput ratios ($SIZE_MIB MiB, pieces of 2^$PIECE_EXP bytes, $ROUNDS round(s); > 1 is faster)"
printf '| %-44s | %-6s | %-6s |\n' "measure" "0 ms" "$added ms"
printf '|%s|%s|%s|\n' "----------------------------------------------" "--------" "--------"
printf '| %-44s | %6s | %6s |\n' "download: velmora / aria2c" \
    "$(ratio "velmora lt-direct" "aria2c lt-direct")" "$(ratio "velmora lt-proxied" "aria2c lt-proxied")"
printf '| %-44s | %6s | %6s |\n' "download: velmora / libtorrent" \
    "$(ratio "velmora lt-direct" "libtorrent lt-direct")" "$(ratio "velmora lt-proxied" "libtorrent lt-proxied")"
printf '| %-44s | %6s | %6s |\n' "download: aria2c / libtorrent" \
    "$(ratio "aria2c lt-direct" "libtorrent lt-direct")" "$(ratio "aria2c lt-proxied" "libtorrent lt-proxied")"
printf '| %-44s | %6s | %6s |\n' "upload to aria2c: velmora / libtorrent seeder" \
    "$(ratio "aria2c vm-direct" "aria2c lt-direct")" "$(ratio "aria2c vm-proxied" "aria2c lt-proxied")"
