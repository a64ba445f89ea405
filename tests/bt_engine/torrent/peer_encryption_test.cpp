#include "bt_engine/torrent/peer_encryption.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(PeerEncryption, PlansFollowThePolicyAndTheMemory) {
    const SocketAddress a = SocketAddress::v4(198, 51, 100, 7, 6881);
    PeerEncryption e(EncryptionPolicy::PreferMsePe);
    EXPECT_EQ(e.plan(a).first, WireForm::Encrypted);
    EXPECT_EQ(e.plan(a).retry, WireForm::Plaintext);
    EXPECT_EQ(e.crypto_methods(), kCryptoRc4 | kCryptoPlaintext);
    e.remember(a, WireForm::Plaintext);
    EXPECT_EQ(e.plan(a).first, WireForm::Plaintext);
    EXPECT_EQ(e.plan(a).retry, WireForm::Encrypted);
    e.remember(a, WireForm::Encrypted);  // the usual form again: forgotten
    EXPECT_EQ(e.plan(a).first, WireForm::Encrypted);

    e.set_policy(EncryptionPolicy::AllowFallback);
    EXPECT_EQ(e.plan(a).first, WireForm::Plaintext);
    e.remember(a, WireForm::Encrypted);
    EXPECT_EQ(e.plan(a).first, WireForm::Encrypted);

    e.set_policy(EncryptionPolicy::RequireMsePe);
    EXPECT_EQ(e.plan(a).first, WireForm::Encrypted);
    EXPECT_FALSE(e.plan(a).retry.has_value());
    EXPECT_EQ(e.crypto_methods(), kCryptoRc4);
    EXPECT_FALSE(e.accepts_plaintext_incoming());

    // The memory is bounded: the oldest address goes first.
    e.set_policy(EncryptionPolicy::PreferMsePe);
    e.remember(a, WireForm::Plaintext);
    for (uint16_t port = 1; port <= kMaxRememberedAddresses; ++port)
        e.remember(SocketAddress::v4(198, 51, 100, 8, port), WireForm::Plaintext);
    EXPECT_EQ(e.plan(a).first, WireForm::Encrypted);
}

TEST(PeerEncryption, TruncatedV2HashComesFromTheMagnetLink) {
    struct Case {
        const char* uri;
        bool found;
    };
    const Case cases[] = {
        {"magnet:?xt=urn:btih:aa&xt=urn:btmh:1220"
         "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20&dn=x",
         true},
        {"magnet:?xt=urn:btih:aa&dn=x", false},
        {"magnet:?xt=urn:btmh:12200102", false},
    };
    for (const Case& c : cases) {
        TorrentItem item;
        item.magnet_uri = c.uri;
        const auto hash = truncated_v2_info_hash(item);
        ASSERT_EQ(hash.has_value(), c.found) << c.uri;
        if (hash) {
            EXPECT_EQ((*hash)[0], 0x01);
            EXPECT_EQ((*hash)[19], 0x14);
        }
    }
}

}  // namespace
}  // namespace velmora
