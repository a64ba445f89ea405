#include "bt_engine/wire/peer_wire.hpp"

#include <algorithm>
#include <cstring>

#include "common/text.hpp"

namespace velmora {

namespace {

void put_u32(uint8_t* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint32_t get_u32(const uint8_t* in) {
    return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) |
           uint32_t{in[3]};
}

constexpr std::array<uint8_t, 8> kReservedSent = {0, 0, 0, 0, 0, 0x10, 0, 0};

}  // namespace

bool MemoryStream::read_exact(uint8_t* buffer, size_t n, std::chrono::milliseconds) {
    if (n > input_.size() - position_) {
        position_ = input_.size();
        return false;
    }
    if (n > 0) std::memcpy(buffer, input_.data() + position_, n);
    position_ += n;
    return true;
}

bool MemoryStream::write_all(std::span<const uint8_t> bytes, std::chrono::milliseconds) {
    if (keep_writes_) written_.insert(written_.end(), bytes.begin(), bytes.end());
    return true;
}

StreamReadiness MemoryStream::wait(bool want_read, bool want_write, std::chrono::milliseconds) {
    return {want_read, want_write};
}

std::optional<size_t> MemoryStream::read_some(std::span<uint8_t> out) {
    if (position_ >= input_.size()) return std::nullopt;
    const size_t n = std::min(out.size(), input_.size() - position_);
    if (n > 0) std::memcpy(out.data(), input_.data() + position_, n);
    position_ += n;
    return n;
}

std::optional<size_t> MemoryStream::write_some(std::span<const uint8_t> bytes) {
    if (keep_writes_) written_.insert(written_.end(), bytes.begin(), bytes.end());
    return bytes.size();
}

Handshake build_handshake(const InfoHashBytes& info_hash, const PeerId& peer_id, bool dht) {
    Handshake out{};
    out[0] = static_cast<uint8_t>(kProtocolName.size());
    std::memcpy(out.data() + 1, kProtocolName.data(), kProtocolName.size());
    std::copy(kReservedSent.begin(), kReservedSent.end(), out.begin() + 20);
    if (dht) out[20 + 7] |= 0x01;
    std::copy(info_hash.begin(), info_hash.end(), out.begin() + 28);
    std::copy(peer_id.begin(), peer_id.end(), out.begin() + 48);
    return out;
}

Result<void, SessionError> check_handshake(std::span<const uint8_t, kHandshakeSize> received,
                                           const InfoHashBytes& info_hash) {
    if (received[0] != kProtocolName.size() ||
        std::memcmp(received.data() + 1, kProtocolName.data(), kProtocolName.size()) != 0) {
        return fail(SessionError::NotBitTorrent);
    }
    if (handshake_info_hash(received) != info_hash) return fail(SessionError::InfoHashMismatch);
    return {};
}

InfoHashBytes handshake_info_hash(std::span<const uint8_t, kHandshakeSize> handshake) {
    InfoHashBytes out{};
    std::copy_n(handshake.begin() + 28, out.size(), out.begin());
    return out;
}

PeerId handshake_peer_id(std::span<const uint8_t, kHandshakeSize> handshake) {
    PeerId out{};
    std::copy_n(handshake.begin() + 48, out.size(), out.begin());
    return out;
}

Handshake build_reply_handshake(std::span<const uint8_t, kHandshakeSize> received,
                                const PeerId& peer_id, bool dht) {
    // Our own reserved bytes: echoing the remote's would claim extensions
    // this client does not speak.
    InfoHashBytes info_hash{};
    std::copy_n(received.begin() + 28, info_hash.size(), info_hash.begin());
    return build_handshake(info_hash, peer_id, dht);
}

std::optional<uint32_t> peek_message_length(std::span<const uint8_t> bytes) {
    if (bytes.size() < 4) return std::nullopt;
    return get_u32(bytes.data());
}

PeerMessage message_from_body(std::span<const uint8_t> body) {
    PeerMessage message;
    if (body.empty()) {
        message.keep_alive = true;
        return message;
    }
    message.id = body[0];
    message.payload.assign(body.begin() + 1, body.end());
    return message;
}

Result<PeerMessage, SessionError> read_message(ByteSource& source,
                                               std::chrono::milliseconds timeout) {
    uint8_t prefix[4];
    if (!source.read_exact(prefix, 4, timeout)) return fail(SessionError::LengthReadFailed);
    const uint32_t length = get_u32(prefix);
    PeerMessage message;
    if (length == 0) {
        message.keep_alive = true;
        return message;
    }
    if (length > kMaxMessageLength) return fail(SessionError::LengthTooLarge);
    std::vector<uint8_t> body(length);
    if (!source.read_exact(body.data(), length, timeout)) return fail(SessionError::BodyReadFailed);
    message.id = body[0];
    message.payload.assign(body.begin() + 1, body.end());
    return message;
}

std::optional<BlockRequest> parse_request(std::span<const uint8_t> payload) {
    if (payload.size() < 12) return std::nullopt;
    return BlockRequest{get_u32(payload.data()), get_u32(payload.data() + 4),
                        get_u32(payload.data() + 8)};
}

std::optional<PieceBlock> parse_piece(std::span<const uint8_t> payload) {
    if (payload.size() < 8) return std::nullopt;
    return PieceBlock{get_u32(payload.data()), get_u32(payload.data() + 4), payload.subspan(8)};
}

std::array<uint8_t, 5> build_choke() {
    return {0, 0, 0, 1, static_cast<uint8_t>(MessageId::Choke)};
}

std::array<uint8_t, 5> build_unchoke() {
    return {0, 0, 0, 1, static_cast<uint8_t>(MessageId::Unchoke)};
}

std::array<uint8_t, 5> build_interested() {
    return {0, 0, 0, 1, static_cast<uint8_t>(MessageId::Interested)};
}

std::array<uint8_t, 5> build_not_interested() {
    return {0, 0, 0, 1, static_cast<uint8_t>(MessageId::NotInterested)};
}

std::array<uint8_t, 9> build_have(uint32_t index) {
    std::array<uint8_t, 9> out{};
    put_u32(out.data(), 5);
    out[4] = static_cast<uint8_t>(MessageId::Have);
    put_u32(out.data() + 5, index);
    return out;
}

std::optional<PieceSet> parse_bitfield(std::span<const uint8_t> payload, size_t piece_count) {
    if (payload.size() != (piece_count + 7) / 8) return std::nullopt;
    PieceSet set(piece_count);
    for (size_t byte = 0; byte < payload.size(); ++byte) {
        for (size_t bit = 0; bit < 8; ++bit) {
            if ((payload[byte] & (0x80u >> bit)) == 0) continue;
            const size_t index = byte * 8 + bit;
            if (index >= piece_count) return std::nullopt;  // a spare bit set
            set.set(index);
        }
    }
    return set;
}

std::optional<uint32_t> parse_have(std::span<const uint8_t> payload, size_t piece_count) {
    if (payload.size() != 4) return std::nullopt;
    const uint32_t index = get_u32(payload.data());
    if (index >= piece_count) return std::nullopt;
    return index;
}

std::array<uint8_t, 17> build_request(uint32_t index, uint32_t begin, uint32_t length) {
    std::array<uint8_t, 17> out{};
    put_u32(out.data(), 13);
    out[4] = static_cast<uint8_t>(MessageId::Request);
    put_u32(out.data() + 5, index);
    put_u32(out.data() + 9, begin);
    put_u32(out.data() + 13, length);
    return out;
}

std::array<uint8_t, 17> build_cancel(uint32_t index, uint32_t begin, uint32_t length) {
    auto out = build_request(index, begin, length);
    out[4] = static_cast<uint8_t>(MessageId::Cancel);
    return out;
}

bool handshake_has_extensions(std::span<const uint8_t, kHandshakeSize> handshake) {
    return (handshake[25] & 0x10) != 0;
}

std::vector<uint8_t> build_piece(uint32_t index, uint32_t begin, std::span<const uint8_t> block) {
    std::vector<uint8_t> out(13 + block.size());
    put_u32(out.data(), static_cast<uint32_t>(9 + block.size()));
    out[4] = static_cast<uint8_t>(MessageId::Piece);
    put_u32(out.data() + 5, index);
    put_u32(out.data() + 9, begin);
    if (!block.empty()) std::memcpy(out.data() + 13, block.data(), block.size());
    return out;
}

std::vector<uint8_t> build_bitfield(const std::vector<PieceState>& pieces) {
    const size_t bytes = (pieces.size() + 7) / 8;
    std::vector<uint8_t> out(5 + bytes, 0);
    put_u32(out.data(), static_cast<uint32_t>(bytes + 1));
    out[4] = static_cast<uint8_t>(MessageId::Bitfield);
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i] == PieceState::Verified)
            out[5 + i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
    }
    return out;
}

