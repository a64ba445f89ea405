#include "bt_engine/torrent_worker.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bt_engine/peer_wire.hpp"
#include "bt_engine/piece_store.hpp"
#include "bt_engine/task_seams.hpp"
#include "common/text.hpp"

namespace velmora {

namespace {

constexpr auto kPassInterval = std::chrono::milliseconds(800);
constexpr auto kAnnounceInterval = std::chrono::seconds(60);
constexpr auto kTaskEndDeadline = std::chrono::seconds(3);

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
    int webseeds = webseed_task_count(item.web_seeds.size());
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

void announce_all(const TorrentItem& item, const std::shared_ptr<TorrentRuntime>& runtime,
                  const TaskSeams& seams, const std::array<uint8_t, 20>& peer_id,
                  uint16_t listen_port, uint64_t uploaded, uint64_t downloaded) {
    if (!seams.tracker_task) return;
    for (size_t index = 0; index < item.trackers.size(); ++index) {
        AnnounceRequest request;
        request.url = item.trackers[index].url;
        request.info_hash = item.info_hash_bytes;
        request.peer_id = peer_id;
        request.port = listen_port;
        request.uploaded = uploaded;
        request.downloaded = downloaded;
        request.left = item.total_bytes > downloaded ? item.total_bytes - downloaded : 0;
        request.tracker_index = index;
        auto task = spawn_guarded(
            [seam = seams.tracker_task, request, runtime] { seam(request, runtime); });
        if (task) task->detach();
    }
}

// One pass of the worker loop; false when the worker should end.
bool worker_pass(const TorrentItem& item, const std::shared_ptr<TorrentRuntime>& runtime,
                 const TaskSeams& seams, const std::array<uint8_t, 20>& peer_id,
                 uint16_t listen_port, uint64_t generation, uint64_t epoch) {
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
        announce_due =
            !runtime->last_announce || std::chrono::duration_cast<std::chrono::seconds>(
                                           now - *runtime->last_announce) >= kAnnounceInterval;
        status = runtime->status;
        downloaded = runtime->downloaded_bytes;
        uploaded = runtime->uploaded_bytes;
    }
    if (status == TorrentStatus::Paused || status == TorrentStatus::Checking) return false;
    if (announce_due) {
        {
            RuntimeLock lock(*runtime);
            if (!lock.ok()) return false;
            runtime->last_announce = now;
        }
        announce_all(item, runtime, seams, peer_id, listen_port, uploaded, downloaded);
    }
    std::shared_ptr<ChangeSignal> completed;
    {
        RuntimeLock lock(*runtime);
        if (!lock.ok()) return false;
        const auto& pieces = runtime->pieces;
        bool all_verified =
            !pieces.empty() && std::all_of(pieces.begin(), pieces.end(),
                                           [](PieceState s) { return s == PieceState::Verified; });
        if (all_verified && runtime->status == TorrentStatus::Downloading) {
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

void torrent_worker(const TorrentItem& item, std::shared_ptr<TorrentRuntime> runtime,
                    uint16_t listen_port, uint64_t generation, uint64_t epoch) {
    std::vector<std::thread> tasks;
    auto group = std::make_shared<TaskGroup>();
    try {
        // Writes report a missing directory themselves.
        std::error_code ignored;
        std::filesystem::create_directories(item.save_dir, ignored);

        uint64_t downloaded = 0;
        {
            RuntimeLock lock(*runtime);
            if (lock.ok()) downloaded = runtime->downloaded_bytes;
        }
        if (downloaded == 0) {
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

        TaskSeams seams = current_task_seams();
        start_tasks(item, runtime, seams, epoch, group, tasks);
        auto peer_id = make_peer_id();

        for (;;) {
            bool go_on = false;
            try {
                go_on = worker_pass(item, runtime, seams, peer_id, listen_port, generation, epoch);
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
