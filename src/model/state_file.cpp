#include "model/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>

#include "common/hex.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Names of RiskLevel as the file holds them (index = value), from the
// security module that owns the enum.
const std::array<std::string_view, 3>& risk_level_names() {
    static const std::array<std::string_view, 3> names = {
        risk_level_name(RiskLevel::SafeVerified), risk_level_name(RiskLevel::CautionNotice),
        risk_level_name(RiskLevel::BlockedThreat)};
    return names;
}

// ---------------------------------------------------------------------------
// Writer: appends the pretty form straight into one buffer; no document tree,
// since the file carries 22 lines per piece and is rewritten every few seconds.

class JsonWriter {
  public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void raw(char c) { out_.push_back(c); }

    void newline_indent(int level) {
        out_.push_back('\n');
        size_t n = size_t(level) * 2;
        while (n > kSpaces.size()) {
            out_.append(kSpaces);
            n -= kSpaces.size();
        }
        out_.append(kSpaces.data(), n);
    }

    // Opens the next member or element at `level`: separator, line end, indent.
    void next_entry(bool& first, int level) {
        if (!first) out_.push_back(',');
        first = false;
        newline_indent(level);
    }

    void key(bool& first, int level, std::string_view name) {
        next_entry(first, level);
        out_.push_back('"');
        out_.append(name);
        out_.append("\": ");
    }

    void close(bool first, int level, char bracket) {
        if (!first) newline_indent(level);
        out_.push_back(bracket);
    }

    void string(std::string_view text) {
        // The file must always read back; text that is not UTF-8 is written
        // with U+FFFD in place of the bad bytes instead of making it invalid.
        if (!is_valid_utf8(text)) {
            std::string repaired = lossy_utf8(text);
            escaped(repaired);
        } else {
            escaped(text);
        }
    }

    void optional_string(const std::optional<std::string>& text) {
        if (text) {
            string(*text);
        } else {
            out_.append("null");
        }
    }

    void number(uint64_t value) {
        char buffer[24];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        out_.append(buffer, result.ptr);
    }

    void byte(uint8_t value) {
        const auto& entry = kByteText[value];
        out_.append(entry.data(), size_t(entry[3]));
    }

    // The piece lists hold 22 lines per piece, so they are written with raw
    // stores into space reserved for the worst case, not append by append.
    void hash_list(const std::vector<InfoHashBytes>& hashes, int level) {
        if (hashes.empty()) {
            out_.append("[]");
            return;
        }
        const std::string outer = line_prefix(level + 1);
        const std::string inner = line_prefix(level + 2);
        const size_t per_hash = outer.size() + 1 + 20 * (inner.size() + 3) + outer.size();
        const size_t most = 1 + hashes.size() * per_hash + 2 + 2 * size_t(level);
        const size_t old = out_.size();
        out_.resize_and_overwrite(old + most, [&](char* base, size_t) {
            char* p = base + old;
            *p++ = '[';
            for (size_t h = 0; h < hashes.size(); ++h) {
                // Prefixes start with ','; the first entry of a list skips it.
                p = put(p, h == 0 ? std::string_view(outer).substr(1) : outer);
                *p++ = '[';
                for (size_t i = 0; i < 20; ++i) {
                    p = put(p, i == 0 ? std::string_view(inner).substr(1) : inner);
                    const auto& entry = kByteText[hashes[h][i]];
                    std::memcpy(p, entry.data(), 3);
                    p += entry[3];
                }
                p = put(p, std::string_view(outer).substr(1));
                *p++ = ']';
            }
            p = put(p, std::string_view(line_prefix(level)).substr(1));
            *p++ = ']';
            return size_t(p - base);
        });
    }

    template <size_t N, typename Enum>
    void enum_list(const std::array<std::string_view, N>& names, const std::vector<Enum>& values,
                   int level) {
        if (values.empty()) {
            out_.append("[]");
            return;
        }
        size_t longest = 0;
        for (auto name : names) longest = std::max(longest, name.size());
        const std::string prefix = line_prefix(level + 1);
        const size_t most =
            1 + values.size() * (prefix.size() + longest + 2) + 2 + 2 * size_t(level);
        const size_t old = out_.size();
        out_.resize_and_overwrite(old + most, [&](char* base, size_t) {
            char* p = base + old;
            *p++ = '[';
            for (size_t i = 0; i < values.size(); ++i) {
                p = put(p, i == 0 ? std::string_view(prefix).substr(1) : prefix);
                *p++ = '"';
                p = put(p, enum_text(names, values[i]));
                *p++ = '"';
            }
            p = put(p, std::string_view(line_prefix(level)).substr(1));
            *p++ = ']';
            return size_t(p - base);
        });
    }

    void float32(float value) {
        if (!std::isfinite(value)) {
            out_.append("null");
            return;
        }
        char buffer[32];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        std::string_view digits(buffer, size_t(result.ptr - buffer));
        out_.append(digits);
        // Keep whole numbers recognisable as floats ("1.0", not "1").
        if (digits.find_first_of(".e") == std::string_view::npos) out_.append(".0");
    }

    template <size_t N, typename Enum>
    void enumeration(const std::array<std::string_view, N>& names, Enum value) {
        out_.push_back('"');
        out_.append(enum_text(names, value));
        out_.push_back('"');
    }