uint64_t piece_length_at(uint64_t piece_length, uint64_t total_bytes, uint64_t index) {
    uint64_t start = 0;
    if (piece_length == 0 || __builtin_mul_overflow(index, piece_length, &start) ||
        start >= total_bytes) {
        return 0;
    }
    return std::min(piece_length, total_bytes - start);
}

bool block_fits(uint64_t begin, uint64_t length, uint64_t piece_bytes) {
    return begin <= piece_bytes && length <= piece_bytes - begin;
}

PeerId make_peer_id() {
    return make_peer_id_at(std::chrono::system_clock::now());
}

PeerId make_peer_id_at(std::chrono::system_clock::time_point now) {
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const uint64_t value = nanos < 0 ? 123456789ull : static_cast<uint64_t>(nanos);
    std::string digits = std::to_string(value & 0xFFFFFFFFFFFFull);
    if (digits.size() < 12) digits.insert(0, 12 - digits.size(), '0');
    PeerId out{};
    std::memcpy(out.data(), "-QZ1100-", 8);
    std::memcpy(out.data() + 8, digits.data(), 12);
    return out;
}

std::string client_name_from_peer_id(std::span<const uint8_t, 20> peer_id) {
    if (peer_id[0] != '-' || peer_id[7] != '-') return "BitTorrent Peer";
    const std::string code = lossy_utf8(peer_id.subspan(1, 2));
    const std::string version = lossy_utf8(peer_id.subspan(3, 4));
    std::string_view name = "BitTorrent Peer";
    if (code == "qB") {
        name = "qBittorrent";
    } else if (code == "TR") {
        name = "Transmission";
    } else if (code == "LT" || code == "lt") {
        name = "libtorrent";
    } else if (code == "UT" || code == "ut") {
        name = "uTorrent";
    } else if (code == "DE") {
        name = "Deluge";
    } else if (code == "AZ") {
        name = "Vuze";
    } else if (code == "QZ") {
        name = "VelmoraBT";
    }
    return std::string(name) + " " + version;
}

}  // namespace velmora
