// The first thing an incoming connection says: a plaintext BitTorrent
// handshake (19, "BitTorrent protocol", ...) or, when its first 20 bytes
// are anything else, the encrypted handshake (MSE/PE) with the BitTorrent
// handshake inside. The engine's encryption policy (the table's) decides
// what is taken: RequireMsePe refuses plaintext and accepts RC4 only.
// Everything, the key exchange and the synchronisation search included,
// ends by the handshake deadline; a remote that sends anything the
// protocol does not allow is closed.
//
// IncomingGreeting is a state machine without I/O: the driver (the
// listener, on the event loop) feeds it what it reads and the time, sends
// what it hands out, and on Done takes the outcome.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bt_engine/engine.hpp"
#include "bt_engine/wire/mse_handshake.hpp"
#include "bt_engine/wire/peer_wire.hpp"

namespace velmora {

enum class GreetingState : uint8_t { InProgress, Done, Refused };

// What a finished greeting leaves for the session.
struct GreetingOutcome {
    Handshake received{};
    // The encrypted handshake was spoken (whichever method it selected),
    // keyed with `skey`, an info hash the table serves.
    bool mse = false;
    InfoHashBytes skey{};
    // The payload stream's cipher: nothing to do unless RC4 was selected.
    MseCipher cipher;
    // Bytes the remote sent past its handshake, already decrypted.
    std::vector<uint8_t> payload;

    bool encrypted() const { return cipher.encrypted(); }
};

class IncomingGreeting {
  public:
    using Clock = SteadyClock;
    // The info hashes an encrypted handshake may be keyed with; asked once,
    // when the first bytes are not a plaintext handshake.
    using ServedHashes = std::function<std::vector<InfoHashBytes>()>;

    // `deadline`: the accept plus the handshake time-out. `encryption`: the
    // engine's policy, asked when the first 20 bytes are in (null: both
    // forms, RC4 or plaintext inside). It must outlive the greeting.
    IncomingGreeting(Clock::time_point deadline, const PeerEncryption* encryption,
                     ServedHashes served, MseRandom random = mse_system_random());

    // Bytes read from the remote; a read after the deadline refuses.
    void on_bytes(std::span<const uint8_t> bytes, Clock::time_point now);
    // The remote closed (or the connection failed) before the end.
    void on_closed();
    void on_time(Clock::time_point now);

    // Bytes to send, in order (the encrypted handshake's answers).
    std::span<const uint8_t> pending_output() const;
    void consume_output(size_t n);
    Clock::time_point deadline() const { return deadline_; }
    GreetingState state() const { return state_; }
    // Once Done; the caller takes it once.
    GreetingOutcome take_outcome() { return std::move(outcome_); }

  private:
    void refuse();
    void take_plain(std::span<const uint8_t> bytes);
    void start_mse();
    void feed_mse(std::span<const uint8_t> bytes);

    Clock::time_point deadline_;
    const PeerEncryption* encryption_;
    ServedHashes served_;
    MseRandom random_;
    GreetingState state_ = GreetingState::InProgress;
    std::vector<uint8_t> first_;  // the first 20 bytes, while they come
    std::optional<MseHandshake> mse_;
    bool decided_ = false;         // the first 20 bytes are in
    std::vector<uint8_t> inner_;   // the BitTorrent handshake, while it comes
    std::vector<uint8_t> output_;  // not yet sent
    size_t output_sent_ = 0;
    GreetingOutcome outcome_;
};

// The info hashes remotes may key an encrypted handshake with: every
// torrent of the table that is not paused or removed, with the truncated v2
// hash of hybrid torrents.
std::vector<InfoHashBytes> served_info_hashes(TransferEngine::Table& table);

}  // namespace velmora
