// Tokens for announce_peer (BEP 5): a get_peers answer carries a token tied
// to the asker's IP address; an announce_peer must bring it back. A token
// is the first 8 bytes of SHA-1(secret || IPv4 address); the secret changes
// every 5 minutes and the previous one is still accepted, so a token stays
// valid for 5 to 10 minutes.
//
// Owned by the DHT node's thread; time is passed in.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "bencode/bencode.hpp"
#include "bt_engine/net/socket_address.hpp"

namespace velmora {

inline constexpr auto kTokenSecretLifetime = std::chrono::minutes(5);
inline constexpr size_t kTokenLength = 8;

class TokenKeeper {
  public:
    using Clock = std::chrono::steady_clock;
    explicit TokenKeeper(Clock::time_point now = Clock::now());

    Bytes issue(const SocketAddress& asker, Clock::time_point now);
    bool check(const Bytes& token, const SocketAddress& asker, Clock::time_point now);

  private:
    void rotate(Clock::time_point now);
    static Bytes token_for(const std::array<uint8_t, 16>& secret, const SocketAddress& asker);

    std::array<uint8_t, 16> current_{};
    std::array<uint8_t, 16> previous_{};
    Clock::time_point rotated_at_{};
};

}  // namespace velmora
