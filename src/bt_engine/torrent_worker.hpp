// The torrent worker: one per active torrent, started by engine_tick, run as
// jobs on the engine's schedulers (job_scheduler.hpp) rather than a thread
// of its own. Its preparation (the save directory, the metadata file, the
// resume scan) runs once on the prep lane; then its pass runs on the pass
// pool every kPassInterval (rounded up to a shared slot; 2.4 s for a
// seeding task with no peer and no address due), or at once when woken
// (wake_worker). It starts, on demand, the web seed tasks (within the
// engine's places) and the peer tasks through the engine's TaskSeams,
// keeps each tracker's announce schedule (announce_schedule.hpp: `started`
// first, then at the tracker's interval, `completed` when the download
// finishes, `stopped` when the task ends) within the process's announce
// budget, and switches a finished torrent to Seeding. It owns the torrent
// while `owner_generation` equals the number it was started with, and
// gives the ownership back (clears
// `worker_running`) only while it still holds it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "bt_engine/job_scheduler.hpp"
#include "bt_engine/torrent/runtime.hpp"
#include "bt_engine/torrent/task_seams.hpp"
#include "bt_engine/tracker/announce_budget.hpp"
#include "model/records.hpp"

namespace velmora {

// Counts the workers that still owe some tracker a `stopped` (or, as
// WorkerContext::passing, that have not begun their end); the engine waits
// (bounded) until none does before the process leaves. Its mutex is a leaf.
class StopAnnounces {
  public:
    void owe();
    void paid();
    // True when nothing is owed any more within `limit`.
    bool wait_paid(std::chrono::milliseconds limit);

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t owing_ = 0;
};

// What every worker of one engine shares.
struct WorkerContext {
    TaskSeams seams;  // start the tasks
    // Never null; its clock is the time of the announce schedules and of
    // the choking rounds.
    std::shared_ptr<AnnounceBudget> announce_budget;
    std::shared_ptr<StopAnnounces> stops;  // never null
    // Never null: the workers whose run has not begun its end; the exit
    // waits for them first, so that each has asked for its `stopped`.
    std::shared_ptr<StopAnnounces> passing;
    // Never null. `preps` runs each worker's preparation (long disk work:
    // the resume scan), `passes` the workers' passes and their ends, so a
    // scan never delays another torrent's pass; `announces` runs the
    // announces of every torrent.
    std::shared_ptr<JobScheduler> preps;
    std::shared_ptr<JobScheduler> passes;
    std::shared_ptr<JobScheduler> announces;
    // Never null: the web seed tasks of every torrent (kMaxWebSeedTasks).
    std::shared_ptr<TaskGate> webseeds;
};

// Threads of the engine's schedulers.
inline constexpr size_t kPrepThreads = 2;
inline constexpr size_t kAnnounceThreads = 4;
// Web seed tasks running at once in the whole engine; each has a writer
// thread besides its own, so they hold at most twice this many threads.
inline constexpr size_t kMaxWebSeedTasks = 4;
// Between 2 and 4, after the machine's cores.
size_t pass_thread_count();

// Starts a worker on the context's schedulers; `item` is the worker's own
// copy of the record. `epoch` is the runtime's run epoch at its start: a
// pause or removal moves it on and ends the worker and its tasks, even if a
// resume follows at once. False when the scheduler refused it (stopped, or
// out of memory): the caller still owns the torrent.
bool start_torrent_worker(const TorrentItem& item, std::shared_ptr<TorrentRuntime> runtime,
                          std::shared_ptr<const WorkerContext> context, uint16_t listen_port,
                          uint64_t generation, uint64_t epoch);

// The time between two passes of a worker that nobody wakes.
inline constexpr std::chrono::milliseconds kPassInterval{800};

// How long a stopped task's trackers may take to hear `stopped`, and how
// long the engine waits for them when the process leaves.
inline constexpr std::chrono::seconds kStopAnnounceWait{2};
// Announces of one torrent at a time (jobs on the announce pool).
inline constexpr size_t kMaxConcurrentAnnounces = 8;

// Clears `worker_running` if the runtime is usable and `generation` still owns it.
void release_ownership(TorrentRuntime& runtime, uint64_t generation);

// Number of web seed tasks for a torrent with this many web seeds (0 when none).
int webseed_task_count(size_t web_seed_count);

}  // namespace velmora
