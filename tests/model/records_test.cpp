#include "model/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora {
namespace {

struct BytesCase {
    uint64_t bytes;
    const char* text;
};

// Unit thresholds, decimals and rounding of exact ties to the even digit.
TEST(FormatBytes, Table) {
    // The unit follows from the byte count before rounding, so 1048575 stays in KB and shows as
    // 1024.0 instead of moving up to 1.00 MB. KB has one decimal, larger units two. TB is the last
    // unit: the largest 64-bit value is just under 2^64, and 2^64 / 2^40 is 16777216.
    const BytesCase cases[] = {
        {0, "0 B"},
        {1, "1 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1280, "1.2 KB"},  // exactly 1.25: tie goes to 2
        {1331, "1.3 KB"},  // 1.2998...: ordinary rounding
        {1536, "1.5 KB"},
        {1792, "1.8 KB"},  // exactly 1.75: tie goes to 8
        {1048575, "1024.0 KB"},
        {1048576, "1.00 MB"},
        {12u << 20, "12.00 MB"},
        {(1u << 20) + (1u << 20) / 100 * 3, "1.03 MB"},
        {13u << 17, "1.62 MB"},  // exactly 1.625: tie goes to 2
        {15u << 17, "1.88 MB"},  // exactly 1.875: tie goes to 8
        {(1u << 30) - 1, "1024.00 MB"},
        {1ull << 30, "1.00 GB"},
        {4703138365ull, "4.38 GB"},
        {(1ull << 40) - 1, "1024.00 GB"},
        {1ull << 40, "1.00 TB"},
        {(1ull << 40) * 3 / 2, "1.50 TB"},
        {(1ull << 40) + (1ull << 40) / 8, "1.12 TB"},  // exactly 1.125: tie goes to 2
        {(1ull << 40) * 1024, "1024.00 TB"},
        {UINT64_MAX, "16777216.00 TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_bytes(c.bytes), c.text) << c.bytes;
}

TEST(FormatSpeed, ZeroHasItsOwnTextOthersFollowFormatBytes) {
    // Without its own branch, zero would come out as "0 B/s".
    EXPECT_EQ(format_speed(0), "0.0 KB/s");
    EXPECT_EQ(format_speed(1), "1 B/s");
    EXPECT_EQ(format_speed(1536), "1.5 KB/s");
    EXPECT_EQ(format_speed(3u << 20), "3.00 MB/s");
}

// Sets just the four fields these tests depend on; the rest keeps its defaults.
TorrentItem eta_item(TorrentStatus status, uint64_t speed, uint64_t total, uint64_t done) {
    TorrentItem item;
    item.status = status;
    item.download_speed_bps = speed;
    item.total_bytes = total;
    item.downloaded_bytes = done;
    return item;
}

struct EtaCase {
    TorrentStatus status;
    uint64_t speed;
    uint64_t total;
    uint64_t done;
    const char* text;
};

TEST(FormatEta, Table) {
    using S = TorrentStatus;
    // The time is the remaining bytes divided by the speed, cut to whole seconds: 18700 / 100 =
    // 187 seconds, or 3 minutes 07. From one hour on the seconds are dropped, so 7500 seconds read
    // as 2 hours 05 minutes, and hours keep counting past 24. The last row needs a check before
    // subtracting, since 1000 - 5000 would wrap to a huge unsigned number.
    const EtaCase cases[] = {
        // Finished tasks, whatever the speed.
        {S::Seeding, 0, 100, 100, "完了"},
        {S::Seeding, 500, 100, 0, "完了"},
        {S::Completed, 0, 0, 0, "完了"},
        // No estimate: not downloading, or no speed.
        {S::Paused, 100, 1000, 0, "∞"},
        {S::Checking, 100, 1000, 0, "∞"},
        {S::Error, 100, 1000, 0, "∞"},
        {S::Downloading, 0, 1000, 0, "∞"},
        // Seconds, minutes, hours; truncating division.
        {S::Downloading, 100, 59, 0, "残り 0秒"},
        {S::Downloading, 100, 5999, 0, "残り 59秒"},
        {S::Downloading, 100, 6000, 0, "残り 1分00秒"},
        {S::Downloading, 100, 18700, 0, "残り 3分07秒"},
        {S::Downloading, 100, 359999, 0, "残り 59分59秒"},
        {S::Downloading, 100, 360000, 0, "残り 1時間00分"},
        {S::Downloading, 1, 7500, 0, "残り 2時間05分"},
        {S::Downloading, 1, 360000 + 3599, 0, "残り 100時間59分"},
        {S::Downloading, 100, 1000, 958, "残り 0秒"},
        // More downloaded than the total: nothing left.
        {S::Downloading, 100, 1000, 5000, "残り 0秒"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_eta(eta_item(c.status, c.speed, c.total, c.done)), c.text)
            << int(c.status) << " " << c.speed << " " << c.total << " " << c.done;
    }
}

TEST(ResumedStatus, SeedingOnlyWhenCompleteAndNonEmpty) {
    // With a total of 0, comparing downloaded against total alone would call the task complete.
    EXPECT_EQ(resumed_status(eta_item(TorrentStatus::Paused, 0, 0, 0)), TorrentStatus::Downloading);
    EXPECT_EQ(resumed_status(eta_item(TorrentStatus::Paused, 0, 10, 9)),
              TorrentStatus::Downloading);
    EXPECT_EQ(resumed_status(eta_item(TorrentStatus::Paused, 0, 10, 10)), TorrentStatus::Seeding);
    EXPECT_EQ(resumed_status(eta_item(TorrentStatus::Paused, 0, 10, 11)), TorrentStatus::Seeding);
}

TorrentFileEntry file_of(uint64_t size, uint64_t done, FileKind kind = FileKind::Payload,
                         FilePriority priority = FilePriority::Normal) {
    TorrentFileEntry file;
    file.size_bytes = size;
    file.downloaded_bytes = done;
    file.kind = kind;
    file.priority = priority;
    return file;
}

// Pad files lie inside the pieces (total_bytes, downloaded_bytes) but the
// user sees neither their size nor their verified bytes.
TEST(PayloadBytes, LeavePadFilesOut) {
    TorrentItem item;
    item.files = {file_of(100, 100), file_of(28, 28, FileKind::Pad), file_of(50, 0),
                  file_of(78, 0, FileKind::Pad)};
    item.total_bytes = 256;
    item.downloaded_bytes = 128;
    EXPECT_EQ(payload_total_bytes(item), 150u);
    EXPECT_EQ(payload_downloaded_bytes(item), 100u);

    // Records whose counts disagree never give more than the size, nor wrap.
    item.downloaded_bytes = 10;
    EXPECT_EQ(payload_downloaded_bytes(item), 0u);
    item.total_bytes = 20;
    EXPECT_EQ(payload_total_bytes(item), 0u);
}

// Progress counts the wanted files only once one is skipped.
TEST(PayloadBytes, SkippedFilesAreLeftOut) {
    TorrentItem item;
    item.files = {file_of(100, 100), file_of(300, 40, FileKind::Payload, FilePriority::Skip),
                  file_of(50, 20, FileKind::Payload, FilePriority::High)};
    item.total_bytes = 450;
    item.downloaded_bytes = 160;
    EXPECT_EQ(payload_total_bytes(item), 150u);
    EXPECT_EQ(payload_downloaded_bytes(item), 120u);
}

TEST(SpeedSample, Float32MebibytesPerSecond) {
    EXPECT_EQ(speed_sample_mib(0), 0.0f);
    EXPECT_EQ(speed_sample_mib(1048576), 1.0f);
    EXPECT_EQ(speed_sample_mib(524288), 0.5f);
    EXPECT_EQ(speed_sample_mib(1), 0x1p-20f);
    // The 64-bit speed is rounded to float32 first, then scaled exactly.
    EXPECT_EQ(speed_sample_mib(16777217ull << 20), 16777216.0f);
    // The largest 64-bit value rounds up to 2^64 as a float, and dividing by 2^20 leaves 2^44.
    EXPECT_EQ(speed_sample_mib(UINT64_MAX), 0x1p44f);
}

TEST(SpeedHistory, KeepsTheNewest36) {
    std::vector<float> history;
    // The samples are 0 to 39, so the four oldest fall out and 4 becomes the front.
    for (int i = 0; i < 40; ++i) push_speed_sample(history, float(i));
    ASSERT_EQ(history.size(), 36u);
    EXPECT_EQ(history.front(), 4.0f);
    EXPECT_EQ(history.back(), 39.0f);

    // A history stored longer than allowed is cut back on the next sample.
    std::vector<float> overlong(50, 1.0f);
    // 51 samples must shrink to 36 at once, so removing one old sample per push is not enough.
    push_speed_sample(overlong, 2.0f);
    ASSERT_EQ(overlong.size(), 36u);
    EXPECT_EQ(overlong.back(), 2.0f);
}

TEST(SpeedHistory, ReportsWhetherTheHistoryChanged) {
    const std::vector<float> full_zeros(36, 0.0f);
    std::vector<float> almost_full(35, 0.0f);
    std::vector<float> full_mixed(36, 0.0f);
    full_mixed.front() = 1.0f;
    struct Case {
        const char* name;
        std::vector<float> history;
        float sample;
        bool changed;
    };
    // Pushing zero onto 36 zeros drops one and adds one, which leaves the same list. Negative zero
    // compares equal to zero with ==, so the function has to tell them apart in another way to
    // report a change. An overlong list changes by its length alone.
    const Case cases[] = {
        {"zero onto a full history of zeros", full_zeros, 0.0f, false},
        {"zero onto a history not yet full", almost_full, 0.0f, true},
        {"zero onto a full history holding another value", full_mixed, 0.0f, true},
        {"a new speed onto zeros", full_zeros, 0.5f, true},
        {"negative zero onto zeros", full_zeros, -0.0f, true},
        {"zero onto an overlong history of zeros", std::vector<float>(50, 0.0f), 0.0f, true},
        {"first sample", {}, 0.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> history = c.history;
        EXPECT_EQ(push_speed_sample(history, c.sample), c.changed);
        EXPECT_LE(history.size(), 36u);
        if (!c.changed) {
            EXPECT_EQ(history, c.history);
        }
    }
}

TEST(EnumTables, NamesMatchIndices) {
    EXPECT_EQ(enum_text(kTorrentStatusNames, TorrentStatus::Checking), "Checking");
    EXPECT_EQ(status_label(TorrentStatus::Error), "※ エラー");
    EXPECT_EQ(category_badge(TorrentCategory::Document), "DOCS");
    EXPECT_EQ(piece_state_name(PieceState::CorruptedReset), "CorruptedReset");
    EXPECT_EQ(file_priority_tag(FilePriority::Maximum), "[最優先]");
    EXPECT_EQ(file_safety_label(FileSafetyState::BlockedTraversal), "※ トラバーサル隔離");
    // The tables are indexed by the enum's number, so a number past the end must give empty text
    // instead of reading beyond the array.
    EXPECT_EQ(enum_text(kTorrentStatusNames, TorrentStatus(9)), "");
}

}  // namespace
}  // namespace velmora
