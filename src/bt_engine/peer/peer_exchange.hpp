// The message exchange of one peer connection after the handshake, shared
// by outgoing sessions (which download and serve) and incoming sessions
// (which only serve). PeerExchange is the state machine (bytes in, bytes
// out, the time passed in, its next deadline out); run_exchange drives one
// connection from one thread without blocking on either direction:
//
//   - Downloading keeps a queue of block requests in flight, sized from the
//     session's measured rate (kMinRequestQueue to kMaxRequestQueue blocks),
//     over several claimed pieces; blocks may arrive in any order. A choke
//     drops the outstanding requests; each request has a deadline.
//   - End game: once nothing is left to claim, the session also fetches a
//     copy of pieces other sessions hold; the first complete copy is
//     verified, written and published, the others cancel their requests.
//   - Serving answers requests for Verified pieces in order, reading only
//     the requested block; at most max_pending_answers wait, and while the
//     queue is full the remote is not read (TCP back-pressure). A cancel
//     drops a request not yet answered.
//   - The runtime's status is looked at every status_poll, so a pause, a
//     removal or a ban of the remote's address ends the session within that
//     time. The session keeps its own peer row in the runtime from the
//     greeting to its end, with the speeds of the last kRowSpeedWindow.
//   - Speed caps (rate_limit.hpp): a block is requested only once download
//     tokens are there, so the queue shrinks to what the cap allows and no
//     deadline runs while tokens are awaited; an answer is read from disk
//     only once upload tokens are there.
//
//   - What the remote holds: its bitfield and haves (checked against the
//     piece count; a bad one ends the session) are counted in the torrent's
//     availability while the session runs; pieces are claimed only among
//     them (PieceTable::pick), and blocks received of a piece let go stay
//     with the torrent for the next claim. We send our bitfield after the
//     handshakes, `have` for every piece verified since, and interested /
//     not interested as the remote holds or stops holding a piece we want.
//
//   - Extension protocol: when the remote's handshake set its bit, the
//     session sends its extension handshake first. ut_metadata requests are
//     answered from the task's metadata (or rejected); a task awaiting its
//     metadata asks the remote for it, one piece at a time, under the rules
//     of metadata_fetch.hpp.
//
// Messages are handled by id in one place (handle_message).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bt_engine/torrent/piece_store.hpp"
#include "bt_engine/torrent/runtime.hpp"
#include "bt_engine/torrent/task_settings.hpp"
#include "bt_engine/wire/peer_wire.hpp"
#include "common/result.hpp"
#include "model/records.hpp"

namespace velmora {

inline constexpr size_t kMinRequestQueue = 16;
inline constexpr size_t kMaxRequestQueue = 500;  // 500 blocks of 16 KiB: 8 MiB in flight

// How a session ended when it did not fail (a failure is a SessionError).
enum class SessionEnd : uint8_t {
    PeerClosed,        // the remote closed the connection
    NothingWanted,     // nothing to fetch from or serve to this peer for a while
    ChokedTooLong,     // pieces wanted, but the peer kept us choked
    Idle,              // incoming: no valid request for idle_timeout
    TorrentStopped,    // paused, removed, or no longer in a state this session serves
    BadPiece,          // hash mismatch, missing digest or failed write (CorruptedReset)
    BadRequest,        // incoming: a request above kMaxServedRequest bytes
    PieceTooLong,      // claimed piece above kMaxPieceBuffer (released as Pending)
    OutOfMemory,       // a piece could not be held (released as Pending)
    BadMetadata,       // metadata pieces refused or failing the info hash: not asked again
    ProtocolError,     // a bitfield of the wrong length or with spare bits, a have out of range
    Banned,            // the remote's address was banned while the session ran: not tried again
    InterfaceChanged,  // the tied interface went away or another was named: tried again later
};

// How a session ended: one of the ends above, or why it failed.
using SessionResult = Result<SessionEnd, SessionError>;

// True for the ends after which the address may be tried again later.
bool session_ended_cleanly(const SessionResult& end);

// Who is on the other side, for the peer rows.
struct SessionPeer {
    std::string endpoint;     // "198.51.100.7:6881"
    std::string client_name;  // client_name_from_peer_id
    bool encrypted = false;   // the stream is RC4-encrypted (MSE/PE)
    std::string ip{};         // the remote's address as bans name it ("198.51.100.7")
};

// The speeds of a session's peer row: the bytes each way over about the
// last kRowSpeedWindow, from running totals sampled at each status poll.
inline constexpr std::chrono::milliseconds kRowSpeedWindow{2000};

class RowSpeeds {
  public:
    void sample(SteadyClock::time_point now, uint64_t received_total, uint64_t sent_total);
    uint64_t down_bps() const { return rate(true); }
    uint64_t up_bps() const { return rate(false); }

