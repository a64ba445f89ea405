#!/usr/bin/env bash
# One interface or none: velmora-cli runs in a namespace with two links to
# the lab, wanA and wanB, whose default route prefers wanB; its settings tie
# it to wanA. A tracker and a libtorrent seeder sit behind both links.
#  1. A download over wanA completes, and wanB sends no packet at all (its
#     packet counter, and a capture of what it sends).
#  2. The listener answers on wanA's address and not on wanB's.
#  3. wanA is removed in the middle of a second download: the status line
#     names it, the download stops, wanB still sends nothing; wanA comes
#     back and the download completes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/netns.sh"
source "$here/lib/swarm.sh"
lab_require_root
swarm_require_tools

lab_workdir /tmp/velmora-e2e-bind.XXXXXX

lab_host seeder 3
seeder=$(lab_ip seeder)

# The client's namespace, joined to the root namespace by two veth pairs.
client_ns=$(lab_ns client)
ip netns add "$client_ns"
LAB_HOSTS+=(client)
LAB_INDEXES+=(20)
addr_a=198.51.100.20
addr_b=198.51.100.21
# link NAME ROOT_SIDE ADDRESS METRIC: a link of the client to the root
# namespace (IPv6 off, so the kernel itself sends nothing on it).
link() {
    local name=$1 root_side=$2 address=$3 metric=$4
    ip link add "$root_side" type veth peer name "$name" netns "$client_ns"
    ip addr add "${LAB_ROOT_ADDR}/32" dev "$root_side" 2>/dev/null || true
    sysctl -qw "net.ipv6.conf.${root_side}.disable_ipv6=1" || true
    ip link set "$root_side" up
    ip route replace "${address}/32" dev "$root_side"
    sysctl -qw "net.ipv4.conf.${root_side}.proxy_arp=1"
    lab_exec client sysctl -qw "net.ipv6.conf.${name}.disable_ipv6=1" || true
    lab_exec client sysctl -qw "net.ipv4.conf.${name}.rp_filter=0"
    lab_exec client ip addr add "${address}/32" dev "$name"
    lab_exec client ip link set "$name" up
    lab_exec client ip route add default via "$LAB_ROOT_ADDR" dev "$name" onlink metric "$metric"
    # The kernel's own answers from the link's address (a reset for a
    # connection closed while wanA was gone) leave by the link, as a VPN's
    # source rule sends them. An untied socket of the client still leaves by
    # wanB, with wanB's address.
    lab_exec client ip route add default via "$LAB_ROOT_ADDR" dev "$name" onlink table "$metric"
}
lab_exec client ip link set lo up
lab_exec client sysctl -qw net.ipv4.conf.all.rp_filter=0
# The kernel's own answers from wanA's address take table 20: by wanA (the
# route link adds), and nowhere while wanA is gone or not yet routed again.
lab_exec client ip rule add from "$addr_a" lookup 20
lab_exec client ip route add unreachable default table 20 metric 999
link wanA "${LAB_PREFIX}ca" "$addr_a" 20
link wanB "${LAB_PREFIX}cb" "$addr_b" 10
# The kernel's own neighbour probes would count as wanB's packets: its one
# neighbour is written down for good.
lab_exec client ip neigh replace "$LAB_ROOT_ADDR" dev wanB nud permanent \
    lladdr "$(cat "/sys/class/net/${LAB_PREFIX}cb/address")"
# Unbound, the client's traffic would leave by wanB.
lab_exec client ip route get "$seeder" | grep -q "dev wanB" || { echo "FAIL: wanB is not the default"; exit 1; }

# Every packet wanB sends is counted by the kernel and captured here, so a
# failure says what left.
lab_spawn client "$SWARM_PY" "$SWARM_LIB_DIR/outgoing_capture.py" wanB "$work/wanB.capture"
tx_packets() { lab_exec client cat "/sys/class/net/$1/statistics/tx_packets" 2>/dev/null || echo gone; }

seed_dir="$work/seed"
swarm_payload "$seed_dir/first.bin" $((3 * 1048576 + 77))
swarm_payload "$seed_dir/second.bin" $((8 * 1048576 + 5))
tracker="http://${seeder}:6969/announce"
swarm_torrent "$seed_dir/first.bin" "$work/first.torrent" 16 "$tracker"
swarm_torrent "$seed_dir/second.bin" "$work/second.torrent" 16 "$tracker"
hash_second=$(swarm_info_hash "$work/second.torrent")
swarm_trackerless "$work/first.torrent" "$work/first.seed.torrent"
swarm_trackerless "$work/second.torrent" "$work/second.seed.torrent"

# The second payload comes slowly enough to be cut off in the middle.
swarm_tracked_seeders seeder "$seeder" seeder "$seeder" 280 "$seed_dir" \
    "$work/first.seed.torrent" 0 "$work/second.seed.torrent" 400000

