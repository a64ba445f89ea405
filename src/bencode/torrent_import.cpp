#include "bencode/torrent_import.hpp"

#include <algorithm>
#include <array>
#include <ostream>

#include "common/hex.hpp"
#include "common/legacy_text.hpp"
#include "common/local_time.hpp"
#include "common/sha1.hpp"
#include "common/sha256.hpp"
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

// Turns the name and path bytes of a torrent into text: the UTF-8 keys
// (`name.utf-8`, `path.utf-8`) when they hold valid UTF-8, else the plain
// keys, converted from the torrent's `encoding` when that names a legacy
// encoding and the bytes are not UTF-8, else read lossily. Remembers what it
// used, for the audit.
class NameReader {
  public:
    explicit NameReader(const BencodeDict& root) {
        if (auto encoding = dict_get_string(root, "encoding"))
            legacy_ = legacy_encoding_name(trim_unicode(*encoding));
    }

    std::string name(const BencodeDict& info) {
        if (const BencodeValue* utf8 = dict_get(info, "name.utf-8");
            utf8 && utf8->is_bytes() && is_valid_utf8(as_view(utf8->as_bytes()))) {
            used_name_utf8_ = true;
            return std::string(as_view(utf8->as_bytes()));
        }
        const BencodeValue* plain = dict_get(info, "name");
        if (!plain || !plain->is_bytes()) return std::string(kUnnamed);
        return text(plain->as_bytes());
    }

    // The path components of one `files` entry (byte strings only).
    std::vector<std::string> path(const BencodeDict& entry) {
        std::vector<std::string> parts;
        if (const BencodeValue* utf8 = dict_get(entry, "path.utf-8"); utf8 && utf8->is_list()) {
            bool valid = !utf8->as_list().empty();
            for (const auto& part : utf8->as_list())
                valid = valid && (!part.is_bytes() || is_valid_utf8(as_view(part.as_bytes())));
            if (valid) {
                used_path_utf8_ = true;
                for (const auto& part : utf8->as_list())
                    if (part.is_bytes()) parts.emplace_back(as_view(part.as_bytes()));
                return parts;
            }
        }
        if (const BencodeValue* plain = dict_get(entry, "path"); plain && plain->is_list()) {
            for (const auto& part : plain->as_list())
                if (part.is_bytes()) parts.push_back(text(part.as_bytes()));
        }
        return parts;
    }

    std::vector<std::string> notes() const {
        std::vector<std::string> out;
        if (used_name_utf8_) out.emplace_back("名前は name.utf-8 から読み込みました");
        if (used_path_utf8_) out.emplace_back("名前は path.utf-8 から読み込みました");
        if (converted_) out.push_back("名前を " + *legacy_ + " から変換しました");
        return out;
    }

  private:
    static std::string_view as_view(const Bytes& bytes) {
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }

    std::string text(const Bytes& bytes) {
        const std::string_view raw = as_view(bytes);
        if (is_valid_utf8(raw) || !legacy_) return lossy_utf8(raw);
        if (auto converted = convert_legacy_text(raw, *legacy_)) {
            converted_ = true;
            return std::move(*converted);
        }
        return lossy_utf8(raw);
    }

    std::optional<std::string> legacy_;
    bool used_name_utf8_ = false;
    bool used_path_utf8_ = false;
    bool converted_ = false;
};

// One file as the two halves of a hybrid torrent describe it: its path from
// the torrent's root folder (raw bytes) and its size.
struct LayoutFile {
    std::vector<Bytes> path;
    uint64_t size = 0;
    auto operator<=>(const LayoutFile&) const = default;
};

// Walks a BEP 52 `file tree`: every dictionary is a folder, a key "" holds a
// file's own dictionary. False when the tree is malformed.
bool flatten_file_tree(const BencodeDict& tree, std::vector<Bytes>& prefix,
                       std::vector<LayoutFile>& out) {
    for (const auto& [key, value] : tree) {
        if (!value.is_dict()) return false;
        const BencodeDict& node = value.as_dict();
        if (key.empty()) return false;  // a file entry sits below its name
        prefix.push_back(key);
        if (const BencodeValue* leaf = dict_get(node, ""); leaf && node.size() == 1) {
            if (!leaf->is_dict()) return false;
            const auto length = dict_get_u64(leaf->as_dict(), "length");
            if (!length) return false;
            out.push_back({prefix, *length});
        } else if (!flatten_file_tree(node, prefix, out)) {
            return false;
        }
        prefix.pop_back();
    }
    return true;
}

bool is_pad_entry(const BencodeDict& entry) {
    const BencodeValue* attr = dict_get(entry, "attr");
    if (!attr || !attr->is_bytes()) return false;
    const Bytes& letters = attr->as_bytes();
    return std::find(letters.begin(), letters.end(), uint8_t('p')) != letters.end();
}

