// The encryption policy of peer connections (MSE/PE) as the settings say,
// and what the engine learnt about single addresses. One per engine, made
// by its owner (ClientApp: from the settings, updated before every tick)
// and handed to every runtime and to the listener through the engine
// table; without one, sessions speak plaintext only and the listener takes
// both forms. Any thread: the policy is an atomic, the address memory sits
// behind a leaf mutex (never held with another lock, never across I/O).
//
//   RequireMsePe   outgoing: encrypted handshake offering RC4 only, no
//                  retry; incoming: plaintext handshakes are refused.
//   PreferMsePe    outgoing: encrypted handshake offering RC4 and
//                  plaintext, one plaintext retry when the remote does not
//                  answer it; incoming: both forms.
//   AllowFallback  outgoing: plaintext first, the encrypted handshake when
//                  the plaintext attempt is refused; incoming: both forms.
//
// An address that needed the second form of its policy starts with that
// form at its next connection (the other one stays its retry).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "bt_engine/net/socket_address.hpp"
#include "bt_engine/wire/mse_handshake.hpp"
#include "model/records.hpp"
#include "model/settings.hpp"

namespace velmora {

enum class WireForm : uint8_t { Plaintext, Encrypted };

// The attempts of one outgoing connection, in order.
struct ConnectPlan {
    WireForm first = WireForm::Plaintext;
    std::optional<WireForm> retry;
};

inline constexpr size_t kMaxRememberedAddresses = 4096;

class PeerEncryption {
  public:
    explicit PeerEncryption(EncryptionPolicy policy = EncryptionPolicy::PreferMsePe)
        : policy_(policy) {}

    void set_policy(EncryptionPolicy policy) { policy_.store(policy); }
    EncryptionPolicy policy() const { return policy_.load(); }

    ConnectPlan plan(const SocketAddress& address) const;
    // A connection in `form` got the remote's handshake: kept when it is
    // not the policy's first form, forgotten otherwise.
    void remember(const SocketAddress& address, WireForm form);

    // What the encrypted handshake offers (outgoing) or accepts (incoming).
    uint32_t crypto_methods() const;
    bool accepts_plaintext_incoming() const { return policy() != EncryptionPolicy::RequireMsePe; }

  private:
    std::atomic<EncryptionPolicy> policy_;
    mutable std::mutex mutex_;
    // Oldest first; at most kMaxRememberedAddresses.
    std::deque<std::pair<SocketAddress, WireForm>> remembered_;
};

// The first 20 bytes of a hybrid torrent's v2 info hash (SHA-256), which
// v2-aware clients use in place of the v1 hash for such torrents, read from
// the record's magnet link ("xt=urn:btmh:1220<64 hex>"); nothing for a v1
// torrent.
std::optional<InfoHashBytes> truncated_v2_info_hash(const TorrentItem& item);

}  // namespace velmora
