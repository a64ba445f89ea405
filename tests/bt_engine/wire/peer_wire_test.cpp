#include "bt_engine/wire/peer_wire.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

std::vector<uint8_t> frame(uint32_t length, std::vector<uint8_t> body) {
    auto out = be32(length);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

InfoHashBytes hash_of(uint8_t fill) {
    InfoHashBytes h{};
    h.fill(fill);
    return h;
}

PeerId peer_id_from(std::string_view text) {
    PeerId id{};
    std::memcpy(id.data(), text.data(), std::min(text.size(), id.size()));
    return id;
}

// ---- Handshake ----

TEST(PeerWireHandshake, LayoutHasProtocolReservedHashAndPeerId) {
    const Handshake h = build_handshake(hash_of(0xAB), peer_id_from("-QZ1100-123456789012"));
    EXPECT_EQ(h[0], 19);
    EXPECT_EQ(std::string(h.begin() + 1, h.begin() + 20), "BitTorrent protocol");
    const std::vector<uint8_t> reserved(h.begin() + 20, h.begin() + 28);
    EXPECT_EQ(reserved, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0x10, 0, 0}));
    EXPECT_EQ(handshake_info_hash(h), hash_of(0xAB));
    EXPECT_EQ(handshake_peer_id(h), peer_id_from("-QZ1100-123456789012"));
}

TEST(PeerWireHandshake, ChecksProtocolThenInfoHashButNotReserved) {
    const InfoHashBytes ours = hash_of(1);
    struct Case {
        const char* what;
        void (*mutate)(Handshake&);
        std::optional<SessionError> expected_error;  // none: accepted
    };
    const Case cases[] = {
        {"as sent", [](Handshake&) {}, std::nullopt},
        {"reserved all zero", [](Handshake& h) { std::fill(h.begin() + 20, h.begin() + 28, 0); },
         std::nullopt},
        {"reserved all ones", [](Handshake& h) { std::fill(h.begin() + 20, h.begin() + 28, 0xFF); },
         std::nullopt},
        {"length byte 18", [](Handshake& h) { h[0] = 18; }, SessionError::NotBitTorrent},
        {"other protocol", [](Handshake& h) { h[1] = 'b'; }, SessionError::NotBitTorrent},
        {"other info hash", [](Handshake& h) { h[47] ^= 1; }, SessionError::InfoHashMismatch},
    };
    for (const Case& c : cases) {
        Handshake h = build_handshake(ours, PeerId{});
        c.mutate(h);
        auto result = check_handshake(h, ours);
        if (!c.expected_error) {
            EXPECT_TRUE(result.has_value()) << c.what;
        } else {
            ASSERT_FALSE(result.has_value()) << c.what;
            EXPECT_EQ(result.error(), *c.expected_error) << c.what;
        }
    }
}

TEST(PeerWireHandshake, ReplySendsOurOwnReservedBytesAndPeerId) {
    Handshake remote = build_handshake(hash_of(7), peer_id_from("-TR3000-aaaaaaaaaaaa"));
    remote[20] = 0x80;  // extensions this client does not speak are not claimed back
    remote[5] = 'X';    // nor is another protocol string echoed
    const PeerId ours = peer_id_from("-QZ1100-000000000001");
    const Handshake reply = build_reply_handshake(remote, ours);
    EXPECT_EQ(reply, build_handshake(hash_of(7), ours));
    EXPECT_EQ(build_reply_handshake(remote, ours, true), build_handshake(hash_of(7), ours, true));
}

// ---- Framing ----

TEST(PeerWireReadMessage, SplitsIdAndPayload) {
    const auto bytes = frame(5, {4, 0, 0, 0, 9});
    MemoryStream stream(bytes);
    auto message = read_message(stream, 1s);
    ASSERT_TRUE(message.has_value());
    EXPECT_FALSE(message->keep_alive);
    EXPECT_EQ(message->id, 4);
    EXPECT_EQ(message->payload, (std::vector<uint8_t>{0, 0, 0, 9}));
}

