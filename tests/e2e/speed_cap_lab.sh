#!/usr/bin/env bash
# Speed caps, checked on demand (not by ctest): velmora-cli with the
# settings' caps set in its state file.
#   peer     a download from a libtorrent seeder, download cap DOWN_MB;
#   webseed  a download from an nginx web seed, download cap DOWN_MB;
#   upload   aria2c downloading from velmora-cli, upload cap UP_MB;
#   mixed    a download from the libtorrent seeder and the web seed at once,
#            download cap DOWN_MB: the sum holds the cap and neither kind of
#            source gets less than a tenth of the bytes;
#   share    two aria2c downloading from velmora-cli at the same time, upload
#            cap UP_MB: each should get half of it (no session starves).
# Each case measures how fast the receiving file fills between 10 % and 90 %
# of the payload and prints the rate against the cap; a rate more than
# TOLERANCE % away from the cap fails. The speeds the client itself showed
# (its progress lines) are printed beside it.
#
#   VELMORA_CLI=build/release/src/cli/velmora-cli bash tests/e2e/speed_cap_lab.sh
#   CASES="upload" DOWN_MB=2 UP_MB=1 SIZE_MIB=32 TOLERANCE=15 ...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
source "$here/lib/swarm.sh"
lab_require_root
swarm_require_tools
lab_require_tools nginx

cases=${CASES:-peer webseed mixed upload share}
down_mb=${DOWN_MB:-2}
up_mb=${UP_MB:-1}
size_mib=${SIZE_MIB:-32}
tolerance=${TOLERANCE:-15}
size=$((size_mib * 1048576))

lab_workdir /tmp/velmora-speed-cap.XXXXXX

lab_host tracker 2
lab_host seeder 3
lab_host mirror 4
lab_host leecher 5
lab_host leecher2 6
tracker_url="http://198.51.100.2:6969/announce"

# shown_speed LOG ARROW: the median of the non-zero speeds (MiB/s) the
# client's progress lines showed after ARROW (↓ or ↑).
shown_speed() {
    "$SWARM_PY" - "$1" "$2" <<'PY'
import re, statistics, sys
units = {"B/s": 1 / 1048576, "KB/s": 1 / 1024, "MB/s": 1.0, "GB/s": 1024.0}
speeds = []
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    m = re.search(re.escape(sys.argv[2]) + r" ([0-9.]+) ([KMG]?B/s)", line)
    if m and float(m.group(1)) > 0:
        speeds.append(float(m.group(1)) * units[m.group(2)])
print("%.2f" % statistics.median(speeds) if speeds else "-")
PY
}

failed=0
results=()
# report NAME CAP_MB RATE_LINE SHOWN: CAP_MB may be a fraction (a share)
report() {
    local name=$1 cap=$2 rate shown=$4
    rate=$(awk '{print $2}' <<<"$3")
    local line
    line=$(awk -v n="$name" -v c="$cap" -v r="$rate" -v s="$shown" -v tol="$tolerance" 'BEGIN {
        mib = r / 1048576; ratio = mib / c
        verdict = (ratio >= 1 - tol / 100 && ratio <= 1 + tol / 100) ? "ok" : "FAIL"
        printf "%-14s cap %.2f MB/s  measured %.2f MB/s  ratio %.3f  shown %s MB/s  %s", n, c, mib, ratio, s, verdict }')
    results+=("$line")
    echo "$line"
    case "$line" in *FAIL) failed=1 ;; esac
}

payload_torrent() {  # DIR NAME: payload and torrent with the lab tracker
    swarm_payload "$1/$2" "$size"
    swarm_torrent "$1/$2" "$work/$2.torrent" 18 "$tracker_url"
}

# The seeding client of the upload cases, with the upload cap set; waits
# until it seeds and its announce was answered.
start_seeding_client() {
    swarm_client_env "$work/up-client-$c"
    swarm_set_caps 0 "$up_mb"
    cp "$work/up/up.bin" "$SWARM_SAVE_DIR/up.bin"
    lab_spawn root "$VELMORA_CLI" run --max-seconds 240 "$work/up.bin.torrent" >"$work/up-client.log" 2>&1
    seeding_pid=${LAB_PIDS[-1]}
    swarm_wait_seeding "$(swarm_info_hash "$work/up.bin.torrent")" || exit 1
}
stop_seeding_client() {
    kill -TERM "$seeding_pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do
        kill -0 "$seeding_pid" 2>/dev/null || break
        sleep 0.1
    done
}

hashes=()
mkdir -p "$work/seed" "$work/www"
for c in $cases; do
    case "$c" in
        peer) payload_torrent "$work/seed" peer.bin && hashes+=("$(swarm_info_hash "$work/peer.bin.torrent")") ;;
        upload | share)
            [ -e "$work/up.bin.torrent" ] ||
                { payload_torrent "$work/up" up.bin && hashes+=("$(swarm_info_hash "$work/up.bin.torrent")"); }
            ;;
        webseed)
            swarm_payload "$work/www/web.bin" "$size"
            mktorrent -l 18 -w "http://$(lab_ip mirror)/web.bin" -o "$work/web.bin.torrent" "$work/www/web.bin" >/dev/null
            ;;
        mixed)
            swarm_payload "$work/www/mixed.bin" "$size"
            mktorrent -l 18 -a "$tracker_url" -w "http://$(lab_ip mirror)/mixed.bin" -o "$work/mixed.bin.torrent" \
                "$work/www/mixed.bin" >/dev/null
            hashes+=("$(swarm_info_hash "$work/mixed.bin.torrent")")
            ;;
    esac
done
swarm_opentracker tracker "$work/tracker" "${hashes[@]:-0000000000000000000000000000000000000000}" ||
    { echo "opentracker did not start"; exit 1; }
