/*
 * Decodes, repairs and trims UTF-8 and maps ASCII case, with no state kept between calls. The
 * lossy copy, the validity test and the trim walk their input through decode_utf8_at, which gives
 * a length to advance by, or 0 at a bad sequence. On 0 the lossy copy asks invalid_run how many
 * bytes to replace, so those two functions must keep the same byte ranges.
 */
#include "common/text.hpp"

namespace velmora {

// Requires pos < text.size(), because the lead byte is read unchecked; later bytes are
// bounds-checked. Example: E3 81 82 starts with cp = 3, becomes 0xC1 after the second byte and
// 0x3042 after the third, and returns 3.
size_t decode_utf8_at(std::string_view text, size_t pos, char32_t& out) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    size_t n = text.size();
    uint8_t b0 = s[pos];
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    size_t len;
    char32_t cp;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        // After E0 a second byte below A0 would be an overlong form of a code point under U+0800;
        // after ED one above 9F would encode a surrogate.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        // The same idea for four bytes: F0 needs at least 90 to reach U+10000, and F4 stops at 8F
        // so that nothing exceeds U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (size_t i = 1; i < len; ++i) {
        if (pos + i >= n) return 0;
        uint8_t b = s[pos + i];
        if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Written only on success, so callers must test the length before they read the code point.
    out = cp;
    return len;
}

namespace {
// Length of the maximal invalid subsequence starting at pos (at least 1): the
// longest prefix of a well-formed sequence, per the Unicode standard.
size_t invalid_run(std::string_view text, size_t pos) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    size_t n = text.size();
    uint8_t b0 = s[pos];
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    // Counts the bytes that still fit a well-formed sequence. E2 82 41 gives 2, so the 41 survives
    // as a letter; E0 80 gives 1, as 80 is below the A0 limit.
    size_t i = 1;
    for (; i < len && pos + i < n; ++i) {
        uint8_t b = s[pos + i];
        if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
    }
    return i;
}
}  // namespace

// Expects a Unicode scalar value; surrogates and the upper limit are not checked here. Example:
// U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    // A first guess only: one invalid byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    size_t pos = 0;
    while (pos < bytes.size()) {
        // Copy ASCII runs quickly; most names are plain ASCII.
        size_t run = pos;
        while (run < bytes.size() && static_cast<uint8_t>(bytes[run]) < 0x80) ++run;
        out.append(bytes.data() + pos, run - pos);
        pos = run;
        if (pos >= bytes.size()) break;
        char32_t cp;
        size_t len = decode_utf8_at(bytes, pos, cp);
        if (len) {
            out.append(bytes.data() + pos, len);
            pos += len;
        } else {
            out.append("\xEF\xBF\xBD");
            pos += invalid_run(bytes, pos);
        }
    }
    return out;
}

std::string lossy_utf8(std::span<const uint8_t> bytes) {
    return lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool is_valid_utf8(std::string_view bytes) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        char32_t cp;
        size_t len = decode_utf8_at(bytes, pos, cp);
        // Stopping here also prevents an endless loop, since a length of 0 would not advance pos.
        // Empty input never gets here and counts as valid.
        if (!len) return false;
        pos += len;
    }
    return true;
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        char32_t cp;
        size_t len = decode_utf8_at(text, begin, cp);
        if (!len || !is_unicode_white_space(cp)) break;
        begin += len;
    }
    size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last scalar.
        size_t start = end - 1;
        // Skips continuation bytes, looking at no more than four bytes in total, the longest UTF-8
        // sequence. For E3 80 80 (U+3000) it stops at E3.
        while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80 &&
               end - start < 4)
            --start;
        char32_t cp;
        size_t len = decode_utf8_at(text, start, cp);
        // The scalar must end exactly at end. With 20 80 the space decodes to length 1 while two
        // bytes are spanned, so the stray 80 stops the trim. The length test comes first because
        // cp is unset when decoding fails.
        if (len != end - start || !is_unicode_white_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// Bytes from 0x80 up are left alone, so multi-byte UTF-8 stays intact and the length does not
// change.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    // Keeps the cut below within the text; an empty prefix matches everything.
    if (text.size() < prefix.size()) return false;
    return ascii_lower(text.substr(0, prefix.size())) == ascii_lower(prefix);
}

}  // namespace velmora
