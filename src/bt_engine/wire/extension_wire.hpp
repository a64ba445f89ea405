// The extension protocol (message id 20) and the extensions this client
// speaks: ut_metadata, the info dictionary sent in 16 KiB pieces, so that a
// task added from a magnet link can learn its layout from peers, and ut_pex
// (its messages in pex_wire.hpp), offered for tasks that are not private.
// Pure functions over bytes; every input from a peer is hostile.
//
//   extension handshake: 20 | 0 | bencoded dict
//       {"m": {"ut_metadata": <id>, "ut_pex": <id>}, "metadata_size": N, "v": "...",
//        "reqq": Q}
//   ut_metadata message: 20 | <the receiver's ut_metadata id> | bencoded dict [| data]
//       {"msg_type": 0 request / 1 data / 2 reject, "piece": i, "total_size": N}
//
// Each side addresses the other's messages with the id the other announced
// in its handshake; an id of 0 switches an extension off.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velmora {

inline constexpr uint8_t kExtensionHandshakeId = 0;
// The id remote peers send our ut_metadata messages with.
inline constexpr uint8_t kOurUtMetadataId = 3;
inline constexpr uint32_t kMetadataPieceSize = 16384;
// The same cap as a .torrent file: no info dictionary is larger.
inline constexpr uint64_t kMaxMetadataSize = 16ull * 1024 * 1024;
inline constexpr std::string_view kExtensionClientVersion = "VelmoraBT 1.1.0";

struct ExtensionHandshake {
    uint8_t ut_metadata_id = 0;  // 0: the remote does not offer ut_metadata
    uint8_t ut_pex_id = 0;       // 0: the remote does not offer ut_pex
    // As announced, unchecked: the fetch decides whether it is usable.
    std::optional<int64_t> metadata_size;
    // The port the remote listens on (`p`), when it names one in 1..65535.
    std::optional<uint16_t> listen_port;
};

// The whole message (length prefix included). `metadata_size` is sent when
// this task has its metadata; ut_pex is offered when `offer_pex` (with the
// id of pex_wire.hpp).
std::vector<uint8_t> build_extension_handshake(uint32_t request_queue,
                                               std::optional<uint64_t> metadata_size,
                                               bool offer_pex = false);
// `payload` follows the extended id. Unknown keys and extensions are
// ignored; nothing but a dictionary is an error (nullopt).
std::optional<ExtensionHandshake> parse_extension_handshake(std::span<const uint8_t> payload);

enum class MetadataMessageType : uint8_t { Request = 0, Data = 1, Reject = 2 };

struct MetadataMessage {
    MetadataMessageType type = MetadataMessageType::Request;
    uint32_t piece = 0;
    std::optional<int64_t> total_size;  // data only, as sent
    std::span<const uint8_t> data;      // data only: the bytes after the dictionary
};

// `payload` follows the extended id. nullopt for anything that is not a
// dictionary with a known msg_type and a piece in 0..2^32-1.
std::optional<MetadataMessage> parse_metadata_message(std::span<const uint8_t> payload);

// Whole messages addressed to the remote's ut_metadata id.
std::vector<uint8_t> build_metadata_request(uint8_t remote_id, uint32_t piece);
std::vector<uint8_t> build_metadata_reject(uint8_t remote_id, uint32_t piece);
std::vector<uint8_t> build_metadata_data(uint8_t remote_id, uint32_t piece, uint64_t total_size,
                                         std::span<const uint8_t> data);

// Pieces of a dictionary of `size` bytes, and the length of one of them
// (0 past the end).
uint32_t metadata_piece_count(uint64_t size);
uint64_t metadata_piece_length(uint64_t size, uint32_t piece);

}  // namespace velmora
