#include "magnet/magnet.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "bencode/torrent_import.hpp"
#include "common/hex.hpp"
#include "common/local_time.hpp"
#include "common/sha1.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "security/audit.hpp"
#include "security/path_sanitizer.hpp"
#include "security/url_guard.hpp"

namespace velmora {

namespace {

constexpr std::string_view kMagnetPrefix = "magnet:?";
constexpr std::string_view kBtihPrefix = "urn:btih:";
constexpr uint64_t kMagnetPieceLength = 262144;
// A link names only a size; every piece of it costs a placeholder hash and a
// state in memory, so a size needing more pieces than this is not believed.
constexpr uint64_t kMaxMagnetPieces = 838860;
// 838860 * 262144 = 219902115840 bytes, the largest size accepted from a link.
constexpr uint64_t kMaxMagnetBytes = kMaxMagnetPieces * kMagnetPieceLength;

// Unsigned decimal with an optional leading "+", nothing else.
std::optional<uint64_t> parse_exact_length(std::string_view text) {
    // Only one sign is dropped; a lone "+" leaves nothing and is refused below.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Both steps are checked, so a long digit string is refused instead of wrapping round to a
        // small, believable size.
        if (__builtin_mul_overflow(value, 10u, &value) ||
            __builtin_add_overflow(value, uint64_t(c - '0'), &value))
            return std::nullopt;
    }
    if (value > kMaxMagnetBytes) return std::nullopt;
    return value;
}

// RFC 4648 base32 (either case), stopping at "="; nullopt on a character
// outside the alphabet.
std::optional<std::vector<uint8_t>> base32_decode(std::string_view text) {
    std::vector<uint8_t> out;
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        int value;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a';
        else if (c >= '2' && c <= '7')
            value = c - '2' + 26;
        else
            return std::nullopt;
        // Bits already output stay above the low ones and are cut off by the uint8_t cast.
        // Example: "mz" is 12 then 25, so buffer = 409 with 10 bits; shifting by 2 gives 102, the
        // byte 0x66, and 2 bits wait for the next character.
        buffer = (buffer << 5) | uint32_t(value);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t(buffer >> bits));
        }
    }
    // Leftover bits that do not fill a byte are dropped.
    return out;
}

// The 40 lower-case hex characters for the text after "urn:btih:" (already
// lower-cased).
std::string info_hash_text(std::string_view after_prefix) {
    std::string_view trimmed = trim_unicode(after_prefix);
    // The length tells the two spellings apart: 40 hex digits, or 32 base32 characters of 5 bits,
    // which make 160 bits or 20 bytes. Text of either length that fails to decode falls through to
    // the hash at the end.
    if (trimmed.size() == 40 && parse_hex_digest(trimmed)) return ascii_lower(trimmed);
    if (trimmed.size() == 32) {
        auto decoded = base32_decode(trimmed);
        if (decoded && decoded->size() == 20) return to_hex(*decoded);
    }
    // Any other spelling still gets a stable hash of its own.
    return to_hex(sha1(after_prefix));
}

TrackerEntry waiting_tracker(std::string url, uint64_t tier) {
    TrackerEntry entry;
    entry.url = std::move(url);
    entry.tier = tier;
    entry.status_text = std::string(kTrackerWaitingText);
    return entry;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Both digits must exist and be hex, otherwise the % is copied as it is. Skipping them
        // afterwards keeps a decoded %2B as a plus: "a%2Bb+c" gives "a+b c".
        if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            bytes.push_back(char(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2])));
            i += 2;
        } else if (c == '+') {
            bytes.push_back(' ');
        } else {
            bytes.push_back(c);
        }
    }
    // Repaired only after all bytes are joined, because one character may span several escapes, as
    // in %E3%81%82.
    return lossy_utf8(bytes);
}

