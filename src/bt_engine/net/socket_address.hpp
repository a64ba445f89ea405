// An IP socket address (IPv4 or IPv6 and a port), as trackers deliver peers
// and as the peer queue holds them. Plain value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr_storage;

namespace velmora {

struct SocketAddress {
    std::array<uint8_t, 16> ip{};  // IPv4 in the first four bytes
    bool is_v6 = false;
    uint16_t port = 0;

    static SocketAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);
    // "a.b.c.d" or an IPv6 literal (no brackets); nullopt when not an address.
    static std::optional<SocketAddress> parse(std::string_view ip_text, uint16_t port);
    // An address the kernel gave (accept, getsockname); an IPv4-mapped IPv6
    // address (::ffff:a.b.c.d, as a dual-stack socket reports IPv4 peers)
    // becomes the IPv4 address. nullopt for other families.
    static std::optional<SocketAddress> from_sockaddr(const sockaddr_storage& address);

    std::string ip_text() const;    // "198.51.100.7"
    std::string to_string() const;  // "198.51.100.7:6881", "[2001:db8::1]:6881"
    // Fills a sockaddr for connect(); returns its length.
    unsigned to_sockaddr(sockaddr_storage& out) const;
    bool is_loopback() const;  // 127.0.0.0/8, ::1, or ::ffff:127.0.0.0/104

    bool operator==(const SocketAddress&) const = default;
};

// This machine's interface addresses, IPv4 and IPv6, port 0 (empty when the
// kernel will not list them).
std::vector<SocketAddress> host_interface_addresses();

}  // namespace velmora