TEST(PeerWireReadMessage, ZeroLengthIsKeepAlive) {
    const auto bytes = be32(0);
    MemoryStream stream(bytes);
    auto message = read_message(stream, 1s);
    ASSERT_TRUE(message.has_value());
    EXPECT_TRUE(message->keep_alive);
}

TEST(PeerWireReadMessage, LengthLimitAndShortInputs) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::optional<SessionError> expected_error;  // none: a message is read
    };
    std::vector<uint8_t> largest = frame(262144, std::vector<uint8_t>(262144, 0x33));
    const Case cases[] = {
        {"length 262144 is read", largest, std::nullopt},
        {"length 262145 is refused", frame(262145, std::vector<uint8_t>(16, 0)),
         SessionError::LengthTooLarge},
        {"length 0xFFFFFFFF is refused", be32(0xFFFFFFFFu), SessionError::LengthTooLarge},
        {"no bytes", {}, SessionError::LengthReadFailed},
        {"three length bytes", {0, 0, 0}, SessionError::LengthReadFailed},
        {"body cut short", frame(10, {7, 1, 2}), SessionError::BodyReadFailed},
    };
    for (const Case& c : cases) {
        MemoryStream stream(c.bytes);
        auto message = read_message(stream, 1s);
        if (!c.expected_error) {
            ASSERT_TRUE(message.has_value()) << c.what;
            EXPECT_EQ(message->id, 0x33) << c.what;
            EXPECT_EQ(message->payload.size(), 262143u) << c.what;
        } else {
            ASSERT_FALSE(message.has_value()) << c.what;
            EXPECT_EQ(message.error(), *c.expected_error) << c.what;
        }
    }
}

TEST(PeerWirePayloads, RequestNeedsTwelveBytesAndPieceEight) {
    std::vector<uint8_t> request = be32(3);
    for (uint32_t v : {16384u, 65536u}) {
        auto part = be32(v);
        request.insert(request.end(), part.begin(), part.end());
    }
    auto parsed = parse_request(request);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->index, 3u);
    EXPECT_EQ(parsed->begin, 16384u);
    EXPECT_EQ(parsed->length, 65536u);
    EXPECT_FALSE(parse_request(std::span(request).first(11)).has_value());

    std::vector<uint8_t> piece = {0, 0, 0, 2, 0, 0, 0x40, 0, 'a', 'b'};
    auto block = parse_piece(piece);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->index, 2u);
    EXPECT_EQ(block->begin, 16384u);
    EXPECT_EQ(std::string(block->block.begin(), block->block.end()), "ab");
    EXPECT_TRUE(parse_piece(std::span(piece).first(8)).has_value());
    EXPECT_FALSE(parse_piece(std::span(piece).first(7)).has_value());
}

// ---- Builders ----

TEST(PeerWireBuilders, FixedMessages) {
    EXPECT_EQ(build_unchoke(), (std::array<uint8_t, 5>{0, 0, 0, 1, 1}));
    EXPECT_EQ(build_interested(), (std::array<uint8_t, 5>{0, 0, 0, 1, 2}));
    EXPECT_EQ(build_request(1, 0x4000, 0x4000),
              (std::array<uint8_t, 17>{0, 0, 0, 13, 6, 0, 0, 0, 1, 0, 0, 0x40, 0, 0, 0, 0x40, 0}));
    const std::vector<uint8_t> block = {9, 8, 7};
    EXPECT_EQ(build_piece(5, 16, block),
              (std::vector<uint8_t>{0, 0, 0, 12, 7, 0, 0, 0, 5, 0, 0, 0, 16, 9, 8, 7}));
}