    void bytes20(const InfoHashBytes& bytes, int level) {
        out_.push_back('[');
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (i != 0) out_.push_back(',');
            newline_indent(level + 1);
            byte(bytes[i]);
        }
        newline_indent(level);
        out_.push_back(']');
    }

    template <typename T, typename Fn>
    void list(const std::vector<T>& items, int level, Fn&& element) {
        out_.push_back('[');
        bool first = true;
        for (const auto& item : items) {
            next_entry(first, level + 1);
            element(item);
        }
        close(first, level, ']');
    }

  private:
    static constexpr std::string_view kSpaces = "                                ";

    // Decimal text of each byte value, its length in the last element.
    static constexpr auto kByteText = [] {
        std::array<std::array<char, 4>, 256> table{};
        for (int i = 0; i < 256; ++i) {
            int len = i >= 100 ? 3 : i >= 10 ? 2 : 1;
            int v = i;
            for (int d = len - 1; d >= 0; --d) {
                table[size_t(i)][size_t(d)] = char('0' + v % 10);
                v /= 10;
            }
            table[size_t(i)][3] = char(len);
        }
        return table;
    }();

    // "," then a line end and the indentation of `level`.
    static std::string line_prefix(int level) {
        std::string prefix(",\n");
        prefix.append(size_t(level) * 2, ' ');
        return prefix;
    }

    static char* put(char* p, std::string_view text) {
        std::memcpy(p, text.data(), text.size());
        return p + text.size();
    }

    void escaped(std::string_view text) {
        static constexpr char kHex[] = "0123456789abcdef";
        out_.push_back('"');
        size_t run = 0;  // start of the bytes not yet copied
        for (size_t i = 0; i < text.size(); ++i) {
            auto c = static_cast<unsigned char>(text[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            out_.append(text.data() + run, i - run);
            run = i + 1;
            switch (c) {
                case '"':
                    out_.append("\\\"");
                    break;
                case '\\':
                    out_.append("\\\\");
                    break;
                case '\b':
                    out_.append("\\b");
                    break;
                case '\f':
                    out_.append("\\f");
                    break;
                case '\n':
                    out_.append("\\n");
                    break;
                case '\r':
                    out_.append("\\r");
                    break;
                case '\t':
                    out_.append("\\t");
                    break;
                default: {
                    char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                    out_.append(u, sizeof u);
                }
            }
        }
        out_.append(text.data() + run, text.size() - run);
        out_.push_back('"');
    }

    std::string& out_;
};

void write_audit(JsonWriter& w, const SecurityAuditSummary& a, int level) {
    w.raw('{');
    bool first = true;
    const int in = level + 1;
    w.key(first, in, "risk_level");
    w.enumeration(risk_level_names(), a.risk_level);
    w.key(first, in, "bencode_depth_ok");
    w.string(a.bencode_depth_ok);
    w.key(first, in, "path_traversal_check");
    w.string(a.path_traversal_check);
    w.key(first, in, "sha1_integrity_state");
    w.string(a.sha1_integrity_state);
    w.key(first, in, "ssrf_tracker_check");
    w.string(a.ssrf_tracker_check);
    w.key(first, in, "executable_warning_count");
    w.number(a.executable_warning_count);
    w.key(first, in, "sanitized_path_count");
    w.number(a.sanitized_path_count);
    w.key(first, in, "blocked_tracker_count");
    w.number(a.blocked_tracker_count);
    w.key(first, in, "audit_notes");
    w.list(a.audit_notes, in, [&](const std::string& note) { w.string(note); });
    w.close(first, level, '}');
}

void write_file_entry(JsonWriter& w, const TorrentFileEntry& f, int level) {
    w.raw('{');
    bool first = true;
    const int in = level + 1;
    w.key(first, in, "relative_path");
    w.string(f.relative_path);
    w.key(first, in, "size_bytes");
    w.number(f.size_bytes);
    w.key(first, in, "downloaded_bytes");
    w.number(f.downloaded_bytes);
    w.key(first, in, "priority");
    w.enumeration(kFilePriorityNames, f.priority);
    w.key(first, in, "safety_state");
    w.enumeration(kFileSafetyStateNames, f.safety_state);
    w.key(first, in, "warning_note");
    w.optional_string(f.warning_note);
    w.close(first, level, '}');
}

void write_tracker(JsonWriter& w, const TrackerEntry& t, int level) {
    w.raw('{');
    bool first = true;
    const int in = level + 1;
    w.key(first, in, "url");
    w.string(t.url);
    w.key(first, in, "tier");
    w.number(t.tier);
    w.key(first, in, "status_text");
    w.string(t.status_text);
    w.key(first, in, "seeders");
    w.number(t.seeders);
    w.key(first, in, "leechers");
    w.number(t.leechers);
    w.key(first, in, "next_announce_sec");
    w.number(t.next_announce_sec);
    w.close(first, level, '}');
}

void write_peer(JsonWriter& w, const PeerEntry& p, int level) {
    w.raw('{');
    bool first = true;
    const int in = level + 1;
    w.key(first, in, "endpoint");
    w.string(p.endpoint);
    w.key(first, in, "client_name");
    w.string(p.client_name);
    w.key(first, in, "country_code");
    w.string(p.country_code);
    w.key(first, in, "encryption_label");
    w.string(p.encryption_label);
    w.key(first, in, "progress_ratio");
    w.float32(p.progress_ratio);
    w.key(first, in, "down_speed_bps");
    w.number(p.down_speed_bps);
    w.key(first, in, "up_speed_bps");
    w.number(p.up_speed_bps);
    w.key(first, in, "hash_fail_strikes");
    w.number(p.hash_fail_strikes);
    w.close(first, level, '}');
}

void write_item(JsonWriter& w, const TorrentItem& t, int level) {
    w.raw('{');
    bool first = true;
    const int in = level + 1;
    auto strings = [&](const std::string& s) { w.string(s); };
    auto floats = [&](float f) { w.float32(f); };
    w.key(first, in, "id");
    w.string(t.id);
    w.key(first, in, "name");
    w.string(t.name);
    w.key(first, in, "info_hash");
    w.string(t.info_hash);
    w.key(first, in, "info_hash_bytes");
    w.bytes20(t.info_hash_bytes, in);
    w.key(first, in, "magnet_uri");
    w.string(t.magnet_uri);
    w.key(first, in, "category");
    w.enumeration(kTorrentCategoryNames, t.category);
    w.key(first, in, "status");
    w.enumeration(kTorrentStatusNames, t.status);
    w.key(first, in, "total_bytes");
    w.number(t.total_bytes);
    w.key(first, in, "downloaded_bytes");
    w.number(t.downloaded_bytes);
    w.key(first, in, "uploaded_bytes");
    w.number(t.uploaded_bytes);
    w.key(first, in, "download_speed_bps");
    w.number(t.download_speed_bps);
    w.key(first, in, "upload_speed_bps");
    w.number(t.upload_speed_bps);
    w.key(first, in, "piece_length");
    w.number(t.piece_length);
    w.key(first, in, "piece_count");
    w.number(t.piece_count);
    w.key(first, in, "piece_hashes");
    w.hash_list(t.piece_hashes, in);
    w.key(first, in, "piece_states");
    w.enum_list(kPieceStateNames, t.piece_states, in);
    w.key(first, in, "files");
    w.list(t.files, in, [&](const TorrentFileEntry& f) { write_file_entry(w, f, in + 1); });
    w.key(first, in, "trackers");
    w.list(t.trackers, in, [&](const TrackerEntry& e) { write_tracker(w, e, in + 1); });
    w.key(first, in, "web_seeds");
    w.list(t.web_seeds, in, strings);
    w.key(first, in, "peers");
    w.list(t.peers, in, [&](const PeerEntry& p) { write_peer(w, p, in + 1); });
    w.key(first, in, "banned_peers");
    w.list(t.banned_peers, in, strings);
    w.key(first, in, "security_audit");
    write_audit(w, t.security_audit, in);
    w.key(first, in, "save_dir");
    w.string(t.save_dir);
    w.key(first, in, "created_by");
    w.string(t.created_by);
    w.key(first, in, "comment");
    w.string(t.comment);
    w.key(first, in, "added_at");
    w.string(t.added_at);
    w.key(first, in, "speed_history_down");
    w.list(t.speed_history_down, in, floats);
    w.key(first, in, "speed_history_up");
    w.list(t.speed_history_up, in, floats);
    w.key(first, in, "error_detail");
    w.optional_string(t.error_detail);
    w.close(first, level, '}');
}

void write_settings(JsonWriter& w, const AppSettings& s, int level) {
    w.raw('{');
    bool first = true;
    const int in = level + 1;
    w.key(first, in, "theme");
    w.enumeration(kThemeKindNames, s.theme);
    w.key(first, in, "layout_mode");
    w.enumeration(kLayoutModeNames, s.layout_mode);
    w.key(first, in, "default_save_dir");
    w.string(s.default_save_dir);
    w.key(first, in, "max_download_mbps");
    w.number(s.max_download_mbps);
    w.key(first, in, "max_upload_mbps");
    w.number(s.max_upload_mbps);
    w.key(first, in, "listen_port");
    w.number(s.listen_port);
    w.key(first, in, "encryption_policy");
    w.enumeration(kEncryptionPolicyNames, s.encryption_policy);
    w.key(first, in, "path_traversal_guard");
    w.enumeration(kGuardPolicyNames, s.path_traversal_guard);
    w.key(first, in, "ssrf_tracker_guard");
    w.enumeration(kGuardPolicyNames, s.ssrf_tracker_guard);
    w.key(first, in, "quarantine_executables");
    w.enumeration(kGuardPolicyNames, s.quarantine_executables);
    w.key(first, in, "strict_sha1_piece_check");
    w.enumeration(kGuardPolicyNames, s.strict_sha1_piece_check);
    w.key(first, in, "auto_ban_poison_peers");
    w.enumeration(kGuardPolicyNames, s.auto_ban_poison_peers);
    w.key(first, in, "close_button_behavior");
    w.enumeration(kCloseButtonBehaviorNames, s.close_button_behavior);
    w.close(first, level, '}');
}

// Size of the pretty form with room to spare, so that the piece lists never
// make the buffer move (a move of tens of megabytes costs more than the rest).
size_t estimated_size(const std::vector<TorrentItem>& torrents) {
    size_t total = 4096;
    for (const auto& t : torrents) {
        // A piece hash takes at most 21 lines of up to 16 bytes at the
        // depth the state file writes it, plus its closing line.
        total += 8192 + t.piece_hashes.size() * 400 + t.piece_states.size() * 32 +
                 (t.files.size() + t.trackers.size() + t.peers.size()) * 512 +
                 (t.speed_history_down.size() + t.speed_history_up.size()) * 32;
    }
    return total;
}

// ---------------------------------------------------------------------------
// Reader: a SAX handler that fills the records directly while nlohmann's
// lexer walks the text. It keeps a stack of what each open container is and
// where its values go, so every rule of the format is checked on the way.

// What a value position expects.
enum class Slot : uint8_t {
    Invalid,  // no value may stand here (the reason is already recorded)
    Skip,     // value of an unknown key: any JSON is accepted and dropped
    String,
    OptString,
    U64,
    U32,
    U16,
    U8,
    F32,
    Enum,
    Bytes20,
    State,
    Settings,
    Item,
    File,
    Tracker,
    Peer,
    Audit,
    StringList,
    FloatList,
    Bytes20List,
    PieceStateList,
    ItemList,
    FileList,
    TrackerList,
    PeerList,
};

struct Target {
    Slot slot = Slot::Skip;
    void* ptr = nullptr;
    std::span<const std::string_view> names{};  // enum names for Slot::Enum
};

template <size_t N>
std::span<const std::string_view> names_of(const std::array<std::string_view, N>& table) {
    return std::span<const std::string_view>(table.data(), N);
}

constexpr std::array<std::string_view, 2> kStateFields = {"settings", "torrents"};
constexpr std::array<std::string_view, 13> kSettingsFields = {"theme",
                                                              "layout_mode",
                                                              "default_save_dir",
                                                              "max_download_mbps",
                                                              "max_upload_mbps",
                                                              "listen_port",
                                                              "encryption_policy",
                                                              "path_traversal_guard",
                                                              "ssrf_tracker_guard",
                                                              "quarantine_executables",
                                                              "strict_sha1_piece_check",
                                                              "auto_ban_poison_peers",
                                                              "close_button_behavior"};
constexpr std::array<std::string_view, 29> kItemFields = {"id",
                                                          "name",
                                                          "info_hash",
                                                          "info_hash_bytes",
                                                          "magnet_uri",
                                                          "category",
                                                          "status",
                                                          "total_bytes",
                                                          "downloaded_bytes",
                                                          "uploaded_bytes",
                                                          "download_speed_bps",
                                                          "upload_speed_bps",
                                                          "piece_length",
                                                          "piece_count",
                                                          "piece_hashes",
                                                          "piece_states",
                                                          "files",
                                                          "trackers",
                                                          "web_seeds",
                                                          "peers",
                                                          "banned_peers",
                                                          "security_audit",
                                                          "save_dir",
                                                          "created_by",
                                                          "comment",
                                                          "added_at",
                                                          "speed_history_down",
                                                          "speed_history_up",
                                                          "error_detail"};
constexpr std::array<std::string_view, 6> kFileFields = {
    "relative_path", "size_bytes", "downloaded_bytes", "priority", "safety_state", "warning_note"};
constexpr std::array<std::string_view, 6> kTrackerFields = {
    "url", "tier", "status_text", "seeders", "leechers", "next_announce_sec"};
constexpr std::array<std::string_view, 8> kPeerFields = {
    "endpoint",       "client_name",    "country_code", "encryption_label",
    "progress_ratio", "down_speed_bps", "up_speed_bps", "hash_fail_strikes"};
constexpr std::array<std::string_view, 9> kAuditFields = {
    "risk_level",           "bencode_depth_ok",      "path_traversal_check",
    "sha1_integrity_state", "ssrf_tracker_check",    "executable_warning_count",
    "sanitized_path_count", "blocked_tracker_count", "audit_notes"};

constexpr uint64_t all_fields(size_t n) {
    return (uint64_t(1) << n) - 1;
}
constexpr uint64_t bit(int i) {
    return uint64_t(1) << i;
}

// Fields that may be missing (their struct defaults are the absent values).
constexpr uint64_t kSettingsOptional = bit(12);
constexpr uint64_t kItemOptional = bit(3) | bit(18) | bit(20) | bit(28);

std::span<const std::string_view> record_fields(Slot record) {
    switch (record) {
        case Slot::State:
            return names_of(kStateFields);
        case Slot::Settings:
            return names_of(kSettingsFields);
        case Slot::Item:
            return names_of(kItemFields);
        case Slot::File:
            return names_of(kFileFields);
        case Slot::Tracker:
            return names_of(kTrackerFields);
        case Slot::Peer:
            return names_of(kPeerFields);
        case Slot::Audit:
            return names_of(kAuditFields);
        default:
            return {};
    }
}

uint64_t required_fields(Slot record) {
    auto count = record_fields(record).size();
    uint64_t optional = record == Slot::Settings ? kSettingsOptional
                        : record == Slot::Item   ? kItemOptional
                                                 : 0;
    return all_fields(count) & ~optional;
}

template <typename Enum, size_t N>
Target enum_target(Enum& value, const std::array<std::string_view, N>& names) {
    return {Slot::Enum, &value, names_of(names)};
}

Target field_target(Slot record, void* ptr, int field) {
    switch (record) {
        case Slot::State: {
            auto& s = *static_cast<PersistedState*>(ptr);
            return field == 0 ? Target{Slot::Settings, &s.settings}
                              : Target{Slot::ItemList, &s.torrents};
        }
        case Slot::Settings: {
            auto& s = *static_cast<AppSettings*>(ptr);
            switch (field) {
                case 0:
                    return enum_target(s.theme, kThemeKindNames);
                case 1:
                    return enum_target(s.layout_mode, kLayoutModeNames);
                case 2:
                    return {Slot::String, &s.default_save_dir};
                case 3:
                    return {Slot::U32, &s.max_download_mbps};
                case 4:
                    return {Slot::U32, &s.max_upload_mbps};
                case 5:
                    return {Slot::U16, &s.listen_port};
                case 6:
                    return enum_target(s.encryption_policy, kEncryptionPolicyNames);
                case 7:
                    return enum_target(s.path_traversal_guard, kGuardPolicyNames);
                case 8:
                    return enum_target(s.ssrf_tracker_guard, kGuardPolicyNames);
                case 9:
                    return enum_target(s.quarantine_executables, kGuardPolicyNames);
                case 10:
                    return enum_target(s.strict_sha1_piece_check, kGuardPolicyNames);
                case 11:
                    return enum_target(s.auto_ban_poison_peers, kGuardPolicyNames);
                default:
                    return enum_target(s.close_button_behavior, kCloseButtonBehaviorNames);
            }
        }
        case Slot::Item: {
            auto& t = *static_cast<TorrentItem*>(ptr);
            switch (field) {
                case 0:
                    return {Slot::String, &t.id};
                case 1:
                    return {Slot::String, &t.name};
                case 2:
                    return {Slot::String, &t.info_hash};
                case 3:
                    return {Slot::Bytes20, &t.info_hash_bytes};
                case 4:
                    return {Slot::String, &t.magnet_uri};
                case 5:
                    return enum_target(t.category, kTorrentCategoryNames);
                case 6:
                    return enum_target(t.status, kTorrentStatusNames);
                case 7:
                    return {Slot::U64, &t.total_bytes};
                case 8:
                    return {Slot::U64, &t.downloaded_bytes};
                case 9:
                    return {Slot::U64, &t.uploaded_bytes};
                case 10:
                    return {Slot::U64, &t.download_speed_bps};
                case 11:
                    return {Slot::U64, &t.upload_speed_bps};
                case 12:
                    return {Slot::U64, &t.piece_length};
                case 13:
                    return {Slot::U64, &t.piece_count};
                case 14:
                    return {Slot::Bytes20List, &t.piece_hashes};
                case 15:
                    return {Slot::PieceStateList, &t.piece_states};
                case 16:
                    return {Slot::FileList, &t.files};
                case 17:
                    return {Slot::TrackerList, &t.trackers};
                case 18:
                    return {Slot::StringList, &t.web_seeds};
                case 19:
                    return {Slot::PeerList, &t.peers};
                case 20:
                    return {Slot::StringList, &t.banned_peers};
                case 21:
                    return {Slot::Audit, &t.security_audit};
                case 22:
                    return {Slot::String, &t.save_dir};
                case 23:
                    return {Slot::String, &t.created_by};
                case 24:
                    return {Slot::String, &t.comment};
                case 25:
                    return {Slot::String, &t.added_at};
                case 26:
                    return {Slot::FloatList, &t.speed_history_down};
                case 27:
                    return {Slot::FloatList, &t.speed_history_up};
                default:
                    return {Slot::OptString, &t.error_detail};
            }
        }
        case Slot::File: {
            auto& f = *static_cast<TorrentFileEntry*>(ptr);
            switch (field) {
                case 0:
                    return {Slot::String, &f.relative_path};
                case 1:
                    return {Slot::U64, &f.size_bytes};
                case 2:
                    return {Slot::U64, &f.downloaded_bytes};
                case 3:
                    return enum_target(f.priority, kFilePriorityNames);
                case 4:
                    return enum_target(f.safety_state, kFileSafetyStateNames);
                default:
                    return {Slot::OptString, &f.warning_note};
            }
        }
        case Slot::Tracker: {
            auto& t = *static_cast<TrackerEntry*>(ptr);
            switch (field) {
                case 0:
                    return {Slot::String, &t.url};
                case 1:
                    return {Slot::U64, &t.tier};
                case 2:
                    return {Slot::String, &t.status_text};
                case 3:
                    return {Slot::U32, &t.seeders};
                case 4:
                    return {Slot::U32, &t.leechers};
                default:
                    return {Slot::U32, &t.next_announce_sec};
            }
        }
        case Slot::Peer: {
            auto& p = *static_cast<PeerEntry*>(ptr);
            switch (field) {
                case 0:
                    return {Slot::String, &p.endpoint};
                case 1:
                    return {Slot::String, &p.client_name};
                case 2:
                    return {Slot::String, &p.country_code};
                case 3:
                    return {Slot::String, &p.encryption_label};
                case 4:
                    return {Slot::F32, &p.progress_ratio};
                case 5:
                    return {Slot::U64, &p.down_speed_bps};
                case 6:
                    return {Slot::U64, &p.up_speed_bps};
                default:
                    return {Slot::U8, &p.hash_fail_strikes};
            }
        }
        case Slot::Audit: {
            auto& a = *static_cast<SecurityAuditSummary*>(ptr);
            switch (field) {
                case 0:
                    return enum_target(a.risk_level, risk_level_names());
                case 1:
                    return {Slot::String, &a.bencode_depth_ok};
                case 2:
                    return {Slot::String, &a.path_traversal_check};
                case 3:
                    return {Slot::String, &a.sha1_integrity_state};
                case 4:
                    return {Slot::String, &a.ssrf_tracker_check};
                case 5:
                    return {Slot::U64, &a.executable_warning_count};
                case 6:
                    return {Slot::U64, &a.sanitized_path_count};
                case 7:
                    return {Slot::U64, &a.blocked_tracker_count};
                default:
                    return {Slot::StringList, &a.audit_notes};
            }
        }
        default:
            return {};
    }
}

// Appends a default element to a list and says where its value goes.
template <typename T>
T& append(void* list) {
    return static_cast<std::vector<T>*>(list)->emplace_back();
}

Target element_target(Slot list, void* ptr) {
    switch (list) {
        case Slot::StringList:
            return {Slot::String, &append<std::string>(ptr)};
        case Slot::FloatList:
            return {Slot::F32, &append<float>(ptr)};
        case Slot::Bytes20List:
            return {Slot::Bytes20, &append<InfoHashBytes>(ptr)};
        case Slot::PieceStateList:
            return enum_target(append<PieceState>(ptr), kPieceStateNames);
        case Slot::ItemList:
            return {Slot::Item, &append<TorrentItem>(ptr)};
        case Slot::FileList:
            return {Slot::File, &append<TorrentFileEntry>(ptr)};
        case Slot::TrackerList:
            return {Slot::Tracker, &append<TrackerEntry>(ptr)};
        case Slot::PeerList:
            return {Slot::Peer, &append<PeerEntry>(ptr)};
        default:
            return {};
    }
}

bool is_record(Slot s) {
    return s >= Slot::State && s <= Slot::Audit;
}
bool is_list(Slot s) {
    return s >= Slot::StringList && s <= Slot::PeerList;
}

constexpr size_t kMaxDepth = 128;
constexpr int kNoField = -1;
constexpr int kUnknownField = -2;

class StateReader {
  public:
    using json = nlohmann::json;

    explicit StateReader(PersistedState& state) : state_(state) { stack_.reserve(16); }

    const std::string& error() const { return error_; }

    bool null() {
        if (!stack_.empty() && stack_.back().kind == Kind::EnumObject) {
            auto& frame = stack_.back();
            if (frame.count != 1) return fail("enum object must hold one key with null");
            frame.count = 2;
            return true;
        }
        Target t = next_target();
        switch (t.slot) {
            case Slot::Skip:
                return true;
            case Slot::OptString:
                *static_cast<std::optional<std::string>*>(t.ptr) = std::nullopt;
                return true;
            case Slot::F32:
                // NaN and infinities are written as null; NaN stands for all of them.
                *static_cast<float*>(t.ptr) = std::numeric_limits<float>::quiet_NaN();
                return true;
            default:
                return wrong_type("null");
        }
    }

    bool boolean(bool) {
        Target t = next_target();
        return t.slot == Slot::Skip || wrong_type("boolean");
    }

    bool number_integer(json::number_integer_t value) {
        if (value >= 0) return number_unsigned(json::number_unsigned_t(value));
        Target t = next_target();
        if (t.slot == Slot::Skip) return true;
        if (t.slot == Slot::F32) {
            *static_cast<float*>(t.ptr) = float(value);
            return true;
        }
        return is_unsigned(t.slot) ? fail("negative number for an unsigned field")
                                   : wrong_type("number");
    }

    bool number_unsigned(json::number_unsigned_t value) {
        Target t = next_target();
        switch (t.slot) {
            case Slot::Skip:
                return true;
            case Slot::U64:
                *static_cast<uint64_t*>(t.ptr) = value;
                return true;
            case Slot::U32:
                return store<uint32_t>(t.ptr, value);
            case Slot::U16:
                return store<uint16_t>(t.ptr, value);
            case Slot::U8:
                return store<uint8_t>(t.ptr, value);
            case Slot::F32:
                *static_cast<float*>(t.ptr) = float(value);
                return true;
            default:
                return wrong_type("number");
        }
    }

    bool number_float(json::number_float_t value, const std::string& text) {
        Target t = next_target();
        if (t.slot == Slot::Skip) return true;
        if (t.slot != Slot::F32) return wrong_type("fractional number");
        // Straight from the digits: going through double first could round twice.
        float parsed = 0;
        auto result = std::from_chars(text.data(), text.data() + text.size(), parsed);
        if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
            parsed = float(value);  // beyond float range: infinity or zero
        }
        *static_cast<float*>(t.ptr) = parsed;
        return true;
    }

    bool string(std::string& value) {
        Target t = next_target();
        switch (t.slot) {
            case Slot::Skip:
                return true;
            case Slot::String:
                *static_cast<std::string*>(t.ptr) = std::move(value);
                return true;
            case Slot::OptString:
                *static_cast<std::optional<std::string>*>(t.ptr) = std::move(value);
                return true;
            case Slot::Enum:
                return set_enum(t, value);
            default:
                return wrong_type("string");
        }
    }

    bool binary(json::binary_t&) { return fail("binary value"); }

    bool start_object(std::size_t) {
        Target t = next_target();
        if (t.slot == Slot::Skip) return push({Kind::Skip});
        if (t.slot == Slot::Enum) return push({Kind::EnumObject, t.slot, t.ptr, t.names});
        if (!is_record(t.slot)) return wrong_type("object");
        return push({Kind::Record, t.slot, t.ptr});
    }

    bool key(std::string& name) {
        auto& frame = stack_.back();
        if (frame.kind == Kind::EnumObject) {
            if (frame.count != 0) return fail("enum object must hold one key");
            frame.count = 1;
            return set_enum({Slot::Enum, frame.ptr, frame.names}, name);
        }
        if (frame.kind != Kind::Record) return true;
        auto fields = record_fields(frame.slot);
        for (size_t i = 0; i < fields.size(); ++i) {
            if (fields[i] != name) continue;
            if (frame.count & bit(int(i))) return fail("duplicate key \"" + name + "\"");
            frame.count |= bit(int(i));
            frame.pending = int(i);
            return true;
        }
        if (std::find(frame.unknown_keys.begin(), frame.unknown_keys.end(), name) !=
            frame.unknown_keys.end()) {
            return fail("duplicate key \"" + name + "\"");
        }
        frame.unknown_keys.push_back(name);
        frame.pending = kUnknownField;
        return true;
    }

    bool end_object() {
        auto& frame = stack_.back();
        if (frame.kind == Kind::EnumObject && frame.count != 2) {
            return fail("enum object must hold one key with null");
        }
        if (frame.kind == Kind::Record) {
            uint64_t missing = required_fields(frame.slot) & ~frame.count;
            if (missing != 0) {
                auto fields = record_fields(frame.slot);
                return fail("missing key \"" +
                            std::string(fields[size_t(__builtin_ctzll(missing))]) + "\"");
            }
        }
        stack_.pop_back();
        return true;
    }

    bool start_array(std::size_t) {
        Target t = next_target();
        if (t.slot == Slot::Skip) return push({Kind::Skip});
        if (t.slot == Slot::Bytes20) return push({Kind::Bytes20, t.slot, t.ptr});
        if (!is_list(t.slot)) return wrong_type("array");
        return push({Kind::List, t.slot, t.ptr});
    }

    bool end_array() {
        auto& frame = stack_.back();
        if (frame.kind == Kind::Bytes20 && frame.count != 20) {
            return fail("a 20-byte array needs exactly 20 numbers");
        }
        stack_.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        if (error_.empty()) error_ = e.what();
        return false;
    }

  private:
    enum class Kind : uint8_t { Record, List, Bytes20, EnumObject, Skip };

    struct Frame {
        Kind kind;
        Slot slot = Slot::Skip;
        void* ptr = nullptr;
        std::span<const std::string_view> names{};
        // Record: bit mask of the keys seen. Bytes20: bytes read. EnumObject:
        // 0 before the key, 1 after it, 2 after its null value.
        uint64_t count = 0;
        int pending = kNoField;
        // Record: keys of later versions seen so far (a repeated one makes
        // the document invalid, as a repeated known key does).
        std::vector<std::string> unknown_keys{};
    };

    static bool is_unsigned(Slot s) {
        return s == Slot::U64 || s == Slot::U32 || s == Slot::U16 || s == Slot::U8;
    }

    // Where the value that the lexer just read belongs.
    Target next_target() {
        if (stack_.empty()) {
            if (root_taken_) return {};
            root_taken_ = true;
            return {Slot::State, &state_};
        }
        auto& frame = stack_.back();
        switch (frame.kind) {
            case Kind::Record: {
                int field = frame.pending;
                frame.pending = kNoField;
                if (field < 0) return {};
                return field_target(frame.slot, frame.ptr, field);
            }
            case Kind::List:
                return element_target(frame.slot, frame.ptr);
            case Kind::Bytes20: {
                if (frame.count >= 20) {
                    fail("a 20-byte array needs exactly 20 numbers");
                    return {Slot::Invalid};
                }
                auto& bytes = *static_cast<InfoHashBytes*>(frame.ptr);
                return {Slot::U8, &bytes[frame.count++]};
            }
            case Kind::EnumObject:
                fail("enum object must hold one key with null");
                return {Slot::Invalid};
            case Kind::Skip:
                return {};
        }
        return {};
    }

    bool push(Frame frame) {
        if (stack_.size() >= kMaxDepth) return fail("nesting deeper than 128 levels");
        stack_.push_back(frame);
        return true;
    }

    template <typename T>
    bool store(void* target, uint64_t value) {
        if (value > std::numeric_limits<T>::max()) {
            return fail("number " + std::to_string(value) + " out of range");
        }
        *static_cast<T*>(target) = T(value);
        return true;
    }

    bool set_enum(const Target& t, std::string_view name) {
        for (size_t i = 0; i < t.names.size(); ++i) {
            if (t.names[i] == name) {
                *static_cast<uint8_t*>(t.ptr) = uint8_t(i);
                return true;
            }
        }
        return fail("unknown variant \"" + std::string(name) + "\"");
    }

    bool wrong_type(const char* what) { return fail(std::string("unexpected ") + what); }

    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    PersistedState& state_;
    std::vector<Frame> stack_;
    bool root_taken_ = false;
    std::string error_;
};

