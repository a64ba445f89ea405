#include "bt_engine/torrent/peer_encryption.hpp"

#include <algorithm>
#include <string_view>

#include "common/hex.hpp"

namespace velmora {

namespace {

WireForm first_form_of(EncryptionPolicy policy) {
    return policy == EncryptionPolicy::AllowFallback ? WireForm::Plaintext : WireForm::Encrypted;
}

WireForm other(WireForm form) {
    return form == WireForm::Plaintext ? WireForm::Encrypted : WireForm::Plaintext;
}

}  // namespace

ConnectPlan PeerEncryption::plan(const SocketAddress& address) const {
    const EncryptionPolicy current = policy();
    if (current == EncryptionPolicy::RequireMsePe) return {WireForm::Encrypted, std::nullopt};
    WireForm first = first_form_of(current);
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(remembered_.begin(), remembered_.end(),
                                     [&](const auto& entry) { return entry.first == address; });
        if (it != remembered_.end()) first = it->second;
    }
    return {first, other(first)};
}

void PeerEncryption::remember(const SocketAddress& address, WireForm form) {
    const EncryptionPolicy current = policy();
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(remembered_.begin(), remembered_.end(),
                                 [&](const auto& entry) { return entry.first == address; });
    if (it != remembered_.end()) remembered_.erase(it);
    if (current == EncryptionPolicy::RequireMsePe || form == first_form_of(current)) return;
    if (remembered_.size() >= kMaxRememberedAddresses) remembered_.pop_front();
    remembered_.emplace_back(address, form);
}

uint32_t PeerEncryption::crypto_methods() const {
    return policy() == EncryptionPolicy::RequireMsePe ? kCryptoRc4 : kCryptoRc4 | kCryptoPlaintext;
}

std::optional<InfoHashBytes> truncated_v2_info_hash(const TorrentItem& item) {
    constexpr std::string_view kPrefix = "xt=urn:btmh:1220";
    const std::string& uri = item.magnet_uri;
    const size_t at = uri.find(kPrefix);
    if (at == std::string::npos) return std::nullopt;
    const size_t start = at + kPrefix.size();
    // Only the first 40 of the 64 hex digits: the truncated hash.
    if (uri.size() < start + 64) return std::nullopt;
    return parse_hex_digest(std::string_view(uri).substr(start, 40));
}

}  // namespace velmora