TEST(PeerWireBuilders, BitfieldMostSignificantBitFirst) {
    using P = PieceState;
    struct Case {
        const char* what;
        std::vector<PieceState> pieces;
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        {"no pieces", {}, {0, 0, 0, 1, 5}},
        {"ten pieces, 0 and 9 verified",
         {P::Verified, P::Pending, P::Pending, P::Pending, P::Pending, P::Pending, P::Pending,
          P::Pending, P::Downloading, P::Verified},
         {0, 0, 0, 3, 5, 0x80, 0x40}},
        {"only Verified counts",
         {P::HighPriority, P::CorruptedReset, P::Downloading, P::Verified},
         {0, 0, 0, 2, 5, 0x10}},
        {"eight verified", std::vector<PieceState>(8, P::Verified), {0, 0, 0, 2, 5, 0xFF}},
    };
    for (const Case& c : cases) EXPECT_EQ(build_bitfield(c.pieces), c.expected) << c.what;
}

// ---- Ranges ----

TEST(PeerWireRanges, PieceLengthAndBlockFitWithoutOverflow) {
    EXPECT_EQ(piece_length_at(16384, 40000, 0), 16384u);
    EXPECT_EQ(piece_length_at(16384, 40000, 2), 40000u - 32768u);
    EXPECT_EQ(piece_length_at(16384, 40000, 3), 0u);
    EXPECT_EQ(piece_length_at(0, 40000, 0), 0u);
    EXPECT_EQ(piece_length_at(1ull << 40, UINT64_MAX, 1ull << 23), 1ull << 40);
    EXPECT_EQ(piece_length_at(1ull << 40, UINT64_MAX, 1ull << 24), 0u);  // index x length overflows

    EXPECT_TRUE(block_fits(0, 16384, 16384));
    EXPECT_FALSE(block_fits(1, 16384, 16384));
    EXPECT_TRUE(block_fits(16384, 0, 16384));
    EXPECT_FALSE(block_fits(0xFFFFFFFFull, 0xFFFFFFFFull, 16384));
    EXPECT_FALSE(block_fits(UINT64_MAX, 2, UINT64_MAX));  // begin + length would wrap
}

// ---- Identity ----

TEST(PeerWireIdentity, PeerIdFromClock) {
    using namespace std::chrono;
    struct Case {
        const char* what;
        system_clock::time_point now;
        std::string digits;
    };
    const Case cases[] = {
        {"before the epoch", system_clock::time_point(nanoseconds(-5)), "000123456789"},
        {"epoch", system_clock::time_point(nanoseconds(0)), "000000000000"},
        {"short value is zero-padded", system_clock::time_point(nanoseconds(42)), "000000000042"},
        {"long value keeps the first 12 digits",
         system_clock::time_point(nanoseconds(0x1000000000000 + 123456789012345)), "123456789012"},
    };
    for (const Case& c : cases) {
        const PeerId id = make_peer_id_at(c.now);
        EXPECT_EQ(std::string(id.begin(), id.begin() + 8), "-QZ1100-") << c.what;
        EXPECT_EQ(std::string(id.begin() + 8, id.end()), c.digits) << c.what;
    }
    const PeerId now = make_peer_id();
    EXPECT_TRUE(
        std::all_of(now.begin() + 8, now.end(), [](uint8_t b) { return b >= '0' && b <= '9'; }));
}

