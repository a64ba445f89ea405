#include "bt_engine/torrent_worker.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bt_engine/peer/choker.hpp"
#include "bt_engine/peer/peer_session.hpp"
#include "bt_engine/torrent/metadata_file.hpp"
#include "bt_engine/torrent/piece_store.hpp"
#include "bt_engine/torrent/task_seams.hpp"
#include "bt_engine/torrent/task_settings.hpp"
#include "bt_engine/tracker/announce_schedule.hpp"
#include "bt_engine/wire/peer_wire.hpp"
#include "common/text.hpp"

namespace velmora {

namespace {

constexpr auto kTaskEndDeadline = std::chrono::seconds(3);
// How often an ending worker looks whether its tasks have ended.
constexpr auto kEndPoll = std::chrono::milliseconds(25);
// A regular pass falls due at the next multiple of this after its
// interval, so the passes of many torrents come due together and one
// wake-up of the pool serves many of them (a thousand torrents would
// otherwise wake a thread 1,250 times a second).
constexpr auto kPassSlot = std::chrono::milliseconds(100);
// A seeding task without a peer and nothing due is passed less often: its
// announces and choking rounds only come a little later, and a wake still
// runs the pass at once.
constexpr auto kIdlePassInterval = std::chrono::milliseconds(2400);

JobScheduler::TimePoint next_pass_slot(JobScheduler::TimePoint after) {
    const auto since = after.time_since_epoch();
    const auto slots = (since + kPassSlot - std::chrono::nanoseconds(1)) / kPassSlot;
    return JobScheduler::TimePoint(
        std::chrono::duration_cast<JobScheduler::TimePoint::duration>(slots * kPassSlot));
}

// Runs `body` on a new thread; a fault inside it ends only that thread.
// Returns nothing when the system refuses the thread.
template <typename Body>
std::optional<std::thread> spawn_guarded(Body body) {
    try {
        return std::thread([body = std::move(body)]() mutable {
            try {
                body();
            } catch (...) {
            }
        });
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The worker's peer and web seed tasks. Each one counts itself out when it
// ends, so the worker can wait for them with a deadline.
struct TaskGroup {
    std::mutex mutex;
    std::condition_variable ended;
    size_t running = 0;
    // The web seed task numbers in use (a task's number picks its first mirror).
    std::vector<bool> webseeds;
};

// Starts one task: counted in the group and as a writer of the runtime
// until its body returns. False when it was not started.
// A peer task also counts in the runtime's peer_tasks; it is detached (it
// ends when nothing is due, long before the worker).
bool start_task(std::function<void()> body, const std::shared_ptr<TorrentRuntime>& runtime,
                const std::shared_ptr<TaskGroup>& group, std::vector<std::thread>& tasks,
                bool peer = false, bool detached = false) {
    {
        RuntimeLock lock(*runtime);
        if (!lock.ok()) return false;
        ++runtime->writer_threads;
        if (peer) ++runtime->peer_tasks;
    }
    {
        std::lock_guard lock(group->mutex);
        ++group->running;
    }
    auto finished = [runtime, group, peer] {
        {
            RuntimeLock lock(*runtime);
            --runtime->writer_threads;
            if (peer) --runtime->peer_tasks;
        }
        std::lock_guard lock(group->mutex);
        --group->running;
        group->ended.notify_all();
    };
    auto task = spawn_guarded([body = std::move(body), finished] {
        try {
            body();
        } catch (...) {
        }
        finished();
    });
    if (task && detached) {
        task->detach();
    } else if (task) {
        tasks.push_back(std::move(*task));
    } else {
        finished();
        return false;
    }
    return true;
}

bool sessions_on_loop(const TorrentRuntime& runtime, const TaskSeams& seams) {
    return seams.open_peer_session && runtime.settings->peer_driver == PeerDriver::Loop;
}

// Whether the torrent wants a web seed task now: downloading, something
// to claim, a mirror out of its back-off and the tied interface present.
bool webseeds_wanted(const TorrentItem& item, TorrentRuntime& runtime, uint64_t epoch) {
    // Looks only: a seeding task with web seeds still counts as unchanged.
    RuntimeLock lock(runtime, RuntimeLock::Reading{});
    if (!lock.ok() || runtime.run_epoch != epoch || runtime.removed ||
        runtime.status != TorrentStatus::Downloading || runtime.awaiting_metadata)
        return false;
    if (runtime.binding && runtime.binding->missing()) return false;
    const auto now = SteadyClock::now();
    const auto next = runtime.mirror_backoff.next_try(item.web_seeds, now);
    if (next && *next > now) return false;
    return !runtime.pieces.pick_run(1).empty();
}

// Web seed tasks up to the torrent's number, each taking a place of the
// engine's first and giving it back when it ends. A task ends once it has
// nothing to claim (or every mirror waits), so a seeding or idle torrent
// holds no web seed thread and the places go round the downloads.
void start_webseed_tasks_on_demand(const TorrentItem& item,
                                   const std::shared_ptr<TorrentRuntime>& runtime,
                                   const WorkerContext& context, uint64_t epoch,
                                   const std::shared_ptr<TaskGroup>& group,
                                   std::vector<std::thread>& tasks) {
    // Web seeds serve pieces, not the dictionary: none until it is known.
    const int count = awaiting_metadata(item) ? 0 : webseed_task_count(item.web_seeds.size());
    if (!context.seams.webseed_task || count == 0 || !webseeds_wanted(item, *runtime, epoch))
        return;
    for (int n = 0; n < count; ++n) {
        {
            std::lock_guard lock(group->mutex);
            group->webseeds.resize(size_t(count));
            if (group->webseeds[size_t(n)]) continue;
            group->webseeds[size_t(n)] = true;
        }
        auto free_number = [group, n] {
            std::lock_guard lock(group->mutex);
            group->webseeds[size_t(n)] = false;
        };
        const std::shared_ptr<TaskGate> gate = context.webseeds;
        if (!gate->try_take()) {
            free_number();
            return;
        }
        const bool started = start_task(
            [seam = context.seams.webseed_task, item, runtime, n, epoch, gate, free_number] {
                try {
                    seam(item, runtime, n, epoch);
                } catch (...) {
                }
                free_number();
                gate->give_back();
            },
            runtime, group, tasks, false, true);
        if (!started) {
            free_number();
            gate->give_back();
            return;
        }
    }
}

// The numbers of peer tasks started on demand begin past the resident ones,
// so that each ends once nothing is due or no connection is free.
constexpr int kFirstPeerTaskNumber = kResidentPeerTasks;

// An outgoing session for every due candidate the running tasks cannot
// take, within the torrent's connections and the process's attempts per
// second. Each one started here ends once nothing is due.
void start_peer_tasks_on_demand(const TorrentItem& item,
                                const std::shared_ptr<TorrentRuntime>& runtime,
                                const TaskSeams& seams, uint64_t epoch,
                                const std::shared_ptr<TaskGroup>& group,
                                std::vector<std::thread>& tasks, int& next_number) {
    const bool on_loop = sessions_on_loop(*runtime, seams);
    if (!seams.peer_task && !on_loop) return;
    size_t wanted = 0;
    {
        RuntimeLock lock(*runtime, RuntimeLock::Reading{});
        if (!lock.ok() || !outgoing_sessions_allowed(*runtime, epoch)) return;
        const auto now = SteadyClock::now();
        const size_t due = runtime->candidates.due_count(now);
        const size_t busy = runtime->connections;
        const size_t room = kMaxTorrentConnections > busy ? kMaxTorrentConnections - busy : 0;
        // Tasks running without a connection (ones just started) take one
        // due address each first.
        const size_t connected = runtime->session_addresses.size();
        const size_t unconnected =
            runtime->peer_tasks > connected ? runtime->peer_tasks - connected : 0;
        wanted = due > unconnected ? due - unconnected : 0;
        wanted = std::min(wanted, room > unconnected ? room - unconnected : 0);
        if (runtime->connection_limits)
            wanted = std::min(wanted, runtime->connection_limits->attempts_left(now));
    }
    if (on_loop && wanted > 0) {
        // One copy of the item for the sessions started in this pass.
        const auto shared = std::make_shared<const TorrentItem>(item);
        for (size_t n = 0; n < wanted; ++n)
            if (!seams.open_peer_session(shared, runtime, epoch)) break;
        return;
    }
    for (size_t n = 0; n < wanted; ++n) {
        const int number = next_number++;
        start_task([seam = seams.peer_task, item, runtime, number,
                    epoch] { seam(item, runtime, number, epoch); },
                   runtime, group, tasks, true, true);
    }
}

// A torrent's announces: one TrackerSchedule per tracker, and up to
// kMaxConcurrentAnnounces runners, jobs on the engine's announce pool, that
// send whatever is due, each announce taking a place in the process's
// budget first. Shared by the worker and its runners (the last one may
// outlive the worker); `mutex_` is never held with the runtime's lock nor
// across an announce.
class Announcer : public std::enable_shared_from_this<Announcer> {
  public:
    Announcer(const TorrentItem& item, std::shared_ptr<TorrentRuntime> runtime,
              std::shared_ptr<const WorkerContext> context, const std::array<uint8_t, 20>& peer_id,
              uint16_t listen_port, SteadyClock::time_point now)
        : item_(item),
          runtime_(std::move(runtime)),
          context_(std::move(context)),
          peer_id_(peer_id),
          listen_port_(listen_port) {
        schedules_.reserve(item_.trackers.size());
        for (size_t n = 0; n < item_.trackers.size(); ++n) schedules_.emplace_back(now);
    }

    // A worker pass: plans what the runtime asked for, then starts runners
    // for what is due. True when any announce is due now.
    bool pass(SteadyClock::time_point now, bool reannounce, bool finished) {
        if (!context_->seams.tracker_task) return false;
        size_t due = 0;
        size_t starting = 0;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return false;
            for (TrackerSchedule& schedule : schedules_) {
                if (finished) schedule.download_finished(now);
                if (reannounce) schedule.reannounce(now);
                if (schedule.due(now)) ++due;
            }
            // While the tied interface is gone, what is due waits for it.
            const bool interface_missing = runtime_->binding && runtime_->binding->missing();
            starting = interface_missing ? 0 : reserve_runners(due);
        }
        launch_runners(starting);
        return due > 0;
    }

    // The task ends: every tracker that knows us hears `stopped`, within
    // kStopAnnounceWait; the engine's exit waits for it.
    void stop() {
        size_t starting = 0;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
            stop_deadline_ = SteadyClock::now() + kStopAnnounceWait;
            size_t due = 0;
            for (TrackerSchedule& schedule : schedules_) {
                schedule.begin_stop();
                if (schedule.stop_due()) ++due;
            }
            // Runners already running take the stops too.
            starting = reserve_runners(due);
            if (starting == 0) settle_stop();
        }
        launch_runners(starting);
    }

  private:
    struct Counters {
        bool active = false;
        uint64_t uploaded = 0;
        uint64_t downloaded = 0;
        size_t candidates = 0;
    };

    // Counts up to `wanted` new runners in, within the torrent's limit.
    // Caller holds mutex_.
    size_t reserve_runners(size_t wanted) {
        const size_t starting = std::min(wanted, kMaxConcurrentAnnounces - runners_);
        runners_ += starting;
        return starting;
    }

    void launch_runners(size_t starting) {
        JobScheduler& pool = *context_->announces;
        for (size_t n = 0; n < starting; ++n) {
            const auto id =
                pool.schedule(pool.now(), [self = shared_from_this()] { return self->run_once(); });
            if (id == 0) {
                std::lock_guard lock(mutex_);
                --runners_;  // the others take its share
                settle_stop();
            }
        }
    }

    bool read_counters(Counters& counters) {
        RuntimeLock lock(*runtime_, RuntimeLock::Reading{});
        if (!lock.ok()) return false;
        counters.active = !runtime_->removed && (runtime_->status == TorrentStatus::Downloading ||
                                                 runtime_->status == TorrentStatus::Seeding);
        counters.uploaded = runtime_->uploaded_bytes;
        counters.downloaded = runtime_->downloaded_bytes;
        counters.candidates = runtime_->candidates.size();
        return true;
    }

    // The tracker to ask next: the one waiting longest (a first announce
    // before a repeated one), or during the stop one that is owed `stopped`.
    // Caller holds mutex_.
    std::optional<size_t> pick(SteadyClock::time_point now) const {
        std::optional<size_t> best;
        for (size_t n = 0; n < schedules_.size(); ++n) {
            const TrackerSchedule& schedule = schedules_[n];
            const bool ready = stopping_ ? schedule.stop_due() : schedule.due(now);
            if (ready && (!best || schedule.due_at() < schedules_[*best].due_at())) best = n;
        }
        return best;
    }

    // Once the stop has nothing left to send, the debt is paid. Caller holds mutex_.
    void settle_stop() {
        if (!stopping_ || !owing_) return;
        const bool owed = std::any_of(schedules_.begin(), schedules_.end(),
                                      [](const TrackerSchedule& s) { return s.stop_owed(); });
        if (owed && runners_ > 0) return;
        if (owed) {
            // No runner is left to send them (none could be started).
            for (TrackerSchedule& schedule : schedules_) schedule.stop_sent();
        }
        owing_ = false;
        context_->stops->paid();
    }

    void give_up_stops() {
        for (TrackerSchedule& schedule : schedules_) {
            if (!schedule.in_flight()) schedule.stop_sent();
        }
    }

    // One step of a runner: one announce, or a wait for a budget place
    // during the stop. Returns when to run again; nothing once the runner
    // is done. A step that announced runs again at once, behind the other
    // jobs already due, so one torrent's trackers do not hold the pool.
    std::optional<JobScheduler::TimePoint> run_once() {
        JobScheduler& pool = *context_->announces;
        Counters counters;
        const bool readable = read_counters(counters);
        const auto now = context_->announce_budget->now();
        size_t index = 0;
        AnnounceEvent event = AnnounceEvent::None;
        uint32_t retry = 0;
        {
            std::unique_lock lock(mutex_);
            if (stopping_ && (!readable || SteadyClock::now() >= stop_deadline_)) give_up_stops();
            const bool wanted = stopping_ || (readable && counters.active);
            const auto next = wanted ? pick(now) : std::nullopt;
            if (!next) {
                --runners_;
                settle_stop();
                return std::nullopt;
            }
            if (!context_->announce_budget->try_take()) {
                if (!stopping_) {
                    // Asked again at a later pass.
                    --runners_;
                    return std::nullopt;
                }
                // A `stopped` waits for a place until the deadline,
                // without holding a thread of the pool.
                return pool.now() + kBudgetRetrySlice;
            }
            index = *next;
            TrackerSchedule& schedule = schedules_[index];
            event = schedule.next_event();
            retry = uint32_t(schedule.failure_retry().count());
            schedule.sent(now);
            if (!owing_ && !stopping_) {
                owing_ = true;
                context_->stops->owe();
            }
        }
        Result<AnnounceResult, TrackerFailure> outcome = fail(TrackerFailure{});
        try {
            outcome =
                context_->seams.tracker_task(make_request(index, event, retry, counters), runtime_);
        } catch (...) {
            // One failed announce ends neither the runner nor the schedule.
            outcome = fail(TrackerFailure{});
        }
        // The next wait counts from when this one was sent: an announce
        // takes seconds at most, and the schedule stays on one clock reading.
        std::lock_guard lock(mutex_);
        TrackerSchedule& schedule = schedules_[index];
        if (outcome) {
            schedule.answered(now, outcome->interval, outcome->min_interval);
        } else {
            schedule.failed(now);
        }
        if (event == AnnounceEvent::Stopped) schedule.stop_sent();
        return pool.now();
    }

    AnnounceRequest make_request(size_t index, AnnounceEvent event, uint32_t retry,
                                 const Counters& counters) const {
        AnnounceRequest request;
        request.url = item_.trackers[index].url;
        request.info_hash = item_.info_hash_bytes;
        request.peer_id = peer_id_;
        request.port = listen_port_;
        request.uploaded = counters.uploaded;
        request.downloaded = counters.downloaded;
        request.left =
            item_.total_bytes > counters.downloaded ? item_.total_bytes - counters.downloaded : 0;
        // Without metadata the size may be unknown; a left of 0 would
        // announce a seeder, to whom trackers list no seeders.
        if (awaiting_metadata(item_) && request.left == 0) request.left = 1;
        request.tracker_index = index;
        request.event = event;
        request.numwant = event == AnnounceEvent::Stopped ? 0 : numwant_for(counters.candidates);
        request.retry_after_failure_sec = retry;
        return request;
    }

    static constexpr auto kBudgetRetrySlice = std::chrono::milliseconds(50);

    const TorrentItem item_;
    const std::shared_ptr<TorrentRuntime> runtime_;
    const std::shared_ptr<const WorkerContext> context_;
    const std::array<uint8_t, 20> peer_id_;
    const uint16_t listen_port_;
    std::mutex mutex_;
    std::vector<TrackerSchedule> schedules_;
    size_t runners_ = 0;
    bool owing_ = false;  // counted in context_->stops
    bool stopping_ = false;
    SteadyClock::time_point stop_deadline_{};
};

// The torrent's upload slots: when a round is due, the sessions' published
// counters go to the choker, its decision back into their records (each
// session follows it at its next poll) and the counters start again.
struct UploadSlots {
    Choker choker;
    std::mt19937_64 rng{std::random_device{}()};
};

void decide_upload_slots(TorrentRuntime& runtime, UploadSlots& slots, SteadyClock::time_point now) {
    if (!slots.choker.round_due(now)) return;
    // A round without a peer changes nothing the interface sees.
    RuntimeLock lock(runtime, RuntimeLock::Reading{});
    if (!lock.ok()) return;
    if (!runtime.choke_records.empty()) lock.changed();
    std::vector<ChokePeer> peers;
    peers.reserve(runtime.choke_records.size());
    for (const auto& [id, record] : runtime.choke_records) {
        peers.push_back(ChokePeer{id, record.remote_interested, record.received_bytes,
                                  record.sent_bytes, record.unchoked_us, record.we_are_asking,
                                  record.last_block});
    }
    slots.choker.decide(peers, runtime.status == TorrentStatus::Seeding, now, slots.rng);
    for (auto& [id, record] : runtime.choke_records) {
        record.unchoke = slots.choker.unchoked(id);
        record.received_bytes = 0;
        record.sent_bytes = 0;
    }
}

// One pass of the worker loop; false when the worker should end. `idle`:
// a seeding task with no peer and no address due.
bool worker_pass(const std::shared_ptr<TorrentRuntime>& runtime, Announcer& announcer,
                 const WorkerContext& context, uint64_t generation, uint64_t epoch, bool first_pass,
                 UploadSlots& slots, bool& idle) {
    TorrentStatus status;
    bool reannounce = false;
    bool finished = false;
    std::shared_ptr<ChangeSignal> completed;
    {
        // An idle task's pass must not make engine_tick visit it again:
        // only a finished download counts as a change.
        RuntimeLock lock(*runtime, RuntimeLock::Reading{});
        // A newer owner (a recheck started meanwhile) has taken the torrent,
        // or a pause or removal ended this run (even when a resume followed).
        if (!lock.ok() || runtime->owner_generation != generation || runtime->run_epoch != epoch ||
            runtime->removed) {
            return false;
        }
        status = runtime->status;
        runtime->worker_wake = false;  // this pass is the one it asked for
        reannounce = std::exchange(runtime->reannounce_requested, false);
        // Pieces only skipped files need are not fetched: the task is done
        // once every wanted piece is in.
        if (wanted_pieces_complete(*runtime) && status == TorrentStatus::Downloading) {
            if (runtime->pieces.verified_count() == runtime->pieces.size())
                runtime->downloaded_bytes = runtime->total_bytes;
            runtime->download_speed_bps = 0;
            runtime->status = TorrentStatus::Seeding;
            completed = runtime->change_signal;
            finished = true;
            lock.changed();
        }
        idle = status == TorrentStatus::Seeding && !reannounce && runtime->connections == 0 &&
               runtime->peer_tasks == 0 && runtime->choke_records.empty() &&
               runtime->candidates.due_count(SteadyClock::now()) == 0;
    }
    // The front end may be waiting to see the download end.
    if (completed) completed->notify();
    // An Error (a write the save folder refused) ends the worker too.
    if (status == TorrentStatus::Paused || status == TorrentStatus::Checking ||
        status == TorrentStatus::Error)
        return false;
    // The workers' one clock (a test's manual one): the announce plans and
    // the choking rounds read it.
    const auto now = context.announce_budget->now();
    const bool announce_due = announcer.pass(now, reannounce, finished);
    // One waiting for a place in the announce budget asks again next pass.
    if (announce_due) idle = false;
    if (announce_due || first_pass) {
        RuntimeLock lock(*runtime, RuntimeLock::Reading{});  // engine_tick does not read it
        if (!lock.ok()) return false;
        runtime->last_announce = now;
    }
    decide_upload_slots(*runtime, slots, now);
    return true;
}

}  // namespace

int webseed_task_count(size_t web_seed_count) {
    if (web_seed_count == 0) return 0;
    return int(std::clamp<size_t>(web_seed_count, 2, 6));
}

void release_ownership(TorrentRuntime& runtime, uint64_t generation) {
    RuntimeLock lock(runtime);
    if (lock.ok() && runtime.owner_generation == generation) runtime.worker_running = false;
}

namespace {

// Loads the task's kept dictionary for serving. A task still awaiting it
// whose file exists (fetched before a restart that came before the record
// was saved) hands it to the front end as if just fetched.
void load_metadata(const TorrentItem& item, TorrentRuntime& runtime) {
    std::string file;
    {
        RuntimeLock lock(runtime);
        if (!lock.ok() || runtime.metadata || runtime.metadata_file.empty()) return;
        file = runtime.metadata_file;
    }
    auto info = load_verified_metadata(file, item.info_hash_bytes);
    if (!info) return;
    std::shared_ptr<ChangeSignal> signal;
    {
        RuntimeLock lock(runtime);
        if (!lock.ok() || runtime.metadata) return;
        runtime.metadata = std::make_shared<const std::vector<uint8_t>>(std::move(*info));
        if (runtime.awaiting_metadata) {
            runtime.metadata_fetched = true;
            signal = runtime.change_signal;
        }
    }
    if (signal) signal->notify();
}

}  // namespace

size_t pass_thread_count() {
    return std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 4);
}

