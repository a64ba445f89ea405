#!/usr/bin/env bash
# Protocol encryption (MSE/PE) against peers that require it, in both
# directions, for each of velmora's three encryption settings: velmora-cli
# downloads from libtorrent seeders set to pe_forced (RC4 only) and
# pe_enabled and from an aria2c seeder with --bt-require-crypto=true, then
# seeds to libtorrent leechers (pe_forced, and pe_enabled but for
# RequireMsePe: libtorrent 2.0 with pe_enabled connects in plaintext first
# and tries encryption only after its reconnect delay, longer than this test
# waits) and an aria2c leecher (--bt-require-crypto=true).
# The peer rows say "MSE/PE RC4" where RC4 was chosen: always with
# libtorrent, and with aria2c under RequireMsePe (offered both, aria2c picks
# plaintext inside the encrypted handshake, its --bt-min-crypto-level being
# "plain"). Under RequireMsePe a plaintext-only libtorrent (pe_disabled)
# gets nothing either way.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
source "$here/lib/swarm.sh"
lab_require_root
swarm_require_tools

lab_workdir /tmp/velmora-e2e-mse.XXXXXX
lab_host tracker 2
lab_host ltseed 3
lab_host a2seed 4
lab_host plain 5
lab_host velmora 6
lab_host leech 7
lab_host lteseed 8

tracker="http://198.51.100.2:6969/announce"
files="$work/files"
policies=(RequireMsePe PreferMsePe AllowFallback)
declare -A hash
# One payload file and torrent per case, so no two share a name or a hash.
add_torrent() {
    swarm_payload "$files/$1.bin" $((1024 * 1024 + 777))
    swarm_torrent "$files/$1.bin" "$work/$1.torrent" 16 "$tracker"
    hash[$1]=$(swarm_info_hash "$work/$1.torrent")
}
for p in "${policies[@]}"; do
    add_torrent "lt-$p" && add_torrent "lte-$p" && add_torrent "a2-$p" && add_torrent "in-$p"
done
add_torrent plain
swarm_opentracker tracker "$work/tracker" "${hash[@]}" || { echo "opentracker did not start"; exit 1; }

lt_pairs=()
for p in "${policies[@]}"; do lt_pairs+=("$work/lt-$p.torrent" "$files"); done
LT_ENCRYPTION=forced swarm_lt_seeder ltseed "$work/ltseed.ready" 600 "${lt_pairs[@]}"
lte_pairs=()
for p in "${policies[@]}"; do lte_pairs+=("$work/lte-$p.torrent" "$files"); done
LT_ENCRYPTION=enabled swarm_lt_seeder lteseed "$work/lteseed.ready" 600 "${lte_pairs[@]}"
LT_ENCRYPTION=disabled swarm_lt_seeder plain "$work/plain.ready" 600 "$work/plain.torrent" "$files"
a2_torrents=()
for p in "${policies[@]}"; do a2_torrents+=("$work/a2-$p.torrent"); done
lab_spawn a2seed aria2c --dir="$files" -V --seed-ratio=0.0 --seed-time=10 --bt-require-crypto=true \
    --enable-dht=false --enable-dht6=false --enable-peer-exchange=false --bt-enable-lpd=false \
    --listen-port=6881 --summary-interval=0 --console-log-level=warn "${a2_torrents[@]}" \
    >"$work/a2seed.log" 2>&1
swarm_wait_file "$work/ltseed.ready" 30 || { echo "the libtorrent seeder did not start"; exit 1; }
swarm_wait_file "$work/lteseed.ready" 30 || { echo "the pe_enabled seeder did not start"; exit 1; }
swarm_wait_file "$work/plain.ready" 30 || { echo "the plaintext seeder did not start"; exit 1; }
lab_wait_tcp_at a2seed 198.51.100.4 6881 20 || { echo "the aria2c seeder did not listen"; exit 1; }
sleep 2  # aria2c's first announce

failed=0
check() {  # check WHAT CONDITION...
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failed=1; fi
}

# velmora_env DIR POLICY: a client home whose settings hold POLICY.
velmora_env() {
    swarm_client_env "$1" 7000
    "$SWARM_PY" - "$SWARM_STATE_FILE" "$2" <<'PY'
import json, sys
state = json.load(open(sys.argv[1], encoding="utf-8"))
state["settings"]["encryption_policy"] = sys.argv[2]
json.dump(state, open(sys.argv[1], "w", encoding="utf-8"), ensure_ascii=False, indent=2)
PY
}

label_of() { swarm_state_field "${hash[$1]}" 't["peers"][0]["encryption_label"] if t["peers"] else ""'; }

