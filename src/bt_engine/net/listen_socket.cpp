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
