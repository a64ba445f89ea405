#include "bt_engine/torrent/metadata_fetch.hpp"

#include <gtest/gtest.h>

#include "bt_engine/wire/extension_wire.hpp"
#include "bt_engine/wire/pex_wire.hpp"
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

// What follows the message id and the extended id.
std::vector<uint8_t> body_of(const std::vector<uint8_t>& message) {
    return std::vector<uint8_t>(message.begin() + 6, message.end());
}

const MetadataPeer kA{1, "198.51.100.10:6881"};
const MetadataPeer kB{2, "198.51.100.11:6881"};

TEST(ExtensionWire, HandshakeAndMessagesRoundTrip) {
    const auto ours = build_extension_handshake(250, 31235);
    ASSERT_GT(ours.size(), 6u);
    EXPECT_EQ(ours[4], 20);
    EXPECT_EQ(ours[5], 0);
    EXPECT_EQ(std::string(ours.begin() + 6, ours.end()),
              "d1:md11:ut_metadatai3ee13:metadata_sizei31235e4:reqqi250e1:v15:VelmoraBT 1.1.0e");
    auto parsed = parse_extension_handshake(std::span(ours).subspan(6));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->ut_metadata_id, kOurUtMetadataId);
    EXPECT_EQ(parsed->metadata_size, 31235);
    EXPECT_EQ(parse_extension_handshake(body_of(build_extension_handshake(9, {})))->metadata_size,
              std::nullopt);
    EXPECT_EQ(parsed->ut_pex_id, 0);
    const auto with_pex = build_extension_handshake(9, {}, true);
    EXPECT_EQ(std::string(with_pex.begin() + 6, with_pex.end()),
              "d1:md11:ut_metadatai3e6:ut_pexi1ee4:reqqi9e1:v15:VelmoraBT 1.1.0e");
    EXPECT_EQ(parse_extension_handshake(body_of(with_pex))->ut_pex_id, kOurUtPexId);

    const std::vector<uint8_t> block(100, 0xEE);
    const auto data = build_metadata_data(5, 2, 32868, block);
    EXPECT_EQ(data[5], 5);
    auto message = parse_metadata_message(std::span(data).subspan(6));
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->type, MetadataMessageType::Data);
    EXPECT_EQ(message->piece, 2u);
    EXPECT_EQ(message->total_size, 32868);
    EXPECT_EQ(std::vector<uint8_t>(message->data.begin(), message->data.end()), block);
    EXPECT_EQ(parse_metadata_message(body_of(build_metadata_request(5, 7)))->type,
              MetadataMessageType::Request);
    EXPECT_EQ(parse_metadata_message(body_of(build_metadata_reject(5, 7)))->type,
              MetadataMessageType::Reject);
}

TEST(ExtensionWire, HostileInputIsRefusedOrIgnored) {
    auto bytes = [](std::string_view text) {
        return std::vector<uint8_t>(text.begin(), text.end());
    };
    struct Case {
        const char* input;
        bool handshake_ok;
        uint8_t ut_metadata;
        uint8_t ut_pex = 0;
        std::optional<uint16_t> listen_port{};
    };
    for (const Case c :
         {Case{"d1:md11:ut_metadatai0eee", true, 0},  // switched off
          Case{"d1:md11:ut_metadatai256eee", true, 0}, Case{"d1:md11:ut_metadatai-1eee", true, 0},
          Case{"d1:md11:ut_metadata1:xee", true, 0},
          Case{"d1:md6:ut_pexi1e11:ut_metadatai9eee", true, 9, 1},  // unsorted keys still read
          Case{"d1:md6:ut_pexi300e6:ut_foxi2eee", true, 0, 0},      // others ignored
          Case{"d1:md6:ut_pex1:xee", true, 0, 0}, Case{"d1:m4:spame", true, 0},
          Case{"d1:pi6881ee", true, 0, 0, 6881}, Case{"d1:pi65535ee", true, 0, 0, 65535},
          Case{"d1:pi0ee", true, 0}, Case{"d1:pi65536ee", true, 0}, Case{"d1:pi-1ee", true, 0},
          Case{"d1:p4:6881e", true, 0}, Case{"le", false, 0}, Case{"d1:m", false, 0},
          Case{"", false, 0}}) {
        SCOPED_TRACE(c.input);
        auto parsed = parse_extension_handshake(bytes(c.input));
        ASSERT_EQ(parsed.has_value(), c.handshake_ok);
        if (parsed) {
            EXPECT_EQ(parsed->ut_metadata_id, c.ut_metadata);
            EXPECT_EQ(parsed->ut_pex_id, c.ut_pex);
            EXPECT_EQ(parsed->listen_port, c.listen_port);
        }
    }
    for (const char* bad : {"d8:msg_typei3e5:piecei0ee", "d8:msg_typei0e5:piecei-1ee",
                            "d8:msg_typei0e5:piecei4294967296ee", "d5:piecei0ee", "i1e", "d"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_metadata_message(bytes(bad)).has_value());
    }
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
    EXPECT_EQ(metadata_deliver(fetch, kA, 0, dict.piece(0), dict.hash, out),
              MetadataDelivery::Stored);
    EXPECT_EQ(metadata_deliver(fetch, kB, 1, dict.piece(1), dict.hash, out),
              MetadataDelivery::Stored);
    EXPECT_EQ(metadata_deliver(fetch, kB, 2, dict.piece(2), dict.hash, out),
              MetadataDelivery::Complete);
    EXPECT_EQ(out, dict.bytes);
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
    EXPECT_EQ(metadata_deliver(fetch, kB, 0, dict.piece(0), dict.hash, out),
              MetadataDelivery::Stored);
    EXPECT_EQ(metadata_deliver(fetch, kB, 1, dict.piece(1), dict.hash, out),
              MetadataDelivery::Stored);
    EXPECT_EQ(metadata_deliver(fetch, kB, 2, dict.piece(2), dict.hash, out),
              MetadataDelivery::Complete);
    EXPECT_EQ(out, dict.bytes);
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