for p in "${policies[@]}"; do
    # Outgoing: velmora fetches from both seeders that require encryption.
    velmora_env "$work/down-$p" "$p"
    # Room for one retry after the 1 min back-off, should a first attempt
    # fail on a loaded machine.
    lab_exec velmora timeout 110 "$VELMORA_CLI" run --exit-when-done --max-seconds 100 \
        "$work/lt-$p.torrent" "$work/lte-$p.torrent" "$work/a2-$p.torrent" >"$work/down-$p.log" 2>&1 || true
    for t in "lt-$p" "lte-$p" "a2-$p"; do
        check "$p: velmora downloads $t" cmp -s "$files/$t.bin" "$SWARM_SAVE_DIR/$t.bin"
    done
    check "$p: the peer row of lt-$p says RC4" [ "$(label_of "lt-$p")" = "MSE/PE RC4" ]
    if [ "$p" = RequireMsePe ]; then
        check "$p: the peer row of lte-$p says RC4" [ "$(label_of "lte-$p")" = "MSE/PE RC4" ]
    fi
    a2_label="BEP-0003 TCP Swarm"
    [ "$p" = RequireMsePe ] && a2_label="MSE/PE RC4"
    check "$p: the peer row of a2-$p says $a2_label" [ "$(label_of "a2-$p")" = "$a2_label" ]
    if [ "$p" = RequireMsePe ]; then
        lab_exec velmora timeout 20 "$VELMORA_CLI" run --max-seconds 12 "$work/plain.torrent" \
            >"$work/plain-down.log" 2>&1 || true
        check "$p: nothing from a plaintext-only seeder" [ ! -s "$SWARM_SAVE_DIR/plain.bin" ]
    fi

    # Incoming: velmora seeds to leechers that require encryption.
    velmora_env "$work/up-$p" "$p"
    mkdir -p "$SWARM_SAVE_DIR"
    cp "$files/in-$p.bin" "$SWARM_SAVE_DIR/"
    lab_spawn velmora "$VELMORA_CLI" run --max-seconds 120 "$work/in-$p.torrent" >"$work/up-$p.log" 2>&1
    seeder_pid=${LAB_PIDS[-1]}
    swarm_wait_seeding "${hash[in-$p]}" || failed=1
    lt_port=6890
    encs=(forced enabled)
    [ "$p" = RequireMsePe ] && encs=(forced)
    for enc in "${encs[@]}"; do
        lt_port=$((lt_port + 1))
        mkdir -p "$work/lt-leech-$enc-$p"
        LT_ENCRYPTION=$enc lab_exec leech timeout 50 "$SWARM_PY" "$SWARM_LIB_DIR/lt_fetch.py" \
            "$work/in-$p.torrent" "$work/lt-leech-$enc-$p" 40 "$lt_port" \
            >"$work/lt-leech-$enc-$p.log" 2>&1 || true
        check "$p: a libtorrent leecher (pe_$enc) gets in-$p" \
            cmp -s "$files/in-$p.bin" "$work/lt-leech-$enc-$p/in-$p.bin"
    done
    mkdir -p "$work/a2-leech-$p"
    lab_exec leech timeout 50 aria2c --dir="$work/a2-leech-$p" --seed-time=0 --bt-require-crypto=true \
        --enable-dht=false --enable-dht6=false --enable-peer-exchange=false --bt-enable-lpd=false \
        --listen-port=6882 --file-allocation=none --summary-interval=0 --console-log-level=warn \
        --bt-stop-timeout=40 "$work/in-$p.torrent" >"$work/a2-leech-$p.log" 2>&1 || true
    check "$p: an aria2c leecher (--bt-require-crypto) gets in-$p" \
        cmp -s "$files/in-$p.bin" "$work/a2-leech-$p/in-$p.bin"
    if [ "$p" = RequireMsePe ]; then
        mkdir -p "$work/plain-leech"
        LT_ENCRYPTION=disabled lab_exec leech timeout 20 "$SWARM_PY" "$SWARM_LIB_DIR/lt_fetch.py" \
            "$work/in-$p.torrent" "$work/plain-leech" 10 6893 >"$work/plain-leech.log" 2>&1 || true
        check "$p: a plaintext-only leecher gets nothing" \
            bash -c "! cmp -s '$files/in-$p.bin' '$work/plain-leech/in-$p.bin'"
    fi
    kill -TERM "$seeder_pid" 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do
        kill -0 "$seeder_pid" 2>/dev/null || break
        sleep 0.1
    done
done

[ "$failed" -eq 0 ] && echo "PASS: encrypted sessions in both directions under every setting"
exit "$failed"
