#!/usr/bin/env bash
# Port mapping against a scripted home router (tests/e2e/lib/fake_gateway.py:
# SSDP, the IGD's SOAP actions and NAT-PMP) on a LAN of two namespaces of our
# own (TEST-NET-1, 192.0.2.0/24): the client maps the listen port by UPnP and
# by NAT-PMP, renews it and deletes it, and the router's log shows each step.
# miniupnpd itself cannot serve here: it refuses to run with a documentation
# address as its external one.
set -euo pipefail
source "$(dirname "$0")/lib/netns.sh"
lab_require_root
tests="${VELMORA_BUILD_DIR:-build/release}/tests/bt_engine_net_tests"
[ -x "$tests" ] || { echo "SKIP: $tests is not built" >&2; exit 77; }

gw="${LAB_PREFIX}-gw" pc="${LAB_PREFIX}-pc"
work=$(mktemp -d)
cleanup() {
    [ -n "${gateway_pid:-}" ] && kill "$gateway_pid" 2>/dev/null
    ip netns del "$gw" 2>/dev/null || true
    ip netns del "$pc" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$gw"
ip netns add "$pc"
ip link add "${LAB_PREFIX}g" type veth peer name "${LAB_PREFIX}p"
ip link set "${LAB_PREFIX}g" netns "$gw"
ip link set "${LAB_PREFIX}p" netns "$pc"
ip -n "$gw" addr add 192.0.2.1/24 dev "${LAB_PREFIX}g"
ip -n "$pc" addr add 192.0.2.2/24 dev "${LAB_PREFIX}p"
for ns in "$gw" "$pc"; do ip -n "$ns" link set lo up; done
ip -n "$gw" link set "${LAB_PREFIX}g" up
ip -n "$pc" link set "${LAB_PREFIX}p" up
ip -n "$pc" route add default via 192.0.2.1

ip netns exec "$gw" timeout 60 python3 "$(dirname "$0")/lib/fake_gateway.py" \
    --address 192.0.2.1 --log "$work/router.log" --seconds 55 &
gateway_pid=$!
for _ in $(seq 50); do
    ip netns exec "$gw" ss -ltn | grep -q ':49000' && break
    sleep 0.1
done

for protocol in upnp natpmp; do
    : > "$work/router.log"
    VELMORA_GATEWAY_LAB=$protocol ip netns exec "$pc" timeout 30 "$tests" \
        --gtest_filter='PortMappingLab.*' --gtest_brief=1
    expected="$protocol add TCP 6881 3600
$protocol add UDP 6881 3600
$protocol add TCP 6881 3600
$protocol add UDP 6881 3600
$protocol delete TCP 6881
$protocol delete UDP 6881"
    if [ "$(cat "$work/router.log")" != "$expected" ]; then
        echo "FAIL: the router saw for $protocol:" >&2
        cat "$work/router.log" >&2
        exit 1
    fi
    echo "ok: $protocol mapped, renewed and deleted the port"
done
