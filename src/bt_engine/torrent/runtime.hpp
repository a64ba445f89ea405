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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bt_engine/net/connection_limits.hpp"
#include "bt_engine/net/network_binding.hpp"
#include "bt_engine/net/rate_limit.hpp"
#include "bt_engine/net/socket_address.hpp"
#include "bt_engine/storage/piece_memory.hpp"
#include "bt_engine/storage/piece_table.hpp"
#include "bt_engine/torrent/candidate_list.hpp"
#include "bt_engine/torrent/metadata_fetch.hpp"
#include "bt_engine/torrent/mirror_backoff.hpp"
#include "bt_engine/torrent/peer_encryption.hpp"
#include "bt_engine/torrent/piece_store.hpp"
#include "bt_engine/wire/peer_wire.hpp"
#include "bt_engine/wire/tracker_wire.hpp"
#include "model/records.hpp"

namespace velmora {

struct TaskSettings;
// The settings of a client: every guard on, the usual waits
// (task_settings.hpp). Shared, never changed.
std::shared_ptr<const TaskSettings> default_task_settings();

using SteadyClock = std::chrono::steady_clock;

// What is left of a deadline, never below zero (so it is a valid wait).
inline std::chrono::milliseconds time_left(SteadyClock::time_point deadline) {
    return std::max(
        std::chrono::milliseconds{0},
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()));
}

struct TrackerUpdate {
    TrackerReport report;
    size_t tracker_index = 0;
    uint32_t next_announce_sec = 0;
};

struct PeerReport {
    std::string endpoint;
    std::string client_name;
    std::string encryption_label;
    uint64_t speed_bps = 0;
    // A peer session keeps its row itself (added, its speeds and removed by
    // the session): the report only counts a strike on it.
    bool session_row = false;
};

// The DHT's progress on one task: written by the DHT node, copied into the
// record (never stored) by engine_tick.
struct DhtTaskState {
    bool looked_up = false;     // a lookup has started at least once
    bool searching = false;     // a lookup is running
    bool private_task = false;  // the metadata says private = 1: never looked up
    uint32_t peers_found = 0;   // distinct peers of the last lookup
};

// Tells the front end that a task's status changed (a download completed),
// so it can synchronise at once instead of at its next periodic tick. One
// per engine, shared by its runtimes; never locked together with a runtime.
struct ChangeSignal {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t serial = 0;

    void notify();
    // Waits until the serial differs from `seen` or `timeout` passes; true
    // when it changed, and `seen` takes the new serial.
    bool wait(uint64_t& seen, std::chrono::milliseconds timeout);
};

// One session as the torrent's choker sees it: the session publishes its
// counters at every status poll, the torrent worker decides each round and
// the session sends choke or unchoke at its next poll.
struct ChokeRecord {
    bool remote_interested = false;
    bool unchoked_us = false;
    bool we_are_asking = false;
    uint64_t received_bytes = 0;  // block bytes from the remote since the last round
    uint64_t sent_bytes = 0;      // block bytes to the remote since the last round
    SteadyClock::time_point last_block{};
    // The last round's decision; none yet (no round since the session
    // began, or no worker runs the choker): unchoked.
    std::optional<bool> unchoke;
};

inline constexpr size_t kMaxPeerRows = 24;
inline constexpr size_t kMaxSelfAddresses = 32;