listen_port=51999
swarm_client_env "$work/client" "$listen_port"
"$SWARM_PY" - "$SWARM_STATE_FILE" <<'PY'
import json, sys
state = json.load(open(sys.argv[1], encoding="utf-8"))
state["settings"]["bind_interface"] = "wanA"
json.dump(state, open(sys.argv[1], "w", encoding="utf-8"), ensure_ascii=False, indent=2)
PY

failed=0
fail() { echo "FAIL: $*"; failed=1; }

# ---- 1. A download over wanA; nothing on wanB.
b_before=$(tx_packets wanB)
a_before=$(tx_packets wanA)
status=0
lab_exec client timeout 100 "$VELMORA_CLI" run --exit-when-done --max-seconds 80 "$work/first.torrent" \
    >"$work/client1.log" 2>&1 || status=$?
tail -n 2 "$work/client1.log"
b_after=$(tx_packets wanB)
a_after=$(tx_packets wanA)
echo "download 1: wanA sent $((a_after - a_before)) packets, wanB $((b_after - b_before))"
[ "$status" -eq 0 ] || fail "the first download ended with $status"
cmp -s "$seed_dir/first.bin" "$SWARM_SAVE_DIR/first.bin" || fail "first.bin differs or is missing"
[ "$b_after" = "$b_before" ] || fail "wanB sent $((b_after - b_before)) packets"
[ $((a_after - a_before)) -gt 100 ] || fail "wanA carried almost nothing"
grep -q "^http ${addr_a}$" "$work/tracker.log" || fail "no announce from wanA's address"
if grep -v "^http ${addr_a}$" "$work/tracker.log" | grep -q .; then fail "an announce from elsewhere"; fi

# ---- 2 and 3. A second download, cut off by removing wanA.
lab_spawn client timeout 200 "$VELMORA_CLI" run --exit-when-done --max-seconds 180 "$work/second.torrent" \
    >"$work/client2.log" 2>&1
client_pid=${LAB_PIDS[-1]}
downloaded() { swarm_state_field "$hash_second" 't["downloaded_bytes"]' 2>/dev/null || echo 0; }
for ((i = 0; i < 200; i++)); do
    [ "$(downloaded)" -gt 1048576 ] 2>/dev/null && break
    sleep 0.2
done
[ "$(downloaded)" -gt 1048576 ] 2>/dev/null || fail "the second download did not start: $(downloaded)"

probe() { lab_exec seeder timeout 3 bash -c "exec 3<>/dev/tcp/$1/${listen_port}" 2>/dev/null; }
probe "$addr_a" || fail "the listener does not answer on wanA"
if probe "$addr_b"; then fail "the listener answers on wanB"; fi
# The refused probe's reset left by wanB (the kernel's answer, not the
# client's): counted from here on.
b_before=$(tx_packets wanB)

# While wanA is gone the seeder's answers to its address end in the root
# namespace instead of following its default route off the machine.
ip route replace unreachable "${addr_a}/32"
ip link del "${LAB_PREFIX}ca"
seen=0
for ((i = 0; i < 100; i++)); do
    if grep -q "※ 指定インターフェースがありません: wanA" "$work/client2.log"; then seen=1; break; fi
    sleep 0.1
done
[ "$seen" -eq 1 ] || fail "the status line never named the missing interface"
# The state file is saved every 5 s: two saves apart, nothing more came in.
sleep 6
held=$(downloaded)
sleep 6
[ "$(downloaded)" = "$held" ] || fail "the download went on without wanA: $held -> $(downloaded)"
echo "cut off at $held bytes"
[ "$(tx_packets wanB)" = "$b_before" ] || fail "wanB sent packets while wanA was gone"

link wanA "${LAB_PREFIX}ca" "$addr_a" 20
status=0
for ((i = 0; i < 1200; i++)); do
    kill -0 "$client_pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$client_pid" 2>/dev/null; then
    fail "the second download did not finish after wanA came back"
fi
tail -n 3 "$work/client2.log"
cmp -s "$seed_dir/second.bin" "$SWARM_SAVE_DIR/second.bin" || fail "second.bin differs or is missing"
[ "$(tx_packets wanB)" = "$b_before" ] || fail "wanB sent packets after wanA came back"
if [ "$(grep -c "指定インターフェースがありません" "$work/client2.log")" -ne 1 ]; then
    fail "the missing interface was reported more than once"
fi

if [ "$failed" -ne 0 ]; then
    echo "--- what wanB sent (the listener probe's reset comes first)"; cat "$work/wanB.capture"
    echo "--- client"; tail -n 20 "$work/client1.log" "$work/client2.log"
    echo "--- tracker"; sort "$work/tracker.log" | uniq -c
    echo "--- seeders"; tail -n 5 "$work/seed1.log" "$work/seed2.log"
fi
[ "$failed" -eq 0 ] && echo "PASS: every packet left by wanA, none while it was gone, and the download resumed"
exit "$failed"