// ---------------------------------------------------------------------------
// File handling.

void ignore_create_directories(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
}

enum class ReadOutcome : uint8_t { Ok, Missing, Unreadable };

ReadOutcome read_whole_file(const fs::path& path, std::string& out) {
    // Non-blocking open so that a FIFO planted at the path cannot hang start-up.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Unreadable;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return ReadOutcome::Unreadable;
    }
    // Read straight into the result; the size is only a hint (the file may
    // still change), so read until end of file. The spare byte lets the
    // usual case see the end without growing.
    out.clear();
    size_t filled = 0;
    size_t capacity = size_t(info.st_size) + 1;
    bool done = false;
    ReadOutcome outcome = ReadOutcome::Ok;
    while (!done) {
        if (filled == capacity) capacity *= 2;
        out.resize_and_overwrite(capacity, [&](char* data, size_t size) {
            ssize_t n = ::read(fd, data + filled, size - filled);
            if (n > 0) {
                filled += size_t(n);
            } else if (n == 0) {
                done = true;
            } else if (errno != EINTR) {
                outcome = ReadOutcome::Unreadable;
                done = true;
            }
            return filled;
        });
    }
    ::close(fd);
    return outcome;
}

std::string timestamp_suffix() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32];
    size_t n = std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &local);
    return std::string(buffer, n);
}