struct TorrentRuntime {
    std::string save_dir;
    // The record's layout (digests, files, sizes) as the runtime was made
    // from it: what incoming sessions download against.
    std::shared_ptr<const TorrentItem> layout;
    std::vector<TorrentFileEntry> files;
    // Piece states, kept blocks, availability and the picker: written only
    // through its transitions.
    PieceTable pieces;
    // Pieces verified since the runtime was made (or since the last pause,
    // removal or recheck), in order: each session sends `have` for the
    // entries past the point its bitfield covered.
    std::vector<uint32_t> verified_log;
    // The sessions' side of the upload slots, by session number.
    std::map<uint64_t, ChokeRecord> choke_records;
    uint64_t next_choke_record = 0;
    // The peer rows: one per peer session connected now (each session adds
    // its row after the handshake and removes it when it ends), then the
    // web seed mirrors that delivered a piece (at most kMaxPeerRows rows in
    // all for those).
    std::vector<PeerEntry> peers;
    // The addresses outgoing sessions may try (trackers, the DHT, peer
    // exchange, carried over from an earlier run), with their back-off.
    CandidateList candidates;
    // Addresses outgoing sessions are connected to now.
    std::vector<SocketAddress> session_addresses;
    // Our own listening addresses (this host's interface addresses and the
    // port mapping's external address, with the listen port), set by
    // engine_tick: peers named there by other peers are us.
    std::vector<SocketAddress> self_addresses;
    // The remote peer ids of the sessions past their handshake: a second
    // connection from the same peer is closed.
    std::vector<PeerId> remote_peer_ids;
    // Connections of this torrent, outgoing (from the attempt on) and
    // incoming (from the handshake on): at most kMaxTorrentConnections.
    size_t connections = 0;
    // Outgoing peer tasks running (each holds at most one connection).
    size_t peer_tasks = 0;
    std::vector<std::string> banned_peers;
    std::vector<TrackerUpdate> tracker_updates;
    // Why the task stopped in Error (stop_task_in_error); none: it did not.
    std::optional<StoreFailure> last_error;
    SteadyClock::time_point speed_window_start{};
    // When the worker last started announces (set at its first pass even
    // without trackers).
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
    // A hybrid torrent's truncated v2 info hash: remotes may name the
    // torrent by it (handshake, encrypted handshake).
    std::optional<InfoHashBytes> info_hash_v2;
    TorrentStatus status = TorrentStatus::Downloading;

    // Pieces one thread is verifying and writing: in the end game two
    // sessions may hold a copy, and only the first may publish it.
    std::vector<uint64_t> pieces_finishing;

    // Which worker or recheck task owns the torrent: bumped whenever a new
    // owner starts, so a late-ending old owner never clears the new owner's
    // worker_running.
    uint64_t owner_generation = 0;
    // Bumped by every pause, removal and recheck. Threads and claims carry
    // the epoch they started under; a change tells a thread to end and
    // revokes every claim it holds, whatever the status is by then (a
    // pause followed at once by a resume must still end the old threads).
    uint64_t run_epoch = 0;
    // Set once the task is removed from the list: nothing may write its
    // files any more.
    bool removed = false;
    // Engine threads of this torrent that may still write payload files;
    // removal deletes the files only once this is 0.
    uint32_t writer_threads = 0;

    // The user asked for an announce (re-announce): the worker asks every
    // tracker again as soon as its min interval allows.
    bool reannounce_requested = false;

    // Failing web seed mirrors wait before the torrent's tasks try them again.
    MirrorBackoff mirror_backoff;

    // When engine_tick last asked the DHT for this task, whether a
    // re-announce asks for the next lookup at once, and what the DHT made
    // of it (engine_tick sets `dht.searching` when it hands a lookup over;
    // the node clears it when the lookup ends).
    std::optional<SteadyClock::time_point> last_dht_lookup;
    bool dht_asked_again = false;
    DhtTaskState dht;

    // The info dictionary. A task added from a magnet link awaits it (its
    // digests are placeholders): it claims no piece and its sessions fetch
    // the dictionary instead. Once fetched and verified, `metadata` holds it
    // and `metadata_fetched` tells engine_tick to hand it to the front end,
    // which rebuilds the task's layout. Tasks with metadata serve it.
    bool awaiting_metadata = false;
    bool metadata_fetched = false;
    bool metadata_handed_over = false;  // engine_tick passed it on
    std::shared_ptr<const std::vector<uint8_t>> metadata;
    MetadataFetch metadata_fetch;
    // Where the worker loads `metadata` from (empty: nowhere).
    std::string metadata_file;
    // The handshake's DHT bit: the process's DHT node runs.
    bool dht_enabled = false;