TEST(PeerWireIdentity, ClientNames) {
    struct Case {
        std::string_view peer_id;
        std::string name;
    };
    const Case cases[] = {
        {"-DE2010-xxxxxxxxxxxx", "Deluge 2010"},
        {"-UT3550-xxxxxxxxxxxx", "uTorrent 3550"},
        {"-ut1234-xxxxxxxxxxxx", "uTorrent 1234"},
        {"-qB4500-xxxxxxxxxxxx", "qBittorrent 4500"},
        {"-TR3000-xxxxxxxxxxxx", "Transmission 3000"},
        {"-LT1200-xxxxxxxxxxxx", "libtorrent 1200"},
        {"-lt0D60-xxxxxxxxxxxx", "libtorrent 0D60"},
        {"-AZ5750-xxxxxxxxxxxx", "Vuze 5750"},
        {"-QZ1100-000000000000", "VelmoraBT 1100"},
        {"-XX0001-xxxxxxxxxxxx", "BitTorrent Peer 0001"},
        {"-qb4500-xxxxxxxxxxxx", "BitTorrent Peer 4500"},
        {"M7-4-0--xxxxxxxxxxxx", "BitTorrent Peer"},
        {"-DE2010xxxxxxxxxxxxx", "BitTorrent Peer"},
        {"-\xff\xfe"
         "2010-xxxxxxxxxxxx",
         "BitTorrent Peer 2010"},
        {"-DE\xff"
         "010-xxxxxxxxxxxx",
         "Deluge \xEF\xBF\xBD"
         "010"},
    };
    for (const Case& c : cases) {
        PeerId id = peer_id_from(c.peer_id);
        EXPECT_EQ(client_name_from_peer_id(id), c.name) << c.peer_id;
    }
}

TEST(PeerWire, CancelAndHandshakeReservedBytes) {
    const auto cancel = build_cancel(3, 16384, 16384);
    auto request = build_request(3, 16384, 16384);
    request[4] = 8;
    EXPECT_EQ(cancel, request);

    Handshake h = build_handshake(InfoHashBytes{}, PeerId{});
    EXPECT_TRUE(handshake_has_extensions(h));
    EXPECT_EQ(h[27], 0);
    EXPECT_EQ(build_handshake(InfoHashBytes{}, PeerId{}, true)[27], 0x01);  // the DHT bit
    h[25] = 0;
    EXPECT_FALSE(handshake_has_extensions(h));
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST(PeerWireAvailability, BitfieldValidation) {
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        size_t pieces;
        std::optional<std::vector<size_t>> held;  // nothing: a protocol error
    };
    const Case cases[] = {
        {"exact length", {0x80, 0x40}, 10, std::vector<size_t>{0, 9}},
        {"all of 8", {0xFF}, 8, std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7}},
        {"none", {0x00, 0x00}, 16, std::vector<size_t>{}},
        {"a spare bit set", {0x80, 0x20}, 10, std::nullopt},
        {"too short", {0xFF}, 10, std::nullopt},
        {"too long", {0xFF, 0x00, 0x00}, 10, std::nullopt},
        {"empty for a torrent without pieces", {}, 0, std::vector<size_t>{}},
    };
    for (const Case& c : cases) {
        auto set = parse_bitfield(c.payload, c.pieces);
        ASSERT_EQ(set.has_value(), c.held.has_value()) << c.name;
        if (!set) continue;
        EXPECT_EQ(set->size(), c.pieces) << c.name;
        EXPECT_EQ(set->count(), c.held->size()) << c.name;
        for (size_t i : *c.held) EXPECT_TRUE(set->test(i)) << c.name << " " << i;
    }
}

TEST(PeerWireAvailability, HaveValidation) {
    EXPECT_EQ(parse_have(std::vector<uint8_t>{0, 0, 0, 9}, 10), 9u);
    EXPECT_FALSE(parse_have(std::vector<uint8_t>{0, 0, 0, 10}, 10));    // out of range
    EXPECT_FALSE(parse_have(std::vector<uint8_t>{0, 0, 9}, 10));        // short
    EXPECT_FALSE(parse_have(std::vector<uint8_t>{0, 0, 0, 1, 0}, 10));  // long
    const auto have = build_have(0x01020304);
    EXPECT_EQ(std::vector<uint8_t>(have.begin(), have.end()),
              (std::vector<uint8_t>{0, 0, 0, 5, 4, 1, 2, 3, 4}));
    const auto not_interested = build_not_interested();
    EXPECT_EQ(std::vector<uint8_t>(not_interested.begin(), not_interested.end()),
              (std::vector<uint8_t>{0, 0, 0, 1, 3}));
}

}  // namespace
}  // namespace velmora
