// The state file's writer: the pretty form of the records, walked through
// the field tables of state_file_schema.cpp.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "model/state_file_schema.hpp"

namespace velmora {

namespace state_schema {

namespace {

// Appends the text straight into one buffer; no document tree, since the
// file may hold tens of megabytes of digests and is rewritten every few
// seconds.

class JsonWriter {
  public:
    // Appends after whatever `out` already holds, and keeps only a reference, so the string must
    // outlive the writer.
    explicit JsonWriter(std::string& out) : out_(out) {}

    void raw(char c) { out_.push_back(c); }

    // Records written while this is set stand on one line, without spaces.
    bool compact = false;

    void newline_indent(int level) {
        if (compact) return;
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
        // The comma goes in front of each later entry, so nothing has to be taken back after the
        // last one; JSON allows no trailing comma.
        if (!first) out_.push_back(',');
        first = false;
        newline_indent(level);
    }

    void key(bool& first, int level, std::string_view name) {
        next_entry(first, level);
        out_.push_back('"');
        out_.append(name);
        out_.append(compact ? "\":" : "\": ");
    }

    void close(bool first, int level, char bracket) {
        // `first` still set means nothing was written, and the brackets stay together as "{}" or
        // "[]".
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

    // A missing text becomes null and a present but empty one "", so the two stay distinct in the
    // file.
    void optional_string(const std::optional<std::string>& text) {
        if (text) {
            string(*text);
        } else {
            out_.append("null");
        }
    }

    void number(uint64_t value) {
        // The largest uint64_t has 20 digits, so the conversion always fits and its error code
        // needs no check.
        char buffer[24];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        out_.append(buffer, result.ptr);
    }

    void boolean(bool value) { out_.append(value ? "true" : "false"); }

    void byte(uint8_t value) {
        const auto& entry = kByteText[value];
        out_.append(entry.data(), size_t(entry[3]));
    }

    // A task's piece digests as one string: base64 of their concatenation.
    void digest_string(const std::vector<InfoHashBytes>& hashes) {
        static_assert(sizeof(InfoHashBytes) == 20);
        out_.push_back('"');
        append_base64(out_,
                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hashes.data()),
                                               hashes.size() * 20));
        out_.push_back('"');
    }

    // A task's piece states as one string of one letter per piece.
    void piece_state_string(const std::vector<PieceState>& states) {
        const size_t old = out_.size();
        out_.resize_and_overwrite(old + states.size() + 2, [&](char* base, size_t size) {
            char* p = base + old;
            *p++ = '"';
            for (PieceState state : states) *p++ = piece_state_letter(state);
            *p++ = '"';
            return size;
        });
    }

    void float32(float value) {
        // JSON has no NaN or infinity, so both are written as null.
        if (!std::isfinite(value)) {
            out_.append("null");
            return;
        }
        char buffer[32];
        // Without a precision, to_chars gives the shortest text that reads back to the same float:
        // 0.1f becomes "0.1", and 1e10f becomes "1e+10", whose 'e' already marks it as a float.
        auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        std::string_view digits(buffer, size_t(result.ptr - buffer));
        out_.append(digits);
        // Keep whole numbers recognisable as floats ("1.0", not "1").
        if (digits.find_first_of(".e") == std::string_view::npos) out_.append(".0");
    }

    // Shortest digits that read back the same; a whole number stays an
    // integer ("50", not "50.0"), as older files and readers have it.
    void float64(double value) {
        if (!std::isfinite(value) || value < 0) value = 0;
        char buffer[32];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        out_.append(buffer, size_t(result.ptr - buffer));
    }

    // An enum by its name; `index` is its byte value.
    void enumeration(std::span<const std::string_view> names, uint8_t index) {
        out_.push_back('"');
        // A value beyond the table leaves an empty string, which keeps the JSON well formed.
        if (index < names.size()) out_.append(names[index]);
        out_.push_back('"');
    }

    // The append-based counterpart of one hash_list entry, for a single hash. The closing bracket
    // always gets its own line, as the array has a fixed, nonzero size.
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

    // `element` must write exactly one value and no separator or indentation, since next_entry has
    // already placed both at level + 1.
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
            // Digits are filled from the right: 45 has len 2, so '5' lands in place 1 and '4' in
            // place 0, and the entry ends as '4', '5', 0, 2. The last element is the plain number,
            // not a digit character.
            for (int d = len - 1; d >= 0; --d) {
                table[size_t(i)][size_t(d)] = char('0' + v % 10);
                v /= 10;
            }
            table[size_t(i)][3] = char(len);
        }
        return table;
    }();

