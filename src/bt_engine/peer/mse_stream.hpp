// Message stream encryption on a live connection: the encrypted handshake
// of mse_handshake.hpp run over a PeerStream within one deadline, and
// MseStream, the stream a session reads and writes through afterwards
// (reads decrypted, writes encrypted), so the exchange never knows. One
// session's thread; MseStream wraps a stream it does not own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "bt_engine/torrent/runtime.hpp"
#include "bt_engine/wire/mse_handshake.hpp"
#include "bt_engine/wire/peer_wire.hpp"
#include "common/result.hpp"

namespace velmora {

class MseStream : public PeerStream {
  public:
    // `already_read`: payload bytes the handshake read past its end,
    // already decrypted; they are read first.
    MseStream(PeerStream& inner, MseCipher cipher, std::vector<uint8_t> already_read);

    bool encrypted() const { return cipher_.encrypted(); }

    bool read_exact(uint8_t* buffer, size_t n, std::chrono::milliseconds timeout) override;
    bool write_all(std::span<const uint8_t> bytes, std::chrono::milliseconds timeout) override;
    // Also sends encrypted bytes accepted earlier that the socket did not
    // take yet, while waiting for what the caller asked.
    StreamReadiness wait(bool want_read, bool want_write,
                         std::chrono::milliseconds timeout) override;
    std::optional<size_t> read_some(std::span<uint8_t> out) override;
    // Bytes taken are encrypted at once (the key stream cannot go back);
    // what the socket does not take is kept and sent first, and nothing new
    // is taken while some is kept.
    std::optional<size_t> write_some(std::span<const uint8_t> bytes) override;

  private:
    bool send_kept();  // false on a write failure
    bool kept() const { return out_sent_ < out_.size(); }

    PeerStream& inner_;
    MseCipher cipher_;
    std::vector<uint8_t> in_;  // decrypted, not yet read
    size_t in_used_ = 0;
    std::vector<uint8_t> out_;  // encrypted, not yet sent
    size_t out_sent_ = 0;
    bool failed_ = false;
};

// What a finished encrypted handshake leaves.
struct MseResult {
    MseCipher cipher;
    uint32_t selected = 0;  // kCryptoRc4 or kCryptoPlaintext
    // Responder: the SKEY the remote named (an info hash of ours) and the
    // remote's initial payload (the start of its BitTorrent handshake).
    InfoHashBytes skey{};
    std::vector<uint8_t> initial_payload;
    // Bytes read past the handshake, decrypted.
    std::vector<uint8_t> payload;
};

// The connecting side: offers `crypto_provide` for `info_hash` with
// `initial_payload` (our BitTorrent handshake). The whole exchange (keys,
// synchronisation, the remote's choice) ends by `deadline`; `stopped` is
// asked every quarter second. Error: HandshakeSendFailed or
// HandshakeReceiveFailed (the remote did not answer as the protocol
// says, closed, or took too long).
Result<MseResult, SessionError> run_mse_initiator(PeerStream& stream,
                                                  const InfoHashBytes& info_hash,
                                                  uint32_t crypto_provide,
                                                  std::span<const uint8_t> initial_payload,
                                                  SteadyClock::time_point deadline,
                                                  const std::function<bool()>& stopped = {});

// The accepting side, after `first_bytes` were read: `find_torrent` maps
// HASH("req2", SKEY) to the SKEY of a torrent we serve; `crypto_accept` is
// what may be selected.
Result<MseResult, SessionError> run_mse_responder(PeerStream& stream,
                                                  std::span<const uint8_t> first_bytes,
                                                  MseHandshake::TorrentFinder find_torrent,
                                                  uint32_t crypto_accept,
                                                  SteadyClock::time_point deadline);

// A stream for the session after a finished handshake.
MseStream mse_stream(PeerStream& inner, MseResult& result);

}  // namespace velmora
