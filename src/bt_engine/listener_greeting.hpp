// The first thing an incoming connection says: a plaintext BitTorrent
// handshake (19, "BitTorrent protocol", ...) or, when its first 20 bytes
// are anything else, the encrypted handshake (MSE/PE) with the BitTorrent
// handshake inside. The engine's encryption policy (the table's) decides
// what is taken: RequireMsePe refuses plaintext and accepts RC4 only.
// Everything, the key exchange and the synchronisation search included,
// ends by the handshake deadline; a remote that sends anything the
// protocol does not allow is closed. The incoming session's thread.
#pragma once

#include <memory>
#include <optional>

#include "bt_engine/engine.hpp"
#include "bt_engine/peer/mse_stream.hpp"
#include "bt_engine/peer/peer_session.hpp"

namespace velmora {

struct IncomingGreeting {
    Handshake received{};
    // After an encrypted handshake: the stream over the connection, and the
    // info hash the remote keyed it with (one of a served torrent's).
    std::unique_ptr<MseStream> mse;
    InfoHashBytes skey{};

    PeerStream& stream(SocketStream& connection) {
        return mse ? static_cast<PeerStream&>(*mse) : connection;
    }
    bool encrypted() const { return mse && mse->encrypted(); }
};

// Nothing when the remote is refused, wrong or too slow.
std::optional<IncomingGreeting> accept_greeting(SocketStream& connection,
                                                TransferEngine::Table& table,
                                                SteadyClock::time_point deadline);

// The info hashes remotes may key an encrypted handshake with: every
// torrent of the table that is not paused or removed, with the truncated v2
// hash of hybrid torrents.
std::vector<InfoHashBytes> served_info_hashes(TransferEngine::Table& table);

}  // namespace velmora
