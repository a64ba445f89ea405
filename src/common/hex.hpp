// Hexadecimal text of bytes, and the strict 40-character reverse used for
// info hashes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/sha1.hpp"

namespace velmora {

// Lower case ("0a1b"), as info hashes are written.
std::string to_hex(std::span<const uint8_t> bytes);
// Upper case ("0A1B"), as bytes are quoted in messages.
std::string to_hex_upper(std::span<const uint8_t> bytes);

// Exactly 40 hexadecimal characters (either case), high nibble first.
std::optional<Sha1Digest> parse_hex_digest(std::string_view text);

// Value 0-15 of one hexadecimal character, or -1.
int hex_value(char c);

}  // namespace velmora
