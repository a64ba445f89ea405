#include "bt_engine/net/socket_address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace velmora {

SocketAddress SocketAddress::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    SocketAddress out;
    out.ip[0] = a;
    out.ip[1] = b;
    out.ip[2] = c;
    out.ip[3] = d;
    out.port = port;
    return out;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view ip_text, uint16_t port) {
    std::string text(ip_text);
    SocketAddress out;
    out.port = port;
    if (inet_pton(AF_INET, text.c_str(), out.ip.data()) == 1) return out;
    if (inet_pton(AF_INET6, text.c_str(), out.ip.data()) == 1) {
        out.is_v6 = true;
        return out;
    }
    return std::nullopt;
}

std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr_storage& address) {
    SocketAddress out;
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        std::memcpy(out.ip.data(), &v4->sin_addr, 4);
        out.port = ntohs(v4->sin_port);
        return out;
    }
    if (address.ss_family != AF_INET6) return std::nullopt;
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    out.port = ntohs(v6->sin6_port);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&v6->sin6_addr);
    static constexpr std::array<uint8_t, 12> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(bytes, mapped.data(), mapped.size()) == 0) {
        std::memcpy(out.ip.data(), bytes + 12, 4);
        return out;
    }
    std::memcpy(out.ip.data(), bytes, 16);
    out.is_v6 = true;
    return out;
}

std::string SocketAddress::ip_text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(is_v6 ? AF_INET6 : AF_INET, ip.data(), buffer, sizeof buffer);
    return buffer;
}

std::string SocketAddress::to_string() const {
    return is_v6 ? "[" + ip_text() + "]:" + std::to_string(port)
                 : ip_text() + ":" + std::to_string(port);
}

unsigned SocketAddress::to_sockaddr(sockaddr_storage& out) const {
    std::memset(&out, 0, sizeof out);
    if (is_v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&out);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        std::memcpy(&a->sin6_addr, ip.data(), 16);
        return sizeof(sockaddr_in6);
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    std::memcpy(&a->sin_addr, ip.data(), 4);
    return sizeof(sockaddr_in);
}

bool SocketAddress::is_loopback() const {
    if (!is_v6) return ip[0] == 127;
    static constexpr std::array<uint8_t, 16> loopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr std::array<uint8_t, 12> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(ip.data(), mapped.data(), mapped.size()) == 0) return ip[12] == 127;
    return ip == loopback6;
}

std::vector<SocketAddress> host_interface_addresses() {
    std::vector<SocketAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr) continue;
        SocketAddress own;
        if (it->ifa_addr->sa_family == AF_INET) {
            std::memcpy(own.ip.data(),
                        &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
        } else if (it->ifa_addr->sa_family == AF_INET6) {
            own.is_v6 = true;
            std::memcpy(own.ip.data(),
                        &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr, 16);
        } else {
            continue;
        }
        out.push_back(own);
    }
    freeifaddrs(list);
    return out;
}

}  // namespace velmora
