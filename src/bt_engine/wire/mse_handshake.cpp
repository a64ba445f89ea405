#include "bt_engine/wire/mse_handshake.hpp"

#include <openssl/bn.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

namespace velmora {
namespace {

constexpr std::array<uint8_t, kMseKeySize> kPrime = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34,
    0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74,
    0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
    0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37,
    0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6,
    0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x3A, 0x36, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x05, 0x63,
};

constexpr size_t kVcSize = 8;
constexpr size_t kDiscard = 1024;

struct BnFree {
    void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

Bn bn_from(std::span<const uint8_t> bytes) {
    return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// base^exponent mod P as 96 big-endian bytes; false when OpenSSL fails.
bool mod_exp(const BIGNUM* base, std::span<const uint8_t> exponent,
             std::span<uint8_t, kMseKeySize> out) {
    const BnCtx ctx(BN_CTX_new());
    const Bn prime = bn_from(kPrime);
    const Bn power = bn_from(exponent);
    const Bn result(BN_new());
    if (!ctx || !prime || !power || !result) return false;
    if (BN_mod_exp(result.get(), base, power.get(), prime.get(), ctx.get()) != 1) return false;
    return BN_bn2binpad(result.get(), out.data(), static_cast<int>(out.size())) ==
           static_cast<int>(out.size());
}

Sha1Digest hash_of(std::string_view label, std::span<const uint8_t> a,
                   std::span<const uint8_t> b = {}) {
    Sha1Hasher hasher;
    hasher.update({reinterpret_cast<const uint8_t*>(label.data()), label.size()});
    hasher.update(a);
    hasher.update(b);
    return hasher.finish();
}

void put_u32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}
void put_u16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}
uint32_t get_u32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t get_u16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// A single method bit: RC4 when both sides allow it, else plaintext.
uint32_t choose_method(uint32_t offered, uint32_t accepted) {
    const uint32_t common = offered & accepted;
    if ((common & kCryptoRc4) != 0) return kCryptoRc4;
    if ((common & kCryptoPlaintext) != 0) return kCryptoPlaintext;
    return 0;
}

}  // namespace

Rc4::Rc4(std::span<const uint8_t> key) {
    for (size_t i = 0; i < state_.size(); ++i) state_[i] = static_cast<uint8_t>(i);
    uint8_t j = 0;
    for (size_t i = 0; i < state_.size(); ++i) {
        j = static_cast<uint8_t>(j + state_[i] + key[i % key.size()]);
        std::swap(state_[i], state_[j]);
    }
    std::array<uint8_t, kDiscard> discard{};
    apply(discard);
}

void Rc4::apply(std::span<uint8_t> bytes) {
    for (uint8_t& byte : bytes) {
        i_ = static_cast<uint8_t>(i_ + 1);
        j_ = static_cast<uint8_t>(j_ + state_[i_]);
        std::swap(state_[i_], state_[j_]);
        byte ^= state_[static_cast<uint8_t>(state_[i_] + state_[j_])];
    }
}

MseRandom mse_system_random() {
    return [](std::span<uint8_t> out) {
        if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
            // A failed generator must not yield a predictable key: leave the
            // handshake unable to match rather than weak.
            std::fill(out.begin(), out.end(), uint8_t{0});
        }
    };
}

Sha1Digest MseHandshake::req2_hash(const Sha1Digest& info_hash) {
    return hash_of("req2", info_hash);
}

namespace {
std::vector<uint8_t> random_padding(const MseRandom& random) {
    std::array<uint8_t, 2> length_bytes{};
    random(length_bytes);
    std::vector<uint8_t> pad(get_u16(length_bytes.data()) % (kMseMaxPadding + 1));
    random(pad);
    return pad;
}
}  // namespace

void MseHandshake::make_keys(const MseRandom& random) {
    random(private_key_);
    pad_ = random_padding(random);
    const Bn two(BN_new());
    if (!two || BN_set_word(two.get(), 2) != 1 || !mod_exp(two.get(), private_key_, public_key_)) {
        fail(MseError::Internal);
    }
}

MseHandshake MseHandshake::initiator(const Sha1Digest& info_hash, uint32_t crypto_provide,
                                     std::vector<uint8_t> initial_payload,
                                     const MseRandom& random) {
    MseHandshake h;
    h.is_initiator_ = true;
    h.crypto_ = crypto_provide;
    h.info_hash_ = info_hash;
    h.initial_payload_ = std::move(initial_payload);
    h.make_keys(random);
    return h;
}