// Moves an unreadable state file out of the way under a name that no other
// file holds, so the default state written next cannot destroy it.
bool preserve_unreadable(const fs::path& path) {
    std::string base = path.native() + ".corrupt-" + timestamp_suffix();
    for (int attempt = 1; attempt <= 1000; ++attempt) {
        std::string candidate = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) ==
            0) {
            return true;
        }
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) return false;
        // The file system cannot refuse to replace; check by hand instead.
        std::error_code ec;
        if (fs::exists(candidate, ec) || ec) continue;
        return ::rename(path.c_str(), candidate.c_str()) == 0;
    }
    return false;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(size_t(n));
    }
    return true;
}

void sync_directory(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

constexpr std::string_view kTempInfix = ".tmp-";
constexpr size_t kTempRandomLength = 6;  // mkostemp's XXXXXX

// Temporary file in the same directory, written whole and flushed, then
// renamed over the old one: a crash or a full disk leaves either the old
// file or the new one, never a truncated mix.
// `folder_refused` tells whether the folder took no new file (as opposed to
// a write that failed, such as on a full disk).
Result<void> replace_file_atomically(const fs::path& path, std::string_view data,
                                     bool& folder_refused) {
    auto refused_by_folder = [](int error) {
        return error == EACCES || error == EPERM || error == EROFS;
    };
    folder_refused = false;
    std::string temp = path.native() + std::string(kTempInfix) + "XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        folder_refused = refused_by_folder(errno);
        return fail(std::strerror(errno));
    }
    bool ok = write_all(fd, data) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        const int error = errno;
        ::unlink(temp.c_str());
        return fail(std::strerror(error));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        folder_refused = refused_by_folder(error);
        ::unlink(temp.c_str());
        return fail(std::strerror(error));
    }
    sync_directory(path.parent_path());
    return {};
}

