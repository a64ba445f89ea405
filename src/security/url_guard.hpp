// The one judge of tracker and web seed URLs: refuses URLs that point at
// this machine or the local network, or that use another scheme. Textual;
// resolves nothing. Pure function; any thread.
#pragma once

#include <cstdint>
#include <string_view>

struct sockaddr;

namespace velmora {

enum class UrlVerdict : uint8_t { Allowed = 0, BlockedInternal = 1, BadScheme = 2 };

UrlVerdict check_remote_url(std::string_view url);

// Connect-time form of the same guard, for an address the resolver returned
// (IPv4 or IPv6, IPv4-mapped forms included): true when the client must not
// connect to it. Used after resolution and after every redirect.
bool is_blocked_socket_address(const struct sockaddr* address);

}  // namespace velmora
