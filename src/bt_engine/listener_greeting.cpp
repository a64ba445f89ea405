#include "bt_engine/listener_greeting.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace velmora {

namespace {

constexpr size_t kPlaintextPrefix = 1 + kProtocolName.size();

bool is_plaintext_start(std::span<const uint8_t> bytes) {
    return bytes[0] == kProtocolName.size() &&
           std::memcmp(bytes.data() + 1, kProtocolName.data(), kProtocolName.size()) == 0;
}

}  // namespace

std::vector<InfoHashBytes> served_info_hashes(TransferEngine::Table& table) {
    std::vector<InfoHashBytes> hashes;
    std::lock_guard table_lock(table.mutex);
    for (auto& [id, runtime] : table.runtimes) {
        if (!runtime) continue;
        RuntimeLock lock(*runtime);
        if (!lock.ok() || runtime->status == TorrentStatus::Paused || runtime->removed) continue;
        hashes.push_back(runtime->info_hash);
        if (runtime->info_hash_v2) hashes.push_back(*runtime->info_hash_v2);
    }
    return hashes;
}

IncomingGreeting::IncomingGreeting(Clock::time_point deadline, const PeerEncryption* encryption,
                                   ServedHashes served, MseRandom random)
    : deadline_(deadline),
      encryption_(encryption),
      served_(std::move(served)),
      random_(std::move(random)) {}

void IncomingGreeting::refuse() {
    state_ = GreetingState::Refused;
    mse_.reset();
}

void IncomingGreeting::on_closed() {
    if (state_ == GreetingState::InProgress) refuse();
}

void IncomingGreeting::on_time(Clock::time_point now) {
    if (state_ == GreetingState::InProgress && now >= deadline_) refuse();
}

std::span<const uint8_t> IncomingGreeting::pending_output() const {
    return std::span(output_).subspan(output_sent_);
}

void IncomingGreeting::consume_output(size_t n) {
    output_sent_ = std::min(output_.size(), output_sent_ + n);
    if (output_sent_ == output_.size()) {
        output_.clear();
        output_sent_ = 0;
    }
}

void IncomingGreeting::on_bytes(std::span<const uint8_t> bytes, Clock::time_point now) {
    on_time(now);
    if (state_ != GreetingState::InProgress || bytes.empty()) return;
    if (!decided_) {
        const size_t take = std::min(bytes.size(), kPlaintextPrefix - first_.size());
        first_.insert(first_.end(), bytes.begin(), bytes.begin() + std::ptrdiff_t(take));
        bytes = bytes.subspan(take);
        if (first_.size() < kPlaintextPrefix) return;
        decided_ = true;
        if (is_plaintext_start(first_)) {
            if (encryption_ != nullptr && !encryption_->accepts_plaintext_incoming()) {
                refuse();
                return;
            }
            take_plain(first_);
            take_plain(bytes);
            return;
        }
        start_mse();
        // The 20 bytes read are the start of the remote's public key.
        feed_mse(first_);
        if (state_ != GreetingState::InProgress) return;
    }
    if (mse_) {
        feed_mse(bytes);
        return;
    }
    if (!outcome_.mse) {
        take_plain(bytes);
        return;
    }
    // Past the encrypted handshake: the rest of the one inside it.
    std::vector<uint8_t> plain(bytes.begin(), bytes.end());
    outcome_.cipher.decrypt(plain);
    take_plain(plain);
}

void IncomingGreeting::take_plain(std::span<const uint8_t> bytes) {
    if (state_ != GreetingState::InProgress) return;
    const size_t take = std::min(bytes.size(), kHandshakeSize - inner_.size());
    inner_.insert(inner_.end(), bytes.begin(), bytes.begin() + std::ptrdiff_t(take));
    if (inner_.size() < kHandshakeSize) return;
    std::copy(inner_.begin(), inner_.end(), outcome_.received.begin());
    outcome_.payload.insert(outcome_.payload.end(), bytes.begin() + std::ptrdiff_t(take),
                            bytes.end());
    // Inside the encrypted one, the handshake must still be the protocol's.
    if (outcome_.received[0] != kProtocolName.size()) {
        refuse();
        return;
    }
    state_ = GreetingState::Done;
}

void IncomingGreeting::start_mse() {
    // Hashed outside every lock: one SHA-1 per served hash, on demand.
    auto served = std::make_shared<const std::vector<InfoHashBytes>>(
        served_ ? served_() : std::vector<InfoHashBytes>{});
    auto find = [served](const Sha1Digest& req2) -> std::optional<Sha1Digest> {
        for (const InfoHashBytes& hash : *served)
            if (MseHandshake::req2_hash(hash) == req2) return hash;
        return std::nullopt;
    };
    const uint32_t methods =
        encryption_ != nullptr ? encryption_->crypto_methods() : kCryptoRc4 | kCryptoPlaintext;
    mse_.emplace(MseHandshake::responder(find, methods, random_));
}

void IncomingGreeting::feed_mse(std::span<const uint8_t> bytes) {
    const MseState state = mse_->feed(bytes, output_);
    if (state == MseState::Failed) {
        refuse();
        return;
    }
    if (state != MseState::Done) return;
    outcome_.mse = true;
    outcome_.skey = mse_->info_hash();
    outcome_.cipher = mse_->take_cipher();
    std::vector<uint8_t> inner = mse_->take_initial_payload();
    const std::vector<uint8_t> past = mse_->take_payload();
    inner.insert(inner.end(), past.begin(), past.end());
    mse_.reset();
    take_plain(inner);
}

}  // namespace velmora
