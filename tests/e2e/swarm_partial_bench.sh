#!/usr/bin/env bash
# Many partial peers (on demand, not part of the test run): PEERS libtorrent
# peers in hosts of their own, each holding a random quarter of a SIZE_MIB
# torrent (every piece on HOLDERS of them, none holds everything) and each
# uploading at most PEER_KIB KiB/s, found through a real opentracker. The
# same torrent is fetched by velmora-cli run, libtorrent's Python binding
# and aria2c in turn; the limit is SIZE_MIB / (PEERS x PEER_KIB) seconds.
#
# Prints one line per fetch and the download time ratios against libtorrent
# and aria2c measured in the same run (< 1 is faster).
#
#   VELMORA_CLI=build/rel/src/cli/velmora-cli tests/e2e/swarm_partial_bench.sh
#   ROUNDS=1 SIZE_MIB=64 PEERS=16 HOLDERS=4 PEER_KIB=512 PIECE_EXP=18
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
source "$here/lib/swarm.sh"
lab_require_root
swarm_require_tools

ROUNDS=${ROUNDS:-1}
SIZE_MIB=${SIZE_MIB:-64}
PEERS=${PEERS:-16}
HOLDERS=${HOLDERS:-4}
PEER_KIB=${PEER_KIB:-512}
PIECE_EXP=${PIECE_EXP:-18}
LIMIT=${LIMIT:-240}  # seconds per fetch
VELMORA_CLI=$(readlink -f "$VELMORA_CLI")

lab_workdir /tmp/velmora-partial-bench.XXXXXX
lab_host tracker 2
tracker="http://198.51.100.2:6969/announce"
payload="$work/payload/bench.bin"
swarm_payload "$payload" $((SIZE_MIB * 1024 * 1024))
swarm_torrent "$payload" "$work/bench.torrent" "$PIECE_EXP" "$tracker"
hash=$(swarm_info_hash "$work/bench.torrent")
swarm_opentracker tracker "$work/tracker" "$hash" || { echo "opentracker did not start"; exit 1; }

# Which pieces each peer holds: HOLDERS distinct peers per piece, at random.
pieces=$(((SIZE_MIB * 1024 * 1024 + (1 << PIECE_EXP) - 1) >> PIECE_EXP))
mapfile -t held < <("$SWARM_PY" - "$pieces" "$PEERS" "$HOLDERS" <<'PY'
import random, sys
pieces, peers, holders = map(int, sys.argv[1:])
rng = random.Random(25)
held = [[] for _ in range(peers)]
for i in range(pieces):
    for p in rng.sample(range(peers), holders):
        held[p].append(str(i))
for h in held:
    print(",".join(h))
PY
)
for ((p = 0; p < PEERS; p++)); do
    host="peer$p"
    lab_host "$host" $((10 + p))
    mkdir -p "$work/$host"
    cp "$payload" "$work/$host/bench.bin"
    swarm_keep_pieces "$work/$host/bench.bin" $((1 << PIECE_EXP)) "${held[$p]}"
    swarm_lt_partial "$host" "$work/$host.ready" 3600 $((PEER_KIB * 1024)) "$work/bench.torrent" \
        "$work/$host" "${held[$p]}"
done
for ((p = 0; p < PEERS; p++)); do
    swarm_wait_file "$work/peer$p.ready" 120 || { echo "peer$p never got ready"; cat "$work/peer$p.ready.log"; exit 1; }
done
echo "$PEERS partial peers ready ($pieces pieces, each on $HOLDERS peers, $PEER_KIB KiB/s each)"

declare -A total
port=7100

# fetch CLIENT: one timed download into a fresh folder.
fetch() {
    local client=$1 dir
    port=$((port + 1))
    dir="$work/fetch-$client-$port"
    swarm_timed_fetch "$client" "$work/bench.torrent" bench.bin "$dir" "$port" "$LIMIT"
    local seconds=$SWARM_FETCH_SECONDS status=$SWARM_FETCH_STATUS out=$SWARM_FETCH_OUT
    if [ "$status" -ne 0 ] || ! cmp -s "$payload" "$out"; then
        printf '%-10s FAILED (exit %s) after %.2f s\n' "$client" "$status" "$seconds"
        tail -n 3 "$dir/log" || true
        seconds=$LIMIT
    else
        printf '%-10s %7.2f s  %7.2f MiB/s\n' "$client" "$seconds" \
            "$(awk -v m="$SIZE_MIB" -v s="$seconds" 'BEGIN { printf "%.3f", m / s }')"
    fi
    total[$client]=$(awk -v a="${total[$client]:-0}" -v b="$seconds" 'BEGIN { printf "%.3f", a + b }')
    rm -rf "$dir"
}

for ((round = 1; round <= ROUNDS; round++)); do
    for client in velmora libtorrent aria2c; do fetch "$client"; done
done

ratio() { awk -v a="${total[$1]}" -v b="${total[$2]}" 'BEGIN { printf "%.2f", a / b }'; }  # time of $1 over $2
bound=$(awk -v m="$SIZE_MIB" -v p="$PEERS" -v k="$PEER_KIB" -v r="$ROUNDS" 'BEGIN { printf "%.2f", r * m * 1024 / (p * k) }')
echo
echo "Download time ratios ($SIZE_MIB MiB, $PEERS partial peers at $PEER_KIB KiB/s, $ROUNDS round(s); < 1 is faster)"
printf '| %-28s | %6s |\n' "measure" "ratio"
printf '|%s|%s|\n' "------------------------------" "--------"
printf '| %-28s | %6s |\n' "velmora / libtorrent" "$(ratio velmora libtorrent)"
printf '| %-28s | %6s |\n' "velmora / aria2c" "$(ratio velmora aria2c)"
printf '| %-28s | %6s |\n' "aria2c / libtorrent" "$(ratio aria2c libtorrent)"
printf '| %-28s | %6s |\n' "velmora / the rate limit" "$(awk -v a="${total[velmora]}" -v b="$bound" 'BEGIN { printf "%.2f", a / b }')"
