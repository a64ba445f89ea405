#!/usr/bin/env bash
# On-demand soak of the state file: `velmora-cli run` with 150 tasks is
# killed with SIGKILL at random points, 200 times by default. After every
# kill the state file must still be valid JSON holding every task, no load
# may have set a file aside as unreadable, and once a last run has loaded it
# no temporary file of a save may be left.
#
#   VELMORA_CLI=build/release/src/cli/velmora-cli tests/e2e/state_soak.sh [ROUNDS]
#
# The client runs without a network (unshare -n), so no announce leaves the
# machine. Needs root for the network namespace.
set -euo pipefail

cli=$(realpath "${VELMORA_CLI:-build/release/src/cli/velmora-cli}")
rounds=${1:-200}
scratch=$(mktemp -d /tmp/velmora-soak.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/config XDG_DOWNLOAD_DIR=$scratch/dl
export VELMORA_DHT_BOOTSTRAP=""  # never the public DHT from a test
export VELMORA_PORT_MAPPING=off  # nor the router of the machine's network
state_dir=$XDG_CONFIG_HOME/VelmoraBitTorrentClient
state=$state_dir/client_state.json
tasks=150

# 150 magnet links of 64 to 540 MiB: a state file of some tens of MB, so
# that a save takes long enough to be hit by a kill.
links=()
for i in $(seq 1 $tasks); do
    hash=$(printf 'velmora-soak-%d' "$i" | sha1sum | cut -c1-40)
    size=$(( (64 + (i * 37) % 477) * 1048576 ))
    links+=("magnet:?xt=urn:btih:$hash&dn=soak-$i.bin&xl=$size")
done
# --max-seconds ends with a non-zero code when tasks are unfinished.
unshare -n "$cli" run --max-seconds 2 "${links[@]}" >/dev/null 2>&1 || true

check_state() {  # round
    python3 - "$state" "$tasks" "$1" <<'PY'
import json, sys
path, want, round_ = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with open(path, encoding="utf-8") as f:
    doc = json.load(f)
got = len(doc["torrents"])
if got != want:
    sys.exit(f"round {round_}: {got} tasks, expected {want}")
PY
}

check_state seed
kills_in_save=0
for round in $(seq 1 "$rounds"); do
    unshare -n "$cli" run >/dev/null 2>&1 &
    pid=$!
    # Anywhere from start-up to after the first periodic save (5 s after
    # start), every other round close around that save.
    sleep "$(python3 -c "import random; print(round(random.uniform(0.05, 6.5) if $round % 2 else random.uniform(4.8, 6.0), 3))")"
    if compgen -G "$state_dir/client_state.json.tmp-*" >/dev/null; then
        kills_in_save=$((kills_in_save + 1))
    fi
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    check_state "$round"
    if compgen -G "$state_dir/client_state.json.corrupt-*" >/dev/null; then
        echo "round $round: a load found the state file unreadable"; exit 1
    fi
done

unshare -n "$cli" run --max-seconds 1 >/dev/null 2>&1 || true
check_state final
if compgen -G "$state_dir/client_state.json.tmp-*" >/dev/null; then
    echo "temporary files left after a load:"; ls "$state_dir"; exit 1
fi
echo "state soak: $rounds kills ($kills_in_save during a save), $tasks tasks kept, no temporary file left"