// The v1 files of `info` (pad files left out), for the hybrid check.
std::vector<LayoutFile> v1_layout(const BencodeDict& info) {
    std::vector<LayoutFile> out;
    const BencodeValue* files = dict_get(info, "files");
    if (!files || !files->is_list()) {
        const BencodeValue* name = dict_get(info, "name");
        out.push_back({{name && name->is_bytes() ? name->as_bytes() : Bytes{}},
                       dict_get_u64(info, "length").value_or(0)});
        return out;
    }
    for (const auto& element : files->as_list()) {
        if (!element.is_dict() || is_pad_entry(element.as_dict())) continue;
        LayoutFile file;
        file.size = dict_get_u64(element.as_dict(), "length").value_or(0);
        if (const BencodeValue* path = dict_get(element.as_dict(), "path"); path && path->is_list())
            for (const auto& part : path->as_list())
                if (part.is_bytes()) file.path.push_back(part.as_bytes());
        out.push_back(std::move(file));
    }
    return out;
}

// A hybrid torrent is downloaded through its v1 half, so both halves must
// name the same files with the same sizes, or a v2 client and we would fetch
// different payloads under one name.
bool hybrid_layouts_agree(const BencodeDict& info, const BencodeDict& tree) {
    std::vector<LayoutFile> v2;
    std::vector<Bytes> prefix;
    if (!flatten_file_tree(tree, prefix, v2)) return false;
    // A multi-file tree names paths below the root folder, as `files` does;
    // a single file's tree has one key, the torrent's name.
    std::vector<LayoutFile> v1 = v1_layout(info);
    std::sort(v1.begin(), v1.end());
    std::sort(v2.begin(), v2.end());
    return v1 == v2;
}

