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

#include "bt_engine/mirror_backoff.hpp"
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

    // Which worker or recheck task owns the torrent: bumped whenever a new
    // owner starts, so a late-ending old owner never clears the new owner's
    // worker_running.
    uint64_t owner_generation = 0;

    // An announce pass is still running; the next one waits for it to end.
    bool announce_pass_running = false;

    // Failing web seed mirrors wait before the torrent's tasks try them again.
    MirrorBackoff mirror_backoff;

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

// Length of piece i: min(piece_length, total - i*piece_length), 0 past the end.
uint64_t piece_size(uint64_t piece_length, uint64_t total_bytes, uint64_t index);

// Largest piece buffer the engine ever allocates; longer pieces are hashed
// in chunks (scans), served block by block, and refused by downloaders.
inline constexpr uint64_t kMaxPieceBuffer = 64ull * 1024 * 1024;

}  // namespace velmora