    // Cuts the worker's wait between passes short: set when the last
    // missing piece is published and by every pause, removal and recheck.
    // The worker that owns the task (owner_generation equal to
    // `worker_wake_owner`) sets the hook, which has its scheduler run the
    // next pass at once; the hook takes no lock but the scheduler's leaf.
    bool worker_wake = false;
    std::function<void()> worker_wake_hook;
    uint64_t worker_wake_owner = 0;
    // The engine's change signal (null for runtimes made outside an engine).
    std::shared_ptr<ChangeSignal> change_signal;
    // The process's speed caps (null: unlimited). Set when the runtime is
    // made, before any thread sees it, and never changed: read without the lock.
    std::shared_ptr<RateLimits> rate_limits;
    // The engine's encryption policy (null: plaintext only). Set when the
    // runtime is made and never changed: read without the lock.
    std::shared_ptr<PeerEncryption> encryption;
    // The process's connection limits (null: only the torrent's own).
    // Set when the runtime is made and never changed: read without the lock.
    std::shared_ptr<ConnectionLimits> connection_limits;
    // This torrent's part of the process's partial-piece memory (none: only
    // the torrent's own bound). Reported under the lock.
    PieceMemoryShare piece_memory;
    // The interface every socket of the torrent is tied to (null: none).
    // Set when the runtime is made and never changed: read without the lock.
    std::shared_ptr<NetworkBinding> binding;
    // The guards and waits of every task of this torrent (never null).
    // Set before any thread sees the runtime and never changed: read
    // without the lock.
    std::shared_ptr<const TaskSettings> settings = default_task_settings();

    std::mutex mutex;
    bool poisoned = false;
    // Counts every RuntimeLock taken but a reading one: while it stands
    // still, no thread has changed the runtime (engine_tick skips it then).
    // Read without the lock.
    std::atomic<uint64_t> change_count{0};
};

// Sets worker_wake and wakes the worker. Caller holds the runtime lock.
void wake_worker(TorrentRuntime& runtime);

// Scoped lock on a runtime. `ok()` is false when the runtime is poisoned (the
// caller must skip its work). If the scope is left by an exception the
// runtime becomes poisoned. A `Reading` lock is not counted in
// `change_count`: its holder changes nothing engine_tick copies or acts on
// (or calls `changed()` when it does).
class RuntimeLock {
  public:
    struct Reading {};
    explicit RuntimeLock(TorrentRuntime& runtime);
    RuntimeLock(TorrentRuntime& runtime, Reading);
    ~RuntimeLock();
    RuntimeLock(const RuntimeLock&) = delete;
    RuntimeLock& operator=(const RuntimeLock&) = delete;

    bool ok() const { return !runtime_.poisoned; }
    TorrentRuntime* operator->() { return &runtime_; }
    TorrentRuntime& operator*() { return runtime_; }
    void changed() { runtime_.change_count.fetch_add(1, std::memory_order_relaxed); }

  private:
    TorrentRuntime& runtime_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
};

// The runtime of a record as the engine table creates it: save folder, files,
// piece states, totals, info hash, bans and status copied from the record.
std::shared_ptr<TorrentRuntime> make_runtime(const TorrentItem& item);

// Pause, removal and recheck: ends every thread of the current epoch and
// takes every claim back (Downloading pieces become Pending). Caller holds
// the runtime lock.
void revoke_claims(TorrentRuntime& runtime);

// Whether a thread started under `epoch` should go on: the runtime is
// usable, its epoch unchanged, and its status Downloading (or Seeding too,
// when `seeding_too`).
bool run_current(TorrentRuntime& runtime, uint64_t epoch, bool seeding_too);

// Whether payload files may be written now: the task is Downloading or
// Seeding and not removed. Caller holds the runtime lock.
bool accepts_writes(const TorrentRuntime& runtime);

// Shared steps used by peer sessions, web seeds and serving. Claims are made
// under the caller's epoch and nothing is claimed once it is stale.
// A web seed's claim: `PieceTable::pick_run`, consecutive pieces of one
// rank that one range request fetches, or one piece received in part,
// whose blocks move to `kept` (dropped when it is null).
std::vector<uint64_t> claim_pieces(TorrentRuntime& runtime, size_t count, uint64_t epoch,
                                   PartialPiece* kept = nullptr);