MseHandshake MseHandshake::responder(TorrentFinder find_torrent, uint32_t crypto_accept,
                                     const MseRandom& random) {
    MseHandshake h;
    h.crypto_ = crypto_accept;
    h.find_torrent_ = std::move(find_torrent);
    h.make_keys(random);
    return h;
}

std::vector<uint8_t> MseHandshake::start() {
    if (!is_initiator_ || state_ != MseState::InProgress) return {};
    std::vector<uint8_t> out(public_key_.begin(), public_key_.end());
    out.insert(out.end(), pad_.begin(), pad_.end());
    return out;
}

MseState MseHandshake::fail(MseError error) {
    state_ = MseState::Failed;
    error_ = error;
    buffer_.clear();
    return state_;
}

bool MseHandshake::make_secret(std::span<const uint8_t> remote_key) {
    const Bn remote = bn_from(remote_key);
    const Bn prime = bn_from(kPrime);
    const Bn upper(BN_new());
    if (!remote || !prime || !upper || BN_copy(upper.get(), prime.get()) == nullptr ||
        BN_sub_word(upper.get(), 1) != 1) {
        return false;
    }
    // 1 < Y < P-1: the other values give a secret anyone can guess.
    if (BN_cmp(remote.get(), BN_value_one()) <= 0 || BN_cmp(remote.get(), upper.get()) >= 0)
        return false;
    return mod_exp(remote.get(), private_key_, secret_);
}

MseState MseHandshake::feed(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
    if (state_ != MseState::InProgress) return state_;
    buffer_.insert(buffer_.end(), in.begin(), in.end());
    return is_initiator_ ? step_initiator(out) : step_responder(out);
}

namespace {
// Where `marker` starts in `buffer`; nullopt while it may still arrive.
std::optional<size_t> find_marker(const std::vector<uint8_t>& buffer,
                                  std::span<const uint8_t> marker) {
    const auto found = std::search(buffer.begin(), buffer.end(), marker.begin(), marker.end());
    if (found == buffer.end()) return std::nullopt;
    return static_cast<size_t>(found - buffer.begin());
}
}  // namespace

bool MseHandshake::skip_past_marker() {
    const auto at = find_marker(buffer_, {marker_.data(), marker_size_});
    if (!at || *at > kMseMaxPadding) {
        if (buffer_.size() >= kMseMaxPadding + marker_size_) fail(MseError::NoSync);
        return false;
    }
    drop_front(*at + marker_size_);
    return true;
}

bool MseHandshake::take_remote_key() {
    if (buffer_.size() < kMseKeySize) return false;
    if (!make_secret({buffer_.data(), kMseKeySize})) {
        fail(MseError::BadPublicKey);
        return false;
    }
    drop_front(kMseKeySize);
    return true;
}

bool MseHandshake::decrypt_front(size_t n) {
    if (buffer_.size() < n) return false;
    incoming_->apply({buffer_.data(), n});
    return true;
}

void MseHandshake::drop_front(size_t n) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
}

MseState MseHandshake::step_initiator(std::vector<uint8_t>& out) {
    for (;;) {
        switch (step_) {
            case Step::AwaitRemoteKey: {
                if (!take_remote_key()) return state_;
                const Sha1Digest key_a = hash_of("keyA", secret_, info_hash_);
                const Sha1Digest key_b = hash_of("keyB", secret_, info_hash_);
                outgoing_.emplace(key_a);
                incoming_.emplace(key_b);

                const Sha1Digest req1 = hash_of("req1", secret_);
                const Sha1Digest req2 = req2_hash(info_hash_);
                const Sha1Digest req3 = hash_of("req3", secret_);
                out.insert(out.end(), req1.begin(), req1.end());
                for (size_t i = 0; i < req2.size(); ++i) out.push_back(req2[i] ^ req3[i]);
                std::vector<uint8_t> header(kVcSize, 0);
                put_u32(header, crypto_);
                put_u16(header, 0);  // no PadC: the DH padding already hides the lengths
                put_u16(header, static_cast<uint16_t>(initial_payload_.size()));
                header.insert(header.end(), initial_payload_.begin(), initial_payload_.end());
                outgoing_->apply(header);
                out.insert(out.end(), header.begin(), header.end());
                initial_payload_.clear();

                // B's VC under B's key: the stream after it is where B's
                // header starts.
                std::fill(marker_.begin(), marker_.end(), uint8_t{0});
                marker_size_ = kVcSize;
                incoming_->apply({marker_.data(), kVcSize});
                step_ = Step::SyncMarker;
                break;
            }
            case Step::SyncMarker:
                if (!skip_past_marker()) return state_;
                step_ = Step::ReadHeader;
                break;
            case Step::ReadHeader: {
                constexpr size_t kHeader = 4 + 2;
                if (!decrypt_front(kHeader)) return state_;
                const uint32_t select = get_u32(buffer_.data());
                pending_length_ = get_u16(buffer_.data() + 4);
                drop_front(kHeader);
                if (select != kCryptoRc4 && select != kCryptoPlaintext)
                    return fail(MseError::BadSelection);
                if ((select & crypto_) == 0) return fail(MseError::BadSelection);
                if (pending_length_ > kMseMaxPadding) return fail(MseError::BadLength);
                selected_ = select;
                step_ = Step::ReadPadding;
                break;
            }
            case Step::ReadPadding: {
                if (!decrypt_front(pending_length_)) return state_;
                drop_front(pending_length_);
                finish();
                return state_;
            }
            default:
                return state_;
        }
    }
}

