// The state file's reader: a SAX handler that fills the records directly
// while nlohmann's lexer walks the text. It keeps a stack of what each open
// container is and where its values go, so every rule of the format is
// checked on the way; the keys of a record and their kinds come from the
// field tables of state_file_schema.cpp.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>

#include "common/base64.hpp"
#include "model/state_file_schema.hpp"

namespace velmora {

namespace {

using state_schema::Field;
using state_schema::fields_of;
using state_schema::is_list;
using state_schema::is_record;
using state_schema::Kind;

// Says what kind the next value must be and where it is written. The default, Skip, means the
// value is read and dropped.
struct Target {
    Kind slot = Kind::Skip;
    void* ptr = nullptr;
    std::span<const std::string_view> names{};  // enum names for Kind::Enum
};

// The cast comes before the shift so that it runs in 64 bits; i must stay below 64, which
// checked() in state_file_schema.cpp enforces.
constexpr uint64_t bit(size_t i) {
    return uint64_t(1) << i;
}

// The keys a record must hold, as a mask over its field table.
uint64_t required_fields(std::span<const Field> fields) {
    uint64_t mask = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
        // For the settings table, 13 fields with the last one optional, this gives bits 0 to 11,
        // or 0xFFF.
        if (!fields[i].optional) mask |= bit(i);
    }
    return mask;
}

// index must be a real table position, so next_target filters out the negative markers first. ptr
// must point at the type the record kind stands for; a void pointer cannot be checked.
Target field_target(Kind record, void* ptr, int index) {
    const Field& f = fields_of(record)[size_t(index)];
    return {f.kind, f.member(ptr), f.names};
}

// Appends a default element to a list and says where its value goes.
template <typename T>
T& append(void* list) {
    // The reference holds until the next append, which may move the elements. That is enough,
    // because an element's own containers are closed and their frames popped before the next
    // element is read.
    return static_cast<std::vector<T>*>(list)->emplace_back();
}

// The element is added before its value is checked, so a refused value leaves a default element
// behind; parse_state then drops the whole state. Each case must name the vector's real element
// type.
Target element_target(Kind list, void* ptr) {
    switch (list) {
        case Kind::StringList:
            return {Kind::String, &append<std::string>(ptr)};
        case Kind::FloatList:
            return {Kind::F32, &append<float>(ptr)};
        case Kind::Bytes20List:
            return {Kind::Bytes20, &append<InfoHashBytes>(ptr)};
        case Kind::PieceStateList:
            return {Kind::Enum, &append<PieceState>(ptr), state_schema::piece_state_names()};
        case Kind::ItemList:
            return {Kind::Item, &append<TorrentItem>(ptr)};
        case Kind::FileList:
            return {Kind::File, &append<TorrentFileEntry>(ptr)};
        case Kind::TrackerList:
            return {Kind::Tracker, &append<TrackerEntry>(ptr)};
        case Kind::PeerList:
            return {Kind::Peer, &append<PeerEntry>(ptr)};
        default:
            return {};
    }
}

// Counts open containers, skipped ones included: the 128th is accepted, the 129th refused by push.
constexpr size_t kMaxDepth = 128;
// Both markers are negative, so one test in next_target tells them from a table index.
constexpr int kNoField = -1;
constexpr int kUnknownField = -2;

class StateReader {
  public:
    using json = nlohmann::json;

    explicit StateReader(PersistedState& state) : state_(state) { stack_.reserve(16); }

    const std::string& error() const { return error_; }

    bool null() {
        // Comes before next_target, which refuses any value inside an enum object. In {"Name":
        // null} the key moves count from 0 to 1 and this null moves it to 2, which end_object
        // requires.
        if (!stack_.empty() && stack_.back().kind == Container::EnumObject) {
            auto& frame = stack_.back();
            if (frame.count != 1) return fail("enum object must hold one key with null");
            frame.count = 2;
            return true;
        }
        Target t = next_target();
        switch (t.slot) {
            case Kind::Skip:
                return true;
            case Kind::OptString:
                *static_cast<std::optional<std::string>*>(t.ptr) = std::nullopt;
                return true;
            case Kind::F32:
                // NaN and infinities are written as null; NaN stands for all of them.
                *static_cast<float*>(t.ptr) = std::numeric_limits<float>::quiet_NaN();
                return true;
            default:
                return wrong_type("null");
        }
    }

    bool boolean(bool value) {
        Target t = next_target();
        if (t.slot == Kind::Bool) {
            *static_cast<bool*>(t.ptr) = value;
            return true;
        }
        return t.slot == Kind::Skip || wrong_type("boolean");
    }

    bool number_integer(json::number_integer_t value) {
        if (value >= 0) return number_unsigned(json::number_unsigned_t(value));
        Target t = next_target();
        if (t.slot == Kind::Skip) return true;
        if (t.slot == Kind::F32) {
            *static_cast<float*>(t.ptr) = float(value);
            return true;
        }
        return is_unsigned(t.slot) || t.slot == Kind::F64
                   ? fail("negative number for an unsigned field")
                   : wrong_type("number");
    }