namespace {

// One torrent's worker as jobs: `prep` once on the prep lane, then `pass`
// on the pass pool until the run ends, then `ending` there until its tasks
// have ended (or the deadline passed). Each job holds the worker; nothing
// else does, so it goes with its last job.
class TorrentWorker : public std::enable_shared_from_this<TorrentWorker> {
  public:
    TorrentWorker(const TorrentItem& item, std::shared_ptr<TorrentRuntime> runtime,
                  std::shared_ptr<const WorkerContext> context, uint16_t listen_port,
                  uint64_t generation, uint64_t epoch)
        : item_(item),
          runtime_(std::move(runtime)),
          context_(std::move(context)),
          listen_port_(listen_port),
          generation_(generation),
          epoch_(epoch) {}

    ~TorrentWorker() {
        // Dropped by a stopped scheduler (the engine is going) before its
        // end: the tasks end on their own, their epoch is over.
        if (!finished_) {
            if (!end_begun_) context_->passing->paid();
            finish(false);
        }
    }

    bool start() {
        context_->passing->owe();
        if (context_->preps->post([self = shared_from_this()] { self->prep(); }) != 0) return true;
        end_begun_ = finished_ = true;  // never ran: the caller keeps the torrent
        context_->passing->paid();
        return false;
    }

  private:
    // The save directory, the metadata file and the resume scan: disk
    // work, on the prep lane so that no pass waits behind it.
    void prep() {
        try {
            load_metadata(item_, *runtime_);
            // Writes report a missing directory themselves.
            std::error_code ignored;
            std::filesystem::create_directories(item_.save_dir, ignored);

            uint64_t downloaded = 0;
            {
                RuntimeLock lock(*runtime_);
                if (lock.ok()) downloaded = runtime_->downloaded_bytes;
            }
            // Without metadata the layout is a guess and no digest is real.
            if (downloaded == 0 && !awaiting_metadata(item_)) {
                resume_scan(item_, *runtime_, epoch_);
                // The scan may have found everything on disk.
                std::shared_ptr<ChangeSignal> signal;
                {
                    RuntimeLock lock(*runtime_);
                    if (lock.ok() && runtime_->status == TorrentStatus::Seeding)
                        signal = runtime_->change_signal;
                }
                if (signal) signal->notify();
            }

            announcer_ =
                std::make_shared<Announcer>(item_, runtime_, context_, make_peer_id(), listen_port_,
                                            context_->announce_budget->now());
        } catch (...) {
            begin_end();
            return;
        }
        JobScheduler& passes = *context_->passes;
        const auto id =
            passes.schedule(passes.now(), [self = shared_from_this()] { return self->pass(); });
        if (id == 0) {
            begin_end();
            return;
        }
        RuntimeLock lock(*runtime_);
        if (!lock.ok() || runtime_->owner_generation != generation_) return;
        runtime_->worker_wake_owner = generation_;
        runtime_->worker_wake_hook = [passes = std::weak_ptr<JobScheduler>(context_->passes), id] {
            if (auto scheduler = passes.lock()) scheduler->wake(id);
        };
    }

