// The state file: everything the client remembers between runs, in one
// JSON document (a task's piece digests and piece states are one string
// each). Loaded on the interface thread at start; written by whichever
// thread saves (one at a time); no threads of its own.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "model/records.hpp"
#include "model/settings.hpp"

namespace velmora {

struct PersistedState {
    AppSettings settings;
    std::vector<TorrentItem> torrents;

    bool operator==(const PersistedState&) const = default;
};

// A task's piece digests shared between the records' owner and a save.
using SharedDigests = std::shared_ptr<const std::vector<InfoHashBytes>>;

// What a save writes: the state with the digests of task i taken from
// digests[i] where that is set (the records then need not carry them).
// Taken on the interface thread, written on any.
struct StateSnapshot {
    PersistedState state;
    std::vector<SharedDigests> digests;
};

// <state dir>/VelmoraBitTorrentClient/client_state.json; creates the directory.
std::filesystem::path state_file_path();
// The same location, creating nothing (for readers that must leave no trace,
// such as velmora-cli inspect).
std::filesystem::path state_file_location();

// Never fails: every problem ends in the default state (which is written at
// once; an unreadable existing file is first kept under a new name).
PersistedState load_state();

// Replaces the file atomically (through a symbolic link, its target). When
// the folder takes no new file, rewrites the existing file in place, unless
// it is the file the last load could not read. The error is the system's
// reason, for callers that tell the user.
Result<void> write_state(const PersistedState& state);
Result<void> write_state(const StateSnapshot& snapshot);

// Reads a state file whole without ever blocking: a FIFO or any other
// non-regular file at the path is refused. Every reader of the state file
// goes through here.
Result<std::string> read_state_file(const std::filesystem::path& path);

// The pieces of the two above, for callers that need them on their own
// (the command-line front end prints one record; tests compare bytes).
std::string serialize_state(const PersistedState& state);
std::string serialize_state(const StateSnapshot& snapshot);
// One record as the state file writes it, starting at indentation level 0.
std::string serialize_torrent_item(const TorrentItem& item);
// Strict reader: the whole document or an error text.
Result<PersistedState> parse_state(std::string_view json);

}  // namespace velmora
