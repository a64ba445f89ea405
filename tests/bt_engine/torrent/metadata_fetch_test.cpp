#include "bt_engine/torrent/metadata_fetch.hpp"

#include <gtest/gtest.h>

#include "bt_engine/wire/extension_wire.hpp"
#include "common/sha1.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = MetadataFetch::Clock;

// A dictionary of two and a half pieces and its hash.
struct Dictionary {
    std::vector<uint8_t> bytes;
    InfoHashBytes hash{};
    Dictionary() {
        bytes.resize(2 * kMetadataPieceSize + 100);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
        hash = sha1(bytes);
    }
    std::span<const uint8_t> piece(uint32_t i) const {
        const size_t start = size_t{i} * kMetadataPieceSize;
        return std::span(bytes).subspan(start,
                                        std::min<size_t>(kMetadataPieceSize, bytes.size() - start));
    }
};

const MetadataPeer kA{1, "198.51.100.10:6881"};
const MetadataPeer kB{2, "198.51.100.11:6881"};

// The dictionary's pieces in order, each from its peer in `from`: each one
// stored, the last completing the dictionary.
void expect_completed_by(MetadataFetch& fetch, std::initializer_list<MetadataPeer> from,
                         const Dictionary& dict) {
    std::vector<uint8_t> out;
    uint32_t i = 0;
    for (const MetadataPeer& peer : from) {
        const auto expected =
            i + 1 == from.size() ? MetadataDelivery::Complete : MetadataDelivery::Stored;
        EXPECT_EQ(metadata_deliver(fetch, peer, i, dict.piece(i), dict.hash, out), expected) << i;
        ++i;
    }
    EXPECT_EQ(out, dict.bytes);
}

TEST(MetadataFetch, SizesOutsideTheBoundsOrDisagreeingAreNotAsked) {
    struct Case {
        std::optional<int64_t> announced;
        bool accepted;
    };
    for (const Case c : {Case{std::nullopt, false}, Case{0, false}, Case{-5, false},
                         Case{int64_t(kMaxMetadataSize) + 1, false}, Case{1, true},
                         Case{int64_t(kMaxMetadataSize), true}}) {
        MetadataFetch fetch;
        EXPECT_EQ(metadata_offer(fetch, kA, c.announced), c.accepted);
    }
    MetadataFetch fetch;
    ASSERT_TRUE(metadata_offer(fetch, kA, 40000));
    EXPECT_FALSE(metadata_offer(fetch, kB, 40001));  // the first size stands
    EXPECT_EQ(fetch.size, 40000u);
    EXPECT_EQ(fetch.slots.size(), 3u);
}

TEST(MetadataFetch, PiecesFromTwoSessionsAssembleAndVerify) {
    const Dictionary dict;
    MetadataFetch fetch;
    const auto now = Clock::now();
    ASSERT_TRUE(metadata_offer(fetch, kA, int64_t(dict.bytes.size())));
    ASSERT_TRUE(metadata_offer(fetch, kB, int64_t(dict.bytes.size())));
    EXPECT_EQ(metadata_next_request(fetch, kA, now, now + 5s), 0u);
    EXPECT_EQ(metadata_next_request(fetch, kB, now, now + 5s), 1u);
    EXPECT_EQ(metadata_next_request(fetch, kA, now, now + 5s), 2u);
    EXPECT_EQ(metadata_next_request(fetch, kB, now, now + 5s), std::nullopt);
    std::vector<uint8_t> out;
    // Only from the session asked, only at its exact length.
    EXPECT_EQ(metadata_deliver(fetch, kB, 0, dict.piece(0), dict.hash, out),
              MetadataDelivery::Refused);
    EXPECT_EQ(metadata_deliver(fetch, kA, 9, dict.piece(0), dict.hash, out),
              MetadataDelivery::Refused);
    EXPECT_EQ(metadata_deliver(fetch, kA, 2, dict.piece(1), dict.hash, out),
              MetadataDelivery::Refused);  // a long last piece; piece 2 is askable again
    EXPECT_EQ(metadata_next_request(fetch, kB, now, now + 5s), 2u);
    expect_completed_by(fetch, {kA, kB, kB}, dict);
}