MseState MseHandshake::step_responder(std::vector<uint8_t>& out) {
    for (;;) {
        switch (step_) {
            case Step::AwaitRemoteKey: {
                if (!take_remote_key()) return state_;
                out.insert(out.end(), public_key_.begin(), public_key_.end());
                out.insert(out.end(), pad_.begin(), pad_.end());
                marker_ = hash_of("req1", secret_);
                marker_size_ = marker_.size();
                step_ = Step::SyncMarker;
                break;
            }
            case Step::SyncMarker:
                if (!skip_past_marker()) return state_;
                step_ = Step::ReadObfuscatedHash;
                break;
            case Step::ReadObfuscatedHash: {
                if (buffer_.size() < 20) return state_;
                const Sha1Digest req3 = hash_of("req3", secret_);
                Sha1Digest req2{};
                for (size_t i = 0; i < req2.size(); ++i) req2[i] = buffer_[i] ^ req3[i];
                drop_front(20);
                const std::optional<Sha1Digest> found =
                    find_torrent_ ? find_torrent_(req2) : std::nullopt;
                if (!found) return fail(MseError::UnknownTorrent);
                info_hash_ = *found;
                incoming_.emplace(hash_of("keyA", secret_, info_hash_));
                outgoing_.emplace(hash_of("keyB", secret_, info_hash_));
                step_ = Step::ReadHeader;
                break;
            }
            case Step::ReadHeader: {
                constexpr size_t kHeader = kVcSize + 4 + 2;
                if (!decrypt_front(kHeader)) return state_;
                if (!std::all_of(buffer_.begin(), buffer_.begin() + kVcSize,
                                 [](uint8_t b) { return b == 0; })) {
                    return fail(MseError::BadVerification);
                }
                const uint32_t provide = get_u32(buffer_.data() + kVcSize);
                pending_length_ = get_u16(buffer_.data() + kVcSize + 4);
                drop_front(kHeader);
                if (pending_length_ > kMseMaxPadding) return fail(MseError::BadLength);
                selected_ = choose_method(provide, crypto_);
                if (selected_ == 0) return fail(MseError::NoCommonMethod);
                step_ = Step::ReadPadding;
                break;
            }
            case Step::ReadPadding: {
                if (!decrypt_front(pending_length_)) return state_;
                drop_front(pending_length_);
                step_ = Step::ReadInitialPayloadLength;
                break;
            }
            case Step::ReadInitialPayloadLength: {
                if (!decrypt_front(2)) return state_;
                pending_length_ = get_u16(buffer_.data());
                drop_front(2);
                step_ = Step::ReadInitialPayload;
                break;
            }
            case Step::ReadInitialPayload: {
                if (!decrypt_front(pending_length_)) return state_;
                initial_payload_.assign(buffer_.begin(), buffer_.begin() + pending_length_);
                drop_front(pending_length_);

                std::vector<uint8_t> reply(kVcSize, 0);
                put_u32(reply, selected_);
                put_u16(reply, 0);
                outgoing_->apply(reply);
                out.insert(out.end(), reply.begin(), reply.end());
                finish();
                return state_;
            }
            default:
                return state_;
        }
    }
}

void MseHandshake::finish() {
    step_ = Step::Finished;
    state_ = MseState::Done;
    if (selected_ == kCryptoRc4) {
        cipher_ = MseCipher(*outgoing_, *incoming_);
        cipher_.decrypt(buffer_);
    }
    payload_ = std::move(buffer_);
    buffer_.clear();
    outgoing_.reset();
    incoming_.reset();
}

}  // namespace velmora
