#include "bt_engine/dht/dht_tokens.hpp"

#include <algorithm>

#include "bt_engine/dht/dht_routing.hpp"
#include "common/sha1.hpp"

namespace velmora {

namespace {
std::array<uint8_t, 16> random_secret() {
    NodeId random = random_node_id();
    std::array<uint8_t, 16> secret{};
    std::copy_n(random.begin(), secret.size(), secret.begin());
    return secret;
}
}  // namespace

TokenKeeper::TokenKeeper(Clock::time_point now)
    : current_(random_secret()), previous_(random_secret()), rotated_at_(now) {}

void TokenKeeper::rotate(Clock::time_point now) {
    if (now - rotated_at_ < kTokenSecretLifetime) return;
    // After a long silence both secrets are stale: neither may validate.
    previous_ = now - rotated_at_ < 2 * kTokenSecretLifetime ? current_ : random_secret();
    current_ = random_secret();
    rotated_at_ = now;
}

Bytes TokenKeeper::token_for(const std::array<uint8_t, 16>& secret, const SocketAddress& asker) {
    Bytes input(secret.begin(), secret.end());
    input.insert(input.end(), asker.ip.begin(), asker.ip.begin() + (asker.is_v6 ? 16 : 4));
    Sha1Digest digest = sha1(input);
    return Bytes(digest.begin(), digest.begin() + kTokenLength);
}

Bytes TokenKeeper::issue(const SocketAddress& asker, Clock::time_point now) {
    rotate(now);
    return token_for(current_, asker);
}

bool TokenKeeper::check(const Bytes& token, const SocketAddress& asker, Clock::time_point now) {
    rotate(now);
    return token == token_for(current_, asker) || token == token_for(previous_, asker);
}

}  // namespace velmora
