#include "security/url_guard.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "common/hex.hpp"
#include "common/text.hpp"

namespace velmora {

namespace {

constexpr std::array<std::string_view, 8> kBlockedHostPrefixes = {
    "localhost", "127.", "10.", "0.0.0.0", "169.254.", "192.168.", "::1", "fe80:"};

bool has_blocked_prefix(std::string_view host) {
    for (std::string_view prefix : kBlockedHostPrefixes)
        if (host.starts_with(prefix)) return true;
    return false;
}

// The IPv4 ranges the textual prefixes stand for, on an address in host byte
// order: 127/8, 10/8, 169.254/16, 192.168/16 and the unspecified 0.0.0.0.
bool is_blocked_ipv4(uint32_t a) {
    return (a >> 24) == 127 || (a >> 24) == 10 || (a >> 16) == 0xA9FE || (a >> 16) == 0xC0A8 ||
           a == 0;
}

// ::1, fe80::/10, the unique-local fc00::/7 (IPv6's private networks), and
// IPv4-mapped (::ffff:a.b.c.d) or IPv4-compatible
// (::a.b.c.d, which includes :: and ::1) forms of an address that
// ipv4_blocked refuses.
template <typename Ipv4Check>
bool is_blocked_ipv6(const uint8_t (&b)[16], Ipv4Check ipv4_blocked) {
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;
    if ((b[0] & 0xFE) == 0xFC) return true;
    for (int i = 0; i < 10; ++i)
        if (b[i] != 0) return false;
    bool mapped = b[10] == 0xFF && b[11] == 0xFF;
    bool compatible = b[10] == 0 && b[11] == 0;
    if (!mapped && !compatible) return false;
    uint32_t v4 = uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15];
    if (compatible && v4 == 1) return true;  // ::1
    return ipv4_blocked(v4);
}

// Connect time refuses the whole 0/8 "this network" block: no remote host
// lives there, and 0.0.0.0 itself reaches this machine.
bool is_blocked_ipv4_at_connect(uint32_t a) {
    return is_blocked_ipv4(a) || (a >> 24) == 0;
}

// %XX to the byte, as libcurl does to a host name before resolving it.
std::string percent_decode_bytes(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out.push_back(char(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The numeric reading of a host, the way the resolver and libcurl read it:
// inet_aton forms (decimal, hexadecimal, octal, short) with trailing dots
// removed, and IPv6 literals without a zone suffix.
bool is_blocked_numeric_host(const std::string& host) {
    if (host.empty()) return false;
    std::string v4 = host;
    while (!v4.empty() && v4.back() == '.') v4.pop_back();
    in_addr addr4{};
    if (!v4.empty() && inet_aton(v4.c_str(), &addr4) != 0 && is_blocked_ipv4(ntohl(addr4.s_addr)))
        return true;

    std::string v6 = host.substr(0, host.find('%'));
    in6_addr addr6{};
    if (inet_pton(AF_INET6, v6.c_str(), &addr6) == 1) {
        uint8_t bytes[16];
        std::memcpy(bytes, &addr6, sizeof bytes);
        if (is_blocked_ipv6(bytes, is_blocked_ipv4)) return true;
    }
    return false;
}

bool is_blocked_host(std::string_view host) {
    return has_blocked_prefix(host) || is_blocked_numeric_host(std::string(host));
}

// The host as a client library reads it: the authority ends at the first
// "/", "?", "#" or "\", a bracketed literal at "]", a port at ":".
std::string_view library_host(std::string_view after_scheme) {
    std::string_view authority = after_scheme.substr(0, after_scheme.find_first_of("/?#\\"));
    if (authority.starts_with('[')) {
        authority.remove_prefix(1);
        return authority.substr(0, authority.find(']'));
    }
    return authority.substr(0, authority.find(':'));
}

}  // namespace

UrlVerdict check_remote_url(std::string_view url) {
    std::string_view trimmed = trim_unicode(url);
    if (trimmed.empty()) return UrlVerdict::BadScheme;
    std::string lower = ascii_lower(trimmed);
    if (!lower.starts_with("http://") && !lower.starts_with("https://") &&
        !lower.starts_with("udp://"))
        return UrlVerdict::BadScheme;
    if (lower.find_first_of(std::string_view("@\0 ", 3)) != std::string::npos)
        return UrlVerdict::BlockedInternal;

    std::string_view after_scheme = std::string_view(lower).substr(lower.find("://") + 3);
    std::string_view authority = after_scheme.substr(0, after_scheme.find('/'));
    std::string_view host;
    if (authority.starts_with('[')) {
        host = authority.substr(1);
        host = host.substr(0, host.find(']'));
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    if (has_blocked_prefix(host)) return UrlVerdict::BlockedInternal;

    // The textual test alone lets other spellings of the same addresses
    // through (2130706433, 0x7f000001, 127.1, [::ffff:127.0.0.1], %31%32%37...),
    // so the host is also read as the resolver and libcurl would read it.
    std::string_view read_host = library_host(after_scheme);
    for (std::string_view candidate : {host, read_host}) {
        if (is_blocked_numeric_host(std::string(candidate))) return UrlVerdict::BlockedInternal;
        if (candidate.find('%') != std::string_view::npos &&
            is_blocked_host(ascii_lower(percent_decode_bytes(candidate))))
            return UrlVerdict::BlockedInternal;
    }
    return UrlVerdict::Allowed;
}

bool is_blocked_socket_address(const struct sockaddr* address) {
    if (address == nullptr) return true;
    if (address->sa_family == AF_INET) {
        sockaddr_in in4{};
        std::memcpy(&in4, address, sizeof in4);
        return is_blocked_ipv4_at_connect(ntohl(in4.sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, address, sizeof in6);
        uint8_t bytes[16];
        std::memcpy(bytes, &in6.sin6_addr, sizeof bytes);
        return is_blocked_ipv6(bytes, is_blocked_ipv4_at_connect);
    }
    // A family the client never dials (AF_UNIX and the like) is never remote.
    return true;
}

}  // namespace velmora
