// The records of one task (TorrentItem with its files, trackers and peers),
// the enums they use with their JSON names and Japanese labels. Plain data:
// the application object owns the list on the interface thread; the engine
// copies progress into it only through engine_tick.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "security/audit.hpp"
#include "security/file_safety.hpp"

namespace velmora {

enum class TorrentStatus : uint8_t {
    Downloading = 0,
    Seeding = 1,
    Completed = 2,
    Paused = 3,
    Checking = 4,
    Error = 5
};
enum class TorrentCategory : uint8_t {
    OsIso = 0,
    Archive = 1,
    Media = 2,
    Document = 3,
    Software = 4,
    Other = 5
};
enum class PieceState : uint8_t {
    Pending = 0,
    Downloading = 1,
    Verified = 2,
    HighPriority = 3,
    CorruptedReset = 4
};
enum class FilePriority : uint8_t { Skip = 0, Normal = 1, High = 2, Maximum = 3 };
// A pad file (`attr` holding "p") only aligns the next file to a piece: its
// bytes are zeros, it is never shown, created, written or counted, and the
// piece store reads zeros for it.
enum class FileKind : uint8_t { Payload = 0, Pad = 1 };

struct TorrentFileEntry {
    std::string relative_path;
    uint64_t size_bytes = 0;
    uint64_t downloaded_bytes = 0;
    FilePriority priority = FilePriority::Normal;
    FileSafetyState safety_state = FileSafetyState::Safe;
    std::optional<std::string> warning_note;
    FileKind kind = FileKind::Payload;

    bool operator==(const TorrentFileEntry&) const = default;
};

struct TrackerEntry {
    std::string url;
    uint64_t tier = 0;
    std::string status_text;
    uint32_t seeders = 0;
    uint32_t leechers = 0;
    uint32_t next_announce_sec = 0;

    bool operator==(const TrackerEntry&) const = default;
};

struct PeerEntry {
    std::string endpoint;
    std::string client_name;
    std::string country_code;
    std::string encryption_label;
    float progress_ratio = 0.0f;
    uint64_t down_speed_bps = 0;
    uint64_t up_speed_bps = 0;
    uint8_t hash_fail_strikes = 0;

    bool operator==(const PeerEntry&) const = default;
};

using InfoHashBytes = std::array<uint8_t, 20>;

// The DHT row of the trackers tab, drawn from the engine's live state.
struct DhtRowStatus {
    bool searching = false;
    uint32_t nodes = 0;  // in the routing table
    uint32_t peers = 0;  // found by the last lookup
    bool operator==(const DhtRowStatus&) const = default;
};

struct TorrentItem {
    std::string id;
    std::string name;
    std::string info_hash;
    InfoHashBytes info_hash_bytes{};
    std::string magnet_uri;
    TorrentCategory category = TorrentCategory::Other;
    TorrentStatus status = TorrentStatus::Downloading;
    uint64_t total_bytes = 0;
    uint64_t downloaded_bytes = 0;
    uint64_t uploaded_bytes = 0;
    uint64_t download_speed_bps = 0;
    uint64_t upload_speed_bps = 0;
    uint64_t piece_length = 0;
    uint64_t piece_count = 0;
    std::vector<InfoHashBytes> piece_hashes;
    std::vector<PieceState> piece_states;
    std::vector<TorrentFileEntry> files;
    std::vector<TrackerEntry> trackers;
    std::vector<std::string> web_seeds;
    std::vector<PeerEntry> peers;
    std::vector<std::string> banned_peers;
    SecurityAuditSummary security_audit;
    std::string save_dir;
    std::string created_by;
    std::string comment;
    std::string added_at;
    std::vector<float> speed_history_down;
    std::vector<float> speed_history_up;
    std::optional<std::string> error_detail;
    // Never saved: the DHT's progress on this task as the last engine tick
    // saw it; none while the DHT is off or has not looked the task up (and
    // always for a private task).
    std::optional<DhtRowStatus> dht_status;
    // Never saved: set by the download queue before every engine tick. A
    // Downloading task beyond the limit waits (the engine holds it like a
    // paused one; its stored status stays Downloading).
    bool queue_waiting = false;
    // Never saved: resumed by hand, so it runs past the queue's limit until
    // it is paused again.
    bool force_started = false;

