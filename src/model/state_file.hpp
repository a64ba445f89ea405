// The state file: everything the client remembers between runs, in one
// pretty-printed JSON document. Called on the interface thread only (at
// start and by save_state); no threads of its own.
#pragma once

#include <filesystem>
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

// <state dir>/VelmoraBitTorrentClient/client_state.json; creates the directory.
std::filesystem::path state_file_path();
// The same location, creating nothing (for readers that must leave no trace,
// such as velmora-cli inspect).
std::filesystem::path state_file_location();

// Never fails: every problem ends in the default state (which is written at
// once; an unreadable existing file is first kept under a new name).
PersistedState load_state();

// Replaces the file atomically; failures are not reported to the user, but
// the result says whether the file now holds `state` (false: try again).
bool write_state(const PersistedState& state);

// The pieces of the two above, for callers that need them on their own
// (the command-line front end prints one record; tests compare bytes).
std::string serialize_state(const PersistedState& state);
// One record as the state file writes it, starting at indentation level 0.
std::string serialize_torrent_item(const TorrentItem& item);
// Strict reader: the whole document or an error text.
Result<PersistedState> parse_state(std::string_view json);

}  // namespace velmora
