// TransferEngine: the handle the interface keeps for the life of the process.
// It owns the torrent table (id -> shared TorrentRuntime) and the listener
// port cell. All calls come from the interface thread; engine_tick is the
// only exchange of state between interface records and live runtimes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bt_engine/dht/dht_service.hpp"
#include "bt_engine/dht/lookup_schedule.hpp"
#include "bt_engine/net/event_loop.hpp"
#include "bt_engine/net/network_binding.hpp"
#include "bt_engine/net/port_mapping.hpp"
#include "bt_engine/storage/disk_pool.hpp"
#include "bt_engine/torrent/runtime.hpp"
#include "bt_engine/torrent/task_seams.hpp"
#include "bt_engine/torrent/task_settings.hpp"
#include "bt_engine/torrent_worker.hpp"
#include "bt_engine/tracker/announce_budget.hpp"
#include "model/records.hpp"

namespace velmora {

// An info dictionary fetched from peers for a task added from a magnet link:
// verified against the info hash, for the front end to rebuild the task.
struct FetchedMetadata {
    std::string id;
    std::shared_ptr<const std::vector<uint8_t>> info;
};

// The torrent table (id -> shared TorrentRuntime), shared with the listener.
struct EngineTable {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<TorrentRuntime>> runtimes;
    // Ids in list order of the last tick, for lookups "in table order".
    std::vector<std::string> order;
    // The engine's encryption policy, for incoming connections (null: both
    // forms accepted). Set before the listener starts, never changed: read
    // without the table lock.
    std::shared_ptr<PeerEncryption> encryption;
    // The interface the listeners are tied to (null: none). Set before the
    // listener starts, never changed: read without the table lock.
    std::shared_ptr<NetworkBinding> binding;
    // The network loop the listeners and their sessions run on (null: none
    // listens): EngineOptions::event_loop. Set before the listener starts,
    // never changed. The engine stops it when it ends, which drops every
    // connection on it with the references they hold (this table's among
    // them).
    std::shared_ptr<EventLoop> loop;
    // The disk pool of the sessions on the loop (EngineOptions::disk_pool;
    // null: their disk work runs on the loop's thread). Set likewise.
    std::shared_ptr<DiskPool> disk_pool;
};

// Starts listening on a port, on the table's event loop
// (swarm_engine_options() gives the real one; without one nothing listens).
using ListenerStarter = std::function<void(uint16_t port, std::shared_ptr<EngineTable> table)>;

// What engine_tick reads the time from.
using EngineClock = std::function<SteadyClock::time_point()>;

// The words the engine writes into the records: a tracker row's status after
// an announce, and the Error detail of a task a failed write stopped. The
// state file keeps them and the window shows them, so the application makes
// them; an empty function gives the neutral form below.
struct RecordTexts {
    std::function<std::string(const TrackerReport&)> tracker_status;
    std::function<std::string(const StoreFailure&)> task_error;
};
// "OK (Seeds: 3, Peers: 4)", or the failure's kind name and detail
// ("UdpConnectTimeout", "Malformed: ...").
std::string neutral_tracker_status(const TrackerReport& report);
// The kind name, the path and the system's reason ("WriteFailed: /d/f: ...").
std::string neutral_task_error(const StoreFailure& failure);

// What the engine is built with besides the listen port.
struct EngineOptions {
    // Speed caps shared by every task's transfers; null: no limit. The
    // owner sets its rates (from the settings, at every tick).
    std::shared_ptr<RateLimits> rate_limits;
    // The encryption policy of every peer connection; null: plaintext
    // outgoing, both forms incoming. The owner sets its policy (from the
    // settings, at every tick).
    std::shared_ptr<PeerEncryption> encryption;
    // The interface every socket is tied to (peers, listeners, trackers,
    // web seeds, the DHT); null: none. The owner names it (from the
    // settings, at every tick); the engine looks at it again at each tick.
    // While one is named the router's port mapping is not asked for (its
    // libraries open sockets of their own that cannot all be tied).
    std::shared_ptr<NetworkBinding> binding;
    // Holds the tasks' metadata files (see metadata_file.hpp); empty: none
    // are read, and tasks with metadata do not serve it.
    std::filesystem::path state_folder;
    // The guards and waits every task of the engine runs with; null: the
    // defaults (every guard on).
    std::shared_ptr<const TaskSettings> task_settings;
    // The bodies of the tasks every torrent worker starts; empty seams
    // start nothing.
    TaskSeams seams;
    // Called with the first listen port and each new one; empty: nothing listens.
    ListenerStarter start_listener;
    // Called once with the first listen port; empty (or null returned): no DHT.
    DhtStarter start_dht;
    // Makes the mapper that asks the router to forward the listen port;
    // empty: the port is never mapped (what tests want: no discovery on the
    // machine's own network).
    std::function<std::unique_ptr<PortMapper>()> start_port_mapper;
    // The time of engine_tick's speed windows and DHT lookup turns (read on
    // the interface thread only); empty: std::chrono::steady_clock. (The
    // tasks' own waits run on the steady clock.)
    EngineClock clock;
    // The process's announce budget, shared by every worker, whose clock
    // the workers' announce schedules and choking rounds read; null:
    // kMaxAnnouncesPerSecond on the steady clock.
    std::shared_ptr<AnnounceBudget> announce_budget;
    // The process's peer connections and outgoing attempts, shared by every
    // task; null: kMaxProcessConnections and kMaxAttemptsPerSecond.
    std::shared_ptr<ConnectionLimits> connection_limits;
    // The process's partial-piece memory, shared by every task; null:
    // kMaxProcessUnfinishedBytes.
    std::shared_ptr<PieceMemory> piece_memory;
    // Places for the web seed tasks of every torrent and for the rechecks
    // running at once; null: kMaxWebSeedTasks and kMaxConcurrentRechecks.
    std::shared_ptr<TaskGate> webseed_places;
    std::shared_ptr<TaskGate> recheck_places;
    // The network event loop the peer sessions and the listeners run on
    // (started already; EngineTable::loop), and the pool their disk work
    // runs on (EngineTable::disk_pool); the engine stops both last when it
    // ends (the pool first). Null: none (and nothing listens without a loop).
    std::shared_ptr<EventLoop> event_loop;
    std::shared_ptr<DiskPool> disk_pool;
    // The words of the records' tracker rows and Error details.
    RecordTexts record_texts;
};

class TransferEngine {
  public:
    explicit TransferEngine(uint16_t listen_port, EngineOptions options = {});
    // Ends every task; waits up to kStopAnnounceWait for the `stopped`
    // announces that trackers are owed.
    ~TransferEngine();
    TransferEngine(const TransferEngine&) = delete;
    TransferEngine& operator=(const TransferEngine&) = delete;

