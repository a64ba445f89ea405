// Base64 (RFC 4648, standard alphabet, with padding, no line breaks): the
// state file's form of a task's piece digests. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

constexpr size_t base64_length(size_t bytes) {
    return (bytes + 2) / 3 * 4;
}

// Appends the text of `bytes` to `out`.
void append_base64(std::string& out, std::span<const uint8_t> bytes);

// Appends the bytes of canonical text (length a multiple of 4, padding only
// at the end, unused bits zero) to `out`; false (out unchanged) for any
// other text.
bool decode_base64(std::string_view text, std::vector<uint8_t>& out);

}  // namespace velmora