TEST(MetadataFetch, AFailedHashLeadsToOneSourceThenDropsIt) {
    const Dictionary dict;
    auto corrupt = dict.bytes;
    corrupt[5] ^= 1;
    const auto now = Clock::now();
    MetadataFetch fetch;
    ASSERT_TRUE(metadata_offer(fetch, kA, int64_t(dict.bytes.size())));
    ASSERT_TRUE(metadata_offer(fetch, kB, int64_t(dict.bytes.size())));
    std::vector<uint8_t> out;
    // Attempt 1: mixed sources, one of them lying.
    ASSERT_EQ(metadata_next_request(fetch, kA, now, now + 5s), 0u);
    ASSERT_EQ(metadata_next_request(fetch, kB, now, now + 5s), 1u);
    ASSERT_EQ(metadata_next_request(fetch, kB, now, now + 5s), 2u);
    const std::span<const uint8_t> bad_piece0(corrupt.data(), kMetadataPieceSize);
    EXPECT_EQ(metadata_deliver(fetch, kA, 0, bad_piece0, dict.hash, out), MetadataDelivery::Stored);
    EXPECT_EQ(metadata_deliver(fetch, kB, 1, dict.piece(1), dict.hash, out),
              MetadataDelivery::Stored);
    EXPECT_EQ(metadata_deliver(fetch, kB, 2, dict.piece(2), dict.hash, out),
              MetadataDelivery::HashFailed);
    EXPECT_TRUE(fetch.single_source);
    // Attempt 2: every piece from the first session to ask (A), none from B.
    ASSERT_EQ(metadata_next_request(fetch, kA, now, now + 5s), 0u);
    EXPECT_EQ(metadata_next_request(fetch, kB, now, now + 5s), std::nullopt);
    ASSERT_EQ(metadata_next_request(fetch, kA, now, now + 5s), 1u);
    ASSERT_EQ(metadata_next_request(fetch, kA, now, now + 5s), 2u);
    EXPECT_EQ(metadata_deliver(fetch, kA, 0, bad_piece0, dict.hash, out), MetadataDelivery::Stored);
    EXPECT_EQ(metadata_deliver(fetch, kA, 1, dict.piece(1), dict.hash, out),
              MetadataDelivery::Stored);
    EXPECT_EQ(metadata_deliver(fetch, kA, 2, dict.piece(2), dict.hash, out),
              MetadataDelivery::PeerDropped);
    // A is never asked again, even by a new session from the same address.
    EXPECT_FALSE(metadata_offer(fetch, MetadataPeer{7, kA.endpoint}, int64_t(dict.bytes.size())));
    EXPECT_EQ(metadata_next_request(fetch, kA, now, now + 5s), std::nullopt);
    // Attempt 3: B alone, honest.
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(metadata_next_request(fetch, kB, now, now + 5s), i);
    expect_completed_by(fetch, {kB, kB, kB}, dict);
}

TEST(MetadataFetch, SilentRejectingOrLeavingSessionsFreeTheirPieces) {
    const Dictionary dict;
    const auto now = Clock::now();
    MetadataFetch fetch;
    ASSERT_TRUE(metadata_offer(fetch, kA, int64_t(dict.bytes.size())));
    ASSERT_TRUE(metadata_offer(fetch, kB, int64_t(dict.bytes.size())));
    ASSERT_EQ(metadata_next_request(fetch, kA, now, now + 5s), 0u);
    // Before the deadline B gets the next piece; after it, A's piece.
    EXPECT_EQ(metadata_next_request(fetch, kB, now + 1s, now + 6s), 1u);
    EXPECT_FALSE(metadata_request_expired(fetch, kA, now + 5s));
    EXPECT_TRUE(metadata_request_expired(fetch, kA, now + 6s));
    EXPECT_EQ(metadata_next_request(fetch, kB, now + 6s, now + 11s), 0u);
    // A reject frees the piece at once; a session that ends frees all it was asked.
    metadata_reject(fetch, kB, 0);
    EXPECT_EQ(metadata_next_request(fetch, kA, now + 7s, now + 12s), 0u);
    metadata_session_ended(fetch, kB);
    EXPECT_EQ(metadata_next_request(fetch, kA, now + 7s, now + 12s), 1u);

    // A sole source that goes silent gives its attempt to the next session.
    MetadataFetch single;
    ASSERT_TRUE(metadata_offer(single, kA, int64_t(dict.bytes.size())));
    single.single_source = true;
    ASSERT_EQ(metadata_next_request(single, kA, now, now + 5s), 0u);
    EXPECT_EQ(metadata_next_request(single, kB, now + 1s, now + 6s), std::nullopt);
    EXPECT_EQ(metadata_next_request(single, kB, now + 6s, now + 11s), 0u);
    EXPECT_EQ(single.sole_source, kB.session);
}

}  // namespace
}  // namespace velmora
