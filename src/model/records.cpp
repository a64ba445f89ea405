#include "model/records.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>

#include "common/text.hpp"

namespace velmora {

namespace {

constexpr double kKiB = 1024.0;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = kMiB * 1024.0;
constexpr double kTiB = kGiB * 1024.0;

// printf rounds the exact binary value to the requested precision in the
// default rounding mode, so exact ties (1280 B = 1.25 KB) go to the even digit.
std::string with_decimals(double value, int decimals, const char* suffix) {
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, "%.*f%s", decimals, value, suffix);
    // n is the untruncated length, which is usable here because the longest text, 16777216.00 TB
    // for nearly 2^64 bytes, fits the buffer. A negative n, an encoding failure, gives an empty
    // string.
    return std::string(buffer, n > 0 ? size_t(n) : 0);
}

std::string two_digits(uint64_t value) {
    char buffer[4] = {char('0' + value / 10 % 10), char('0' + value % 10), 0, 0};
    return std::string(buffer, 2);
}

}  // namespace

std::string format_bytes(uint64_t bytes) {
    double n = double(bytes);
    // The unit is chosen before rounding, so 1048575 bytes stay below kMiB and print as 1024.0 KB.
    if (n >= kTiB) return with_decimals(n / kTiB, 2, " TB");
    if (n >= kGiB) return with_decimals(n / kGiB, 2, " GB");
    if (n >= kMiB) return with_decimals(n / kMiB, 2, " MB");
    if (bytes < 1024) return std::to_string(bytes) + " B";
    return with_decimals(n / kKiB, 1, " KB");
}

std::string format_speed(uint64_t bytes_per_second) {
    // format_bytes would give "0 B" here; speeds from 1 to 1023 do keep the byte form, such as
    // "512 B/s".
    if (bytes_per_second == 0) return "0.0 KB/s";
    return format_bytes(bytes_per_second) + "/s";
}

std::string format_eta(const TorrentItem& item) {
    if (item.status == TorrentStatus::Seeding || item.status == TorrentStatus::Completed) {
        return "完了";
    }
    uint64_t speed = item.download_speed_bps;
    if (item.status != TorrentStatus::Downloading || speed == 0) return "∞";
    const uint64_t total = payload_total_bytes(item);
    const uint64_t downloaded = payload_downloaded_bytes(item);
    uint64_t remaining = downloaded > total ? 0 : total - downloaded;
    uint64_t secs = remaining / speed;
    if (secs >= 3600) {
        return "残り " + std::to_string(secs / 3600) + "時間" + two_digits(secs % 3600 / 60) + "分";
    }
    if (secs >= 60) {
        return "残り " + std::to_string(secs / 60) + "分" + two_digits(secs % 60) + "秒";
    }
    return "残り " + std::to_string(secs) + "秒";
}

namespace {

bool has_skipped_file(const TorrentItem& item) {
    return std::any_of(item.files.begin(), item.files.end(), [](const TorrentFileEntry& file) {
        return file.kind != FileKind::Pad && file.priority == FilePriority::Skip;
    });
}

bool wanted_file(const TorrentFileEntry& file) {
    return file.kind != FileKind::Pad && file.priority != FilePriority::Skip;
}

}  // namespace

uint64_t payload_total_bytes(const TorrentItem& item) {
    if (has_skipped_file(item)) {
        uint64_t sum = 0;
        for (const TorrentFileEntry& file : item.files)
            if (wanted_file(file)) sum = saturating_add(sum, file.size_bytes);
        return sum;
    }
    uint64_t pads = 0;
    for (const TorrentFileEntry& file : item.files)
        if (file.kind == FileKind::Pad) pads = saturating_add(pads, file.size_bytes);
    return item.total_bytes > pads ? item.total_bytes - pads : 0;
}

uint64_t payload_downloaded_bytes(const TorrentItem& item) {
    if (has_skipped_file(item)) {
        uint64_t sum = 0;
        for (const TorrentFileEntry& file : item.files) {
            if (wanted_file(file))
                sum = saturating_add(sum, std::min(file.downloaded_bytes, file.size_bytes));
        }
        return sum;
    }
    uint64_t pads = 0;
    for (const TorrentFileEntry& file : item.files)
        if (file.kind == FileKind::Pad) pads = saturating_add(pads, file.downloaded_bytes);
    const uint64_t downloaded = item.downloaded_bytes > pads ? item.downloaded_bytes - pads : 0;
    return std::min(downloaded, payload_total_bytes(item));
}

std::optional<std::string> record_inconsistency(const TorrentItem& item) {
    std::string problems;
    auto add = [&](std::string_view field, uint64_t value, std::string_view other,
                   uint64_t other_value) {
        if (!problems.empty()) problems += ", ";
        problems += std::string(field) + " " + std::to_string(value) + " / " + std::string(other) +
                    " " + std::to_string(other_value);
    };
    if (item.piece_hashes.size() != item.piece_count)
        add("piece_hashes", item.piece_hashes.size(), "piece_count", item.piece_count);
    if (item.piece_states.size() != item.piece_count)
        add("piece_states", item.piece_states.size(), "piece_count", item.piece_count);
    if (item.total_bytes > 0 && item.piece_length == 0)
        add("piece_length", 0, "total_bytes", item.total_bytes);
    if (problems.empty()) return std::nullopt;
    return problems;
}

bool awaiting_metadata(const TorrentItem& item) {
    // A real digest is zero only by a SHA-1 preimage; the first non-zero
    // byte ends the scan, so a task with metadata costs one comparison.
    if (item.piece_hashes.empty()) return false;
    // all_of is true for an empty range, so the early return above is what keeps a task without
    // digests from counting as waiting.
    return std::all_of(item.piece_hashes.begin(), item.piece_hashes.end(),
                       [](const InfoHashBytes& hash) { return hash == InfoHashBytes{}; });
}

bool only_piece_map_inconsistent(const TorrentItem& item) {
    return item.piece_states.size() != item.piece_count &&
           item.piece_hashes.size() == item.piece_count &&
           !(item.total_bytes > 0 && item.piece_length == 0);
}

TorrentStatus resumed_status(const TorrentItem& item) {
    // Without the total_bytes test, a task of still unknown size would pass as 0 >= 0 and be set
    // to Seeding.
    bool complete = item.total_bytes > 0 && item.downloaded_bytes >= item.total_bytes;
    return complete ? TorrentStatus::Seeding : TorrentStatus::Downloading;
}

float speed_sample_mib(uint64_t bytes_per_second) {
    // Scaling a float by a power of two is exact; only the conversion rounds.
    return float(bytes_per_second) * 0x1p-20f;
}

bool push_speed_sample(std::vector<float>& history, float sample) {
    // Bitwise, so that NaN samples and -0 count as changes like any other value.
    const auto bits = std::bit_cast<uint32_t>(sample);
    auto same = [bits](float held) { return std::bit_cast<uint32_t>(held) == bits; };
    if (history.size() == kSpeedHistoryLength && std::all_of(history.begin(), history.end(), same))
        return false;
    if (history.size() >= kSpeedHistoryLength) {
        // Leaves room for one sample: a history of 40 loses its 5 oldest, keeps 35 and ends at 36
        // after the push.
        auto excess = history.size() - (kSpeedHistoryLength - 1);
        history.erase(history.begin(), history.begin() + std::ptrdiff_t(excess));
    }
    history.push_back(sample);
    return true;
}

}  // namespace velmora
