#include "bt_engine/net/listen_socket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "bt_engine/net/socket_address.hpp"

namespace velmora {

namespace {

constexpr int kBacklog = 128;

// What open_listening gives instead of a descriptor.
constexpr int kSocketFailed = -1;
constexpr int kBindFailed = -2;
constexpr int kNoDevice = -3;  // the device cannot be named (no privilege)

// One listening socket on `local` (its family's), non-blocking,
// close-on-exec, SO_REUSEADDR; an IPv6 one takes IPv4 connections too
// unless `v6_only`. With `device_of`, tied to that binding's interface by
// SO_BINDTODEVICE before it binds.
int open_listening(const sockaddr_storage& local, socklen_t length, bool v6_only,
                   const NetworkBinding* device_of = nullptr) {
    const int family = local.ss_family;
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return kSocketFailed;
    if (device_of != nullptr) {
        auto tied = device_of->tie(fd, family);
        if (!tied || tied->kind != TieKind::Device) {
            ::close(fd);
            return tied ? kNoDevice : kSocketFailed;
        }
    }
    const int one = 1;
    const int v6_only_flag = v6_only ? 1 : 0;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if ((family == AF_INET6 &&
         ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only_flag, sizeof v6_only_flag) != 0) ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), length) != 0 ||
        ::listen(fd, kBacklog) != 0) {
        ::close(fd);
        return kBindFailed;
    }
    return fd;
}

// The wildcard address of a family (:: or 0.0.0.0) on `port`; IPv6 ones
// dual stack.
int open_wildcard(bool ipv6, uint16_t port, const NetworkBinding* device_of = nullptr) {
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
// ones IPv6-only); below 0 on failure.
int bind_address(SocketTie address, uint16_t port) {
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
        out.push_back(*one);
        return out;
    }
    if (binding->missing()) return fail(std::string("interface missing"));
    int fd = open_wildcard(true, port, binding);
    const bool dual_stack = fd >= 0;
    if (fd < 0 && fd != kNoDevice) fd = open_wildcard(false, port, binding);
    if (fd >= 0) {
        out.push_back({fd, bound_port(fd), dual_stack});
        return out;
    }
    if (fd != kNoDevice) return fail(std::string("bind"));
    for (const SocketTie& address : binding->listen_addresses()) {
        // Port 0: every address on the port the first one was given.
        const uint16_t wanted = out.empty() ? port : out.front().port;
        const int bound = bind_address(address, wanted);
        if (bound >= 0) out.push_back({bound, bound_port(bound), false});
    }
    if (out.empty()) return fail(std::string("bind"));
    return out;
}

Result<ListenSocket> open_listen_socket(uint16_t port) {
    ListenSocket out;
    out.fd = open_wildcard(true, port);
    out.dual_stack = out.fd >= 0;
    if (out.fd < 0) out.fd = open_wildcard(false, port);
    if (out.fd == kSocketFailed) return fail(std::string("socket"));
    if (out.fd < 0) return fail(std::string("bind"));
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(out.fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        ::close(out.fd);
        return fail(std::string("getsockname"));
    }
    out.port = bound_port(out.fd);
    return out;
}

}  // namespace velmora