# One libtorrent seeder and one nginx for every case that needs them.
seeded=()
case " $cases " in *" peer "*) seeded+=("$work/peer.bin.torrent" "$work/seed") ;; esac
case " $cases " in *" mixed "*) seeded+=("$work/mixed.bin.torrent" "$work/www") ;; esac
if [ "${#seeded[@]}" -gt 0 ]; then
    swarm_lt_seeder seeder "$work/seeder.ready" 600 "${seeded[@]}"
    swarm_wait_file "$work/seeder.ready" 30 || { echo "the seeder never got a tracker reply"; exit 1; }
fi
case " $cases " in *" webseed "* | *" mixed "*)
    swarm_nginx mirror "$work/nginx" "$work/www" '$msec $status $body_bytes_sent $uri' || exit 1 ;;
esac

for c in $cases; do
    case "$c" in
        peer)
            swarm_client_env "$work/peer-client"
            swarm_set_caps "$down_mb" 0
            line=$("$SWARM_PY" "$here/lib/rate_probe.py" "$SWARM_SAVE_DIR/peer.bin" "$size" 240 "$work/peer.rate" -- \
                "$VELMORA_CLI" run --exit-when-done --max-seconds 200 "$work/peer.bin.torrent" \
                >"$work/peer-client.log" 2>&1 || true; cat "$work/peer.rate")
            report peer "$down_mb" "$line" "$(shown_speed "$work/peer-client.log" ↓)"
            cmp -s "$work/seed/peer.bin" "$SWARM_SAVE_DIR/peer.bin" || { echo "FAIL: peer payload differs"; failed=1; }
            ;;
        mixed)
            swarm_client_env "$work/mixed-client"
            swarm_set_caps "$down_mb" 0
            line=$("$SWARM_PY" "$here/lib/rate_probe.py" "$SWARM_SAVE_DIR/mixed.bin" "$size" 240 "$work/mixed.rate" -- \
                "$VELMORA_CLI" run --exit-when-done --max-seconds 200 "$work/mixed.bin.torrent" \
                >"$work/mixed-client.log" 2>&1 || true; cat "$work/mixed.rate")
            report mixed "$down_mb" "$line" "$(shown_speed "$work/mixed-client.log" ↓)"
            cmp -s "$work/www/mixed.bin" "$SWARM_SAVE_DIR/mixed.bin" || { echo "FAIL: mixed payload differs"; failed=1; }
            web_bytes=$(awk '$4 == "/mixed.bin" { s += $3 } END { print s + 0 }' "$work/nginx/access.log")
            share=$(awk -v w="$web_bytes" -v t="$size" 'BEGIN { printf "%.2f", w / t }')
            line="mixed    web seed share of the bytes $share, peer share $(awk -v s="$share" 'BEGIN { printf "%.2f", 1 - s }')"
            case "$share" in 0.0* | 0.9* | 1.*) line="$line  FAIL" && failed=1 ;; *) line="$line  ok" ;; esac
            results+=("$line")
            echo "$line"
            ;;
        webseed)
            swarm_client_env "$work/web-client"
            swarm_set_caps "$down_mb" 0
            line=$("$SWARM_PY" "$here/lib/rate_probe.py" "$SWARM_SAVE_DIR/web.bin" "$size" 240 "$work/web.rate" -- \
                "$VELMORA_CLI" run --exit-when-done --max-seconds 200 "$work/web.bin.torrent" \
                >"$work/web-client.log" 2>&1 || true; cat "$work/web.rate")
            report webseed "$down_mb" "$line" "$(shown_speed "$work/web-client.log" ↓)"
            cmp -s "$work/www/web.bin" "$SWARM_SAVE_DIR/web.bin" || { echo "FAIL: web seed payload differs"; failed=1; }
            ;;
        upload | share)
            start_seeding_client
            # The two leechers barely feed each other (1 KB/s up each), so
            # what they get is the client's share.
            leechers=(leecher)
            [ "$c" = share ] && leechers=(leecher leecher2)
            pids=()
            for l in "${leechers[@]}"; do
                rm -rf "$work/leech-$l" && mkdir -p "$work/leech-$l"
                "$SWARM_PY" "$here/lib/rate_probe.py" "$work/leech-$l/up.bin" "$size" 200 "$work/$c-$l.rate" -- \
                    ip netns exec "$(lab_ns "$l")" aria2c --dir="$work/leech-$l" --seed-time=0 --enable-dht=false \
                    --enable-dht6=false --enable-peer-exchange=false --bt-enable-lpd=false --listen-port=6881 \
                    --file-allocation=none --disk-cache=0 --summary-interval=0 --console-log-level=warn \
                    --bt-stop-timeout=120 --max-upload-limit=1K "$work/up.bin.torrent" \
                    >"$work/aria2c-$c-$l.log" 2>&1 &
                pids+=($!)
            done
            for p in "${pids[@]}"; do wait "$p" || true; done
            stop_seeding_client
            for l in "${leechers[@]}"; do
                if [ "$c" = share ]; then
                    report "$c-$l" "$(awk -v u="$up_mb" 'BEGIN { print u / 2 }')" "$(cat "$work/$c-$l.rate")" "-"
                else
                    report "$c" "$up_mb" "$(cat "$work/$c-$l.rate")" "$(shown_speed "$work/up-client.log" ↑)"
                fi
                cmp -s "$work/up/up.bin" "$work/leech-$l/up.bin" || { echo "FAIL: $l's payload differs"; failed=1; }
            done
            ;;
    esac
done

echo
echo "payload $size_mib MiB per case, tolerance ±$tolerance %"
printf '%s\n' "${results[@]}"
exit "$failed"