    // Float histories compare bitwise-by-value; NaN samples never compare equal.
    bool operator==(const TorrentItem&) const = default;
};

// Texts every tracker row starts with.
inline constexpr std::string_view kTrackerWaitingText = "⏳ アナウンス待機中...";
// The DHT row of the trackers tab (never part of `trackers`).
inline constexpr std::string_view kDhtRowLabel = "DHT (BEP-0005)";
inline constexpr std::string_view kDhtSearchingText = "⏳ DHT 検索中...";

// ---- Enum name and label tables (index = enum value) ----

inline constexpr std::array<std::string_view, 6> kTorrentStatusNames = {
    "Downloading", "Seeding", "Completed", "Paused", "Checking", "Error"};
inline constexpr std::array<std::string_view, 6> kTorrentStatusLabels = {
    "↓ ダウンロード中", "↑ シード共有中", "✓ 完了・検証済",
    "■ 一時停止中",     "◆ SHA-1検証中",  "※ エラー"};

inline constexpr std::array<std::string_view, 6> kTorrentCategoryNames = {
    "OsIso", "Archive", "Media", "Document", "Software", "Other"};
inline constexpr std::array<std::string_view, 6> kTorrentCategoryBadges = {
    "OS/ISO", "ARCHIVE", "MEDIA", "DOCS", "APP", "OTHER"};
// Filter labels; Other has none (only "● 全カテゴリ" matches it).
inline constexpr std::array<std::string_view, 6> kTorrentCategoryFilterLabels = {
    "◆ OS / ISOイメージ",    "◆ アーカイブ / データ",     "◆ 映像・音楽メディア",
    "◆ ドキュメント / 書籍", "◆ アプリ / インストーラー", ""};
inline constexpr std::string_view kAllCategoriesLabel = "● 全カテゴリ";
// Order of the category filter rows after "● 全カテゴリ".
inline constexpr std::array<TorrentCategory, 5> kCategoryFilterOrder = {
    TorrentCategory::Software, TorrentCategory::OsIso, TorrentCategory::Media,
    TorrentCategory::Archive, TorrentCategory::Document};

inline constexpr std::array<std::string_view, 5> kPieceStateNames = {
    "Pending", "Downloading", "Verified", "HighPriority", "CorruptedReset"};

inline constexpr std::array<std::string_view, 2> kFileKindNames = {"Payload", "Pad"};
inline constexpr std::array<std::string_view, 4> kFilePriorityNames = {"Skip", "Normal", "High",
                                                                       "Maximum"};
inline constexpr std::array<std::string_view, 4> kFilePriorityTags = {"[スキップ]", "[標準]",
                                                                      "[高優先度]", "[最優先]"};
inline constexpr std::array<std::string_view, 4> kFilePriorityMenuEntries = {
    "■ 優先度: スキップ (取得しない)", "● 優先度: 標準 (Normal)", "▲ 優先度: 高優先度 (High)",
    "★ 優先度: 最優先 (Maximum)"};

inline constexpr std::array<std::string_view, 4> kFileSafetyStateNames = {
    "Safe", "SanitizedPath", "ExecutableWarning", "BlockedTraversal"};
inline constexpr std::array<std::string_view, 4> kFileSafetyStateLabels = {
    "✓ 安全パス", "✓ 無害化済", "※ 実行可能形式", "※ トラバーサル隔離"};

template <typename Enum, size_t N>
constexpr std::string_view enum_text(const std::array<std::string_view, N>& table, Enum value) {
    auto index = static_cast<size_t>(value);
    return index < N ? table[index] : std::string_view{};
}

inline std::string_view status_label(TorrentStatus s) {
    return enum_text(kTorrentStatusLabels, s);
}
inline std::string_view category_badge(TorrentCategory c) {
    return enum_text(kTorrentCategoryBadges, c);
}
inline std::string_view piece_state_name(PieceState p) {
    return enum_text(kPieceStateNames, p);
}
inline std::string_view file_priority_tag(FilePriority p) {
    return enum_text(kFilePriorityTags, p);
}
inline std::string_view file_safety_label(FileSafetyState s) {
    return enum_text(kFileSafetyStateLabels, s);
}

// ---- Display texts ----

std::string format_bytes(uint64_t bytes);
std::string format_speed(uint64_t bytes_per_second);
std::string format_eta(const TorrentItem& item);
// The size and the verified bytes as the user sees them: pad files, which
// only align the files of some torrents to pieces, are left out
// (`total_bytes` and `downloaded_bytes` keep them: pieces cover them).
// With a skipped file, only the files still wanted count, each with its
// own verified bytes.
uint64_t payload_total_bytes(const TorrentItem& item);
uint64_t payload_downloaded_bytes(const TorrentItem& item);

// ---- Records that do not add up ----

inline constexpr std::string_view kTextInconsistentRecord = "状態ファイルの記録が不整合です: ";
inline constexpr std::string_view kTextDuplicateInfoHash = "同じ info_hash のタスクが既にあります";

// The fields of a record whose counts disagree, as "piece_states 5 /
// piece_count 20" (several joined by ", "), or nothing when they add up:
// piece_count equals the entries of piece_hashes and of piece_states, and
// piece_length is positive when total_bytes is.
std::optional<std::string> record_inconsistency(const TorrentItem& item);
// True when piece_states alone is wrong: every piece has its digest and the
// piece length is usable, so a recheck can rebuild the map from the hashes.
bool only_piece_map_inconsistent(const TorrentItem& item);

// True while a task added from a magnet link still waits for its info
// dictionary: it has piece digests, and every one is the placeholder of 20
// zero bytes. Such a task downloads no piece and verifies nothing.
bool awaiting_metadata(const TorrentItem& item);

// The status every resume action sets: Seeding when complete, else Downloading.
TorrentStatus resumed_status(const TorrentItem& item);

// Speed sample of a history: bytes per second as float32 MiB/s.
float speed_sample_mib(uint64_t bytes_per_second);
// Appends a sample, first dropping the oldest while 36 or more are held.
// Returns false when the history is the same afterwards (a full history of
// that very sample), so callers know whether anything is left to save.
bool push_speed_sample(std::vector<float>& history, float sample);
inline constexpr size_t kSpeedHistoryLength = 36;

}  // namespace velmora
