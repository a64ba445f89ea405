#include "bt_engine/engine.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>
#include <thread>
#include <utility>

#include "bt_engine/torrent/metadata_file.hpp"
#include "bt_engine/torrent/piece_store.hpp"
#include "bt_engine/torrent_worker.hpp"
#include "common/text.hpp"

namespace velmora {

namespace {

constexpr double kMinSpeedWindowSeconds = 0.5;

uint64_t saturating_speed(double value) {
    if (!(value > 0.0)) return 0;  // negative or NaN
    if (value >= 18446744073709551616.0) return UINT64_MAX;
    return uint64_t(value);
}

// True for a download the queue holds back: its runtime is kept paused
// (no worker, no sessions, no announces), its record stays Downloading.
bool held_by_queue(const TorrentItem& item) {
    return item.queue_waiting && item.status == TorrentStatus::Downloading;
}

// Record status into the runtime; true when a recheck task must be started.
bool push_status(const TorrentItem& item, TorrentRuntime& runtime) {
    switch (held_by_queue(item) ? TorrentStatus::Paused : item.status) {
        case TorrentStatus::Checking:
            // start_recheck (or the runtime's creation) has already made the
            // runtime Checking. A runtime that has left Checking finished or
            // stopped its recheck, and the record only lags one tick behind:
            // pushing Checking again would restart the recheck forever.
            if (runtime.status != TorrentStatus::Checking) return false;
            if (!runtime.worker_running) {
                runtime.worker_running = true;
                return true;
            }
            return false;
        case TorrentStatus::Paused:
            if (runtime.status != TorrentStatus::Paused) {
                runtime.status = TorrentStatus::Paused;
                runtime.window_down_bytes = 0;
                runtime.window_up_bytes = 0;
                runtime.download_speed_bps = 0;
                runtime.upload_speed_bps = 0;
                revoke_claims(runtime);
            }
            return false;
        case TorrentStatus::Downloading:
        case TorrentStatus::Seeding:
            if (runtime.status == TorrentStatus::Paused) {
                runtime.status = item.status;
                runtime.last_error.reset();  // a new start; the record's detail is cleared too
            }
            return false;
        default:
            return false;
    }
}

void push_high_priority(const TorrentItem& item, TorrentRuntime& runtime) {
    const auto& wanted = item.piece_states;
    size_t count = std::min(wanted.size(), runtime.pieces.size());
    if (count == 0) return;  // memchr must not see a null pointer
    // Most records hold no HighPriority entry at all; find the first one
    // with a byte scan (states are one byte each).
    const void* first = std::memchr(wanted.data(), int(PieceState::HighPriority), count);
    if (first == nullptr) return;
    size_t from = size_t(static_cast<const PieceState*>(first) - wanted.data());
    for (size_t i = from; i < count; ++i) {
        if (wanted[i] == PieceState::HighPriority) runtime.pieces.prioritise(i);
    }
}

void measure_speeds(TorrentRuntime& runtime, SteadyClock::time_point now) {
    if (runtime.status == TorrentStatus::Paused) {
        runtime.download_speed_bps = 0;
        runtime.upload_speed_bps = 0;
        runtime.window_down_bytes = 0;
        runtime.window_up_bytes = 0;
        runtime.speed_window_start = now;
        return;
    }
    double t = std::chrono::duration<double>(now - runtime.speed_window_start).count();
    if (t < kMinSpeedWindowSeconds) return;
    runtime.download_speed_bps = saturating_speed(double(runtime.window_down_bytes) / t);
    runtime.upload_speed_bps = saturating_speed(double(runtime.window_up_bytes) / t);
    runtime.window_down_bytes = 0;
    runtime.window_up_bytes = 0;
    runtime.speed_window_start = now;
}

// Copies one live value into the record; true when the stored value changed.
template <typename T>
bool copy_if_changed(T& field, const T& value) {
    if (field == value) return false;
    field = value;
    return true;
}

// True when a stored value of the record changed (the interface saves only then).
bool pull_progress(TorrentItem& item, TorrentRuntime& runtime, const RecordTexts& texts) {
    bool changed = copy_if_changed(item.piece_states, runtime.pieces.states());
    changed |= copy_if_changed(item.downloaded_bytes, runtime.downloaded_bytes);
    changed |= copy_if_changed(item.uploaded_bytes, runtime.uploaded_bytes);
    changed |= copy_if_changed(item.download_speed_bps, runtime.download_speed_bps);
    changed |= copy_if_changed(item.upload_speed_bps, runtime.upload_speed_bps);
    changed |= copy_if_changed(item.peers, runtime.peers);
    if (!held_by_queue(item)) changed |= copy_if_changed(item.status, runtime.status);
    if (runtime.last_error) {
        changed |= copy_if_changed(
            item.error_detail, std::optional<std::string>(texts.task_error(*runtime.last_error)));
    }
    auto updates = std::exchange(runtime.tracker_updates, {});
    for (auto& update : updates) {
        if (update.tracker_index >= item.trackers.size()) continue;
        auto& tracker = item.trackers[update.tracker_index];
        changed |= copy_if_changed(tracker.status_text, texts.tracker_status(update.report));
        changed |= copy_if_changed(tracker.seeders, update.report.seeders);
        changed |= copy_if_changed(tracker.leechers, update.report.leechers);
        changed |= copy_if_changed(tracker.next_announce_sec, update.next_announce_sec);
    }
    return changed;
}

// Verified entries among `n` states. Counts in byte-wide lanes, 255 states
// at a time; the tick runs this over every piece map.
uint64_t count_verified(const PieceState* states, size_t n) {
    uint64_t total = 0;
    while (n > 0) {
        size_t m = std::min<size_t>(n, 255);
        uint8_t found = 0;
        for (size_t i = 0; i < m; ++i) found += uint8_t(states[i] == PieceState::Verified);
        total += found;
        states += m;
        n -= m;
    }
    return total;
}

// Verified bytes of every file, from the piece states just copied into the
// record; true when one of them changed.
bool compute_file_progress(TorrentItem& item) {
    bool changed = false;
    const auto& pieces = item.piece_states;
    uint64_t piece_length = item.piece_length == 0 ? 1 : item.piece_length;
    uint64_t total = item.total_bytes;
    uint64_t start = 0;
    for (auto& file : item.files) {
        uint64_t end = saturating_add(start, file.size_bytes);
        if (file.size_bytes == 0 || pieces.empty()) {
            changed |= copy_if_changed(file.downloaded_bytes, uint64_t{0});
            start = end;
            continue;
        }
        uint64_t first = start / piece_length;
        uint64_t last = std::min<uint64_t>((end - 1) / piece_length, pieces.size() - 1);
        uint64_t limit = std::min(total, end);
        auto overlap = [&](uint64_t j) -> uint64_t {
            uint64_t lo = std::max(j * piece_length, start);
            uint64_t hi = std::min(saturating_add(j * piece_length, piece_length), limit);
            return hi > lo ? hi - lo : 0;
        };
        uint64_t sum = 0;
        if (first <= last) {
            // Inner pieces lie wholly inside the file: count them in one sweep;
            // only the two edge pieces need the exact overlap.
            if (pieces[first] == PieceState::Verified) sum += overlap(first);
            if (last > first) {
                if (pieces[last] == PieceState::Verified) sum = saturating_add(sum, overlap(last));
                if (last > first + 1) {
                    uint64_t verified = count_verified(pieces.data() + first + 1, last - first - 1);
                    // An inner piece may still be cut short by total_bytes when the
                    // record's sizes disagree; sum its exact overlap in that case.
                    if (saturating_mul(last, piece_length) <= limit) {
                        sum = saturating_add(sum, saturating_mul(verified, piece_length));
                    } else {
                        for (uint64_t j = first + 1; j < last; ++j) {
                            if (pieces[j] == PieceState::Verified)
                                sum = saturating_add(sum, overlap(j));
                        }
                    }
                }
            }
        }
        changed |= copy_if_changed(file.downloaded_bytes, std::min(sum, file.size_bytes));
        start = end;
    }
    return changed;
}

// Starts a detached thread running the body `make_body` returns. Building
// the body copies the record, so a refused allocation counts like a refused
// thread: false, and the caller's lock is left without an exception.
template <typename MakeBody>
bool spawn_detached(MakeBody make_body) {
    try {
        std::thread(make_body()).detach();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::string neutral_tracker_status(const TrackerReport& report) {
    if (!report.failure) {
        return "OK (Seeds: " + std::to_string(report.seeders) +
               ", Peers: " + std::to_string(report.leechers) + ")";
    }
    std::ostringstream text;
    text << *report.failure;
    return text.str();
}

std::string neutral_task_error(const StoreFailure& failure) {
    std::string text = std::string(store_error_name(failure.kind)) + ": " + failure.path;
    if (!failure.reason.empty()) text += ": " + failure.reason;
    return text;
}

TransferEngine::TransferEngine(uint16_t listen_port, EngineOptions options)
    : state_folder_(std::move(options.state_folder)),
      table_(std::make_shared<Table>()),
      port_cell_(std::make_shared<PortCell>()),
      changes_(std::make_shared<ChangeSignal>()),
      rate_limits_(std::move(options.rate_limits)),
      connection_limits_(options.connection_limits ? std::move(options.connection_limits)
                                                   : std::make_shared<ConnectionLimits>()),
      piece_memory_(options.piece_memory ? std::move(options.piece_memory)
                                         : std::make_shared<PieceMemory>()),
      recheck_places_(options.recheck_places ? std::move(options.recheck_places)
                                             : std::make_shared<TaskGate>(kMaxConcurrentRechecks)),
      event_loop_(std::move(options.event_loop)),
      disk_pool_(std::move(options.disk_pool)),
      encryption_(std::move(options.encryption)),
      binding_(std::move(options.binding)),
      task_settings_(options.task_settings ? std::move(options.task_settings)
                                           : default_task_settings()),
      start_listener_(std::move(options.start_listener)),
      record_texts_(std::move(options.record_texts)),
      now_(options.clock ? std::move(options.clock)
                         : EngineClock([] { return SteadyClock::now(); })),
      start_port_mapper_(std::move(options.start_port_mapper)) {
    if (!record_texts_.tracker_status) record_texts_.tracker_status = neutral_tracker_status;
    if (!record_texts_.task_error) record_texts_.task_error = neutral_task_error;
    table_->encryption = encryption_;
    table_->binding = binding_;
    table_->loop = event_loop_;
    table_->disk_pool = disk_pool_;
    auto workers = std::make_shared<WorkerContext>();
    workers->seams = std::move(options.seams);
    workers->announce_budget = options.announce_budget ? std::move(options.announce_budget)
                                                       : std::make_shared<AnnounceBudget>();
    workers->stops = std::make_shared<StopAnnounces>();
    workers->passing = std::make_shared<StopAnnounces>();
    workers->preps = std::make_shared<JobScheduler>(kPrepThreads);
    workers->passes = std::make_shared<JobScheduler>(pass_thread_count());
    workers->announces = std::make_shared<JobScheduler>(kAnnounceThreads);
    workers->webseeds = options.webseed_places ? std::move(options.webseed_places)
                                               : std::make_shared<TaskGate>(kMaxWebSeedTasks);
    workers_ = std::move(workers);
    ensure_listener(listen_port);
    if (options.start_dht) dht_ = options.start_dht(listen_port, binding_);
}

bool TransferEngine::wait_for_change(uint64_t& seen, std::chrono::milliseconds timeout) {
    return changes_->wait(seen, timeout);
}

TransferEngine::~TransferEngine() {
    // Workers end once their torrent reads Paused; their tasks' threads
    // hold their own references and are not waited for.
    const auto started = std::chrono::steady_clock::now();
    {
        std::lock_guard table_lock(table_->mutex);
        for (auto& [id, runtime] : table_->runtimes) {
            RuntimeLock lock(*runtime);
            if (!lock.ok()) continue;
            runtime->status = TorrentStatus::Paused;
            revoke_claims(*runtime);
        }
    }
    // The DHT thread ends within one poll interval and saves its state.
    if (dht_) dht_->stop();
    // Each worker's next pass sees the pause and asks for its `stopped`.
    const auto left = [&] {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        const std::chrono::milliseconds wait = kStopAnnounceWait;
        return spent < wait ? wait - spent : std::chrono::milliseconds{0};
    };
    workers_->passing->wait_paid(left());
    workers_->stops->wait_paid(left());
    // The passes are short and a scan notices the revoked epoch within a
    // piece: both are joined. An announce still in flight may take its
    // full time-out: that pool's threads end on their own.
    workers_->preps->stop();
    workers_->passes->stop();
    workers_->announces->stop(false);
    // Sessions still on the loop close as it drops them; disk work not
    // started is dropped first (its answers would find no loop).
    if (disk_pool_) disk_pool_->stop();
    if (event_loop_) event_loop_->stop();
}

void TransferEngine::ensure_listener(uint16_t port) {
    {
        std::lock_guard lock(port_cell_->mutex);
        if (port_cell_->port == port) return;
        port_cell_->port = port;
    }
    if (start_listener_) start_listener_(port, table_);
}

void TransferEngine::update_port_mapping(uint16_t listen_port) {
    // Tied to one interface: the gateways' libraries are not asked at all.
    const bool tied = binding_ && binding_->bound();
    const uint16_t wanted = port_mapping_enabled_ && !tied ? listen_port : 0;
    if (!start_port_mapper_ || wanted == port_mapping_port_) return;
    if (!port_mapper_) port_mapper_ = start_port_mapper_();
    // The mapper works on its own thread: no gateway round trip here.
    if (port_mapper_) port_mapper_->set_port(wanted);
    port_mapping_port_ = wanted;
}

PortMappingStatus TransferEngine::port_mapping_status() const {
    return port_mapper_ ? port_mapper_->status() : PortMappingStatus{};
}

void TransferEngine::update_self_addresses(uint16_t listen_port) {
    const auto now = now_();
    std::string external = port_mapping_status().external_address;
    if (self_addresses_at_ && now - *self_addresses_at_ < std::chrono::seconds(30) &&
        listen_port == self_addresses_port_ && external == self_addresses_external_)
        return;
    self_addresses_at_ = now;
    self_addresses_port_ = listen_port;
    self_addresses_external_ = external;
    std::vector<SocketAddress> own = host_interface_addresses();
    // The router's address is shown, and only ever used to leave us out.
    if (auto mapped = SocketAddress::parse(external, 0)) own.push_back(*mapped);
    if (own.size() > kMaxSelfAddresses) own.resize(kMaxSelfAddresses);
    for (SocketAddress& address : own) address.port = listen_port;
    if (own != self_addresses_) ++self_addresses_serial_;
    self_addresses_ = std::move(own);
}

bool TransferEngine::engine_tick(std::vector<TorrentItem>& torrents, uint16_t listen_port) {
    // Sockets opened from here on see the interface as it is now.
    if (binding_) binding_->refresh();
    ensure_listener(listen_port);
    update_port_mapping(listen_port);
    update_self_addresses(listen_port);
    // Read before any lock: the DHT's own lock never nests inside ours.
    const uint32_t dht_nodes = uint32_t(std::min<size_t>(dht_node_count(), UINT32_MAX));
    DhtRequests dht_requests;
    const bool changed = tick_records(torrents, listen_port, dht_nodes, dht_requests);
    for (auto& [hash, runtime] : dht_requests) dht_->lookup(hash, std::move(runtime));
    return changed;
}

bool TransferEngine::tick_records(std::vector<TorrentItem>& torrents, uint16_t listen_port,
                                  uint32_t dht_nodes, DhtRequests& dht_requests) {
    const auto now = now_();
    bool changed = false;
    dht_tasks_.clear();
    dht_candidates_.clear();
    std::lock_guard table_lock(table_->mutex);
    auto& order = table_->order;
    order.resize(torrents.size());
    quiet_.resize(torrents.size());
    for (size_t index = 0; index < torrents.size(); ++index) {
        TorrentItem& item = torrents[index];
        try {
            // Written only where the list changed: no allocation per tick.
            if (order[index] != item.id) order[index] = item.id;
            if (still_quiet(index, item) != nullptr) {
                // Nothing to exchange; only the node count of the DHT row moves.
                if (item.dht_status) item.dht_status->nodes = dht_nodes;
                if (dht_ && quiet_[index].dht_task) {
                    dht_tasks_.push_back(*quiet_[index].dht_task);
                    dht_candidates_.push_back(
                        DhtCandidate{quiet_[index].runtime, item.info_hash_bytes});
                }
                continue;
            }
            quiet_[index] = {};
            auto& slot = table_->runtimes[item.id];
            if (!slot) {
                slot = make_runtime(item);
                slot->speed_window_start = now;
                slot->change_signal = changes_;
                slot->dht_enabled = dht_ != nullptr;
                if (!state_folder_.empty())
                    slot->metadata_file = metadata_file_path(state_folder_, item.info_hash_bytes);
                slot->rate_limits = rate_limits_;
                slot->connection_limits = connection_limits_;
                slot->piece_memory = PieceMemoryShare(piece_memory_);
                slot->encryption = encryption_;
                slot->binding = binding_;
                slot->settings = task_settings_;
            }
            std::shared_ptr<TorrentRuntime> runtime = slot;
            RuntimeLock lock(*runtime);
            if (!lock.ok()) continue;
            if (runtime->self_addresses != self_addresses_)
                runtime->self_addresses = self_addresses_;
            if (auto carried = carried_peers_.extract(item.id); !carried.empty()) {
                // Due back shortly, not at once: until the old runtime's
                // sessions have closed, a remote that allows one connection
                // per address would refuse the new one as a duplicate.
                const auto due = now + kCarriedPeerDelay;
                for (const SocketAddress& address : carried.mapped())
                    runtime->candidates.add(address, due);
            }

            bool start_recheck_task = push_status(item, *runtime);
            push_high_priority(item, *runtime);
            apply_file_priorities(*runtime, item.files);
            if (runtime->banned_peers != item.banned_peers) {
                runtime->banned_peers = item.banned_peers;
                runtime->candidates.set_banned(item.banned_peers);
            }
            runtime->piece_memory.report(runtime->pieces.unfinished_bytes());
            measure_speeds(*runtime, now_());
            changed |= pull_progress(item, *runtime, record_texts_);
            changed |= compute_file_progress(item);
            if (runtime->metadata_fetched && !runtime->metadata_handed_over && runtime->metadata) {
                runtime->metadata_handed_over = true;
                fetched_metadata_.push_back(FetchedMetadata{item.id, runtime->metadata});
            }

            bool active = runtime->status == TorrentStatus::Downloading ||
                          runtime->status == TorrentStatus::Seeding;
            if (dht_ && active) {
                dht_tasks_.push_back(DhtLookupTask{
                    runtime->status == TorrentStatus::Seeding,
                    runtime->candidates.size(),  // connected ones stay listed
                    runtime->last_dht_lookup, runtime->dht_asked_again, runtime->dht.searching});
                dht_candidates_.push_back(DhtCandidate{runtime, item.info_hash_bytes});
            }
            const DhtTaskState& dht = runtime->dht;
            if (dht_ && dht.looked_up && !dht.private_task) {
                item.dht_status = DhtRowStatus{dht.searching, dht_nodes, dht.peers_found};
            } else {
                item.dht_status.reset();
            }
            if (active && !runtime->worker_running) {
                runtime->worker_running = true;
                uint64_t generation = ++runtime->owner_generation;
                uint64_t epoch = runtime->run_epoch;
                // Refused: leave the torrent startable at the next tick.
                if (!start_torrent_worker(item, runtime, workers_, listen_port, generation,
                                          epoch)) {
                    runtime->worker_running = false;
                }
            } else if (start_recheck_task && !recheck_places_->try_take()) {
                // Every place is taken: it stays Checking and a later tick starts it.
                runtime->worker_running = false;
            } else if (start_recheck_task) {
                uint64_t generation = ++runtime->owner_generation;
                if (!spawn_detached([&] {
                        return [item, runtime, generation, places = recheck_places_] {
                            try {
                                recheck_task(item, runtime, generation);
                            } catch (...) {
                                release_ownership(*runtime, generation);
                            }
                            places->give_back();
                        };
                    })) {
                    runtime->worker_running = false;
                    recheck_places_->give_back();
                }
            }
            // A paused task whose threads have all ended, or a seeding one
            // without a peer (its worker's idle passes count no change),
            // stays as it is until the record or the runtime changes:
            // later ticks skip it.
            const bool ended = runtime->status == TorrentStatus::Paused && !runtime->worker_running;
            const bool lone_seed = runtime->status == TorrentStatus::Seeding &&
                                   runtime->worker_running && runtime->connections == 0 &&
                                   runtime->peer_tasks == 0 && runtime->peers.empty() &&
                                   runtime->choke_records.empty() && !start_recheck_task;
            if ((ended || lone_seed) && runtime->download_speed_bps == 0 &&
                runtime->upload_speed_bps == 0 && runtime->window_down_bytes == 0 &&
                runtime->window_up_bytes == 0 && runtime->tracker_updates.empty() &&
                !runtime->removed) {
                QuietTask& quiet = quiet_[index];
                quiet = QuietTask{item.id,
                                  runtime,
                                  runtime->change_count.load(),
                                  self_addresses_serial_,
                                  item.status,
                                  held_by_queue(item),
                                  item.piece_states,
                                  item.banned_peers,
                                  {},
                                  std::nullopt};
                quiet.file_priorities.reserve(item.files.size());
                for (const TorrentFileEntry& file : item.files)
                    quiet.file_priorities.push_back(file.priority);
                if (dht_ && active && !dht_tasks_.empty() &&
                    dht_candidates_.back().runtime == runtime)
                    quiet.dht_task = dht_tasks_.back();
            }
        } catch (const std::exception&) {
            // Out of memory while handling one record: it is skipped this tick
            // (its runtime is poisoned when the fault hit inside its lock).
        }
    }
    if (dht_) pick_dht_lookups_now(now, dht_requests);
    return changed;
}

void TransferEngine::pick_dht_lookups_now(SteadyClock::time_point now, DhtRequests& dht_requests) {
    if (dht_tasks_.size() != dht_candidates_.size()) return;  // a fault between the two pushes
    for (size_t index : pick_dht_lookups(dht_tasks_, now)) {
        DhtCandidate& candidate = dht_candidates_[index];
        RuntimeLock lock(*candidate.runtime);
        if (!lock.ok()) continue;
        candidate.runtime->last_dht_lookup = now;
        candidate.runtime->dht_asked_again = false;
        // Holds the task's place until the node reports the lookup ended.
        candidate.runtime->dht.searching = true;
        dht_requests.emplace_back(candidate.info_hash, candidate.runtime);
    }
    // The runtimes are not kept from one tick to the next.
    dht_candidates_.clear();
}

TorrentRuntime* TransferEngine::still_quiet(size_t index, const TorrentItem& item) const {
    const QuietTask& quiet = quiet_[index];
    // The count is read without the lock: while it stands still no thread
    // has been inside the runtime, so nothing else of it is read here.
    const bool same =
        !quiet.id.empty() && quiet.id == item.id &&
        quiet.change_count == quiet.runtime->change_count.load() &&
        quiet.self_addresses_serial == self_addresses_serial_ && quiet.status == item.status &&
        quiet.held == held_by_queue(item) && quiet.piece_states == item.piece_states &&
        quiet.banned_peers == item.banned_peers &&
        quiet.file_priorities.size() == item.files.size() &&
        std::equal(item.files.begin(), item.files.end(), quiet.file_priorities.begin(),
                   [](const TorrentFileEntry& file, FilePriority priority) {
                       return file.priority == priority;
                   }) &&
        (carried_peers_.empty() || !carried_peers_.contains(item.id));
    return same ? quiet.runtime.get() : nullptr;
}

void TransferEngine::start_recheck(TorrentItem& item) {
    // Callers check that piece_count is backed by the record's hashes, so
    // the piece map below is no larger than the data the record holds.
    item.status = TorrentStatus::Checking;
    item.error_detail.reset();
    item.downloaded_bytes = 0;
    item.download_speed_bps = 0;
    item.upload_speed_bps = 0;
    item.piece_states.assign(item.piece_count, PieceState::Pending);

    std::lock_guard table_lock(table_->mutex);
    auto found = table_->runtimes.find(item.id);
    if (found == table_->runtimes.end()) return;
    auto& runtime = *found->second;
    RuntimeLock lock(runtime);
    if (!lock.ok()) return;
    runtime.status = TorrentStatus::Checking;
    runtime.last_error.reset();
    runtime.downloaded_bytes = 0;
    runtime.download_speed_bps = 0;
    runtime.upload_speed_bps = 0;
    revoke_claims(runtime);
    load_piece_states(runtime, std::vector<PieceState>(item.piece_count, PieceState::Pending));
    runtime.worker_running = false;
}

std::weak_ptr<TorrentRuntime> TransferEngine::stop_torrent(const std::string& id) {
    for (QuietTask& quiet : quiet_) {
        if (quiet.id == id) quiet = {};
    }
    std::lock_guard table_lock(table_->mutex);
    auto found = table_->runtimes.find(id);
    if (found == table_->runtimes.end()) return {};
    auto runtime = std::move(found->second);
    table_->runtimes.erase(found);
    std::erase(table_->order, id);
    RuntimeLock lock(*runtime);
    if (!lock.ok()) return runtime;
    runtime->status = TorrentStatus::Paused;
    runtime->removed = true;
    revoke_claims(*runtime);
    return runtime;
}

void TransferEngine::restart_torrent(const std::string& id) {
    std::vector<SocketAddress> known;
    {
        auto stopped = stop_torrent(id).lock();
        if (!stopped) return;
        RuntimeLock lock(*stopped);
        if (!lock.ok()) return;
        known = stopped->session_addresses;
        for (const SocketAddress& address : stopped->candidates.addresses()) {
            if (std::find(known.begin(), known.end(), address) == known.end())
                known.push_back(address);
        }
    }
    carried_peers_[id] = std::move(known);
}

bool TransferEngine::writers_ended(const std::weak_ptr<TorrentRuntime>& stopped) {
    auto runtime = stopped.lock();
    if (!runtime) return true;
    RuntimeLock lock(*runtime);
    // A poisoned runtime's threads skip their work, writes included.
    return !lock.ok() || runtime->writer_threads == 0;
}

void TransferEngine::request_reannounce(const std::string& id) {
    std::lock_guard table_lock(table_->mutex);
    auto found = table_->runtimes.find(id);
    if (found == table_->runtimes.end()) return;
    RuntimeLock lock(*found->second);
    if (!lock.ok()) return;
    found->second->reannounce_requested = true;
    found->second->dht_asked_again = true;
    wake_worker(*found->second);
}

std::vector<FetchedMetadata> TransferEngine::take_fetched_metadata() {
    return std::exchange(fetched_metadata_, {});
}

std::shared_ptr<TorrentRuntime> TransferEngine::runtime_of(const std::string& id) const {
    std::lock_guard table_lock(table_->mutex);
    auto found = table_->runtimes.find(id);
    return found == table_->runtimes.end() ? nullptr : found->second;
}

}  // namespace velmora
