#!/usr/bin/env bash
# On demand: a magnet link against aria2c. A libtorrent seeder and an
# opentracker in the lab; velmora-cli and aria2c are each given only the
# same magnet link (with the lab tracker), one after the other, ROUNDS
# times. Prints the time to the info dictionary and to completion of each,
# and their ratios (velmora / aria2c; below 1 is faster).
#
#   sudo tests/e2e/magnet_bench.sh            # 64 MiB payload, 3 rounds
#   SIZE_MIB=256 ROUNDS=1 sudo tests/e2e/magnet_bench.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
source "$here/lib/swarm.sh"
lab_require_root
swarm_require_tools
SIZE_MIB=${SIZE_MIB:-64}
ROUNDS=${ROUNDS:-3}

lab_workdir /tmp/velmora-magnet-bench.XXXXXX
lab_host tracker 2
lab_host seeder 3
lab_host velmora 7
lab_host aria 8
tracker_url="http://198.51.100.2:6969/announce"

swarm_payload "$work/seed/bench.bin" $((SIZE_MIB * 1048576 + 12345))
swarm_torrent "$work/seed/bench.bin" "$work/bench.torrent" 18 "$tracker_url"
hash=$(swarm_info_hash "$work/bench.torrent")
magnet="magnet:?xt=urn:btih:${hash}&dn=bench-link&tr=http%3A%2F%2F198.51.100.2%3A6969%2Fannounce"
swarm_opentracker tracker "$work/tracker" "$hash" || { echo "opentracker did not start"; exit 1; }
swarm_lt_seeder seeder "$work/seeder.ready" 3600 "$work/bench.torrent" "$work/seed"
swarm_wait_file "$work/seeder.ready" 30 || { echo "the seeder never got a tracker reply"; exit 1; }

now_ms() { echo $(($(date +%s%N) / 1000000)); }

results=()
for ((round = 1; round <= ROUNDS; round++)); do
    # velmora-cli: the dictionary is in once the state file names the payload.
    swarm_client_env "$work/velmora$round"
    start=$(now_ms)
    lab_spawn velmora "$VELMORA_CLI" run --exit-when-done --max-seconds 300 "$magnet" >"$work/velmora$round.log" 2>&1
    pid=${LAB_PIDS[-1]}
    v_meta=-1
    for ((i = 0; i < 60000; i++)); do
        if [ "$v_meta" -lt 0 ] && [ "$(swarm_state_field "$hash" 't["name"]')" = bench.bin ]; then
            v_meta=$(($(now_ms) - start))
        fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.02
    done
    v_done=$(($(now_ms) - start))
    cmp -s "$work/seed/bench.bin" "$SWARM_SAVE_DIR/bench.bin" || { echo "velmora-cli did not complete"; exit 1; }

    # aria2c: the dictionary is in once it saves it as a .torrent.
    mkdir -p "$work/aria$round"
    start=$(now_ms)
    lab_spawn aria aria2c --dir="$work/aria$round" --seed-time=0 --enable-dht=false --enable-dht6=false \
        --enable-peer-exchange=false --bt-enable-lpd=false --listen-port=6881 --file-allocation=none \
        --bt-save-metadata=true --summary-interval=0 --console-log-level=warn "$magnet" >"$work/aria$round.log" 2>&1
    pid=${LAB_PIDS[-1]}
    a_meta=-1
    for ((i = 0; i < 60000; i++)); do
        if [ "$a_meta" -lt 0 ] && [ -e "$work/aria$round/$hash.torrent" ]; then
            a_meta=$(($(now_ms) - start))
        fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.02
    done
    a_done=$(($(now_ms) - start))
    cmp -s "$work/seed/bench.bin" "$work/aria$round/bench.bin" || { echo "aria2c did not complete"; exit 1; }
    results+=("$round $v_meta $a_meta $v_done $a_done")
done

echo "payload ${SIZE_MIB} MiB; times in ms (velmora-cli / aria2c)"
printf '%-6s %-22s %-22s\n' round "dictionary" "completion"
for line in "${results[@]}"; do
    read -r r vm am vd ad <<<"$line"
    printf '%-6s %6d / %6d = %5.2f  %6d / %6d = %5.2f\n' "$r" "$vm" "$am" \
        "$(echo "$vm $am" | awk '{print ($2 > 0 ? $1 / $2 : 0)}')" "$vd" "$ad" \
        "$(echo "$vd $ad" | awk '{print ($2 > 0 ? $1 / $2 : 0)}')"
done
