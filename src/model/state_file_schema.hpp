// The state file's schema, internal to the state file: one table of fields
// per record (name, member, kind, whether it may be missing) that both the
// writer (state_file_writer.cpp) and the reader (state_file_reader.cpp)
// walk, so a new field is one line in state_file_schema.cpp. The kind of a
// field follows from its member's type, so the table cannot disagree with
// the record. No state; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "model/records.hpp"
#include "model/settings.hpp"
#include "model/state_file.hpp"

namespace velmora::state_schema {

// What a value position holds.
enum class Kind : uint8_t {
    Invalid,  // no value may stand here (the reason is already recorded)
    Skip,     // value of an unknown key: any JSON is accepted and dropped
    String,
    OptString,
    U64,
    U32,
    U16,
    U8,
    Bool,
    F32,
    F64,  // a non-negative finite number (the settings' speed caps)
    Enum,
    Bytes20,
    // Records (objects with a field table).
    State,
    Settings,
    Item,
    File,
    Tracker,
    Peer,
    Audit,
    // Lists.
    StringList,
    FloatList,
    Bytes20List,
    PieceStateList,
    ItemList,
    FileList,
    TrackerList,
    PeerList,
};

constexpr bool is_record(Kind k) {
    return k >= Kind::State && k <= Kind::Audit;
}
constexpr bool is_list(Kind k) {
    return k >= Kind::StringList && k <= Kind::PeerList;
}

template <typename>
inline constexpr bool kNoKind = false;

template <typename T>
constexpr Kind kind_of() {
    using std::is_same_v;
    if constexpr (is_same_v<T, std::string>)
        return Kind::String;
    else if constexpr (is_same_v<T, std::optional<std::string>>)
        return Kind::OptString;
    else if constexpr (is_same_v<T, uint64_t>)
        return Kind::U64;
    else if constexpr (is_same_v<T, uint32_t>)
        return Kind::U32;
    else if constexpr (is_same_v<T, uint16_t>)
        return Kind::U16;
    else if constexpr (is_same_v<T, uint8_t>)
        return Kind::U8;
    else if constexpr (is_same_v<T, bool>)
        return Kind::Bool;
    else if constexpr (is_same_v<T, float>)
        return Kind::F32;
    else if constexpr (is_same_v<T, double>)
        return Kind::F64;
    else if constexpr (std::is_enum_v<T>)
        return Kind::Enum;
    else if constexpr (is_same_v<T, InfoHashBytes>)
        return Kind::Bytes20;
    else if constexpr (is_same_v<T, PersistedState>)
        return Kind::State;
    else if constexpr (is_same_v<T, AppSettings>)
        return Kind::Settings;
    else if constexpr (is_same_v<T, TorrentItem>)
        return Kind::Item;
    else if constexpr (is_same_v<T, TorrentFileEntry>)
        return Kind::File;
    else if constexpr (is_same_v<T, TrackerEntry>)
        return Kind::Tracker;
    else if constexpr (is_same_v<T, PeerEntry>)
        return Kind::Peer;
    else if constexpr (is_same_v<T, SecurityAuditSummary>)
        return Kind::Audit;
    else if constexpr (is_same_v<T, std::vector<std::string>>)
        return Kind::StringList;
    else if constexpr (is_same_v<T, std::vector<float>>)
        return Kind::FloatList;
    else if constexpr (is_same_v<T, std::vector<InfoHashBytes>>)
        return Kind::Bytes20List;
    else if constexpr (is_same_v<T, std::vector<PieceState>>)
        return Kind::PieceStateList;
    else if constexpr (is_same_v<T, std::vector<TorrentItem>>)
        return Kind::ItemList;
    else if constexpr (is_same_v<T, std::vector<TorrentFileEntry>>)
        return Kind::FileList;
    else if constexpr (is_same_v<T, std::vector<TrackerEntry>>)
        return Kind::TrackerList;
    else if constexpr (is_same_v<T, std::vector<PeerEntry>>)
        return Kind::PeerList;
    else
        static_assert(kNoKind<T>, "the state file has no kind for this member type");
}

// The reader stores an enum through one byte (its index in the name table),
// and the writer reads it back the same way.
template <typename Enum, size_t N>
constexpr void check_byte_enum() {
    static_assert(std::is_enum_v<Enum>);
    static_assert(std::is_same_v<std::underlying_type_t<Enum>, uint8_t>,
                  "an enum kept in the state file is stored through one byte");
    static_assert(N >= 1 && N <= 256, "every name must have a byte value");
}

struct Field {
    std::string_view name;
    Kind kind = Kind::Skip;
    bool optional = false;  // may be missing; the record's default stands
    void* (*member)(void* record) = nullptr;
    const void* (*const_member)(const void* record) = nullptr;
    std::span<const std::string_view> names{};  // Kind::Enum only
};

template <typename P>
struct MemberPointer;
template <typename R, typename M>
struct MemberPointer<M R::*> {
    using Record = R;
    using Member = M;
};

template <auto P>
void* member_of(void* record) {
    using Record = typename MemberPointer<decltype(P)>::Record;
    return &(static_cast<Record*>(record)->*P);
}
template <auto P>
const void* const_member_of(const void* record) {
    using Record = typename MemberPointer<decltype(P)>::Record;
    return &(static_cast<const Record*>(record)->*P);
}

enum class Presence : uint8_t { Required, Optional };

template <auto P>
constexpr Field field(std::string_view name, Presence presence = Presence::Required) {
    using Member = typename MemberPointer<decltype(P)>::Member;
    static_assert(!std::is_enum_v<Member>, "an enum field needs its name table");
    return {name,          kind_of<Member>(),   presence == Presence::Optional,
            &member_of<P>, &const_member_of<P>, {}};
}

template <auto P, size_t N>
constexpr Field field(std::string_view name, const std::array<std::string_view, N>& names,
                      Presence presence = Presence::Required) {
    using Member = typename MemberPointer<decltype(P)>::Member;
    check_byte_enum<Member, N>();
    return {name,          Kind::Enum,          presence == Presence::Optional,
            &member_of<P>, &const_member_of<P>, std::span<const std::string_view>(names.data(), N)};
}

// The fields of a record kind, in the order the file writes them.
std::span<const Field> fields_of(Kind record);

// The letters of the piece states in their one-string form, index = value.
inline constexpr std::string_view kPieceStateLetters = "PDVHC";
static_assert(kPieceStateLetters.size() == kPieceStateNames.size());
constexpr char piece_state_letter(PieceState state) {
    const auto index = size_t(state);
    return index < kPieceStateLetters.size() ? kPieceStateLetters[index] : '?';
}

// Longest task list written pretty; a longer one has each task compact on
// a line of its own.
inline constexpr size_t kMostPrettyTasks = 100;

// Names of the piece states, index = value.
inline std::span<const std::string_view> piece_state_names() {
    check_byte_enum<PieceState, kPieceStateNames.size()>();
    return {kPieceStateNames.data(), kPieceStateNames.size()};
}

// Between the writer and the file handling: the text into a buffer the
// caller keeps (task i's digests from digests[i] when that is set, else
// from its record), and a size with room to spare for it.
void serialize_into(std::string& out, const PersistedState& state,
                    std::span<const SharedDigests> digests = {});
size_t estimated_size(const std::vector<TorrentItem>& torrents);

}  // namespace velmora::state_schema
