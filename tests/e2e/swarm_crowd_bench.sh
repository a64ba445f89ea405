#!/usr/bin/env bash
# Seeding to a crowd (on demand, not part of the test run): one seeder,
# capped at CAP_MIB MiB/s upload, and CROWD libtorrent leechers in hosts of
# their own (lib/lt_leech.py, which keep serving what they have), all
# started at once on a SIZE_MIB torrent, found through a real opentracker.
# The seeder is velmora-cli run, then a libtorrent seeder
# (lib/lt_partial.py holding every piece) at the same cap, for each crowd
# size. The seeder must send every byte once at least, so SIZE_MIB /
# CAP_MIB seconds is the limit; the time is the last leecher's completion.
#
# Prints one line per round and a table: the times, each over the limit,
# and velmora-cli's over libtorrent's (measured in the same run).
#
#   VELMORA_CLI=build/rel/src/cli/velmora-cli tests/e2e/swarm_crowd_bench.sh
#   CROWDS="8 30" SIZE_MIB=64 CAP_MIB=4 PIECE_EXP=18 LIMIT=120
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
source "$here/lib/swarm.sh"
lab_require_root
swarm_require_tools

CROWDS=${CROWDS:-8 30}
SIZE_MIB=${SIZE_MIB:-64}
CAP_MIB=${CAP_MIB:-4}
PIECE_EXP=${PIECE_EXP:-18}
LIMIT=${LIMIT:-120}  # seconds per round
VELMORA_CLI=$(readlink -f "$VELMORA_CLI")

lab_workdir /tmp/velmora-crowd-bench.XXXXXX
lab_host tracker 2
lab_host vseed 3
lab_host ltseed 4
most=0
for n in $CROWDS; do [ "$n" -gt "$most" ] && most=$n; done
for ((i = 0; i < most; i++)); do lab_host "leech$i" $((10 + i)); done

tracker="http://198.51.100.2:6969/announce"
payload="$work/payload/crowd.bin"
swarm_payload "$payload" $((SIZE_MIB * 1048576))
pieces=$(((SIZE_MIB * 1048576 + (1 << PIECE_EXP) - 1) >> PIECE_EXP))
# A torrent per round (a source tag makes the info hash differ), so that no
# round finds the leechers of another in the tracker's list.
declare -A hash
for seeder in velmora libtorrent; do
    for n in $CROWDS; do
        mktorrent -l "$PIECE_EXP" -s "$seeder-$n" -a "$tracker" -o "$work/$seeder-$n.torrent" "$payload" >/dev/null
        hash[$seeder-$n]=$(swarm_info_hash "$work/$seeder-$n.torrent")
    done
done
swarm_opentracker tracker "$work/tracker" "${hash[@]}" || { echo "opentracker did not start"; exit 1; }

# velmora-cli seeds every round's torrent of its own from the start.
swarm_client_env "$work/vseed" 6881
swarm_set_caps 0 "$CAP_MIB"
mkdir -p "$SWARM_SAVE_DIR"
cp "$payload" "$SWARM_SAVE_DIR/crowd.bin"
vm_torrents=()
for n in $CROWDS; do vm_torrents+=("$work/velmora-$n.torrent"); done
lab_spawn vseed "$VELMORA_CLI" run --max-seconds 3600 "${vm_torrents[@]}" >"$work/vseed.log" 2>&1
for n in $CROWDS; do swarm_wait_seeding "${hash[velmora-$n]}" || { tail "$work/vseed.log"; exit 1; }; done

now() { date +%s.%N; }
declare -A took

# crowd SEEDER N: one round; sets took[SEEDER-N] (LIMIT when it failed).
crowd() {
    local seeder=$1 n=$2 name="$1-$2" pids=() reports=() i go finished last
    local from=${#LAB_PIDS[@]}
    if [ "$seeder" = libtorrent ]; then
        rm -f "$work/ltseed.ready"
        swarm_lt_partial ltseed "$work/ltseed.ready" $((LIMIT + 60)) $((CAP_MIB * 1048576)) \
            "$work/$name.torrent" "$work/payload" "0-$((pieces - 1))"
        swarm_wait_file "$work/ltseed.ready" 60 || { echo "the libtorrent seeder never got ready"; exit 1; }
    fi
    for ((i = 0; i < n; i++)); do
        rm -rf "$work/leech$i" && mkdir -p "$work/leech$i"
        swarm_lt_leecher "leech$i" "$work/$name.torrent" "$work/leech$i" $((LIMIT + 30)) \
            "$work/$name-$i.report" "$work/$name.go"
        reports+=("$work/$name-$i.report")
    done
    sleep 3  # every leecher has loaded libtorrent and waits for the start
    go=$(now)
    touch "$work/$name.go"
    for ((i = 0; i < LIMIT * 5; i++)); do
        read -r finished last < <(swarm_report finished - "${reports[@]}")
        [ "$finished" -eq "$n" ] && break
        sleep 0.2
    done
    pids=("${LAB_PIDS[@]:$from}")
    kill "${pids[@]}" 2>/dev/null || true
    if [ "$finished" -eq "$n" ]; then
        took[$name]=$(awk -v a="$go" -v b="$last" 'BEGIN { printf "%.2f", b - a }')
        printf '%-10s %2d leechers: last done after %6.2f s\n' "$seeder" "$n" "${took[$name]}"
    else
        took[$name]=$LIMIT
        printf '%-10s %2d leechers: only %d done after %d s\n' "$seeder" "$n" "$finished" "$LIMIT"
    fi
    for ((i = 0; i < n; i++)); do
        cmp -s "$payload" "$work/leech$i/crowd.bin" || [ "$finished" -ne "$n" ] ||
            echo "  leech$i's payload differs"
        rm -rf "$work/leech$i"
    done
}

for n in $CROWDS; do
    for seeder in velmora libtorrent; do crowd "$seeder" "$n"; done
done

bound=$(awk -v m="$SIZE_MIB" -v c="$CAP_MIB" 'BEGIN { printf "%.2f", m / c }')
over() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo
echo "Seeding to a crowd ($SIZE_MIB MiB, upload cap $CAP_MIB MiB/s, limit $bound s; time of the last leecher)"
printf '| %-9s | %-10s | %-13s | %-14s | %-16s | %-20s |\n' leechers "velmora s" "libtorrent s" \
    "velmora/limit" "libtorrent/limit" "velmora/libtorrent"
printf '|%s|%s|%s|%s|%s|%s|\n' ----------- ------------ --------------- ---------------- \
    ------------------ ----------------------
for n in $CROWDS; do
    v=${took[velmora-$n]} l=${took[libtorrent-$n]}
    printf '| %9s | %10s | %13s | %14s | %16s | %20s |\n' "$n" "$v" "$l" "$(over "$v" "$bound")" \
        "$(over "$l" "$bound")" "$(over "$v" "$l")"
done