    bool number_unsigned(json::number_unsigned_t value) {
        Target t = next_target();
        switch (t.slot) {
            case Kind::Skip:
                return true;
            case Kind::U64:
                *static_cast<uint64_t*>(t.ptr) = value;
                return true;
            case Kind::U32:
                return store<uint32_t>(t.ptr, value);
            case Kind::U16:
                return store<uint16_t>(t.ptr, value);
            case Kind::U8:
                return store<uint8_t>(t.ptr, value);
            case Kind::F32:
                *static_cast<float*>(t.ptr) = float(value);
                return true;
            case Kind::F64:
                *static_cast<double*>(t.ptr) = double(value);
                return true;
            default:
                return wrong_type("number");
        }
    }

    bool number_float(json::number_float_t value, const std::string& text) {
        Target t = next_target();
        if (t.slot == Kind::Skip) return true;
        if (t.slot == Kind::F64) {
            if (!std::isfinite(value) || value < 0) return fail("negative number for a speed cap");
            *static_cast<double*>(t.ptr) = value;
            return true;
        }
        if (t.slot != Kind::F32) return wrong_type("fractional number");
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
            case Kind::Skip:
                return true;
            case Kind::String:
                *static_cast<std::string*>(t.ptr) = std::move(value);
                return true;
            case Kind::OptString:
                *static_cast<std::optional<std::string>*>(t.ptr) = std::move(value);
                return true;
            case Kind::Enum:
                return set_enum(t, value);
            case Kind::Bytes20List:
                return set_digests(t.ptr, value);
            case Kind::PieceStateList:
                return set_piece_states(t.ptr, value);
            default:
                return wrong_type("string");
        }
    }

    // JSON text never raises this event, but the SAX interface requires the method.
    bool binary(json::binary_t&) { return fail("binary value"); }

    bool start_object(std::size_t) {
        Target t = next_target();
        // A skipped object still gets a frame, so its contents are skipped too and end_object has
        // something to pop.
        if (t.slot == Kind::Skip) return push({Container::Skip});
        if (t.slot == Kind::Enum) return push({Container::EnumObject, t.slot, t.ptr, t.names});
        if (!is_record(t.slot)) return wrong_type("object");
        return push({Container::Record, t.slot, t.ptr});
    }

