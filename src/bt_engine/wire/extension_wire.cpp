#include "bt_engine/wire/extension_wire.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "bencode/bencode.hpp"
#include "bt_engine/wire/pex_wire.hpp"

namespace velmora {

namespace {

constexpr uint8_t kExtendedMessageId = 20;

void put_u32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

// 20 | id | body [| tail], with its length prefix.
std::vector<uint8_t> extended_message(uint8_t id, std::string_view body,
                                      std::span<const uint8_t> tail = {}) {
    std::vector<uint8_t> out(6 + body.size() + tail.size());
    put_u32(out.data(), static_cast<uint32_t>(2 + body.size() + tail.size()));
    out[4] = kExtendedMessageId;
    out[5] = id;
    std::memcpy(out.data() + 6, body.data(), body.size());
    if (!tail.empty()) std::memcpy(out.data() + 6 + body.size(), tail.data(), tail.size());
    return out;
}

std::optional<int64_t> integer_at(const BencodeDict& dict, std::string_view key) {
    const BencodeValue* value = dict_get(dict, key);
    if (value == nullptr || !value->is_integer()) return std::nullopt;
    return value->as_integer();
}

}  // namespace

std::vector<uint8_t> build_extension_handshake(uint32_t request_queue,
                                               std::optional<uint64_t> metadata_size,
                                               bool offer_pex) {
    // Keys in sorted order, as bencode requires.
    std::string body = "d1:md11:ut_metadatai" + std::to_string(kOurUtMetadataId) + "e";
    if (offer_pex) body += "6:ut_pexi" + std::to_string(kOurUtPexId) + "e";
    body += "e";
    if (metadata_size) body += "13:metadata_sizei" + std::to_string(*metadata_size) + "e";
    body += "4:reqqi" + std::to_string(request_queue) + "e";
    body += "1:v" + std::to_string(kExtensionClientVersion.size()) + ":" +
            std::string(kExtensionClientVersion);
    body += "e";
    return extended_message(kExtensionHandshakeId, body);
}

std::optional<ExtensionHandshake> parse_extension_handshake(std::span<const uint8_t> payload) {
    auto decoded = bencode_decode(payload);
    if (!decoded || !decoded->value.is_dict()) return std::nullopt;
    const BencodeDict& root = decoded->value.as_dict();
    ExtensionHandshake out;
    if (const BencodeValue* m = dict_get(root, "m"); m != nullptr && m->is_dict()) {
        const auto id = integer_at(m->as_dict(), "ut_metadata");
        if (id && *id >= 1 && *id <= 255) out.ut_metadata_id = static_cast<uint8_t>(*id);
        const auto pex = integer_at(m->as_dict(), "ut_pex");
        if (pex && *pex >= 1 && *pex <= 255) out.ut_pex_id = static_cast<uint8_t>(*pex);
    }
    out.metadata_size = integer_at(root, "metadata_size");
    if (const auto port = integer_at(root, "p"); port && *port >= 1 && *port <= 65535)
        out.listen_port = static_cast<uint16_t>(*port);
    return out;
}

std::optional<MetadataMessage> parse_metadata_message(std::span<const uint8_t> payload) {
    auto decoded = bencode_decode(payload);
    if (!decoded || !decoded->value.is_dict()) return std::nullopt;
    const BencodeDict& root = decoded->value.as_dict();
    const auto type = integer_at(root, "msg_type");
    const auto piece = integer_at(root, "piece");
    if (!type || *type < 0 || *type > 2 || !piece || *piece < 0 || *piece > UINT32_MAX)
        return std::nullopt;
    MetadataMessage out;
    out.type = static_cast<MetadataMessageType>(*type);
    out.piece = static_cast<uint32_t>(*piece);
    if (out.type == MetadataMessageType::Data) {
        out.total_size = integer_at(root, "total_size");
        out.data = payload.subspan(decoded->consumed);
    }
    return out;
}

std::vector<uint8_t> build_metadata_request(uint8_t remote_id, uint32_t piece) {
    return extended_message(remote_id, "d8:msg_typei0e5:piecei" + std::to_string(piece) + "ee");
}

std::vector<uint8_t> build_metadata_reject(uint8_t remote_id, uint32_t piece) {
    return extended_message(remote_id, "d8:msg_typei2e5:piecei" + std::to_string(piece) + "ee");
}

std::vector<uint8_t> build_metadata_data(uint8_t remote_id, uint32_t piece, uint64_t total_size,
                                         std::span<const uint8_t> data) {
    return extended_message(remote_id,
                            "d8:msg_typei1e5:piecei" + std::to_string(piece) + "e10:total_sizei" +
                                std::to_string(total_size) + "ee",
                            data);
}

uint32_t metadata_piece_count(uint64_t size) {
    return static_cast<uint32_t>((size + kMetadataPieceSize - 1) / kMetadataPieceSize);
}

uint64_t metadata_piece_length(uint64_t size, uint32_t piece) {
    const uint64_t start = uint64_t{piece} * kMetadataPieceSize;
    if (start >= size) return 0;
    return std::min<uint64_t>(kMetadataPieceSize, size - start);
}

}  // namespace velmora
