#!/usr/bin/env bash
# Test lab in network namespaces: each host gets its own namespace joined to
# the root namespace by a veth pair, with a TEST-NET-2 address
# (198.51.100.0/24). The client refuses trackers, web seeds and peers on
# local addresses, so end-to-end tests put their servers here. Source this
# file; call lab_teardown from an EXIT trap.
#
#   lab_host NAME INDEX   -> namespace "vl<pid>-NAME", address 198.51.100.INDEX,
#                            root side 198.51.100.1 (INDEX >= 2); also
#                            2001:db8::INDEX, root side 2001:db8::1
#   lab_ip6 NAME          -> the host's IPv6 address (documentation prefix)
#
# IPv6 joins each host with the root namespace only: hosts do not reach each
# other over IPv6, because routing between them would need IPv6 forwarding in
# the root namespace, which changes how the machine itself takes router
# advertisements.
#   lab_exec NAME CMD...  -> runs CMD inside the host's namespace
#   lab_spawn NAME CMD... -> CMD in the background inside the host (or "root"), ended by lab_teardown
#   lab_ip NAME           -> the host's address
#   lab_teardown          -> kills what the lab started and removes every namespace
#   lab_workdir PATTERN   -> a scratch folder in $work, removed with the lab on exit

set -u
# The client under test never asks the router of the machine's network to
# map a port.
export VELMORA_PORT_MAPPING=off
# Labs use fixed addresses, so two labs on one machine (parallel builds of
# several checkouts) would take each other's routes: one lab at a time.
exec {LAB_LOCK_FD}>/tmp/velmora-lab.lock
if ! flock -w "${LAB_LOCK_WAIT:-1800}" "$LAB_LOCK_FD"; then
    echo "another lab held /tmp/velmora-lab.lock for too long" >&2
    exit 1
fi
LAB_PREFIX="vl$$"
LAB_HOSTS=()
LAB_INDEXES=()
LAB_PIDS=()
LAB_ROOT_ADDR=198.51.100.1
LAB_ROOT_ADDR6=2001:db8::1

lab_require_root() {
    if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null; then
        echo "SKIP: network namespace tests need root and iproute2" >&2
        exit 77
    fi
}

# Skips the test (exit 77) unless every named tool and velmora-cli exist.
lab_require_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed" >&2; exit 77; }
    done
    if [ -z "${VELMORA_CLI:-}" ] || [ ! -x "$VELMORA_CLI" ]; then
        echo "SKIP: VELMORA_CLI does not name velmora-cli" >&2
        exit 77
    fi
}

lab_ns() { echo "${LAB_PREFIX}-$1"; }

lab_host() {
    local name=$1 index=$2
    local ns
    ns=$(lab_ns "$name")
    local veth_root="${LAB_PREFIX}r${index}" veth_host="${LAB_PREFIX}h${index}"
    ip netns add "$ns"
    LAB_HOSTS+=("$name")
    LAB_INDEXES+=("$index")
    ip link add "$veth_root" type veth peer name "$veth_host"
    ip link set "$veth_host" netns "$ns"
    # The root side carries 198.51.100.1 on every veth, with a host route to
    # each lab address, so all hosts reach the client and each other through it.
    ip addr add "${LAB_ROOT_ADDR}/32" dev "$veth_root" 2>/dev/null || true
    ip link set "$veth_root" up
    ip route replace "198.51.100.${index}/32" dev "$veth_root"
    ip netns exec "$ns" ip addr add "198.51.100.${index}/24" dev "$veth_host"
    ip netns exec "$ns" ip link set "$veth_host" up
    ip netns exec "$ns" ip link set lo up
    ip netns exec "$ns" ip route replace default via "$LAB_ROOT_ADDR" dev "$veth_host" onlink
    sysctl -qw net.ipv4.ip_forward=1
    sysctl -qw "net.ipv4.conf.${veth_root}.proxy_arp=1"
    # IPv6, without duplicate address detection (no wait before use). A
    # machine without IPv6 keeps an IPv4-only lab.
    if ip -6 addr add "${LAB_ROOT_ADDR6}/128" dev "$veth_root" nodad 2>/dev/null; then
        ip -6 route replace "2001:db8::${index}/128" dev "$veth_root" 2>/dev/null || true
        ip netns exec "$ns" ip -6 addr add "2001:db8::${index}/64" dev "$veth_host" nodad 2>/dev/null || true
    fi
}

lab_exec() {
    local name=$1
    shift
    ip netns exec "$(lab_ns "$name")" "$@"
}

# lab_workdir PATTERN: sets `work` to a new scratch folder (mktemp -d PATTERN)
# and ends the lab and removes the folder on exit (kept with KEEP_WORK=1).
lab_workdir() {
    work=$(mktemp -d "$1")
    trap 'lab_teardown; [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
}

lab_teardown() {
    local name ns pid
    for pid in "${LAB_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    sleep 0.2
    for pid in "${LAB_PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
    LAB_PIDS=()
    for name in "${LAB_HOSTS[@]}"; do
        ns=$(lab_ns "$name")
        # Every process still inside the namespace goes with it.
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
        ip netns delete "$ns" 2>/dev/null || true
    done
    LAB_HOSTS=()
    LAB_INDEXES=()
}

# Waits until a TCP port answers inside a host, at most $3 seconds.
lab_wait_tcp() {
    local name=$1 port=$2 limit=${3:-20} i
    for ((i = 0; i < limit * 10; i++)); do
        if lab_exec "$name" bash -c "exec 3<>/dev/tcp/127.0.0.1/${port}" 2>/dev/null; then return 0; fi
        sleep 0.1
    done
    return 1
}

# The address of a lab host.
lab_ip() {
    local i
    for i in "${!LAB_HOSTS[@]}"; do
        if [ "${LAB_HOSTS[$i]}" = "$1" ]; then
            echo "198.51.100.${LAB_INDEXES[$i]}"
            return 0
        fi
    done
    return 1
}

# The IPv6 address of a lab host.
lab_ip6() {
    local i
    for i in "${!LAB_HOSTS[@]}"; do
        if [ "${LAB_HOSTS[$i]}" = "$1" ]; then
            echo "2001:db8::${LAB_INDEXES[$i]}"
            return 0
        fi
    done
    return 1
}

# lab_spawn HOST CMD...: starts CMD in the background inside the host ("root"
# for the root namespace) and records it for lab_teardown. Redirections
# written after the call apply to CMD.
lab_spawn() {
    local name=$1
    shift
    # Background servers do not inherit the lab lock: one that outlived the
    # lab must not hold the next lab back.
    if [ "$name" = root ]; then
        "$@" {LAB_LOCK_FD}>&- &
    else
        ip netns exec "$(lab_ns "$name")" "$@" {LAB_LOCK_FD}>&- &
    fi
    LAB_PIDS+=("$!")
    disown "$!"  # no job notices when teardown kills it
}

# Waits until a TCP port answers at an address inside a host, at most $4 seconds.
lab_wait_tcp_at() {
    local name=$1 addr=$2 port=$3 limit=${4:-20} i
    for ((i = 0; i < limit * 10; i++)); do
        if lab_exec "$name" bash -c "exec 3<>/dev/tcp/${addr}/${port}" 2>/dev/null; then return 0; fi
        sleep 0.1
    done
    return 1
}
