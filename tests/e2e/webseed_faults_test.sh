#!/usr/bin/env bash
# Web seed faults from a scripted mirror (webseed_faults.py) in the lab.
# Phase 1: each torrent lists a faulty mirror first and a good one second
# (404, 500, Range ignored, short body, connection reset, slow past the read
# time-out, one corrupted byte); every download must still complete byte for
# byte from the good mirror. Phase 2: torrents whose only mirror corrupts one
# byte of piece 1, or ignores Range: the bad pieces are never written, and
# whatever was written is right.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
source "$here/lib/swarm.sh"
lab_require_root
lab_require_tools mktorrent /usr/bin/python3

lab_workdir /tmp/velmora-e2e-webseed-faults.XXXXXX

lab_host mirror 2
ip=$(lab_ip mirror)
piece=32768
corrupt_at=$((piece + 100))  # inside piece 1

root="$work/root"
modes=(404 500 norange short reset slow corrupt)
for mode in "${modes[@]}"; do
    # 20 pieces: more than one batch of 8, so ranges that do not start at 0
    # reach the faulty mirror too.
    swarm_payload "$root/$mode.bin" $((20 * piece + 321))
    mktorrent -l 15 -w "http://$ip:8000/$mode/,http://$ip:8000/good/" \
        -o "$work/$mode.torrent" "$root/$mode.bin" >/dev/null
done
# One multi-file torrent, fetched piece by piece, behind a resetting mirror.
swarm_payload "$root/Reset pack/one.bin" $((3 * piece + 5))
swarm_payload "$root/Reset pack/two.bin" $((2 * piece + 9))
mktorrent -l 15 -w "http://$ip:8000/reset/,http://$ip:8000/good/" \
    -o "$work/reset-multi.torrent" "$root/Reset pack" >/dev/null
swarm_payload "$root/only-corrupt.bin" $((6 * piece + 1))
mktorrent -l 15 -w "http://$ip:8000/corrupt/" -o "$work/only-corrupt.torrent" "$root/only-corrupt.bin" >/dev/null
swarm_payload "$root/only-norange.bin" $((20 * piece))
mktorrent -l 15 -w "http://$ip:8000/norange/" -o "$work/only-norange.torrent" "$root/only-norange.bin" >/dev/null

# The slow mirror stays silent for 14 s, past the client's 12 s read time-out.
lab_spawn mirror /usr/bin/python3 "$here/webseed_faults.py" "$ip" 8000 "$root" "$work/mirror.log" \
    14 "$corrupt_at" 200 >"$work/mirror.out" 2>&1
lab_wait_tcp_at mirror "$ip" 8000 10 || { echo "the fault mirror did not start"; cat "$work/mirror.out"; exit 1; }

failed=0
torrents=()
for mode in "${modes[@]}"; do torrents+=("$work/$mode.torrent"); done
torrents+=("$work/reset-multi.torrent")

# Phase 1.
swarm_client_env "$work/client"
status=0
timeout 150 "$VELMORA_CLI" run --exit-when-done --max-seconds 120 "${torrents[@]}" \
    >"$work/client.log" 2>&1 || status=$?
tail -n 5 "$work/client.log"
if [ "$status" -ne 0 ]; then
    echo "FAIL: velmora-cli exited with $status"
    failed=1
fi
for mode in "${modes[@]}"; do
    cmp -s "$root/$mode.bin" "$SWARM_SAVE_DIR/$mode.bin" || { echo "FAIL: $mode.bin differs or is missing"; failed=1; }
    # The faulty mirror was really asked.
    grep -q "^$mode " "$work/mirror.log" || { echo "FAIL: the $mode mirror was never asked"; failed=1; }
done
for f in one.bin two.bin; do
    cmp -s "$root/Reset pack/$f" "$SWARM_SAVE_DIR/Reset pack/$f" || { echo "FAIL: Reset pack/$f differs or is missing"; failed=1; }
done

# Phase 2: torrents whose only mirror is bad. The run ends by time.
# check_pieces ORIGINAL DOWNLOADED GOOD BAD: pieces listed in GOOD (e.g. "0")
# must be right, pieces in BAD must never have been written (a hole of
# zeros or nothing), any other piece is either right or not written.
check_pieces() {
    /usr/bin/python3 - "$1" "$2" "$piece" "$3" "$4" <<'PY'
import sys
want = open(sys.argv[1], "rb").read()
try:
    got = open(sys.argv[2], "rb").read()
except OSError:
    got = b""
piece = int(sys.argv[3])
good = {int(x) for x in sys.argv[4].split()}
bad_pieces = {int(x) for x in sys.argv[5].split()}
failed = 0
for i in range(0, (len(want) + piece - 1) // piece):
    w = want[i * piece:(i + 1) * piece]
    g = got[i * piece:(i + 1) * piece]
    unwritten = not g.strip(b"\0")
    if i in good and g != w:
        print(f"FAIL: piece {i} of {sys.argv[2]} is missing or wrong")
        failed = 1
    elif i in bad_pieces and not unwritten:
        print(f"FAIL: bytes were written for the bad piece {i} of {sys.argv[2]}")
        failed = 1
    elif g != w and not unwritten:
        print(f"FAIL: piece {i} of {sys.argv[2]} is wrong")
        failed = 1
sys.exit(failed)
PY
}
swarm_client_env "$work/client2"
timeout 60 "$VELMORA_CLI" run --max-seconds 8 "$work/only-corrupt.torrent" "$work/only-norange.torrent" \
    >"$work/client2.log" 2>&1 || true
# Piece 0 arrives before the bad byte; a batch ends at the bad piece, so
# later pieces may be missing, but never wrong.
check_pieces "$root/only-corrupt.bin" "$SWARM_SAVE_DIR/only-corrupt.bin" "0" "1" || failed=1
grep -q '^corrupt bytes=32768-' "$work/mirror.log" || { echo "FAIL: piece 1 was never asked from the corrupting mirror"; failed=1; }
# A whole-file 200 serves the first batch (a range from 0); every later range
# gets the file's first bytes, which fail verification.
check_pieces "$root/only-norange.bin" "$SWARM_SAVE_DIR/only-norange.bin" "0 1 2 3 4 5 6 7" \
    "8 9 10 11 12 13 14 15 16 17 18 19" || failed=1
grep -Eq '^norange bytes=[1-9]' "$work/mirror.log" || { echo "FAIL: norange never saw a later range"; failed=1; }

[ "$failed" -eq 0 ] && echo "PASS: every mirror fault was survived and no bad byte was written"
exit "$failed"