    std::optional<JobScheduler::TimePoint> pass() {
        bool go_on = false;
        bool idle = false;
        try {
            go_on = worker_pass(runtime_, *announcer_, *context_, generation_, epoch_, first_pass_,
                                slots_, idle);
        } catch (const std::exception&) {
            // A refused allocation skips this pass; a poisoned runtime ends the run next time.
            go_on = true;
        }
        first_pass_ = false;
        if (!go_on) {
            begin_end();
            return std::nullopt;
        }
        try {
            start_peer_tasks_on_demand(item_, runtime_, context_->seams, epoch_, group_, tasks_,
                                       next_peer_number_);
        } catch (const std::exception&) {
            // No thread this pass; the next one tries again.
        }
        try {
            start_webseed_tasks_on_demand(item_, runtime_, *context_, epoch_, group_, tasks_);
        } catch (const std::exception&) {
            // Likewise: the next pass tries again.
        }
        return next_pass_slot(context_->passes->now() + (idle ? kIdlePassInterval : kPassInterval));
    }

    // The end of the run: every tracker that knows us hears `stopped` (on
    // the announce pool), then the tasks are awaited without holding a
    // thread of the pass pool.
    void begin_end() {
        end_begun_ = true;
        context_->passing->paid();
        if (announcer_) {
            try {
                announcer_->stop();
            } catch (...) {
            }
        }
        JobScheduler& passes = *context_->passes;
        end_deadline_ = passes.now() + kTaskEndDeadline;
        if (passes.schedule(passes.now(), [self = shared_from_this()] { return self->ending(); }) ==
            0) {
            finish(false);
        }
    }