  private:
    struct Sample {
        SteadyClock::time_point at;
        uint64_t received = 0;
        uint64_t sent = 0;
    };
    uint64_t rate(bool down) const;
    std::deque<Sample> samples_;
};

enum class ExchangeRole : uint8_t {
    Outgoing,  // downloads while the torrent is Downloading, serves; runs while Downloading or
               // Seeding. Also an incoming connection to a task still downloading.
    Incoming,  // serves only; runs while the torrent is not Paused
};

// Where served blocks are read from.
struct ServedFiles {
    std::string save_dir;
    uint64_t piece_length = 0;
    uint64_t total_bytes = 0;
    std::vector<TorrentFileEntry> files;
};

ServedFiles served_files_of(const TorrentItem& item);

struct ExchangeSetup {
    ExchangeRole role = ExchangeRole::Outgoing;
    // Outgoing: the torrent fetched (digests, files written). Unused when incoming.
    const TorrentItem* item = nullptr;
    // The runtime's run epoch the session started under: a pause, removal
    // or recheck moves it on, and the session ends.
    uint64_t epoch = 0;
    ServedFiles served;
    SessionPeer peer;
    ExchangeLimits limits;
    // The remote's handshake set the extension-protocol bit.
    bool remote_extensions = false;
    // Disk work goes out as DiskRequests (take_disk_requests) instead of
    // running inside the exchange's calls: a driver with a disk pool.
    bool asynchronous_disk = false;
};

// What became of a received piece handed to the disk.
enum class PieceCheck : uint8_t {
    Written,      // it matches its digest and is on disk
    Mismatch,     // no digest, or other bytes than it names: nothing written
    TaskStopped,  // it matches, but the task was paused or removed, or the write stopped it
    WriteFailed,  // it matches, the write failed and the task goes on
};

// A served block read from disk, or why it could not be read.
using BlockRead = Result<std::vector<uint8_t>, PieceReadError>;

// The exchange's disk work: reading served blocks, checking and writing
// received pieces. The thread driver does it on the session's thread
// (inline_disk_jobs); an event loop can hand it to a pool.
class DiskJobs {
  public:
    virtual ~DiskJobs() = default;
    // The requested block of a piece held on disk, and only that block.
    virtual BlockRead read_block(const ServedFiles& served, uint64_t index, uint64_t begin,
                                 uint64_t length) = 0;
    // Hashes the piece against the item's digest and writes it when it
    // matches (write_live_piece).
    virtual PieceCheck check_and_write(const TorrentItem& item, TorrentRuntime& runtime,
                                       uint64_t index, std::span<const uint8_t> data) = 0;
};

// Disk work on the calling thread. Stateless: shared by every session.
DiskJobs& inline_disk_jobs();

// The disk work of an exchange whose disk is asynchronous, for its driver
// to run anywhere (run_disk_request) and answer with on_disk_answer. A
// served block's answer waits in the exchange's queue, in order, until its
// block is read; a finished piece stays being finished (begin_piece_finish)
// until it is checked, written and settled.
struct DiskRequest {
    uint64_t id = 0;
    bool check = false;  // false: read a served block
    uint64_t index = 0;
    uint64_t begin = 0;
    uint64_t length = 0;
    std::vector<uint8_t> piece;  // check: the piece received
    // check: the piece's bookkeeping once checked (its state, the peer's
    // report or strike); it runs with the check, wherever that runs.
    std::function<void(PieceCheck)> settle;
};

struct DiskAnswer {
    uint64_t id = 0;
    bool check = false;
    std::optional<BlockRead> block;             // a read's block, or why not
    PieceCheck outcome = PieceCheck::Mismatch;  // a check's
};

// Does the request with `disk` (blocking) and settles a checked piece.
// `runtime` and `item` must stay valid meanwhile.
DiskAnswer run_disk_request(DiskRequest& request, DiskJobs& disk, const ServedFiles& served,
                            const TorrentItem* item, TorrentRuntime& runtime);

// Bytes a driver reads at most at a time (wants_read leaves room for them).
inline constexpr size_t kExchangeReadChunk = 64 * 1024;

namespace exchange_detail {
class Exchange;
}

// The exchange as a state machine without I/O of its own: the driver hands
// it the bytes received and the time, writes what it hands out, and calls
// on_time by next_deadline at the latest (and after any write it made). No
// call blocks on the network; disk work goes through DiskJobs. Once end()
// is set, what the session held is given back (claims, availability, its
// peer row); the driver may still write pending_output once, without
// waiting, and must then close the connection.
class PeerExchange {
  public:
    using Clock = SteadyClock;