// Rewrites an existing file where it stands, for a folder that refuses new
// files: written from the start, cut to the new length, flushed. Not atomic,
// so only the fallback.
Result<void> rewrite_in_place(const fs::path& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return fail(std::strerror(errno));
    struct stat info {};
    // Space first, so a full disk fails before a byte of the old content goes.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
              (data.empty() || ::posix_fallocate(fd, 0, off_t(data.size())) == 0);
    if (ok) {
        size_t done = 0;
        while (ok && done < data.size()) {
            ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, off_t(done));
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) done += size_t(n);
        }
        ok = ok && ::ftruncate(fd, off_t(data.size())) == 0 && ::fsync(fd) == 0;
    }
    const int error = ok ? 0 : (errno != 0 ? errno : EINVAL);
    ok = ::close(fd) == 0 && ok;
    if (!ok) return fail(std::strerror(error != 0 ? error : errno));
    return {};
}

// Where a save goes: through a symbolic link to its target, so a linked
// state file keeps pointing where it pointed.
fs::path write_target(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    fs::path target = fs::weakly_canonical(path, ec);
    return ec ? path : target;
}

// The file that the last load found but could not read or set aside: it is
// the user's data and no fallback may write over it. Interface thread only.
fs::path& unreadable_kept_path() {
    static fs::path path;
    return path;
}

