// Base64 (RFC 4648, standard alphabet) for the RPC: torrent-add's
// `metainfo` and Basic authentication. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::rpc {

// Line breaks and other white space are skipped; padding is optional.
// None on any other character or a dangling bit group.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);
std::string base64_encode(std::span<const uint8_t> bytes);

}  // namespace velmora::rpc
