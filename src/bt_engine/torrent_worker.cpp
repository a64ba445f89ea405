#include "bt_engine/torrent_worker.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "bt_engine/peer/choker.hpp"
#include "bt_engine/torrent/metadata_file.hpp"
#include "bt_engine/torrent/piece_store.hpp"
#include "bt_engine/torrent/task_seams.hpp"
#include "bt_engine/wire/peer_wire.hpp"
#include "common/text.hpp"

namespace velmora {

namespace {

constexpr auto kPassInterval = std::chrono::milliseconds(800);
constexpr auto kAnnounceInterval = std::chrono::seconds(60);
constexpr auto kTaskEndDeadline = std::chrono::seconds(3);
constexpr size_t kMaxConcurrentAnnounces = 8;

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
};

// Starts one task: counted in the group and as a writer of the runtime
// until its body returns.
void start_task(std::function<void()> body, const std::shared_ptr<TorrentRuntime>& runtime,
                const std::shared_ptr<TaskGroup>& group, std::vector<std::thread>& tasks) {
    {
        RuntimeLock lock(*runtime);
        if (!lock.ok()) return;
        ++runtime->writer_threads;
    }
    {
        std::lock_guard lock(group->mutex);
        ++group->running;
    }
    auto finished = [runtime, group] {
        {
            RuntimeLock lock(*runtime);
            --runtime->writer_threads;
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
    if (task) {
        tasks.push_back(std::move(*task));
    } else {
        finished();
    }
}

void start_tasks(const TorrentItem& item, const std::shared_ptr<TorrentRuntime>& runtime,
                 const TaskSeams& seams, uint64_t epoch, const std::shared_ptr<TaskGroup>& group,
                 std::vector<std::thread>& tasks) {
    // Web seeds serve pieces, not the dictionary: none until it is known.
    int webseeds = awaiting_metadata(item) ? 0 : webseed_task_count(item.web_seeds.size());
    if (seams.webseed_task) {
        for (int n = 0; n < webseeds; ++n) {
            start_task([seam = seams.webseed_task, item, runtime, n,
                        epoch] { seam(item, runtime, n, epoch); },
                       runtime, group, tasks);
        }
    }
    if (seams.peer_task) {
        for (int n = 0; n < kPeerTaskCount; ++n) {
            start_task([seam = seams.peer_task, item, runtime, n,
                        epoch] { seam(item, runtime, n, epoch); },
                       runtime, group, tasks);
        }
    }
}

// Waits for the tasks to end; every task notices a pause or removal within
// about 2 s. One that has not ended by the deadline is left to end on its
// own: its claims are revoked and it can no longer write, so the torrent's
// next worker need not wait for it.
void end_tasks(TaskGroup& group, std::vector<std::thread>& tasks) {
    bool all_ended = false;
    {
        std::unique_lock lock(group.mutex);
        all_ended =
            group.ended.wait_for(lock, kTaskEndDeadline, [&] { return group.running == 0; });
    }
    for (auto& task : tasks) {
        if (!task.joinable()) continue;
        if (all_ended) {
            task.join();
        } else {
            task.detach();
        }
    }
}

// One announce pass: every tracker once, at most kMaxConcurrentAnnounces at
// a time, so a torrent with thousands of trackers cannot take thousands of
// threads and descriptors. The last runner to end clears
// `announce_pass_running`, which lets the worker start the next pass.
class AnnouncePass {
  public:
    AnnouncePass(std::vector<AnnounceRequest> requests, std::shared_ptr<TorrentRuntime> runtime,
                 TaskSeams::TrackerTask seam)
        : requests_(std::move(requests)), runtime_(std::move(runtime)), seam_(std::move(seam)) {}

    static void start(const std::shared_ptr<AnnouncePass>& pass) {
        const size_t runners = std::min(pass->requests_.size(), kMaxConcurrentAnnounces);
        {
            std::lock_guard lock(pass->mutex_);
            pass->runners_left_ = runners;
        }
        if (runners == 0) pass->end();
        for (size_t n = 0; n < runners; ++n) {
            auto runner = spawn_guarded([pass] {
                try {
                    pass->run();
                } catch (...) {
                }
                // Always counted, or the torrent would never announce again.
                pass->runner_done();
            });
            if (runner) {
                runner->detach();
            } else {
                pass->runner_done();  // the others take its share
            }
        }
    }

  private:
    void run() {
        for (;;) {
            if (!torrent_active()) return;
            size_t index;
            {
                std::lock_guard lock(mutex_);
                if (next_ == requests_.size()) return;
                index = next_++;
            }
            try {
                seam_(requests_[index], runtime_);
            } catch (...) {
                // One failed announce does not end the pass.
            }
        }
    }

    // A paused, rechecking, failed or removed torrent starts no more announces.
    bool torrent_active() {
        RuntimeLock lock(*runtime_);
        return lock.ok() && (runtime_->status == TorrentStatus::Downloading ||
                             runtime_->status == TorrentStatus::Seeding);
    }

    void runner_done() {
        bool last = false;
        {
            std::lock_guard lock(mutex_);
            last = --runners_left_ == 0;
        }
        if (last) end();
    }

    void end() {
        RuntimeLock lock(*runtime_);
        runtime_->announce_pass_running = false;
    }

    const std::vector<AnnounceRequest> requests_;
    const std::shared_ptr<TorrentRuntime> runtime_;
    const TaskSeams::TrackerTask seam_;
    std::mutex mutex_;
    size_t next_ = 0;
    size_t runners_left_ = 0;
};

void announce_all(const TorrentItem& item, const std::shared_ptr<TorrentRuntime>& runtime,
                  const TaskSeams& seams, const std::array<uint8_t, 20>& peer_id,
                  uint16_t listen_port, uint64_t uploaded, uint64_t downloaded) {
    std::vector<AnnounceRequest> requests;
    if (seams.tracker_task) {
        requests.reserve(item.trackers.size());
        for (size_t index = 0; index < item.trackers.size(); ++index) {
            AnnounceRequest request;
            request.url = item.trackers[index].url;
            request.info_hash = item.info_hash_bytes;
            request.peer_id = peer_id;
            request.port = listen_port;
            request.uploaded = uploaded;
            request.downloaded = downloaded;
            request.left = item.total_bytes > downloaded ? item.total_bytes - downloaded : 0;
            // Without metadata the size may be unknown; a left of 0 would
            // announce a seeder, to whom trackers list no seeders.
            if (awaiting_metadata(item) && request.left == 0) request.left = 1;
            request.tracker_index = index;
            requests.push_back(std::move(request));
        }
    }
    AnnouncePass::start(
        std::make_shared<AnnouncePass>(std::move(requests), runtime, seams.tracker_task));
}

// The torrent's upload slots: when a round is due, the sessions' published
// counters go to the choker, its decision back into their records (each
// session follows it at its next poll) and the counters start again.
struct UploadSlots {
    Choker choker;
    std::mt19937_64 rng{std::random_device{}()};
};

void decide_upload_slots(TorrentRuntime& runtime, UploadSlots& slots, SteadyClock::time_point now) {
    if (!slots.choker.round_due(now)) return;
    RuntimeLock lock(runtime);
    if (!lock.ok()) return;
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

// One pass of the worker loop; false when the worker should end.
bool worker_pass(const TorrentItem& item, const std::shared_ptr<TorrentRuntime>& runtime,
                 const TaskSeams& seams, const std::array<uint8_t, 20>& peer_id,
                 uint16_t listen_port, uint64_t generation, uint64_t epoch, UploadSlots& slots) {
    bool announce_due = false;
    TorrentStatus status;
    uint64_t downloaded = 0;
    uint64_t uploaded = 0;
    auto now = SteadyClock::now();
    {
        RuntimeLock lock(*runtime);
        // A newer owner (a recheck started meanwhile) has taken the torrent,
        // or a pause or removal ended this run (even when a resume followed).
        if (!lock.ok() || runtime->owner_generation != generation || runtime->run_epoch != epoch ||
            runtime->removed) {
            return false;
        }
        // A pass still running (slow trackers) delays the next one.
        announce_due =
            !runtime->announce_pass_running &&
            (!runtime->last_announce || std::chrono::duration_cast<std::chrono::seconds>(
                                            now - *runtime->last_announce) >= kAnnounceInterval);
        status = runtime->status;
        downloaded = runtime->downloaded_bytes;
        uploaded = runtime->uploaded_bytes;
    }
    // An Error (a write the save folder refused) ends the worker too.
    if (status == TorrentStatus::Paused || status == TorrentStatus::Checking ||
        status == TorrentStatus::Error)
        return false;
    if (announce_due) {
        {
            RuntimeLock lock(*runtime);
            if (!lock.ok()) return false;
            runtime->last_announce = now;
            runtime->announce_pass_running = true;
        }
        try {
            announce_all(item, runtime, seams, peer_id, listen_port, uploaded, downloaded);
        } catch (...) {
            // A pass that never started must not block every later one.
            RuntimeLock lock(*runtime);
            runtime->announce_pass_running = false;
            throw;
        }
    }
    decide_upload_slots(*runtime, slots, now);
    std::shared_ptr<ChangeSignal> completed;
    {
        RuntimeLock lock(*runtime);
        if (!lock.ok()) return false;
        // Pieces only skipped files need are not fetched: the task is done
        // once every wanted piece is in.
        if (wanted_pieces_complete(*runtime) && runtime->status == TorrentStatus::Downloading) {
            if (runtime->pieces.verified_count() == runtime->pieces.size())
                runtime->downloaded_bytes = runtime->total_bytes;
            runtime->download_speed_bps = 0;
            runtime->status = TorrentStatus::Seeding;
            completed = runtime->change_signal;
        }
    }
    // The front end may be waiting to see the download end.
    if (completed) completed->notify();
    return true;
}

// Waits until the next pass is due, or less when the last piece came in or
// the run ended.
void wait_for_next_pass(TorrentRuntime& runtime) {
    std::unique_lock lock(runtime.mutex);
    runtime.worker_wake_signal.wait_for(lock, kPassInterval, [&] { return runtime.worker_wake; });
    runtime.worker_wake = false;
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

void torrent_worker(const TorrentItem& item, std::shared_ptr<TorrentRuntime> runtime,
                    const TaskSeams& seams, uint16_t listen_port, uint64_t generation,
                    uint64_t epoch) {
    std::vector<std::thread> tasks;
    auto group = std::make_shared<TaskGroup>();
    try {
        load_metadata(item, *runtime);
        // Writes report a missing directory themselves.
        std::error_code ignored;
        std::filesystem::create_directories(item.save_dir, ignored);

        uint64_t downloaded = 0;
        {
            RuntimeLock lock(*runtime);
            if (lock.ok()) downloaded = runtime->downloaded_bytes;
        }
        // Without metadata the layout is a guess and no digest is real.
        if (downloaded == 0 && !awaiting_metadata(item)) {
            resume_scan(item, *runtime, epoch);
            // The scan may have found everything on disk.
            std::shared_ptr<ChangeSignal> signal;
            {
                RuntimeLock lock(*runtime);
                if (lock.ok() && runtime->status == TorrentStatus::Seeding)
                    signal = runtime->change_signal;
            }
            if (signal) signal->notify();
        }

        start_tasks(item, runtime, seams, epoch, group, tasks);
        auto peer_id = make_peer_id();
        UploadSlots slots;

        for (;;) {
            bool go_on = false;
            try {
                go_on = worker_pass(item, runtime, seams, peer_id, listen_port, generation, epoch,
                                    slots);
            } catch (const std::exception&) {
                // A refused allocation skips this pass; a poisoned runtime ends the loop next time.
                go_on = true;
            }
            if (!go_on) break;
            wait_for_next_pass(*runtime);
        }
    } catch (...) {
    }
    end_tasks(*group, tasks);
    release_ownership(*runtime, generation);
}

}  // namespace velmora
