// TorrentRuntime: the engine's live record of one torrent, shared by that
// torrent's threads (worker, peer, web seed, tracker, recheck, incoming
// sessions) and the engine table. Every field changes only under `mutex`;
// critical sections are short and never span network or disk I/O.
//
// Lock order: the engine table, then one runtime. Nothing else nests.
//
// A thread that leaves a critical section by an exception marks the runtime
// poisoned (RuntimeLock does this); every later user then skips its work.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bt_engine/socket_address.hpp"
#include "model/records.hpp"

namespace velmora {

using SteadyClock = std::chrono::steady_clock;

struct TrackerUpdate {
    std::string status_text;
    size_t tracker_index = 0;
    uint32_t seeders = 0;
    uint32_t leechers = 0;
    uint32_t next_announce_sec = 0;
};

struct PeerReport {
    std::string endpoint;
    std::string client_name;
    std::string encryption_label;
    uint64_t speed_bps = 0;
};

inline constexpr size_t kMaxPeerRows = 24;
inline constexpr size_t kMaxPeerCandidates = 200;

struct TorrentRuntime {
    std::string save_dir;
    std::vector<TorrentFileEntry> files;
    std::vector<PieceState> pieces;
    std::vector<PeerEntry> peers;
    std::deque<SocketAddress> peer_candidates;
    std::vector<std::string> banned_peers;
    std::vector<TrackerUpdate> tracker_updates;
    std::optional<std::string> last_error;
    SteadyClock::time_point speed_window_start{};
    std::optional<SteadyClock::time_point> last_announce;
    uint64_t piece_length = 0;
    uint64_t total_bytes = 0;
    uint64_t downloaded_bytes = 0;
    uint64_t uploaded_bytes = 0;
    uint64_t window_down_bytes = 0;
    uint64_t window_up_bytes = 0;
    uint64_t download_speed_bps = 0;
    uint64_t upload_speed_bps = 0;
    bool worker_running = false;
    InfoHashBytes info_hash{};
    TorrentStatus status = TorrentStatus::Downloading;

    // Addresses whose session ended without a fault, due back at the end of
    // peer_candidates at their time stamp (peer tasks move them).
    std::deque<std::pair<SteadyClock::time_point, SocketAddress>> returning_peers;
    // Pieces one thread is verifying and writing: in the end game two
    // sessions may hold a copy, and only the first may publish it.
    std::vector<uint64_t> pieces_finishing;

    // Which worker or recheck task owns the torrent: bumped whenever a new
    // owner starts, so a late-ending old owner never clears the new owner's
    // worker_running.
    uint64_t owner_generation = 0;

    std::mutex mutex;
    bool poisoned = false;
};

// Scoped lock on a runtime. `ok()` is false when the runtime is poisoned (the
// caller must skip its work). If the scope is left by an exception the
// runtime becomes poisoned.
class RuntimeLock {
  public:
    explicit RuntimeLock(TorrentRuntime& runtime);
    ~RuntimeLock();
    RuntimeLock(const RuntimeLock&) = delete;
    RuntimeLock& operator=(const RuntimeLock&) = delete;

    bool ok() const { return !runtime_.poisoned; }
    TorrentRuntime* operator->() { return &runtime_; }
    TorrentRuntime& operator*() { return runtime_; }

  private:
    TorrentRuntime& runtime_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
};

// The runtime of a record as the engine table creates it: save folder, files,
// piece states, totals, info hash, bans and status copied from the record.
std::shared_ptr<TorrentRuntime> make_runtime(const TorrentItem& item);

// Shared steps used by peer sessions, web seeds and serving.
std::vector<uint64_t> claim_pieces(TorrentRuntime& runtime, size_t count);
void finish_piece(TorrentRuntime& runtime, uint64_t index, uint64_t piece_length,
                  PieceState new_state, const std::optional<PeerReport>& report);
void add_upload(TorrentRuntime& runtime, uint64_t bytes);

// A claimed piece given up without a result: Downloading becomes Pending;
// any other state (Verified by another copy, revoked by a pause) stays.
void release_piece(TorrentRuntime& runtime, uint64_t index);
// End game: up to `limit` pieces other threads hold (Downloading), lowest
// first, while the torrent is Downloading.
std::vector<uint64_t> pieces_in_flight(TorrentRuntime& runtime, size_t limit);
// True when this thread may verify, write and publish the piece: it is not
// Verified and no other thread is finishing it. end_piece_finish undoes it.
bool begin_piece_finish(TorrentRuntime& runtime, uint64_t index);
void end_piece_finish(TorrentRuntime& runtime, uint64_t index);

// Length of piece i: min(piece_length, total - i*piece_length), 0 past the end.
uint64_t piece_size(uint64_t piece_length, uint64_t total_bytes, uint64_t index);

// Largest piece buffer the engine ever allocates; longer pieces are hashed
// in chunks (scans), served block by block, and refused by downloaders.
inline constexpr uint64_t kMaxPieceBuffer = 64ull * 1024 * 1024;

}  // namespace velmora
