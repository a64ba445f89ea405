#include "bt_engine/net/network_binding.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bt_engine/net/socket_address.hpp"
#include "common/unique_fd.hpp"

namespace velmora {

namespace {

constexpr size_t kMaxAddressesPerFamily = 8;

bool same_addresses(const InterfaceState& a, const InterfaceState& b) {
    auto same4 = [](const in_addr& x, const in_addr& y) { return x.s_addr == y.s_addr; };
    auto same6 = [](const in6_addr& x, const in6_addr& y) {
        return std::memcmp(&x, &y, sizeof x) == 0;
    };
    return std::equal(a.ipv4.begin(), a.ipv4.end(), b.ipv4.begin(), b.ipv4.end(), same4) &&
           std::equal(a.ipv6.begin(), a.ipv6.end(), b.ipv6.begin(), b.ipv6.end(), same6);
}

// An interface address to bind to, port 0; `bytes` holds the in_addr or
// in6_addr of its family.
SocketTie address_tie(const void* bytes, bool ipv6) {
    SocketAddress address;
    address.is_v6 = ipv6;
    std::memcpy(address.ip.data(), bytes, ipv6 ? sizeof(in6_addr) : sizeof(in_addr));
    SocketTie tie;
    tie.kind = TieKind::Address;
    tie.length = address.to_sockaddr(tie.address);
    return tie;
}
SocketTie address_tie(const in_addr& address) {
    return address_tie(&address, false);
}
SocketTie address_tie(const in6_addr& address) {
    return address_tie(&address, true);
}

}  // namespace

InterfaceState probe_interface(const std::string& name) {
    InterfaceState state;
    if (name.empty() || name.size() >= IFNAMSIZ || if_nametoindex(name.c_str()) == 0) return state;
    state.present = true;
    const UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::memcpy(request.ifr_name, name.c_str(), name.size());
    if (probe.valid() && ::ioctl(probe.get(), SIOCGIFFLAGS, &request) == 0) {
        const auto flags = unsigned(request.ifr_flags);
        state.up = (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return state;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || name != entry->ifa_name) continue;
        if (entry->ifa_addr->sa_family == AF_INET && state.ipv4.size() < kMaxAddressesPerFamily) {
            state.ipv4.push_back(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
        } else if (entry->ifa_addr->sa_family == AF_INET6 &&
                   state.ipv6.size() < kMaxAddressesPerFamily) {
            const auto& address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
            // A link-local address needs its scope on every use: not one to bind to.
            if (!IN6_IS_ADDR_LINKLOCAL(&address)) state.ipv6.push_back(address);
        }
    }
    ::freeifaddrs(list);
    return state;
}

NetworkBinding::NetworkBinding(std::string name, InterfaceProbe probe)
    : probe_(probe ? std::move(probe) : InterfaceProbe(probe_interface)), name_(std::move(name)) {
    std::lock_guard lock(mutex_);
    refresh_locked();
}

void NetworkBinding::set_interface(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (name == name_) return;
    name_ = name;
    state_ = {};
    generation_.fetch_add(1);
    refresh_locked();
}

void NetworkBinding::refresh() {
    std::lock_guard lock(mutex_);
    refresh_locked();
}

void NetworkBinding::refresh_locked() {
    InterfaceState next = name_.empty() ? InterfaceState{} : probe_(name_);
    const bool was_missing = missing_.load();
    const bool now_missing = !name_.empty() && !(next.present && next.up);
    // A new address matters to sockets bound to the old ones.
    if (now_missing != was_missing || (!now_missing && !same_addresses(next, state_)))
        generation_.fetch_add(1);
    state_ = std::move(next);
    bound_ = !name_.empty();
    missing_ = now_missing;
}

std::string NetworkBinding::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}

bool NetworkBinding::bound() const {
    return bound_.load();
}

bool NetworkBinding::missing() const {
    return missing_.load();
}

Result<SocketTie> NetworkBinding::tie(int fd, int family) const {
    std::lock_guard lock(mutex_);
    if (name_.empty()) return SocketTie{};
    if (missing_.load()) return fail("interface missing: " + name_);
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name_.c_str(), socklen_t(name_.size() + 1)) ==
        0) {
        SocketTie tie;
        tie.kind = TieKind::Device;
        return tie;
    }
    if (errno != EPERM) return fail("SO_BINDTODEVICE " + name_ + ": " + std::strerror(errno));
    // Without the privilege: the interface's own address as the source.
    if (family == AF_INET && !state_.ipv4.empty()) return address_tie(state_.ipv4.front());
    if (family == AF_INET6 && !state_.ipv6.empty()) return address_tie(state_.ipv6.front());
    return fail("no address of the family on " + name_);
}

Result<void> NetworkBinding::tie_outgoing(int fd, int family) const {
    auto tied = tie(fd, family);
    if (!tied) return fail(tied.error());
    if (tied->kind == TieKind::Address &&
        ::bind(fd, reinterpret_cast<const sockaddr*>(&tied->address), tied->length) != 0) {
        return fail(std::string("bind: ") + std::strerror(errno));
    }
    return {};
}

std::vector<SocketTie> NetworkBinding::listen_addresses() const {
    std::lock_guard lock(mutex_);
    std::vector<SocketTie> out;
    if (name_.empty() || missing_.load()) return out;
    for (const in_addr& address : state_.ipv4) out.push_back(address_tie(address));
    for (const in6_addr& address : state_.ipv6) out.push_back(address_tie(address));
    return out;
}

}  // namespace velmora
