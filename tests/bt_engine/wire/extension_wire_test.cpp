#include "bt_engine/wire/extension_wire.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <string>
#include <string_view>
#include <vector>

#include "bt_engine/wire/pex_wire.hpp"

namespace velmora {
namespace {

// What follows the message id and the extended id.
std::vector<uint8_t> body_of(const std::vector<uint8_t>& message) {
    return std::vector<uint8_t>(message.begin() + 6, message.end());
}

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

}  // namespace
}  // namespace velmora
