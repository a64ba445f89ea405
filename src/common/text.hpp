// Text helpers shared by every module: lossy UTF-8 decoding, Unicode white
// space trimming and ASCII-only case mapping. Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

// Valid UTF-8 is copied; each maximal invalid subsequence becomes one U+FFFD.
std::string lossy_utf8(std::span<const uint8_t> bytes);
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Unicode White_Space code points.
bool is_unicode_white_space(char32_t c);
// Removes Unicode white space at both ends of valid UTF-8 text (invalid bytes
// are never white space and stop the trim).
std::string_view trim_unicode(std::string_view text);

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix);

// Decodes one UTF-8 scalar at text[pos]; returns its length (0 at an invalid
// sequence) and stores the code point.
size_t decode_utf8_at(std::string_view text, size_t pos, char32_t& out);
void append_utf8(std::string& out, char32_t c);

// Saturating 64-bit arithmetic for byte counters.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a + b < a ? UINT64_MAX : a + b;
}
inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace velmora