// Temporary files a killed save left behind ("client_state.json.tmp-Ab12Cd").
void remove_stale_temporaries(const fs::path& path) {
    const std::string prefix = path.filename().native() + std::string(kTempInfix);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(path.parent_path(), ec)) {
        const std::string name = entry.path().filename().native();
        if (name.size() != prefix.size() + kTempRandomLength || !name.starts_with(prefix)) continue;
        const bool random_part = std::all_of(name.begin() + ptrdiff_t(prefix.size()), name.end(),
                                             [](char c) { return std::isalnum(uint8_t(c)) != 0; });
        std::error_code type_ec;
        if (random_part && entry.is_regular_file(type_ec) && !entry.is_symlink(type_ec)) {
            ::unlink(entry.path().c_str());
        }
    }
}

bool is_sample_task(const TorrentItem& item) {
    return (item.name == "ubuntu-24.04.1-desktop-amd64.iso" && item.piece_count == 64) ||
           item.name == "Blender_4.3_OpenMovie_SpriteFright_4K_Master.zip";
}

// Records the engine cannot run safely are kept (they are the user's data)
// but loaded as Error: a second record with an id already taken gets a new
// one; one whose info hash an earlier record holds would write the same
// files; one whose counts disagree would make the engine allocate from a
// number the file does not back.
void mark_unrunnable_records(std::vector<TorrentItem>& torrents) {
    std::vector<std::string_view> ids;
    std::vector<InfoHashBytes> hashes;
    ids.reserve(torrents.size());
    hashes.reserve(torrents.size());
    for (auto& item : torrents) {
        if (std::find(ids.begin(), ids.end(), item.id) != ids.end()) item.id = new_uuid_v4();
        ids.push_back(item.id);
        const bool zero_hash = item.info_hash_bytes == InfoHashBytes{};
        const bool duplicate = !zero_hash && std::find(hashes.begin(), hashes.end(),
                                                       item.info_hash_bytes) != hashes.end();
        if (!zero_hash) hashes.push_back(item.info_hash_bytes);
        if (duplicate) {
            item.status = TorrentStatus::Error;
            item.error_detail = std::string(kTextDuplicateInfoHash);
        } else if (auto problem = record_inconsistency(item)) {
            item.status = TorrentStatus::Error;
            item.error_detail = std::string(kTextInconsistentRecord) + *problem;
        }
    }
}