// Bytes of unfinished pieces (claimed or kept in part) a torrent holds at
// most before its sessions start no new piece.
inline constexpr uint64_t kMaxUnfinishedBytes = 64ull * 1024 * 1024;
// A peer session's claim: the piece `PieceTable::pick` chooses among those
// the remote holds; blocks kept of it move to `kept`.
std::optional<uint64_t> claim_piece_from(TorrentRuntime& runtime, const PieceSet& remote,
                                         std::mt19937_64& rng, uint64_t epoch, PartialPiece& kept);
// Publishes one piece. A claim still held (same epoch, piece Downloading)
// takes the new state and reports to the peer row. A revoked claim changes
// nothing, except that a piece verified and written becomes Verified if it
// is not already. A Verified piece is never counted twice and never turned
// back.
void finish_piece(TorrentRuntime& runtime, uint64_t index, uint64_t piece_length,
                  PieceState new_state, const std::optional<PeerReport>& report, uint64_t epoch);
void add_upload(TorrentRuntime& runtime, uint64_t bytes);

// Lists peer addresses found by a tracker, the DHT or peer exchange as
// candidates due now: an address whose IP text is banned (any port) or our
// own listening address is skipped, one already listed is merged, and
// nothing is added past CandidateList::kMaxCandidates; new ones wake the
// worker. Caller holds the runtime lock.
void queue_peer_candidates(TorrentRuntime& runtime, const std::vector<SocketAddress>& peers,
                           const std::optional<SocketAddress>& self_address);
// A claim of `epoch` given up without a result: Downloading becomes
// Pending while the epoch is current; a revoked claim or any other state
// (Verified by another copy) stays.
// The blocks received so far (`kept`, may be empty) stay with the torrent.
void release_piece(TorrentRuntime& runtime, uint64_t index, uint64_t epoch, PartialPiece kept = {});
// End game: up to `limit` pieces other threads hold (Downloading) and
// `remote` has (all, when null), lowest first, while the torrent is
// Downloading in `epoch`.
std::vector<uint64_t> pieces_in_flight(TorrentRuntime& runtime, size_t limit, uint64_t epoch,
                                       const PieceSet* remote = nullptr);
// The worker's test: every wanted piece Verified (and there is a piece).
bool wanted_pieces_complete(const TorrentRuntime& runtime);
// Takes one of the torrent's connections and one of the process's; false
// (nothing taken) when either is full. Caller holds the runtime lock.
[[nodiscard]] bool open_connection(TorrentRuntime& runtime);
// Outgoing sessions of run `epoch` may go on: that run is still the
// torrent's and it is downloading or seeding. Caller holds the runtime lock.
bool outgoing_sessions_allowed(const TorrentRuntime& runtime, uint64_t epoch);
void close_connection(TorrentRuntime& runtime);
// Notes the remote peer id of a session past its handshake; false when a
// session with the same id runs already (the new one is closed). Caller
// holds the runtime lock.
[[nodiscard]] bool add_remote_peer_id(TorrentRuntime& runtime, const PeerId& id);
void remove_remote_peer_id(TorrentRuntime& runtime, const PeerId& id);
// A recheck's states replace the table's; a table of another size (a
// record whose piece list was rebuilt) is made afresh with the files'
// priorities. Caller holds the runtime lock.
void load_piece_states(TorrentRuntime& runtime, std::vector<PieceState> states);
// The record's file priorities into the runtime's files and piece table;
// a Seeding task that now wants a missing piece downloads again. Caller
// holds the runtime lock.
void apply_file_priorities(TorrentRuntime& runtime, const std::vector<TorrentFileEntry>& files);
// True when this thread may verify, write and publish the piece: it is not
// Verified and no other thread is finishing it. end_piece_finish undoes it.
[[nodiscard]] bool begin_piece_finish(TorrentRuntime& runtime, uint64_t index);
void end_piece_finish(TorrentRuntime& runtime, uint64_t index);

// Length of piece i: min(piece_length, total - i*piece_length), 0 past the end.
uint64_t piece_size(uint64_t piece_length, uint64_t total_bytes, uint64_t index);

// Largest piece buffer the engine ever allocates; longer pieces are hashed
// in chunks (scans), served block by block, and refused by downloaders.
inline constexpr uint64_t kMaxPieceBuffer = 64ull * 1024 * 1024;

}  // namespace velmora