Result<TorrentItem, MagnetError> import_magnet_text(std::string_view text,
                                                    const std::string& save_dir) {
    std::string_view trimmed = trim_unicode(text);
    if (!starts_with_ascii_ci(trimmed, kMagnetPrefix)) return fail(MagnetError::NotMagnetLink);

    std::optional<std::string> hash_source;  // lower-cased text after "urn:btih:"
    std::optional<std::string> display_name;
    std::vector<std::string> tracker_urls;
    std::vector<std::string> web_seed_urls;
    uint64_t exact_length = 0;

    std::string_view query = trimmed.substr(kMagnetPrefix.size());
    for (size_t start = 0; start <= query.size();) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view piece = query.substr(start, end - start);
        start = end + 1;

        size_t eq = piece.find('=');
        std::string key = ascii_lower(piece.substr(0, eq));
        std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        if (key == "xt") {
            std::string lower = ascii_lower(value);
            if (lower.starts_with(kBtihPrefix)) hash_source = lower.substr(kBtihPrefix.size());
        } else if (key == "dn") {
            display_name = percent_decode(value);
        } else if (key == "tr") {
            std::string url = percent_decode(value);
            bool seen = false;
            for (const std::string& earlier : tracker_urls) seen = seen || earlier == url;
            if (!url.empty() && !seen) tracker_urls.push_back(std::move(url));
        } else if (key == "ws" || key == "as") {
            web_seed_urls.push_back(percent_decode(value));
        } else if (key == "xl") {
            if (auto length = parse_exact_length(value)) exact_length = *length;
        }
    }
    if (!hash_source) return fail(MagnetError::NoInfoHash);

    TorrentItem item;
    item.info_hash = info_hash_text(*hash_source);
    if (auto digest = parse_hex_digest(item.info_hash)) item.info_hash_bytes = *digest;

    PathSanitizeResult name = sanitize_relative_path(
        {display_name ? *display_name : "Magnet_" + item.info_hash.substr(0, 8)});
    item.name = name.path;

    item.security_audit = new_security_audit();
    if (name.note) item.security_audit.audit_notes.push_back(*name.note);

    for (uint64_t tier = 0; tier < tracker_urls.size(); ++tier) {
        const std::string& url = tracker_urls[tier];
        UrlVerdict verdict = check_remote_url(url);
        if (verdict == UrlVerdict::Allowed) {
            item.trackers.push_back(waiting_tracker(url, tier));
            continue;
        }
        item.security_audit.blocked_tracker_count += 1;
        if (verdict == UrlVerdict::BlockedInternal)
            item.security_audit.audit_notes.push_back(
                "SSRF防御: 不正トラッカー '" + std::string(trim_unicode(url)) + "' を遮断しました");
    }
    if (item.trackers.empty())
        item.trackers.push_back(waiting_tracker(std::string(default_tracker_url()), 0));

    for (std::string& url : web_seed_urls) {
        if (!url.starts_with("http://") && !url.starts_with("https://")) continue;
        if (check_remote_url(url) != UrlVerdict::Allowed) continue;
        bool seen = false;
        for (const std::string& earlier : item.web_seeds) seen = seen || earlier == url;
        if (!seen) item.web_seeds.push_back(std::move(url));
    }

    item.total_bytes = exact_length;
    item.piece_length = kMagnetPieceLength;
    item.piece_count =
        std::max<uint64_t>(1, (exact_length + kMagnetPieceLength - 1) / kMagnetPieceLength);
    item.piece_hashes.assign(item.piece_count, InfoHashBytes{});
    item.piece_states.assign(item.piece_count, PieceState::Pending);

    TorrentFileEntry file;
    file.relative_path = item.name;
    file.size_bytes = exact_length;
    file.priority = FilePriority::Normal;
    file.safety_state = name.state;
    file.warning_note = name.note;
    item.files.push_back(std::move(file));

    item.magnet_uri = std::string(trimmed);
    item.category = classify_category(item.name);
    item.created_by = "Magnet URI (BEP-0009)";
    item.id = new_uuid_v4();
    item.added_at = local_time_now_text();
    item.status = TorrentStatus::Downloading;
    item.save_dir = save_dir;
    return item;
}

}  // namespace velmora