// The attribute letters of a file entry other than "p", noted in the audit
// (an "l" entry is never created as a link: it is a file like any other).
std::string_view attr_note(uint8_t letter) {
    switch (letter) {
        case 'x':
            return "実行属性 (attr x) 付きのファイルがあります (属性は無視します): ";
        case 'h':
            return "隠し属性 (attr h) 付きのファイルがあります (属性は無視します): ";
        case 'l':
            return "シンボリックリンク (attr l) のファイルがあります (リンクは作成しません): ";
        default:
            return {};
    }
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
    // Pad files are never created, so many may share ".pad/N".
    std::vector<size_t> payload;
    std::vector<std::string> paths;
    for (size_t i = 0; i < files.size(); ++i) {
        if (files[i].kind == FileKind::Pad) continue;
        payload.push_back(i);
        paths.push_back(files[i].relative_path);
    }
    std::vector<std::string> assigned = assign_distinct_paths(paths);
    for (size_t k = 0; k < payload.size(); ++k) {
        const size_t i = payload[k];
        TorrentFileEntry& file = files[i];
        if (assigned[k] == file.relative_path) continue;
        file.relative_path = std::move(assigned[k]);
        if (file.safety_state == FileSafetyState::Safe)
            file.safety_state = FileSafetyState::SanitizedPath;
        ++audit.sanitized_path_count;
        std::string note = std::string(kRenamedForCollisionNote) + file.relative_path;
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

std::ostream& operator<<(std::ostream& out, const ImportFailure& failure) {
    constexpr std::string_view kNames[] = {
        "EmptyFile", "TooLarge", "Malformed",      "RootNotDict",      "NoInfo",
        "NoPieces",  "V2Only",   "HybridMismatch", "InfoHashMismatch",
    };
    const size_t kind = size_t(failure.kind);
    out << (kind < std::size(kNames) ? kNames[kind] : std::string_view("?"));
    if (failure.kind == ImportError::Malformed) out << ": " << failure.reader;
    return out;
}

Result<TorrentItem, ImportFailure> import_torrent_bytes(std::span<const uint8_t> data,
                                                        const std::string& save_dir) {
    auto imported = import_torrent(data, save_dir);
    if (!imported) return fail(std::move(imported.error()));
    return std::move(imported->item);
}

Result<ImportedTorrent, ImportFailure> import_torrent(std::span<const uint8_t> data,
                                                      const std::string& save_dir) {
    if (data.empty()) return fail(ImportFailure{ImportError::EmptyFile, {}});
    if (data.size() > kMaxTorrentFileBytes) return fail(ImportFailure{ImportError::TooLarge, {}});

    auto decoded = bencode_decode(data);
    if (!decoded) return fail(ImportFailure{ImportError::Malformed, std::move(decoded.error())});
    if (!decoded->value.is_dict()) return fail(ImportFailure{ImportError::RootNotDict, {}});
    const BencodeDict& root = decoded->value.as_dict();
    const BencodeValue* info_value = dict_get(root, "info");
    if (!info_value || !info_value->is_dict() || !decoded->info_span_found)
        return fail(ImportFailure{ImportError::NoInfo, {}});
    const BencodeDict& info = info_value->as_dict();

    TorrentItem item;
    const auto info_bytes =
        data.subspan(decoded->info_start, decoded->info_end - decoded->info_start);
    // The hash covers the info bytes exactly as they stand in the file, so
    // unsorted or otherwise non-canonical files keep the swarm's identity.
    Sha1Digest digest = sha1(info_bytes);
    std::copy(digest.begin(), digest.end(), item.info_hash_bytes.begin());
    item.info_hash = to_hex(digest);

    // The info hash above covers the raw bytes; only the shown names change.
    NameReader names(root);
    std::string raw_name = names.name(info);
    PathSanitizeResult name_result = sanitize_relative_path({raw_name});
    item.name = name_result.path;

    item.piece_length = piece_length_of(info);

    const BencodeValue* pieces = dict_get(info, "pieces");
    size_t hash_count = pieces && pieces->is_bytes() ? pieces->as_bytes().size() / 20 : 0;
    const BencodeValue* meta_version = dict_get(info, "meta version");
    const BencodeValue* file_tree = dict_get(info, "file tree");
    const bool v2 = meta_version && meta_version->is_integer() && meta_version->as_integer() == 2 &&
                    file_tree && file_tree->is_dict();
    if (hash_count == 0)
        return fail(ImportFailure{v2 ? ImportError::V2Only : ImportError::NoPieces, {}});
    if (v2 && !hybrid_layouts_agree(info, file_tree->as_dict()))
        return fail(ImportFailure{ImportError::HybridMismatch, {}});
    const Bytes& piece_bytes = pieces->as_bytes();
    item.piece_hashes.resize(hash_count);
    for (size_t i = 0; i < hash_count; ++i)
        std::copy_n(piece_bytes.begin() + ptrdiff_t(i * 20), 20, item.piece_hashes[i].begin());
    item.piece_count = hash_count;

    SecurityAuditSummary audit = new_security_audit();
    const size_t name_notes_at = audit.audit_notes.size();

    const BencodeValue* files = dict_get(info, "files");
    if (files && files->is_list()) {
        for (const auto& element : files->as_list()) {
            if (!element.is_dict()) continue;
            const BencodeDict& entry = element.as_dict();
            uint64_t size = dict_get_u64(entry, "length").value_or(0);
            std::vector<std::string> components{item.name};
            for (std::string& part : names.path(entry)) components.push_back(std::move(part));
            PathSanitizeResult result = sanitize_relative_path(components);
            if (is_pad_entry(entry)) {
                // Never shown, written or counted: only its place in the
                // piece layout matters, and its name says nothing.
                TorrentFileEntry pad;
                pad.relative_path = std::move(result.path);
                pad.size_bytes = size;
                pad.kind = FileKind::Pad;
                item.files.push_back(std::move(pad));
                item.total_bytes = saturating_add(item.total_bytes, size);
                continue;
            }
            record_file_finding(audit, result);
            if (const BencodeValue* attr = dict_get(entry, "attr"); attr && attr->is_bytes()) {
                for (uint8_t letter : attr->as_bytes()) {
                    const std::string_view note = attr_note(letter);
                    if (!note.empty()) audit.audit_notes.push_back(std::string(note) + result.path);
                }
            }
            TorrentFileEntry file;
            file.relative_path = std::move(result.path);
            file.size_bytes = size;
            file.priority = result.state == FileSafetyState::BlockedTraversal
                                ? FilePriority::Skip
                                : FilePriority::Normal;
            file.safety_state = result.state;
            file.warning_note = std::move(result.note);
            item.files.push_back(std::move(file));
            item.total_bytes = saturating_add(item.total_bytes, size);
        }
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

    // Where the names came from goes before the file notes: it explains them.
    const std::vector<std::string> name_notes = names.notes();
    audit.audit_notes.insert(audit.audit_notes.begin() + ptrdiff_t(name_notes_at),
                             name_notes.begin(), name_notes.end());

    item.piece_states.assign(hash_count, PieceState::Pending);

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
        if (!url.starts_with("http://") && !url.starts_with("https://")) continue;
        switch (check_remote_url(url)) {
            case UrlVerdict::Allowed:
                if (std::find(item.web_seeds.begin(), item.web_seeds.end(), url) ==
                    item.web_seeds.end())
                    item.web_seeds.push_back(std::move(url));
                break;
            case UrlVerdict::BlockedInternal:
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
    item.security_audit = std::move(audit);

    item.comment = dict_get_string(root, "comment").value_or(std::string());
    item.created_by = dict_get_string(root, "created by").value_or(std::string(kDefaultCreatedBy));

    item.magnet_uri = "magnet:?xt=urn:btih:" + item.info_hash;
    if (v2) {
        // The v2 info hash (SHA-256 of the same bytes) as a multihash, so v2
        // clients given the link join the same swarm.
        item.magnet_uri += "&xt=urn:btmh:1220" + to_hex(sha256(info_bytes));
    }
    item.magnet_uri += "&dn=" + percent_encode(item.name);
    for (size_t i = 0; i < item.trackers.size() && i < kMagnetTrackerCount; ++i)
        item.magnet_uri += "&tr=" + percent_encode(item.trackers[i].url);

    item.category = classify_category(item.name);

    item.id = new_uuid_v4();
    item.added_at = local_time_now_text();
    item.status = TorrentStatus::Downloading;
    item.save_dir = save_dir;
    return ImportedTorrent{std::move(item), info_bytes};
}

}  // namespace velmora