    PeerExchange(TorrentRuntime& runtime, const ExchangeSetup& setup, DiskJobs& disk);
    // One dropped before its end gives back what it holds.
    ~PeerExchange();
    PeerExchange(PeerExchange&&) noexcept;
    PeerExchange(const PeerExchange&) = delete;
    PeerExchange& operator=(const PeerExchange&) = delete;

    // Greets the remote (extension handshake, bitfield, unchoke) and takes
    // a first look. Nothing before it has any effect.
    void start(Clock::time_point now);
    // Bytes read from the remote (at most kExchangeReadChunk, asked for
    // only while wants_read); empty when a read found nothing yet.
    void on_bytes(std::span<const uint8_t> bytes, Clock::time_point now);
    // The remote closed its side: what it asked for is answered, then the
    // session ends.
    void on_closed(Clock::time_point now);
    // A look at the time: deadlines, the runtime's status, the speed caps.
    void on_time(Clock::time_point now);
    // A write to the remote failed.
    void on_write_failed();

    // Bytes to send, in order; consume_output takes away the first n sent.
    std::span<const uint8_t> pending_output() const;
    void consume_output(size_t n, Clock::time_point now);
    // False while the answers waiting or the output are at their bound, so
    // the remote is not read (TCP back-pressure), and after the end.
    bool wants_read() const;
    // Asynchronous disk: the work asked since the last call, and its answers.
    std::vector<DiskRequest> take_disk_requests();
    void on_disk_answer(DiskAnswer answer, Clock::time_point now);
    Clock::time_point next_deadline() const;
    const std::optional<SessionResult>& end() const;

  private:
    std::unique_ptr<exchange_detail::Exchange> state_;
};

// The thread driver: runs the exchange over a blocking stream until an end
// condition. Claimed pieces are released (Pending) when the session ends
// without finishing them; after a pause or removal the claims are revoked
// already and nothing changes.
SessionResult run_exchange(PeerStream& stream, TorrentRuntime& runtime, const ExchangeSetup& setup,
                           DiskJobs& disk = inline_disk_jobs());

// Reads the requested block of a piece held on disk, and only that block.
BlockRead read_served_block(const ServedFiles& served, uint64_t index, uint64_t begin,
                            uint64_t length);

}  // namespace velmora
