// Outgoing peer wire sessions. Each active torrent runs 6 peer tasks (thread
// bodies started by the torrent worker through TaskSeams::peer_task); a task
// takes one address at a time from the runtime's peer_candidates, connects,
// handshakes and runs a short sequential exchange: one piece at a time with
// one block in flight, serving requests for Verified pieces, at most 64
// counted messages. Tasks share only the runtime, through short locked
// sections never held across network or disk I/O.
//
// SocketStream is the TCP connection every session (outgoing and incoming)
// reads and writes through: non-blocking, close-on-exec, every wait bounded
// by poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bt_engine/peer_wire.hpp"
#include "bt_engine/runtime.hpp"
#include "bt_engine/socket_address.hpp"
#include "common/result.hpp"
#include "model/records.hpp"

namespace velmora {

inline constexpr int kMaxSessionMessages = 64;
inline constexpr int kMaxBlockWaitMessages = 8;

struct PeerSessionTimings {
    std::chrono::milliseconds connect_timeout{2800};
    std::chrono::milliseconds io_timeout{6000};
    std::chrono::milliseconds idle_sleep{500};  // no candidate address
};

// Tests only: loopback peers (127.0.0.0/8, ::1) are skipped unless allowed.
void set_allow_loopback_peers(bool allow);
bool allow_loopback_peers();
// Tests only: shorter waits for fake peers.
void set_peer_session_timings(const PeerSessionTimings& timings);
PeerSessionTimings peer_session_timings();

// A connected TCP socket. Owns the descriptor; move-only.
class SocketStream : public PeerStream {
  public:
    SocketStream() = default;
    explicit SocketStream(int fd) : fd_(fd) {}
    ~SocketStream() override;
    SocketStream(SocketStream&& other) noexcept;
    SocketStream& operator=(SocketStream&& other) noexcept;
    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    // Any failure, time-out included, is kTextConnectTimeout.
    static Result<SocketStream> connect(const SocketAddress& address,
                                        std::chrono::milliseconds timeout);

    bool read_exact(uint8_t* buffer, size_t n, std::chrono::milliseconds timeout) override;
    bool write_all(std::span<const uint8_t> bytes, std::chrono::milliseconds timeout) override;

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close();

  private:
    int fd_ = -1;
};

// How a session ended when no error text applies.
enum class SessionEnd : uint8_t {
    MessageLimit,    // 64 messages counted
    TorrentStopped,  // status neither Downloading nor Seeding, or runtime poisoned
    BadPiece,        // hash mismatch, missing digest or failed write (CorruptedReset)
    PieceTooLong,    // claimed piece above kMaxPieceBuffer (released as Pending)
    OutOfMemory,     // the piece could not be held (released as Pending)
};

// Who is on the other side, for the peer rows.
struct SessionPeer {
    std::string endpoint;     // "198.51.100.7:6881"
    std::string client_name;  // client_name_from_peer_id
};

// Thread body: takes addresses until the torrent is neither Downloading
// nor Seeding. `task_number` (0 to 5) only names the task.
// `epoch` is the runtime's run epoch the task was started under; the task
// ends once it changes.
void peer_task(const TorrentItem& item, std::shared_ptr<TorrentRuntime> runtime, int task_number,
               uint64_t epoch);

// One session with one address: connect, handshake, exchange. The error is
// one of the session texts of peer_wire.hpp.
Result<SessionEnd> run_peer_session(const TorrentItem& item, TorrentRuntime& runtime,
                                    const SocketAddress& address, const PeerId& peer_id,
                                    uint64_t epoch);

// The main loop after the handshake, over any stream (fuzzers feed memory).
Result<SessionEnd> run_session_exchange(PeerStream& stream, const TorrentItem& item,
                                        TorrentRuntime& runtime, const SessionPeer& peer,
                                        std::chrono::milliseconds io_timeout, uint64_t epoch);

// Fetches one piece block by block, one request in flight. The buffer is
// allocated here: callers keep `length` at or below kMaxPieceBuffer.
Result<std::vector<uint8_t>> download_piece(PeerStream& stream, uint32_t index, uint64_t length,
                                            std::chrono::milliseconds io_timeout);

// Answers one request for a Verified piece with one piece message.
Result<void> serve_request(PeerStream& stream, const TorrentItem& item, TorrentRuntime& runtime,
                           uint32_t index, uint32_t begin, uint32_t length,
                           std::chrono::milliseconds io_timeout);

// Reads the requested block of a piece held on disk: the whole piece as the
// store reads it, or only the block when the piece is longer than
// kMaxPieceBuffer. Shared with the incoming sessions.
Result<std::vector<uint8_t>> read_served_block(const std::string& save_dir, uint64_t piece_length,
                                               const std::vector<TorrentFileEntry>& files,
                                               uint64_t index, uint64_t piece_bytes, uint64_t begin,
                                               uint64_t length);

}  // namespace velmora
