#include "bt_engine/net/listen_socket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace velmora {

namespace {

constexpr int kBacklog = 128;

// IPv6 on ::, IPv4 connections included; -1 when IPv6 is not there.
int bind_dual_stack(uint16_t port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    const int zero = 0;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, kBacklog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int bind_ipv4(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, kBacklog) != 0) {
        ::close(fd);
        return -2;
    }
    return fd;
}

}  // namespace

namespace {

uint16_t bound_port(int fd) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
    return bound.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port)
               : ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
}

// One socket on `address` (its port set to `port`); -1 on failure.
int bind_address(SocketTie address, uint16_t port) {
    const int family = address.address.ss_family;
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) {
        (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        reinterpret_cast<sockaddr_in6*>(&address.address)->sin6_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in*>(&address.address)->sin_port = htons(port);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0 ||
        ::listen(fd, kBacklog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The wildcard socket of `family` tied to the interface's device; -1 when
// the socket or its bind failed, -2 when the device cannot be named (no
// privilege: the caller binds the interface's addresses instead).
int bind_device(const NetworkBinding& binding, int family, uint16_t port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    auto tied = binding.tie(fd, family);
    if (!tied || tied->kind != TieKind::Device) {
        ::close(fd);
        return tied ? -2 : -1;
    }
    const int one = 1;
    const int zero = 0;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage any{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&any);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_any;
        in6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&any);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_ANY);
        in->sin_port = htons(port);
        length = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), length) != 0 ||
        ::listen(fd, kBacklog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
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
    int fd = bind_device(*binding, AF_INET6, port);
    bool dual_stack = fd >= 0;
    if (fd == -1) fd = bind_device(*binding, AF_INET, port);
    if (fd >= 0) {
        out.push_back({fd, bound_port(fd), dual_stack});
        return out;
    }
    if (fd == -1) return fail(std::string("bind"));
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
    out.fd = bind_dual_stack(port);
    out.dual_stack = out.fd >= 0;
    if (out.fd < 0) out.fd = bind_ipv4(port);
    if (out.fd == -1) return fail(std::string("socket"));
    if (out.fd < 0) return fail(std::string("bind"));
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(out.fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        ::close(out.fd);
        return fail(std::string("getsockname"));
    }
    out.port = bound.ss_family == AF_INET6
                   ? ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port)
                   : ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    return out;
}

}  // namespace velmora
