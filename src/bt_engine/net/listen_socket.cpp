#include "bt_engine/net/listen_socket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <string>

#include "bt_engine/net/socket_address.hpp"
#include "common/unique_fd.hpp"

namespace velmora {

namespace {

constexpr int kBacklog = 128;

// Why open_listening gave no socket.
enum class ListenFailure : uint8_t {
    Socket = 0,
    Bind = 1,
    NoDevice = 2,  // the device cannot be named (no privilege)
};
using Listening = std::expected<UniqueFd, ListenFailure>;

// One listening socket on `local` (its family's), non-blocking,
// close-on-exec, SO_REUSEADDR; an IPv6 one takes IPv4 connections too
// unless `v6_only`. With `device_of`, tied to that binding's interface by
// SO_BINDTODEVICE before it binds.
Listening open_listening(const sockaddr_storage& local, socklen_t length, bool v6_only,
                         const NetworkBinding* device_of = nullptr) {
    const int family = local.ss_family;
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::unexpected(ListenFailure::Socket);
    if (device_of != nullptr) {
        auto tied = device_of->tie(fd.get(), family);
        if (!tied) return std::unexpected(ListenFailure::Socket);
        if (tied->kind != TieKind::Device) return std::unexpected(ListenFailure::NoDevice);
    }
    const int one = 1;
    const int v6_only_flag = v6_only ? 1 : 0;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if ((family == AF_INET6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6_only_flag,
                                            sizeof v6_only_flag) != 0) ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), length) != 0 ||
        ::listen(fd.get(), kBacklog) != 0) {
        return std::unexpected(ListenFailure::Bind);
    }
    return fd;
}

// The wildcard address of a family (:: or 0.0.0.0) on `port`; IPv6 ones
// dual stack.
Listening open_wildcard(bool ipv6, uint16_t port, const NetworkBinding* device_of = nullptr) {
    SocketAddress any;
    any.is_v6 = ipv6;
    any.port = port;
    sockaddr_storage local{};
    const socklen_t length = any.to_sockaddr(local);
    return open_listening(local, length, false, device_of);
}

uint16_t bound_port(int fd) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
    return bound.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port)
               : ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
}

// One socket on an interface's `address` (its port set to `port`; IPv6
// ones IPv6-only).
Listening bind_address(SocketTie address, uint16_t port) {
    if (address.address.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&address.address)->sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in*>(&address.address)->sin_port = htons(port);
    return open_listening(address.address, address.length, true);
}

}  // namespace

Result<std::vector<ListenSocket>> open_tied_listen_sockets(uint16_t port,
                                                           const NetworkBinding* binding) {
    std::vector<ListenSocket> out;
    if (binding == nullptr || !binding->bound()) {
        auto one = open_listen_socket(port);
        if (!one) return fail(one.error());
        out.push_back(std::move(*one));
        return out;
    }
    if (binding->missing()) return fail(std::string("interface missing"));
    Listening tied = open_wildcard(true, port, binding);
    const bool dual_stack = tied.has_value();
    if (!tied && tied.error() != ListenFailure::NoDevice)
        tied = open_wildcard(false, port, binding);
    if (tied) {
        const uint16_t bound = bound_port(tied->get());
        out.push_back({std::move(*tied), bound, dual_stack});
        return out;
    }
    if (tied.error() != ListenFailure::NoDevice) return fail(std::string("bind"));
    for (const SocketTie& address : binding->listen_addresses()) {
        // Port 0: every address on the port the first one was given.
        const uint16_t wanted = out.empty() ? port : out.front().port;
        Listening bound = bind_address(address, wanted);
        if (!bound) continue;
        const uint16_t bound_to = bound_port(bound->get());
        out.push_back({std::move(*bound), bound_to, false});
    }
    if (out.empty()) return fail(std::string("bind"));
    return out;
}

Result<ListenSocket> open_listen_socket(uint16_t port) {
    Listening fd = open_wildcard(true, port);
    const bool dual_stack = fd.has_value();
    if (!fd) fd = open_wildcard(false, port);
    if (!fd) return fail(std::string(fd.error() == ListenFailure::Socket ? "socket" : "bind"));
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        return fail(std::string("getsockname"));
    }
    const uint16_t bound_to = bound_port(fd->get());
    return ListenSocket{std::move(*fd), bound_to, dual_stack};
}

}  // namespace velmora