    // True when a stored value of a record changed (progress, pieces,
    // peers, speeds, status, tracker results).
    bool engine_tick(std::vector<TorrentItem>& torrents, uint16_t listen_port);
    // Verifies every piece on disk; a new start, so an earlier error's
    // detail is cleared in the record and the runtime.
    void start_recheck(TorrentItem& item);
    // Removes the id from the table and tells its threads to end. The
    // returned handle tells writers_ended when they can no longer write.
    std::weak_ptr<TorrentRuntime> stop_torrent(const std::string& id);
    // True once no thread of a stopped runtime can write its files any more.
    static bool writers_ended(const std::weak_ptr<TorrentRuntime>& stopped);
    void request_reannounce(const std::string& id);
    // The dictionaries fetched since the last call, each handed over once.
    // The front end rebuilds the record and then restarts the task.
    std::vector<FetchedMetadata> take_fetched_metadata();
    // Ends the task's runtime like stop_torrent, so that the next tick
    // starts it afresh from its record (a new layout); the peers it knew
    // (queued, due back, connected) come back to the new runtime after
    // kCarriedPeerDelay.
    void restart_torrent(const std::string& id);
    void ensure_listener(uint16_t port);

    // Whether the process's DHT node runs (the handshake's DHT bit follows
    // this), and how many nodes its routing table holds.
    bool dht_running() const { return dht_ != nullptr; }
    size_t dht_node_count() const { return dht_ ? dht_->node_count() : 0; }
    DhtService* dht() const { return dht_.get(); }
    // Waits up to `timeout` for a task to change status by itself (a
    // download completing); true when one did since `seen`, which then takes
    // the new count. Lets a front end synchronise at once instead of on its
    // next periodic tick.
    bool wait_for_change(uint64_t& seen, std::chrono::milliseconds timeout);

    // For tests and the incoming sessions: the runtime of an id, or null.
    std::shared_ptr<TorrentRuntime> runtime_of(const std::string& id) const;

    using Table = EngineTable;
    struct PortCell {
        std::mutex mutex;
        uint16_t port = 0;
    };