    // Copies stretches of ordinary bytes in one append and stops only at those needing an escape.
    // For a"b it appends a, then the escaped quote, then b after the loop. Expects valid UTF-8,
    // which string() ensures.
    void escaped(std::string_view text) {
        static constexpr char kHex[] = "0123456789abcdef";
        out_.push_back('"');
        size_t run = 0;  // start of the bytes not yet copied
        for (size_t i = 0; i < text.size(); ++i) {
            // Unsigned, because as a signed char the bytes of a multibyte character would be
            // negative, fall below 0x20 and be escaped one by one.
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

  public:
    // The task being written takes its digests from here when set (a save's
    // snapshot shares them instead of copying each record's own).
    const std::vector<InfoHashBytes>* digests = nullptr;
    std::span<const SharedDigests> side_digests;

  private:
    std::string& out_;
};

// An unchecked cast: T must be the member's real type, which holds because kind_of derives the
// kind from that type.
template <typename T>
const T& as(const void* p) {
    return *static_cast<const T*>(p);
}

void write_record(JsonWriter& w, Kind record, const void* ptr, int level);
void write_items(JsonWriter& w, const std::vector<TorrentItem>& items, int level);

// One value at `level` (the indentation of the line that holds its key).
void write_value(JsonWriter& w, const Field& f, const void* p, int level) {
    auto strings = [&](const std::string& s) { w.string(s); };
    auto floats = [&](float v) { w.float32(v); };
    auto records = [&](Kind kind) {
        return
            [&w, kind, level](const auto& element) { write_record(w, kind, &element, level + 1); };
    };
    switch (f.kind) {
        case Kind::String:
            w.string(as<std::string>(p));
            return;
        case Kind::OptString:
            w.optional_string(as<std::optional<std::string>>(p));
            return;
        case Kind::U64:
            w.number(as<uint64_t>(p));
            return;
        case Kind::U32:
            w.number(as<uint32_t>(p));
            return;
        case Kind::U16:
            w.number(as<uint16_t>(p));
            return;
        case Kind::U8:
            w.number(as<uint8_t>(p));
            return;
        case Kind::Bool:
            w.boolean(as<bool>(p));
            return;
        case Kind::F32:
            w.float32(as<float>(p));
            return;
        case Kind::F64:
            w.float64(as<double>(p));
            return;
        case Kind::Enum:
            w.enumeration(f.names, as<uint8_t>(p));
            return;
        case Kind::Bytes20:
            w.bytes20(as<InfoHashBytes>(p), level);
            return;
        case Kind::State:
        case Kind::Settings:
        case Kind::Item:
        case Kind::File:
        case Kind::Tracker:
        case Kind::Peer:
        case Kind::Audit:
            write_record(w, f.kind, p, level);
            return;
        case Kind::StringList:
            w.list(as<std::vector<std::string>>(p), level, strings);
            return;
        case Kind::FloatList:
            w.list(as<std::vector<float>>(p), level, floats);
            return;
        case Kind::Bytes20List:
            w.digest_string(w.digests ? *w.digests : as<std::vector<InfoHashBytes>>(p));
            return;
        case Kind::PieceStateList:
            w.piece_state_string(as<std::vector<PieceState>>(p));
            return;
        case Kind::ItemList:
            write_items(w, as<std::vector<TorrentItem>>(p), level);
            return;
        case Kind::FileList:
            w.list(as<std::vector<TorrentFileEntry>>(p), level, records(Kind::File));
            return;
        case Kind::TrackerList:
            w.list(as<std::vector<TrackerEntry>>(p), level, records(Kind::Tracker));
            return;
        case Kind::PeerList:
            w.list(as<std::vector<PeerEntry>>(p), level, records(Kind::Peer));
            return;
        case Kind::Invalid:
        case Kind::Skip:
            return;
    }
}

// The task list: each task compact on a line of its own once the list is
// long, so that indentation does not outweigh the data; the digests of each
// from the side list when one is given.
void write_items(JsonWriter& w, const std::vector<TorrentItem>& items, int level) {
    w.raw('[');
    bool first = true;
    const bool compact = items.size() > kMostPrettyTasks;
    for (size_t i = 0; i < items.size(); ++i) {
        w.next_entry(first, level + 1);
        w.digests = i < w.side_digests.size() ? w.side_digests[i].get() : nullptr;
        w.compact = compact;
        write_record(w, Kind::Item, &items[i], level + 1);
        w.compact = false;
        w.digests = nullptr;
    }
    w.close(first, level, ']');
}

// Writes every field in table order, optional ones included. `ptr` must point to the type that
// `record` names, since const_member casts it unchecked.
void write_record(JsonWriter& w, Kind record, const void* ptr, int level) {
    w.raw('{');
    bool first = true;
    const int in = level + 1;
    for (const Field& f : fields_of(record)) {
        w.key(first, in, f.name);
        write_value(w, f, f.const_member(ptr), in);
    }
    w.close(first, level, '}');
}

}  // namespace

// Size of the text with room to spare, so that the buffer seldom moves.
size_t estimated_size(const std::vector<TorrentItem>& torrents) {
    size_t total = 4096;
    for (const auto& t : torrents) {
        // Digests and states: about 27 and 1 bytes per piece.
        total += 8192 + t.piece_states.size() * 29 +
                 (t.files.size() + t.trackers.size() + t.peers.size()) * 512 +
                 (t.speed_history_down.size() + t.speed_history_up.size()) * 32;
    }
    return total;
}

void serialize_into(std::string& out, const PersistedState& state,
                    std::span<const SharedDigests> digests) {
    out.clear();
    out.reserve(estimated_size(state.torrents));
    JsonWriter w(out);
    w.side_digests = digests;
    write_record(w, Kind::State, &state, 0);
}

}  // namespace state_schema

std::string serialize_state(const PersistedState& state) {
    std::string out;
    state_schema::serialize_into(out, state);
    return out;
}

std::string serialize_state(const StateSnapshot& snapshot) {
    std::string out;
    state_schema::serialize_into(out, snapshot.state, snapshot.digests);
    return out;
}

std::string serialize_torrent_item(const TorrentItem& item) {
    std::string out;
    out.reserve(8192 + base64_length(item.piece_hashes.size() * 20) + item.piece_states.size());
    state_schema::JsonWriter w(out);
    state_schema::write_record(w, state_schema::Kind::Item, &item, 0);
    return out;
}

}  // namespace velmora