void repair_loaded(std::vector<TorrentItem>& torrents) {
    std::erase_if(torrents, is_sample_task);
    for (auto& item : torrents) {
        bool all_zero = true;
        for (uint8_t b : item.info_hash_bytes) all_zero = all_zero && b == 0;
        if (all_zero) {
            if (auto digest = parse_hex_digest(trim_unicode(item.info_hash))) {
                std::copy(digest->begin(), digest->end(), item.info_hash_bytes.begin());
            }
        }
        item.download_speed_bps = 0;
        item.upload_speed_bps = 0;
    }
    mark_unrunnable_records(torrents);
}

PersistedState default_state(const fs::path& path, bool preserve_existing) {
    PersistedState state;
    state.settings = default_settings();
    ignore_create_directories(fs::path(state.settings.default_save_dir));
    // Writing over a file that could not be kept aside would destroy it.
    if (!preserve_existing || preserve_unreadable(path)) {
        (void)write_state(state);
    } else {
        unreadable_kept_path() = write_target(path);
    }
    return state;
}

void serialize_into(std::string& out, const PersistedState& state) {
    out.clear();
    out.reserve(estimated_size(state.torrents));
    JsonWriter w(out);
    w.raw('{');
    bool first = true;
    w.key(first, 1, "settings");
    write_settings(w, state.settings, 1);
    w.key(first, 1, "torrents");
    w.list(state.torrents, 1, [&](const TorrentItem& item) { write_item(w, item, 2); });
    w.close(first, 0, '}');
}

}  // namespace

