// The BitTorrent peer wire format as pure functions over bytes: handshake,
// message framing and the few messages this client sends, the peer id and
// the client-name guess shown in peer rows. No sockets here; sessions
// (peer_session.hpp, listener.hpp) read through a ByteSource and write
// through a ByteSink, so tests and fuzzers can feed a memory buffer. Any
// thread; every input from a peer is hostile.
//
// Handshake (68 bytes, sent and expected):
//
//   0    1                      20         28               48               68
//   +----+----------------------+----------+----------------+----------------+
//   | 19 | "BitTorrent protocol"| reserved | info hash (20) | peer id (20)   |
//   +----+----------------------+----------+----------------+----------------+
//   reserved is sent as 00 00 00 00 00 10 00 00 (the extension protocol),
//   with 0x01 in the last byte while the DHT runs; of the remote's only the
//   extension bit is looked at.
//
// Message: 4-byte big-endian length N, then N bytes; N = 0 is a keep-alive,
// else byte 0 is the id and the rest the payload. Payload integers are
// unsigned 32-bit big-endian:
//
//   request (6):  index | begin | length          (payload >= 12 bytes)
//   piece   (7):  index | begin | block ...       (payload >= 8 bytes)
//   cancel  (8):  index | begin | length          (as the request it cancels)
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bt_engine/storage/piece_table.hpp"
#include "common/result.hpp"
#include "model/records.hpp"

namespace velmora {

using PeerId = std::array<uint8_t, 20>;
using Handshake = std::array<uint8_t, 68>;

inline constexpr size_t kHandshakeSize = 68;
inline constexpr std::string_view kProtocolName = "BitTorrent protocol";
inline constexpr uint32_t kMaxMessageLength = 262144;  // longer ends the session
inline constexpr uint32_t kBlockSize = 16384;          // bytes per request we send
inline constexpr uint32_t kMaxServedRequest = 65536;   // longer requests are not served

enum class MessageId : uint8_t {
    Choke = 0,
    Unchoke = 1,
    Interested = 2,
    NotInterested = 3,
    Have = 4,
    Bitfield = 5,
    Request = 6,
    Piece = 7,
    Cancel = 8,
    Extended = 20,
};

// ---- Session failures ----
// Why a peer session (or one of its steps) failed. Never shown to the
// user: the candidate list and the session's driver branch on it, and the
// application words it for logs (error_text in src/app/error_texts.hpp).
enum class SessionError : uint8_t {
    ConnectTimeout,          // no connection: refused, unreachable, timed out or stopped
    HandshakeSendFailed,     // our handshake (plaintext or encrypted) did not go out
    HandshakeReceiveFailed,  // the remote's handshake did not arrive, or broke the protocol
    NotBitTorrent,           // the remote's handshake names another protocol
    InfoHashMismatch,        // the remote's handshake names another torrent
    LengthReadFailed,        // a message's length prefix did not arrive
    LengthTooLarge,          // a message longer than kMaxMessageLength
    BodyReadFailed,          // a message's body did not arrive
    RequestSendFailed,       // a block request did not go out
    BlockTimeout,            // a requested block did not arrive in time
    ChokedByPeer,            // the remote choked us
    PieceNotHeld,            // a request for a piece we do not hold verified
    RequestOutOfRange,       // a request past the end of its piece
    PieceSendFailed,         // a piece message did not go out
    PieceReadFailed,         // the requested block could not be read from disk
    DuplicatePeer,           // a remote already connected to the torrent, or ourselves
};

// ---- Peer row labels ----
inline constexpr std::string_view kLabelSwarm = "BEP-0003 TCP Swarm";
// A session whose payload stream is RC4-encrypted (MSE/PE).
inline constexpr std::string_view kLabelMse = "MSE/PE RC4";
inline constexpr std::string_view kLabelHashMismatch = "⚠ Hash Mismatch";

// Where a session reads from: a socket, or a memory buffer in tests and
// fuzzers. `timeout` bounds each wait for more bytes.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // True when exactly n bytes were read into buffer.
    virtual bool read_exact(uint8_t* buffer, size_t n, std::chrono::milliseconds timeout) = 0;
};

class ByteSink {
  public:
    virtual ~ByteSink() = default;
    // True when every byte was written.
    virtual bool write_all(std::span<const uint8_t> bytes, std::chrono::milliseconds timeout) = 0;
};

// What a wait on a stream found.
struct StreamReadiness {
    bool readable = false;  // bytes, or the end of the stream, can be read at once
    bool writable = false;
};

// One connection to a peer: both directions. Sessions use the blocking
// calls for the handshake and the non-blocking ones for the exchange, where
// reading and writing interleave.
class PeerStream : public ByteSource, public ByteSink {
  public:
    // Waits at most `timeout` until one of the asked directions can proceed.
    virtual StreamReadiness wait(bool want_read, bool want_write,
                                 std::chrono::milliseconds timeout) = 0;
    // Reads what is there without waiting: the byte count (0 when nothing
    // is there yet), or nothing when the stream is closed or failed.
    virtual std::optional<size_t> read_some(std::span<uint8_t> out) = 0;
    // Writes what fits without waiting: the byte count, or nothing on failure.
    virtual std::optional<size_t> write_some(std::span<const uint8_t> bytes) = 0;
};

