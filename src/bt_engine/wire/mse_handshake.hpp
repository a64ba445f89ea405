// Message stream encryption (MSE/PE), the obfuscated handshake the
// established clients speak before the BitTorrent handshake, as a state
// machine over bytes: no sockets here. A session feeds it what it reads and
// sends what it returns; when it is done, the session reads and writes the
// payload stream through the `MseCipher` it hands over. Any thread; one
// handshake belongs to one session. Every input from a remote is hostile:
// nothing is allocated from its lengths beyond the protocol's maxima, and
// the synchronisation searches stop after the largest padding allowed.
//
// A is the side that connects, B the side that accepts. P is the 768-bit
// prime below, G = 2, X a 160-bit secret, Y = G^X mod P (96 bytes, big
// endian), S = Y(remote)^X mod P (96 bytes), SKEY the info hash,
// HASH = SHA-1 of the concatenation, VC eight zero bytes:
//
//   1 A->B  Ya | PadA (0-512 random)
//   2 B->A  Yb | PadB (0-512 random)
//   3 A->B  HASH("req1", S) | HASH("req2", SKEY) xor HASH("req3", S) |
//           ENCRYPT(VC | crypto_provide (4) | len(PadC) (2) | PadC |
//                   len(IA) (2)) | ENCRYPT(IA)
//   4 B->A  ENCRYPT(VC | crypto_select (4) | len(PadD) (2) | PadD) |
//           ENCRYPT2(payload stream)
//   5 A->B  ENCRYPT2(payload stream)
//
// ENCRYPT is RC4 keyed with HASH("keyA", S, SKEY) from A and
// HASH("keyB", S, SKEY) from B, the first 1024 bytes of each key stream
// discarded; ENCRYPT2 is the same stream when RC4 (0x02) was selected and
// nothing when plaintext (0x01) was. IA, the initial payload, carries A's
// BitTorrent handshake. B finds HASH("req1", S) within 512 + 20 bytes after
// Ya; A finds ENCRYPT(VC) within 512 + 8 bytes after Yb.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/sha1.hpp"

namespace velmora {

// RC4 with the first 1024 bytes of key stream already dropped.
class Rc4 {
  public:
    explicit Rc4(std::span<const uint8_t> key);
    void apply(std::span<uint8_t> bytes);

  private:
    std::array<uint8_t, 256> state_{};
    uint8_t i_ = 0;
    uint8_t j_ = 0;
};

inline constexpr uint32_t kCryptoPlaintext = 0x01;
inline constexpr uint32_t kCryptoRc4 = 0x02;
inline constexpr size_t kMseKeySize = 96;
inline constexpr size_t kMseMaxPadding = 512;

// How the payload stream is carried once the handshake is done.
class MseCipher {
  public:
    MseCipher() = default;
    MseCipher(Rc4 outgoing, Rc4 incoming) : outgoing_(outgoing), incoming_(incoming) {}

    bool encrypted() const { return outgoing_.has_value(); }
    void encrypt(std::span<uint8_t> bytes) {
        if (outgoing_) outgoing_->apply(bytes);
    }
    void decrypt(std::span<uint8_t> bytes) {
        if (incoming_) incoming_->apply(bytes);
    }