    // Whether engine_tick keeps the listen port mapped on the router; the
    // owner sets it from the settings before each tick.
    void set_port_mapping(bool enabled) { port_mapping_enabled_ = enabled; }
    PortMappingStatus port_mapping_status() const;

  private:
    void update_port_mapping(uint16_t listen_port);
    void update_self_addresses(uint16_t listen_port);
    using DhtRequests = std::vector<std::pair<InfoHashBytes, std::weak_ptr<TorrentRuntime>>>;
    bool tick_records(std::vector<TorrentItem>& torrents, uint16_t listen_port, uint32_t dht_nodes,
                      DhtRequests& dht_requests);
    // An active task as the DHT's turn-taking sees it (dht/lookup_schedule.hpp).
    struct DhtCandidate {
        std::shared_ptr<TorrentRuntime> runtime;
        InfoHashBytes info_hash{};
    };
    void pick_dht_lookups_now(SteadyClock::time_point now, DhtRequests& dht_requests);
    std::vector<DhtLookupTask> dht_tasks_;  // this tick's active tasks (interface thread)
    std::vector<DhtCandidate> dht_candidates_;

    // What the last full visit of a paused (or queued) task, or of a
    // seeding one without a peer, saw, so that a tick skips it while
    // neither side changed anything (interface thread). Kept by list
    // position, so that checking one costs no lookup.
    struct QuietTask {
        std::string id;  // empty: the position is not quiet
        std::shared_ptr<TorrentRuntime> runtime;
        uint64_t change_count = 0;  // the runtime's count after that visit
        uint64_t self_addresses_serial = 0;
        TorrentStatus status = TorrentStatus::Paused;
        bool held = false;
        std::vector<PieceState> piece_states;
        std::vector<std::string> banned_peers;
        std::vector<FilePriority> file_priorities;
        // A seeding task keeps its turn in the DHT's lookups.
        std::optional<DhtLookupTask> dht_task;
    };
    // The runtime of the record at list position `index` when it and its
    // record are as the last visit left them, else null.
    TorrentRuntime* still_quiet(size_t index, const TorrentItem& item) const;

    std::filesystem::path state_folder_;
    std::vector<QuietTask> quiet_;
    uint64_t self_addresses_serial_ = 0;  // bumped when self_addresses_ changes
    std::vector<FetchedMetadata> fetched_metadata_;
    // Peers of restarted tasks, for their next runtime (interface thread only).
    std::unordered_map<std::string, std::vector<SocketAddress>> carried_peers_;
    std::shared_ptr<Table> table_;
    std::shared_ptr<PortCell> port_cell_;
    // Started once with the first listen port; null when there is no
    // starter or the UDP port could not be bound.
    std::shared_ptr<DhtService> dht_;
    std::shared_ptr<ChangeSignal> changes_;
    std::shared_ptr<RateLimits> rate_limits_;
    std::shared_ptr<ConnectionLimits> connection_limits_;
    std::shared_ptr<PieceMemory> piece_memory_;
    std::shared_ptr<TaskGate> recheck_places_;
    std::shared_ptr<EventLoop> event_loop_;
    std::shared_ptr<DiskPool> disk_pool_;
    std::shared_ptr<PeerEncryption> encryption_;
    std::shared_ptr<NetworkBinding> binding_;
    std::shared_ptr<const TaskSettings> task_settings_;
    // Shared with every worker and announce job, which may outlive the engine.
    std::shared_ptr<const WorkerContext> workers_;
    ListenerStarter start_listener_;
    RecordTexts record_texts_;  // both functions set
    EngineClock now_;
    std::function<std::unique_ptr<PortMapper>()> start_port_mapper_;
    std::unique_ptr<PortMapper> port_mapper_;  // made when first wanted
    bool port_mapping_enabled_ = false;
    uint16_t port_mapping_port_ = 0;  // 0: nothing mapped or wanted
    // Our own listening addresses, handed to every visited runtime
    // (TorrentRuntime::self_addresses); listed again every 30 s.
    std::vector<SocketAddress> self_addresses_;
    std::optional<SteadyClock::time_point> self_addresses_at_;
    uint16_t self_addresses_port_ = 0;
    std::string self_addresses_external_;
};

// How long the peers of a restarted task wait before the new runtime
// connects to them: the old runtime's sessions close within a status poll.
inline constexpr std::chrono::seconds kCarriedPeerDelay{1};
// Rechecks running at once (a thread each); the others wait in Checking,
// with no thread, until a place is free.
inline constexpr size_t kMaxConcurrentRechecks = 2;

}  // namespace velmora
