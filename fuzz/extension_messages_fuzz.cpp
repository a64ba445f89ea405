// A remote peer's extension-protocol messages: its extension handshake,
// ut_metadata requests, data and rejects, and ut_pex messages, parsed alone
// and then fed to the exchange of a task that awaits its info dictionary
// (such a task offers ut_pex, so the peers it names are queued).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bt_engine/peer/peer_session.hpp"
#include "bt_engine/wire/extension_wire.hpp"
#include "bt_engine/wire/pex_wire.hpp"
#include "common/sha1.hpp"

namespace {

using namespace velmora;

// The dictionary the task awaits: two pieces, the second short.
const std::vector<uint8_t>& awaited_info() {
    static const std::vector<uint8_t> info = [] {
        std::vector<uint8_t> bytes(kMetadataPieceSize + 300);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i % 251);
        return bytes;
    }();
    return info;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    (void)parse_extension_handshake(input);
    if (auto message = parse_metadata_message(input); message) {
        // The data span always lies inside the input.
        if (!message->data.empty() && (message->data.data() < data ||
                                       message->data.data() + message->data.size() > data + size))
            __builtin_trap();
    }

    if (auto pex = parse_pex_message(input); pex && pex->added.size() > kMaxPexAddedTaken)
        __builtin_trap();

    TorrentItem item;
    item.piece_length = 262144;
    item.piece_count = 1;
    item.piece_hashes.assign(1, InfoHashBytes{});
    item.piece_states.assign(1, PieceState::Pending);
    item.info_hash_bytes = sha1(awaited_info());
    TorrentRuntime runtime;
    runtime.piece_length = item.piece_length;
    runtime.pieces = PieceTable(item.piece_states, item.piece_length, item.total_bytes);
    runtime.info_hash = item.info_hash_bytes;
    runtime.status = TorrentStatus::Downloading;
    runtime.awaiting_metadata = true;

    MemoryStream stream(input);
    stream.discard_writes();
    const SessionPeer peer{"198.51.100.9:6881", "BitTorrent Peer"};
    (void)run_session_exchange(stream, item, runtime, peer, 0, true);

    // Whatever the input: a fetched dictionary hashes to the info hash, no
    // piece is claimed, and nothing stays asked of the ended session.
    if (runtime.metadata_fetched &&
        (!runtime.metadata || sha1(*runtime.metadata) != runtime.info_hash))
        __builtin_trap();
    if (runtime.pieces.states() != item.piece_states) __builtin_trap();
    for (const auto& slot : runtime.metadata_fetch.slots) {
        if (slot.asked_of != 0) __builtin_trap();
    }
    // Exchanged peers: within the cap, never loopback (the guards of a client).
    if (runtime.candidates.size() > CandidateList::kMaxCandidates) __builtin_trap();
    for (const SocketAddress& candidate : runtime.candidates.addresses()) {
        if (candidate.is_loopback() || candidate.port == 0) __builtin_trap();
    }
    return 0;
}