// A stream over a fixed input buffer; writes are collected. Reads past the
// end fail, as a closed connection would.
class MemoryStream : public PeerStream {
  public:
    explicit MemoryStream(std::span<const uint8_t> input) : input_(input) {}
    bool read_exact(uint8_t* buffer, size_t n, std::chrono::milliseconds timeout) override;
    bool write_all(std::span<const uint8_t> bytes, std::chrono::milliseconds timeout) override;
    // Always ready: the input is all there, and the end of it reads as a close.
    StreamReadiness wait(bool want_read, bool want_write,
                         std::chrono::milliseconds timeout) override;
    std::optional<size_t> read_some(std::span<uint8_t> out) override;
    std::optional<size_t> write_some(std::span<const uint8_t> bytes) override;

    const std::vector<uint8_t>& written() const { return written_; }
    // Stops collecting writes (fuzzers do not need them).
    void discard_writes() { keep_writes_ = false; }

  private:
    std::span<const uint8_t> input_;
    size_t position_ = 0;
    std::vector<uint8_t> written_;
    bool keep_writes_ = true;
};

// ---- Handshake ----

// `dht` also sets the DHT bit (reserved byte 7, 0x01).
Handshake build_handshake(const InfoHashBytes& info_hash, const PeerId& peer_id, bool dht = false);
// The outgoing side's checks: protocol byte and string, then the info hash.
// Reserved bytes are not examined. Error: NotBitTorrent or InfoHashMismatch.
Result<void, SessionError> check_handshake(std::span<const uint8_t, kHandshakeSize> received,
                                           const InfoHashBytes& info_hash);
InfoHashBytes handshake_info_hash(std::span<const uint8_t, kHandshakeSize> handshake);
PeerId handshake_peer_id(std::span<const uint8_t, kHandshakeSize> handshake);
// The incoming side's reply: our own handshake for the info hash the remote asked for.
Handshake build_reply_handshake(std::span<const uint8_t, kHandshakeSize> received,
                                const PeerId& peer_id, bool dht = false);

// ---- Framing ----

struct PeerMessage {
    bool keep_alive = false;
    uint8_t id = 0;
    std::vector<uint8_t> payload;
};

// The length of the message at the start of `bytes` (4-byte prefix and
// body), or nothing while fewer than 4 bytes are there.
std::optional<uint32_t> peek_message_length(std::span<const uint8_t> bytes);
// Splits a whole message body (length N > 0, without the prefix) into id and payload.
PeerMessage message_from_body(std::span<const uint8_t> body);

// One message: a keep-alive, or id and payload; else LengthReadFailed,
// LengthTooLarge (N > 262144) or BodyReadFailed.
Result<PeerMessage, SessionError> read_message(ByteSource& source,
                                               std::chrono::milliseconds timeout);

struct BlockRequest {
    uint32_t index = 0;
    uint32_t begin = 0;
    uint32_t length = 0;
};
// A request payload (at least 12 bytes; extra bytes ignored).
std::optional<BlockRequest> parse_request(std::span<const uint8_t> payload);

struct PieceBlock {
    uint32_t index = 0;
    uint32_t begin = 0;
    std::span<const uint8_t> block;  // points into the payload
};
// A piece payload (at least 8 bytes).
std::optional<PieceBlock> parse_piece(std::span<const uint8_t> payload);

// A bitfield payload for a torrent of `piece_count` pieces: exactly
// ceil(piece_count / 8) bytes, most significant bit first, with every spare
// bit at the end clear. Anything else is a protocol error (nothing returned).
std::optional<PieceSet> parse_bitfield(std::span<const uint8_t> payload, size_t piece_count);
// A have payload (exactly 4 bytes) naming a piece below `piece_count`.
std::optional<uint32_t> parse_have(std::span<const uint8_t> payload, size_t piece_count);

// ---- Builders ----

std::array<uint8_t, 5> build_choke();
std::array<uint8_t, 5> build_unchoke();
std::array<uint8_t, 5> build_interested();
std::array<uint8_t, 5> build_not_interested();
std::array<uint8_t, 9> build_have(uint32_t index);
std::array<uint8_t, 17> build_request(uint32_t index, uint32_t begin, uint32_t length);
std::array<uint8_t, 17> build_cancel(uint32_t index, uint32_t begin, uint32_t length);
// True when a handshake sets the extension-protocol bit (byte 25, 0x10).
bool handshake_has_extensions(std::span<const uint8_t, kHandshakeSize> handshake);
// length 9 + block size, id 7, index, begin, block. The block is at most
// kMaxServedRequest bytes, so the length always fits.
std::vector<uint8_t> build_piece(uint32_t index, uint32_t begin, std::span<const uint8_t> block);
// length 1 + ceil(n / 8), id 5, one bit per Verified piece, most significant bit first.
std::vector<uint8_t> build_bitfield(const std::vector<PieceState>& pieces);

// ---- Ranges (all overflow-free) ----

// Bytes of piece `index`: min(piece_length, total - index * piece_length);
// 0 when the piece starts at or past the end or piece_length is 0.
uint64_t piece_length_at(uint64_t piece_length, uint64_t total_bytes, uint64_t index);
// begin + length <= piece_bytes, without overflow.
bool block_fits(uint64_t begin, uint64_t length, uint64_t piece_bytes);

// ---- Identity ----

// "-QZ1100-" and 12 digits from the clock (see make_peer_id_at).
PeerId make_peer_id();
// Nanoseconds since the epoch (123456789 before the epoch), low 48 bits,
// in decimal with leading zeros to 12 digits, first 12 characters.
PeerId make_peer_id_at(std::chrono::system_clock::time_point now);

// "Deluge 2010" for -DE2010-...; "BitTorrent Peer" for other styles.
std::string client_name_from_peer_id(std::span<const uint8_t, 20> peer_id);

}  // namespace velmora
