// Sets a runtime's piece table for a test through the table's own
// transitions: the pieces given as Downloading are claimed, the rest are
// loaded as they are. Availability and file priorities start afresh.
// Caller holds the runtime lock, or no thread uses the runtime yet.
#pragma once

#include <vector>

#include "bt_engine/torrent/runtime.hpp"

namespace velmora::testing {

inline void set_piece_states(TorrentRuntime& runtime, std::vector<PieceState> states) {
    std::vector<size_t> claimed;
    for (size_t i = 0; i < states.size(); ++i) {
        if (states[i] != PieceState::Downloading) continue;
        claimed.push_back(i);
        states[i] = PieceState::Pending;
    }
    runtime.pieces = PieceTable(std::move(states), runtime.piece_length, runtime.total_bytes);
    for (size_t i : claimed) runtime.pieces.claim(i);
}

}  // namespace velmora::testing