    // Every task notices a pause or removal within about 2 s. One that has
    // not ended by the deadline is left to end on its own: its claims are
    // revoked and it can no longer write, so the torrent's next worker need
    // not wait for it.
    std::optional<JobScheduler::TimePoint> ending() {
        const auto now = context_->passes->now();
        bool all_ended = false;
        {
            std::lock_guard lock(group_->mutex);
            all_ended = group_->running == 0;
        }
        if (!all_ended && now < end_deadline_) return now + kEndPoll;
        finish(all_ended);
        return std::nullopt;
    }

    void finish(bool all_ended) {
        finished_ = true;
        for (auto& task : tasks_) {
            if (!task.joinable()) continue;
            if (all_ended) {
                task.join();
            } else {
                task.detach();
            }
        }
        tasks_.clear();
        {
            RuntimeLock lock(*runtime_);
            if (runtime_->worker_wake_owner == generation_) {
                runtime_->worker_wake_hook = nullptr;
                runtime_->worker_wake_owner = 0;
            }
        }
        release_ownership(*runtime_, generation_);
    }

    const TorrentItem item_;
    const std::shared_ptr<TorrentRuntime> runtime_;
    const std::shared_ptr<const WorkerContext> context_;
    const uint16_t listen_port_;
    const uint64_t generation_;
    const uint64_t epoch_;
    // Touched by one job at a time: prep, then the passes, then the end.
    std::shared_ptr<TaskGroup> group_ = std::make_shared<TaskGroup>();
    std::vector<std::thread> tasks_;
    std::shared_ptr<Announcer> announcer_;
    UploadSlots slots_;
    int next_peer_number_ = kFirstPeerTaskNumber;
    bool first_pass_ = true;
    bool end_begun_ = false;  // counted out of context_->passing
    bool finished_ = false;
    JobScheduler::TimePoint end_deadline_{};
};

}  // namespace

bool start_torrent_worker(const TorrentItem& item, std::shared_ptr<TorrentRuntime> runtime,
                          std::shared_ptr<const WorkerContext> context, uint16_t listen_port,
                          uint64_t generation, uint64_t epoch) {
    try {
        auto worker = std::make_shared<TorrentWorker>(item, std::move(runtime), std::move(context),
                                                      listen_port, generation, epoch);
        return worker->start();
    } catch (const std::exception&) {
        return false;
    }
}

void StopAnnounces::owe() {
    std::lock_guard lock(mutex_);
    ++owing_;
}

void StopAnnounces::paid() {
    std::lock_guard lock(mutex_);
    if (owing_ > 0) --owing_;
    changed_.notify_all();
}

bool StopAnnounces::wait_paid(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return owing_ == 0; });
}

}  // namespace velmora