  private:
    std::optional<Rc4> outgoing_;
    std::optional<Rc4> incoming_;
};

enum class MseError : uint8_t {
    None,
    BadPublicKey,     // Y outside 2 .. P-2
    NoSync,           // the marker was not within the padding allowed
    UnknownTorrent,   // B: no torrent of ours matches the obfuscated hash
    BadVerification,  // the decrypted VC is not eight zero bytes
    NoCommonMethod,   // nothing offered that the policy accepts
    BadSelection,     // A: B selected a method that was not offered, or two
    BadLength,        // a padding length above 512
    Internal,         // the big-number arithmetic failed
};

enum class MseState : uint8_t { InProgress, Done, Failed };

// What the caller needs to build the two keys: 20 random bytes for X and a
// padding length. Passed in so tests can make handshakes repeatable.
using MseRandom = std::function<void(std::span<uint8_t>)>;
MseRandom mse_system_random();

class MseHandshake {
  public:
    // A: offers `crypto_provide` (kCryptoRc4 and/or kCryptoPlaintext) for
    // `info_hash`, carrying `initial_payload` (A's BitTorrent handshake).
    static MseHandshake initiator(const Sha1Digest& info_hash, uint32_t crypto_provide,
                                  std::vector<uint8_t> initial_payload, const MseRandom& random);
    // B: `find_torrent` maps HASH("req2", SKEY) to the info hash of a
    // torrent we serve; `crypto_accept` is what B may select (RC4 is
    // preferred when both sides allow it).
    using TorrentFinder = std::function<std::optional<Sha1Digest>(const Sha1Digest& req2_hash)>;
    static MseHandshake responder(TorrentFinder find_torrent, uint32_t crypto_accept,
                                  const MseRandom& random);

    // Bytes to send now (for A, its public key and padding); empty for B.
    std::vector<uint8_t> start();
    // Takes what was read; appends to `out` what must be sent.
    MseState feed(std::span<const uint8_t> in, std::vector<uint8_t>& out);

    MseState state() const { return state_; }
    MseError error() const { return error_; }
    // Once done: the method chosen, the cipher of the payload stream, the
    // torrent (B) and A's initial payload (B), and the payload bytes read
    // past the handshake, already decrypted.
    uint32_t selected() const { return selected_; }
    MseCipher take_cipher() { return cipher_; }
    const Sha1Digest& info_hash() const { return info_hash_; }
    std::vector<uint8_t> take_initial_payload() { return std::move(initial_payload_); }
    std::vector<uint8_t> take_payload() { return std::move(payload_); }

    static Sha1Digest req2_hash(const Sha1Digest& info_hash);

  private:
    enum class Step : uint8_t {
        AwaitRemoteKey,
        SyncMarker,
        ReadObfuscatedHash,
        ReadHeader,
        ReadPadding,
        ReadInitialPayloadLength,
        ReadInitialPayload,
        Finished,
    };

    MseHandshake() = default;
    MseState fail(MseError error);
    // X, Y and this side's padding.
    void make_keys(const MseRandom& random);
    // Past the marker once it is found; fails the handshake once the
    // padding allowed is exhausted without it.
    bool skip_past_marker();
    bool make_secret(std::span<const uint8_t> remote_key);
    // The remote's public key taken from the buffer and made into the
    // secret; false while it has not all come, or when it is refused (the
    // handshake failed).
    bool take_remote_key();
    // The first `n` buffered bytes decrypted in place; false while fewer
    // have come.
    bool decrypt_front(size_t n);
    void drop_front(size_t n);
    MseState step_initiator(std::vector<uint8_t>& out);
    MseState step_responder(std::vector<uint8_t>& out);
    void finish();

    bool is_initiator_ = false;
    Step step_ = Step::AwaitRemoteKey;
    MseState state_ = MseState::InProgress;
    MseError error_ = MseError::None;
    uint32_t crypto_ = 0;  // A: provided; B: accepted
    uint32_t selected_ = 0;
    Sha1Digest info_hash_{};
    TorrentFinder find_torrent_;
    std::array<uint8_t, 20> private_key_{};
    std::array<uint8_t, kMseKeySize> public_key_{};
    std::array<uint8_t, kMseKeySize> secret_{};
    std::vector<uint8_t> pad_;
    std::vector<uint8_t> buffer_;  // read, not yet consumed
    std::array<uint8_t, 20> marker_{};
    size_t marker_size_ = 0;
    std::optional<Rc4> incoming_;
    std::optional<Rc4> outgoing_;
    uint16_t pending_length_ = 0;
    MseCipher cipher_;
    std::vector<uint8_t> initial_payload_;
    std::vector<uint8_t> payload_;
};

}  // namespace velmora