    bool key(std::string& name) {
        auto& frame = stack_.back();
        if (frame.kind == Container::EnumObject) {
            if (frame.count != 0) return fail("enum object must hold one key");
            frame.count = 1;
            return set_enum({Kind::Enum, frame.ptr, frame.names}, name);
        }
        if (frame.kind != Container::Record) return true;
        auto fields = fields_of(frame.slot);
        for (size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name != name) continue;
            // "name" has index 1 in the item table: the first one sets bit 1, and a second one
            // finds it set.
            if (frame.count & bit(i)) return fail("duplicate key \"" + name + "\"");
            frame.count |= bit(i);
            frame.pending = int(i);
            return true;
        }
        if (std::find(frame.unknown_keys.begin(), frame.unknown_keys.end(), name) !=
            frame.unknown_keys.end()) {
            return fail("duplicate key \"" + name + "\"");
        }
        // A key outside the table has no bit, so its name is kept instead. The value that follows
        // is skipped whatever its type, so extra keys do not stop a load.
        frame.unknown_keys.push_back(name);
        frame.pending = kUnknownField;
        return true;
    }

    bool end_object() {
        auto& frame = stack_.back();
        if (frame.kind == Container::EnumObject && frame.count != 2) {
            return fail("enum object must hold one key with null");
        }
        if (frame.kind == Container::Record) {
            auto fields = fields_of(frame.slot);
            uint64_t missing = required_fields(fields) & ~frame.count;
            // Settings without "theme" (bit 0) and "listen_port" (bit 5) leave 0x21, and the
            // lowest bit names "theme". Test for zero first: __builtin_ctzll is undefined for 0.
            // An absent optional key leaves its member at the default.
            if (missing != 0) {
                return fail("missing key \"" +
                            std::string(fields[size_t(__builtin_ctzll(missing))].name) + "\"");
            }
        }
        stack_.pop_back();
        return true;
    }

    bool start_array(std::size_t) {
        Target t = next_target();
        if (t.slot == Kind::Skip) return push({Container::Skip});
        if (t.slot == Kind::Bytes20) return push({Container::Bytes20, t.slot, t.ptr});
        if (!is_list(t.slot)) return wrong_type("array");
        // The stored list replaces the default one (the settings' host
        // whitelist is not empty by default) instead of adding to it.
        if (t.slot == Kind::StringList) static_cast<std::vector<std::string>*>(t.ptr)->clear();
        return push({Container::List, t.slot, t.ptr});
    }

    bool end_array() {
        auto& frame = stack_.back();
        // next_target already stops a 21st number, so this catches arrays that end early. Lists
        // may have any length, even zero.
        if (frame.kind == Container::Bytes20 && frame.count != 20) {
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
    enum class Container : uint8_t { Record, List, Bytes20, EnumObject, Skip };

    // One open container. For a record, slot selects the field table and ptr is the record; for a
    // list, slot is the list kind and ptr the vector.
    struct Frame {
        Container kind;
        Kind slot = Kind::Skip;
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

    static bool is_unsigned(Kind s) {
        return s == Kind::U64 || s == Kind::U32 || s == Kind::U16 || s == Kind::U8;
    }

    // Where the value that the lexer just read belongs.
    Target next_target() {
        // Call this once per value: it takes the root, clears the pending field, appends a list
        // element or advances the byte count.
        if (stack_.empty()) {
            if (root_taken_) return {};
            root_taken_ = true;
            return {Kind::State, &state_};
        }
        auto& frame = stack_.back();
        switch (frame.kind) {
            case Container::Record: {
                int field = frame.pending;
                frame.pending = kNoField;
                if (field < 0) return {};
                return field_target(frame.slot, frame.ptr, field);
            }
            case Container::List:
                return element_target(frame.slot, frame.ptr);
            case Container::Bytes20: {
                // Tested before indexing, so a 21st value cannot write past the array.
                // Kind::Invalid makes the callback fail, and the message set here is the one kept.
                if (frame.count >= 20) {
                    fail("a 20-byte array needs exactly 20 numbers");
                    return {Kind::Invalid};
                }
                auto& bytes = *static_cast<InfoHashBytes*>(frame.ptr);
                // Going through U8 gives each byte the range check in store: 255 fits, 256 is
                // refused.
                return {Kind::U8, &bytes[frame.count++]};
            }
            case Container::EnumObject:
                fail("enum object must hold one key with null");
                return {Kind::Invalid};
            case Container::Skip:
                return {};
        }
        return {};
    }

    // push_back may move the frames, so hold no reference to one across this call.
    bool push(const Frame& frame) {
        if (stack_.size() >= kMaxDepth) return fail("nesting deeper than 128 levels");
        stack_.push_back(frame);
        return true;
    }

    template <typename T>
    bool store(void* target, uint64_t value) {
        // For uint16_t, 65535 is stored and 65536 refused; the bare cast would turn it into 0.
        if (value > std::numeric_limits<T>::max()) {
            return fail("number " + std::to_string(value) + " out of range");
        }
        *static_cast<T*>(target) = T(value);
        return true;
    }

    bool set_enum(const Target& t, std::string_view name) {
        // The position in names is the value stored, so names must stand in the order of the
        // enum's values. One byte is written, so the enum must be one byte wide.
        for (size_t i = 0; i < t.names.size(); ++i) {
            if (t.names[i] == name) {
                *static_cast<uint8_t*>(t.ptr) = uint8_t(i);
                return true;
            }
        }
        return fail("unknown variant \"" + std::string(name) + "\"");
    }

    // The one-string forms of a task's piece lists (the array forms of older
    // files are read element by element).
    bool set_digests(void* target, std::string_view text) {
        auto& hashes = *static_cast<std::vector<InfoHashBytes>*>(target);
        scratch_.clear();
        if (!decode_base64(text, scratch_)) return fail("piece digests are not base64");
        if (scratch_.size() % 20 != 0) return fail("piece digests are not 20 bytes each");
        hashes.resize(scratch_.size() / 20);
        if (!scratch_.empty()) std::memcpy(hashes.data(), scratch_.data(), scratch_.size());
        return true;
    }

    bool set_piece_states(void* target, std::string_view text) {
        auto& states = *static_cast<std::vector<PieceState>*>(target);
        states.resize(text.size());
        for (size_t i = 0; i < text.size(); ++i) {
            const size_t index = state_schema::kPieceStateLetters.find(text[i]);
            if (index == std::string_view::npos)
                return fail(std::string("unknown piece state letter '") + text[i] + "'");
            states[i] = PieceState(index);
        }
        return true;
    }

    bool wrong_type(const char* what) { return fail(std::string("unexpected ") + what); }

    // Keeps the first message, which is closest to the cause. It hides the free fail that
    // parse_state uses.
    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    PersistedState& state_;
    std::vector<Frame> stack_;
    std::vector<uint8_t> scratch_;
    bool root_taken_ = false;
    std::string error_;
};
}  // namespace

Result<PersistedState> parse_state(std::string_view json) {
    // The file is written without a byte-order mark; the lexer would skip one
    // silently, so refuse it here to keep the reader strict.
    if (json.starts_with("\xEF\xBB\xBF")) return fail("byte-order mark before the document");
    // The lexer takes a NUL byte for the end of the input, which would let
    // anything after one pass; no valid document holds a raw NUL.
    if (json.find('\0') != std::string_view::npos) return fail("NUL byte in the document");
    // Filled while parsing and dropped on failure, so a caller never sees half a state. Whether
    // the counts in a record agree is not checked here; load_state does that afterwards.
    PersistedState state;
    StateReader reader(state);
    // The flag true refuses text after the document; false keeps comments a syntax error.
    bool ok = nlohmann::json::sax_parse(json.data(), json.data() + json.size(), &reader,
                                        nlohmann::json::input_format_t::json, true, false);
    if (!ok) return fail(reader.error().empty() ? "invalid document" : reader.error());
    return state;
}

}  // namespace velmora
