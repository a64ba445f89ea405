#!/usr/bin/env bash
# Web seed faults from a scripted mirror (webseed_faults.py) in the lab.
# Part 1: each torrent lists a faulty mirror first and a good one second
# (404, 500, Range ignored, short body, connection reset, slow past the read
# time-out, one corrupted byte); every download must still complete byte for
# byte from the good mirror. Part 2: a torrent whose only mirror corrupts one
# byte of piece 1: piece 0 arrives, piece 1 is never written, and whatever
# else was written is right.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
source "$here/lib/swarm.sh"
lab_require_root
for tool in mktorrent /usr/bin/python3; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed" >&2; exit 77; }
done
if [ -z "${VELMORA_CLI:-}" ] || [ ! -x "$VELMORA_CLI" ]; then
    echo "SKIP: VELMORA_CLI does not name velmora-cli" >&2
    exit 77
fi

work=$(mktemp -d /tmp/velmora-e2e-webseed-faults.XXXXXX)
cleanup() {
    lab_teardown
    [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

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

# The slow mirror stays silent for 14 s, past the client's 12 s read time-out.
lab_spawn mirror /usr/bin/python3 "$here/webseed_faults.py" "$ip" 8000 "$root" "$work/mirror.log" \
    14 "$corrupt_at" 200 >"$work/mirror.out" 2>&1
lab_wait_tcp_at mirror "$ip" 8000 10 || { echo "the fault mirror did not start"; cat "$work/mirror.out"; exit 1; }

failed=0
torrents=()
for mode in "${modes[@]}"; do torrents+=("$work/$mode.torrent"); done
torrents+=("$work/reset-multi.torrent")

# Part 1.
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
# The mirror that ignores Range answered ranges not starting at 0 too.
grep -Eq '^norange bytes=[1-9]' "$work/mirror.log" || { echo "FAIL: norange never saw a later range"; failed=1; }

# Part 2: only a corrupting mirror. The run ends by time.
swarm_client_env "$work/client2"
timeout 60 "$VELMORA_CLI" run --max-seconds 8 "$work/only-corrupt.torrent" >"$work/client2.log" 2>&1 || true
/usr/bin/python3 - "$root/only-corrupt.bin" "$SWARM_SAVE_DIR/only-corrupt.bin" "$piece" <<'PY' || failed=1
import sys
want = open(sys.argv[1], "rb").read()
try:
    got = open(sys.argv[2], "rb").read()
except OSError:
    print("FAIL: nothing was written for only-corrupt.bin")
    sys.exit(1)
piece = int(sys.argv[3])
bad = 0
for i in range(0, (len(want) + piece - 1) // piece):
    w = want[i * piece:(i + 1) * piece]
    g = got[i * piece:(i + 1) * piece]
    if i == 1:
        # Never written: a hole of zeros (or nothing), never the mirror's bytes.
        if g.strip(b"\0"):
            print("FAIL: bytes were written for the corrupted piece 1")
            bad = 1
    elif g != w and (i == 0 or g.strip(b"\0")):
        # Piece 0 comes first; a later piece may still be missing (a batch
        # ends at the bad piece) but is never wrong.
        print(f"FAIL: piece {i} of only-corrupt.bin differs")
        bad = 1
sys.exit(bad)
PY
if ! grep -q '^corrupt bytes=32768-' "$work/mirror.log"; then
    echo "FAIL: piece 1 was never asked from the corrupting mirror"
    failed=1
fi

[ "$failed" -eq 0 ] && echo "PASS: every mirror fault was survived and no bad byte was written"
exit "$failed"
