// Opening an outgoing peer connection as the encryption policy says
// (peer_encryption.hpp): TCP connect, then the plaintext handshake or the
// encrypted one carrying it, a second attempt in the other form when the
// policy allows one and the first was not answered, and the remote's
// handshake checked. The session's thread; nothing here takes a lock but
// the policy's own address memory.
#pragma once

#include <functional>
#include <memory>

#include "bt_engine/peer/mse_stream.hpp"
#include "bt_engine/peer/peer_session.hpp"

namespace velmora {

// A connection whose handshakes are done. The exchange reads and writes
// through stream(): the socket, or the encrypted stream over it.
struct PeerConnection {
    std::unique_ptr<SocketStream> socket;
    std::unique_ptr<MseStream> mse;  // after an encrypted handshake
    Handshake theirs{};

    PeerStream& stream() { return mse ? static_cast<PeerStream&>(*mse) : *socket; }
    // The payload stream is RC4-encrypted (the remote may pick plaintext).
    bool encrypted() const { return mse && mse->encrypted(); }
};

// `ours` is our 68-byte handshake. Each attempt's handshakes, encrypted
// and plaintext alike, end within the runtime's io_timeout of its connect.
// Error: ConnectTimeout, HandshakeSendFailed, HandshakeReceiveFailed,
// NotBitTorrent or InfoHashMismatch.
Result<PeerConnection, SessionError> open_peer_connection(TorrentRuntime& runtime,
                                                          const SocketAddress& address,
                                                          const InfoHashBytes& info_hash,
                                                          const Handshake& ours,
                                                          const std::function<bool()>& stopped);

}  // namespace velmora
