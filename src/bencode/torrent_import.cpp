/*
 * Builds a TorrentItem from raw metainfo bytes in one pass: decode, hash the info bytes, clean the
 * name, split the piece hashes, list the files, then judge trackers and web seeds. A failed early
 * check returns an error text and no item. The collect functions only read the decoded tree;
 * import_torrent_bytes puts what they return through check_remote_url before keeping it. Findings
 * from the file, tracker and web seed steps gather in one SecurityAuditSummary, which moves into
 * the item after the last step that writes to it.
 */
#include "bencode/torrent_import.hpp"

#include <algorithm>
#include <array>

#include "common/hex.hpp"
#include "common/local_time.hpp"
#include "common/sha1.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "security/audit.hpp"
#include "security/path_collisions.hpp"
#include "security/path_sanitizer.hpp"
#include "security/url_guard.hpp"

#ifndef VELMORA_DEFAULT_TRACKER
#error "VELMORA_DEFAULT_TRACKER must be defined by the build"
#endif

namespace velmora {

namespace {

constexpr std::string_view kEmptyFile = "空の .torrent ファイルです";
// The 16 MB in this text is kMaxTorrentFileBytes (16777216 = 16 * 1024 * 1024), so the two must
// change together.
constexpr std::string_view kTooLarge =
    "セキュリティ保護: .torrent サイズが上限 (16 MB) を超えています";
constexpr std::string_view kRootNotDict = "不正なBencode形式: ルート要素が辞書ではありません";
constexpr std::string_view kNoInfo = "不正な .torrent: info 辞書が見つかりません";
constexpr std::string_view kNoPieces = "不正な .torrent: pieces ハッシュが空です";
constexpr std::string_view kUnnamed = "Unnamed_Torrent";
constexpr std::string_view kDefaultCreatedBy = "BitTorrent";
// Limits the tr parameters of the magnet link only; item.trackers keeps the full list of allowed
// trackers.
constexpr size_t kMagnetTrackerCount = 5;
constexpr std::string_view kRenamedForCollisionNote = "重複パスのため名前を変更: ";

// Bencode strings are raw bytes with no guaranteed encoding, so this conversion can lose
// information. Use it for text to show or compare, and hash the raw bytes instead.
std::string text_of(const Bytes& bytes) {
    return lossy_utf8(std::span<const uint8_t>(bytes));
}

std::string trimmed_text(const Bytes& bytes) {
    return std::string(trim_unicode(text_of(bytes)));
}

// A missing, non-integer or negative value gives the default of 262144, and a small one is raised
// to the minimum: 1000 becomes 16384, while 524288 stays as it is.
uint64_t piece_length_of(const BencodeDict& info) {
    const BencodeValue* value = dict_get(info, "piece length");
    if (!value || !value->is_integer()) return kDefaultPieceLength;
    int64_t n = value->as_integer();
    // Must come before the cast below, which would turn -1 into the largest uint64_t.
    if (n < 0) return kDefaultPieceLength;
    return std::max(uint64_t(n), kMinPieceLength);
}

// Gathers every byte string under a url-list/httpseeds value, lists at any
// depth (bounded by the decoder's depth limit).
void gather_strings(const BencodeValue& value, std::vector<std::string>& out) {
    // Integers and dictionaries match neither branch and are passed over silently, so one odd
    // element does not spoil the rest of a list.
    if (value.is_bytes()) {
        std::string text = text_of(value.as_bytes());
        if (!trim_unicode(text).empty()) out.push_back(std::move(text));
    } else if (value.is_list()) {
        for (const auto& item : value.as_list()) gather_strings(item, out);
    }
}

// Two files of one torrent never share a path (nor is one file's path
// another's folder), or their pieces would overwrite each other on disk.
void rename_colliding_files(std::vector<TorrentFileEntry>& files, SecurityAuditSummary& audit) {
    std::vector<std::string> paths;
    paths.reserve(files.size());
    for (const auto& file : files) paths.push_back(file.relative_path);
    // The result runs parallel to the input: assigned[i] is the path for files[i], and an
    // unchanged path means that file had no collision.
    std::vector<std::string> assigned = assign_distinct_paths(paths);
    for (size_t i = 0; i < files.size(); ++i) {
        TorrentFileEntry& file = files[i];
        if (assigned[i] == file.relative_path) continue;
        file.relative_path = std::move(assigned[i]);
        // Only Safe is replaced. An executable warning or a blocked traversal says more than a
        // rename and has to survive it.
        if (file.safety_state == FileSafetyState::Safe)
            file.safety_state = FileSafetyState::SanitizedPath;
        ++audit.sanitized_path_count;
        std::string note = std::string(kRenamedForCollisionNote) + file.relative_path;
        // A note left by the sanitizer stays on the file, and the rename is then told in the audit
        // alone. The copy here must precede the move on the next line.
        if (!file.warning_note) file.warning_note = note;
        audit.audit_notes.push_back(std::move(note));
    }
}

// Adds one sanitized path of a multi-file torrent to the audit. The risk level only goes up: a
// blocked traversal sets BlockedThreat outright, while an executable lifts SafeVerified to
// CautionNotice and leaves other levels alone. So a blocked file followed by an .exe still ends as
// BlockedThreat.
void record_file_finding(SecurityAuditSummary& audit, const PathSanitizeResult& result) {
    switch (result.state) {
        case FileSafetyState::SanitizedPath:
            ++audit.sanitized_path_count;
            break;
        case FileSafetyState::ExecutableWarning:
            ++audit.executable_warning_count;
            if (audit.risk_level == RiskLevel::SafeVerified)
                audit.risk_level = RiskLevel::CautionNotice;
            break;
        case FileSafetyState::BlockedTraversal:
            ++audit.sanitized_path_count;
            audit.risk_level = RiskLevel::BlockedThreat;
            break;
        case FileSafetyState::Safe:
            break;
    }
    if (result.note) audit.audit_notes.push_back(*result.note);
}

}  // namespace

std::string_view default_tracker_url() {
    return VELMORA_DEFAULT_TRACKER;
}

// The first match wins, so the order of the tests is part of the result. The distribution words
// are looked for anywhere in the name and before the later suffixes: "linux-talk.mp4" is OsIso,
// not Media. Matching is done on a lower-case copy.
TorrentCategory classify_category(std::string_view name) {
    std::string lower = ascii_lower(name);
    auto ends_with_any = [&](std::initializer_list<std::string_view> suffixes) {
        return std::any_of(suffixes.begin(), suffixes.end(),
                           [&](std::string_view s) { return lower.ends_with(s); });
    };
    if (lower.ends_with(".iso")) return TorrentCategory::OsIso;
    if (lower.find("ubuntu") != std::string::npos || lower.find("debian") != std::string::npos ||
        lower.find("linux") != std::string::npos)
        return TorrentCategory::OsIso;
    if (ends_with_any({".exe", ".msi", ".dmg", ".appimage"})) return TorrentCategory::Software;
    if (ends_with_any({".zip", ".7z", ".tar.gz", ".rar", ".xz"})) return TorrentCategory::Archive;
    if (ends_with_any({".mp4", ".mkv", ".flac", ".mp3", ".webm"})) return TorrentCategory::Media;
    if (ends_with_any({".pdf", ".epub", ".md"})) return TorrentCategory::Document;
    return TorrentCategory::Other;
}

// Merges announce and announce-list into one list without duplicates, compared by exact text after
// trimming. The first sighting keeps its tier: announce A with announce-list [[B], [A, C]] gives A
// in tier 0, B in tier 0 and C in tier 1.
std::vector<GatheredTracker> collect_trackers(const BencodeDict& root) {
    std::vector<GatheredTracker> gathered;
    auto add = [&](uint64_t tier, const Bytes& raw) {
        std::string url = trimmed_text(raw);
        if (url.empty()) return;
        bool seen = std::any_of(gathered.begin(), gathered.end(),
                                [&](const GatheredTracker& g) { return g.url == url; });
        if (!seen) gathered.push_back({tier, std::move(url)});
    };
    if (const BencodeValue* announce = dict_get(root, "announce"); announce && announce->is_bytes())
        add(0, announce->as_bytes());
    if (const BencodeValue* list = dict_get(root, "announce-list"); list && list->is_list()) {
        uint64_t tier = 0;
        for (const auto& element : list->as_list()) {
            if (element.is_list()) {
                for (const auto& url : element.as_list())
                    if (url.is_bytes()) add(tier, url.as_bytes());
            } else if (element.is_bytes()) {
                // A bare string in place of an inner list counts as a tier of its own.
                add(tier, element.as_bytes());
            }
            // Advances for elements of the wrong type too, so a tier number is the element's
            // position in announce-list.
            ++tier;
        }
    }
    return gathered;
}

std::vector<std::string> collect_web_seeds(const BencodeDict& root) {
    std::vector<std::string> seeds;
    // Either key may hold a single string or a list; gather_strings takes both forms.
    for (std::string_view key : {"url-list", "httpseeds"})
        if (const BencodeValue* value = dict_get(root, key)) gather_strings(*value, seeds);
    return seeds;
}

// Applies the same size and shape checks as import_torrent_bytes, so both accept the same info
// dictionary, and SHA-1 over the result equals the item's info_hash_bytes. The bytes are copied
// out, so the result does not depend on the caller's buffer.
std::optional<std::vector<uint8_t>> info_dictionary_bytes(std::span<const uint8_t> data) {
    if (data.empty() || data.size() > kMaxTorrentFileBytes) return std::nullopt;
    auto decoded = bencode_decode(data);
    if (!decoded || !decoded->value.is_dict() || !decoded->info_span_found) return std::nullopt;
    const BencodeValue* info_value = dict_get(decoded->value.as_dict(), "info");
    if (!info_value || !info_value->is_dict()) return std::nullopt;
    const auto span = data.subspan(decoded->info_start, decoded->info_end - decoded->info_start);
    return std::vector<uint8_t>(span.begin(), span.end());
}

Result<TorrentItem> import_torrent_bytes(std::span<const uint8_t> data,
                                         const std::string& save_dir) {
    if (data.empty()) return fail(std::string(kEmptyFile));
    // Checked before decoding, so the limit also bounds the work and memory the decoder can spend.
    if (data.size() > kMaxTorrentFileBytes) return fail(std::string(kTooLarge));

    auto decoded = bencode_decode(data);
    if (!decoded) return fail(std::move(decoded.error()));
    if (!decoded->value.is_dict()) return fail(std::string(kRootNotDict));
    // root and info are references into decoded, which therefore has to stay alive and unmoved
    // until the function returns.
    const BencodeDict& root = decoded->value.as_dict();
    const BencodeValue* info_value = dict_get(root, "info");
    if (!info_value || !info_value->is_dict() || !decoded->info_span_found)
        return fail(std::string(kNoInfo));
    const BencodeDict& info = info_value->as_dict();

    TorrentItem item;
    // The hash covers the info bytes exactly as they stand in the file, so
    // unsorted or otherwise non-canonical files keep the swarm's identity.
    Sha1Digest digest =
        sha1(data.subspan(decoded->info_start, decoded->info_end - decoded->info_start));
    std::copy(digest.begin(), digest.end(), item.info_hash_bytes.begin());
    item.info_hash = to_hex(digest);

    std::string raw_name = dict_get_string(info, "name").value_or(std::string(kUnnamed));
    // The whole name goes in as one component. The cleaned result then serves as the top folder or
    // the single file's path, in the magnet link and for the category.
    PathSanitizeResult name_result = sanitize_relative_path({raw_name});
    item.name = name_result.path;

    item.piece_length = piece_length_of(info);

    const BencodeValue* pieces = dict_get(info, "pieces");
    // Each SHA-1 hash takes 20 bytes and the division rounds down: 45 bytes give 2 hashes and
    // leave 5 unused, while 19 bytes give none and the import fails.
    size_t hash_count = pieces && pieces->is_bytes() ? pieces->as_bytes().size() / 20 : 0;
    if (hash_count == 0) return fail(std::string(kNoPieces));
    const Bytes& piece_bytes = pieces->as_bytes();
    item.piece_hashes.resize(hash_count);
    for (size_t i = 0; i < hash_count; ++i)
        std::copy_n(piece_bytes.begin() + ptrdiff_t(i * 20), 20, item.piece_hashes[i].begin());
    item.piece_count = hash_count;

    SecurityAuditSummary audit = new_security_audit();

    const BencodeValue* files = dict_get(info, "files");
    // A files list makes this a multi-file torrent; otherwise the info dictionary itself describes
    // one file through its length.
    if (files && files->is_list()) {
        for (const auto& element : files->as_list()) {
            if (!element.is_dict()) continue;
            const BencodeDict& entry = element.as_dict();
            uint64_t size = dict_get_u64(entry, "length").value_or(0);
            // Paths start with the torrent's name, so its files share one folder: name "Album"
            // with path ["cd1", "a.flac"] gives the components Album, cd1, a.flac.
            std::vector<std::string> components{item.name};
            if (const BencodeValue* path = dict_get(entry, "path"); path && path->is_list()) {
                for (const auto& part : path->as_list())
                    if (part.is_bytes()) components.push_back(text_of(part.as_bytes()));
            }
            PathSanitizeResult result = sanitize_relative_path(components);
            record_file_finding(audit, result);
            TorrentFileEntry file;
            file.relative_path = std::move(result.path);
            file.size_bytes = size;
            // A blocked file is skipped but stays in the list with its size. Pieces run across the
            // files in order, so removing an entry would shift the offsets of those after it.
            file.priority = result.state == FileSafetyState::BlockedTraversal
                                ? FilePriority::Skip
                                : FilePriority::Normal;
            file.safety_state = result.state;
            file.warning_note = std::move(result.note);
            item.files.push_back(std::move(file));
            // Lengths come from the file and may be huge; a saturating sum stops at the maximum
            // instead of wrapping to a small total.
            item.total_bytes = saturating_add(item.total_bytes, size);
        }
        // Needs the complete list, since a collision can involve any two files, and must run while
        // audit is still held here.
        rename_colliding_files(item.files, audit);
    } else {
        uint64_t size = dict_get_u64(info, "length").value_or(0);
        if (name_result.state == FileSafetyState::ExecutableWarning) {
            ++audit.executable_warning_count;
            if (audit.risk_level == RiskLevel::SafeVerified)
                audit.risk_level = RiskLevel::CautionNotice;
        }
        if (name_result.note) audit.audit_notes.push_back(*name_result.note);
        TorrentFileEntry file;
        file.relative_path = item.name;
        file.size_bytes = size;
        file.safety_state = name_result.state;
        file.warning_note = name_result.note;
        item.files.push_back(std::move(file));
        item.total_bytes = size;
    }

    // One state per piece hash, so both vectors share the same index.
    item.piece_states.assign(hash_count, PieceState::Pending);

    // Allowed trackers keep their gathered order and tier. A refused one leaves just a count and a
    // note, and its URL is moved only in the Allowed case because the other cases still read it.
    for (auto& gathered : collect_trackers(root)) {
        switch (check_remote_url(gathered.url)) {
            case UrlVerdict::Allowed: {
                TrackerEntry tracker;
                tracker.url = std::move(gathered.url);
                tracker.tier = gathered.tier;
                tracker.status_text = std::string(kTrackerWaitingText);
                item.trackers.push_back(std::move(tracker));
                break;
            }
            case UrlVerdict::BlockedInternal:
                ++audit.blocked_tracker_count;
                audit.audit_notes.push_back("SSRF防御: ローカル/内部トラッカー '" + gathered.url +
                                            "' を遮断しました");
                break;
            case UrlVerdict::BadScheme:
                ++audit.blocked_tracker_count;
                audit.audit_notes.push_back("不正スキーム遮断: '" + gathered.url +
                                            "' を無視しました");
                break;
        }
    }

    for (const auto& raw : collect_web_seeds(root)) {
        std::string url(trim_unicode(raw));
        // Other schemes are dropped here without a count or a note, unlike trackers, where a bad
        // scheme is recorded in the audit.
        if (!url.starts_with("http://") && !url.starts_with("https://")) continue;
        switch (check_remote_url(url)) {
            case UrlVerdict::Allowed:
                if (std::find(item.web_seeds.begin(), item.web_seeds.end(), url) ==
                    item.web_seeds.end())
                    item.web_seeds.push_back(std::move(url));
                break;
            case UrlVerdict::BlockedInternal:
                // Blocked web seeds share this counter with blocked trackers.
                ++audit.blocked_tracker_count;
                audit.audit_notes.push_back("SSRF防御: 内部IP WebSeed '" + url +
                                            "' を遮断しました");
                break;
            case UrlVerdict::BadScheme:
                break;
        }
    }
    if (!item.web_seeds.empty()) {
        audit.audit_notes.push_back(
            "BEP-0019 公式WebSeedミラー検出: " + std::to_string(item.web_seeds.size()) +
            " 件 (SHA-1ピース検証付き並列取得有効)");
    }
    // Audit notes have to be added before this move; later ones would not reach the item.
    item.security_audit = std::move(audit);

    // Both texts come from the root dictionary, outside info, so editing them in a file does not
    // change its info hash.
    item.comment = dict_get_string(root, "comment").value_or(std::string());
    item.created_by = dict_get_string(root, "created by").value_or(std::string(kDefaultCreatedBy));

    // Name and tracker URLs are percent-encoded because a raw "&" in them would start a new
    // parameter; the hex hash needs no encoding.
    item.magnet_uri = "magnet:?xt=urn:btih:" + item.info_hash + "&dn=" + percent_encode(item.name);
    for (size_t i = 0; i < item.trackers.size() && i < kMagnetTrackerCount; ++i)
        item.magnet_uri += "&tr=" + percent_encode(item.trackers[i].url);

    item.category = classify_category(item.name);

    // Made anew for each import, so importing the same file twice gives two ids with one info
    // hash.
    item.id = new_uuid_v4();
    item.added_at = local_time_now_text();
    item.status = TorrentStatus::Downloading;
    item.save_dir = save_dir;
    return item;
}

}  // namespace velmora