fs::path state_file_path() {
    fs::path path = state_file_location();
    ignore_create_directories(path.parent_path());
    return path;
}

std::string serialize_state(const PersistedState& state) {
    std::string out;
    serialize_into(out, state);
    return out;
}

std::string serialize_torrent_item(const TorrentItem& item) {
    std::string out;
    out.reserve(estimated_size({}) + item.piece_hashes.size() * 400);
    JsonWriter w(out);
    write_item(w, item, 0);
    return out;
}

Result<PersistedState> parse_state(std::string_view json) {
    // The file is written without a byte-order mark; the lexer would skip one
    // silently, so refuse it here to keep the reader strict.
    if (json.starts_with("\xEF\xBB\xBF")) return fail("byte-order mark before the document");
    // The lexer takes a NUL byte for the end of the input, which would let
    // anything after one pass; no valid document holds a raw NUL.
    if (json.find('\0') != std::string_view::npos) return fail("NUL byte in the document");
    PersistedState state;
    StateReader reader(state);
    bool ok = nlohmann::json::sax_parse(json.data(), json.data() + json.size(), &reader,
                                        nlohmann::json::input_format_t::json, true, false);
    if (!ok) return fail(reader.error().empty() ? "invalid document" : reader.error());
    return state;
}

Result<void> write_state(const PersistedState& state) {
    const fs::path path = write_target(state_file_path());
    // The buffer is kept between saves: the file is rewritten every few
    // seconds, and touching tens of fresh megabytes each time costs more
    // than writing them.
    thread_local std::string buffer;
    try {
        serialize_into(buffer, state);
    } catch (const std::bad_alloc&) {
        std::string().swap(buffer);
        return fail(std::strerror(ENOMEM));
    }
    bool folder_refused = false;
    auto saved = replace_file_atomically(path, buffer, folder_refused);
    // A folder that takes no new file (read-only, or not ours) may still hold
    // a writable state file: rewrite that one in place, unless it is the
    // unreadable file the last load kept as it was.
    std::error_code ec;
    if (!saved && folder_refused && path != unreadable_kept_path() && fs::exists(path, ec)) {
        saved = rewrite_in_place(path, buffer);
    }
    // Give memory back after a big task has been removed.
    if (buffer.capacity() > 4 * estimated_size(state.torrents)) std::string().swap(buffer);
    return saved;
}

Result<std::string> read_state_file(const fs::path& path) {
    std::string bytes;
    switch (read_whole_file(path, bytes)) {
        case ReadOutcome::Ok:
            return bytes;
        case ReadOutcome::Missing:
            return fail(std::strerror(ENOENT));
        case ReadOutcome::Unreadable:
            break;
    }
    return fail("unreadable");
}

PersistedState load_state() {
    fs::path path = state_file_path();
    unreadable_kept_path().clear();
    remove_stale_temporaries(write_target(path));
    std::string bytes;
    switch (read_whole_file(path, bytes)) {
        case ReadOutcome::Missing:
            return default_state(path, false);
        case ReadOutcome::Unreadable:
            return default_state(path, true);
        case ReadOutcome::Ok:
            break;
    }
    auto parsed = parse_state(bytes);
    if (!parsed) return default_state(path, true);
    PersistedState state = std::move(*parsed);
    repair_loaded(state.torrents);
    ignore_create_directories(fs::path(state.settings.default_save_dir));
    return state;
}

}  // namespace velmora
