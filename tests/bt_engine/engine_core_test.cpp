#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "bt_engine/engine.hpp"
#include "bt_engine/peer/peer_session.hpp"
#include "bt_engine/swarm.hpp"
#include "bt_engine/torrent/runtime.hpp"
#include "bt_engine/torrent/task_seams.hpp"
#include "bt_engine/torrent_worker.hpp"
#include "common/sha1.hpp"
#include "testing/piece_states.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/wait.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::ScratchDir;

using testing::wait_until;

// Runs until the runtime's status leaves `keep` or its run epoch moves on
// (bounded), like a real task.
void idle_while(const std::shared_ptr<TorrentRuntime>& runtime,
                std::initializer_list<TorrentStatus> keep, uint64_t epoch) {
    wait_until(
        [&] {
            RuntimeLock lock(*runtime);
            // After a quick pause and resume the status is back among those in `keep`; only the
            // changed epoch then tells an old task that its run is over. A lock that is not ok
            // ends the task as well.
            if (!lock.ok() || runtime->run_epoch != epoch) return true;
            return std::find(keep.begin(), keep.end(), runtime->status) == keep.end();
        },
        30s);
}

// Seams that count what a worker starts. Shared with the task threads, so it
// outlives any of them.
struct FakeSwarm {
    std::atomic<int> peer_tasks{0};
    std::atomic<int> webseed_tasks{0};
    // Web seed tasks running now, and the most that ever ran at once.
    std::atomic<int> webseed_running{0};
    std::atomic<int> webseed_peak{0};
    // Guards the two sets and the announce list; the atomic counters are read without it.
    std::mutex mutex;
    std::set<int> peer_numbers;
    std::set<int> webseed_numbers;
    std::vector<AnnounceRequest> announces;

    // Takes the mutex itself, so it must not be called by a thread already holding it.
    size_t announce_count() {
        std::lock_guard lock(mutex);
        return announces.size();
    }
};

// Fills `seams` with fakes that count into the returned FakeSwarm.
std::shared_ptr<FakeSwarm> make_fake_swarm(TaskSeams& seams) {
    auto fake = std::make_shared<FakeSwarm>();
    seams.peer_task = [fake](const TorrentItem&, std::shared_ptr<TorrentRuntime> runtime,
                             int number, uint64_t epoch) {
        {
            std::lock_guard lock(fake->mutex);
            fake->peer_numbers.insert(number);
        }
        ++fake->peer_tasks;
        idle_while(runtime, {TorrentStatus::Downloading, TorrentStatus::Seeding}, epoch);
    };
    seams.webseed_task = [fake](const TorrentItem&, std::shared_ptr<TorrentRuntime> runtime,
                                int number, uint64_t epoch) {
        {
            std::lock_guard lock(fake->mutex);
            fake->webseed_numbers.insert(number);
        }
        ++fake->webseed_tasks;
        const int running = ++fake->webseed_running;
        int peak = fake->webseed_peak.load();
        while (running > peak && !fake->webseed_peak.compare_exchange_weak(peak, running)) {
        }
        idle_while(runtime, {TorrentStatus::Downloading}, epoch);
        --fake->webseed_running;
    };
    seams.tracker_task =
        [fake](const AnnounceRequest& request,
               std::shared_ptr<TorrentRuntime>) -> Result<AnnounceResult, TrackerFailure> {
        std::lock_guard lock(fake->mutex);
        fake->announces.push_back(request);
        return AnnounceResult{};
    };
    return fake;
}

// Makes a record with one file of full 16-byte pieces, 64 bytes in all by default.
// downloaded_bytes is not set here, and tests that start a Downloading task without wanting a
// resume scan give it a value above zero.
TorrentItem make_item(std::string id, TorrentStatus status, size_t piece_count = 4) {
    TorrentItem item;
    item.id = std::move(id);
    item.status = status;
    item.piece_length = 16;
    item.piece_count = piece_count;
    item.total_bytes = 16 * piece_count;
    item.piece_states.assign(piece_count, PieceState::Pending);
    // Digests that no data matches, but not the all-zero placeholder of a
    // task still awaiting its metadata.
    item.piece_hashes.assign(piece_count, InfoHashBytes{1});
    TorrentFileEntry file;
    file.relative_path = "payload.bin";
    file.size_bytes = item.total_bytes;
    item.files = {file};
    item.info_hash_bytes[0] = 0xAB;
    return item;
}

// Reads the flag under the lock because the worker clears it from its own thread.
bool worker_running(const std::shared_ptr<TorrentRuntime>& runtime) {
    RuntimeLock lock(*runtime);
    return runtime->worker_running;
}

// Due addresses, so that the worker starts peer tasks (it starts none for
// a torrent with nothing to connect to); the fakes take none of them.
void add_due_candidates(TorrentRuntime& runtime, size_t count) {
    RuntimeLock lock(runtime);
    for (size_t n = 0; n < count; ++n)
        runtime.candidates.add(SocketAddress::v4(198, 51, 100, 1, uint16_t(1000 + n)),
                               SteadyClock::now());
}

// True once the worker's first pass has run.
bool passed_once(const std::shared_ptr<TorrentRuntime>& runtime) {
    RuntimeLock lock(*runtime);
    return runtime->last_announce.has_value();
}

class EngineCoreTest : public ::testing::Test {
  protected:
    void SetUp() override { fake_ = install_fake_swarm(); }

    // engine_ becomes a new engine with these seams (tests change seams
    // before they tick their tasks in).
    void use_seams(TaskSeams seams) {
        seams_ = std::move(seams);
        engine_ = std::make_unique<TransferEngine>(0, engine_options());
    }
    // A new engine_ whose seams count into the returned fakes.
    std::shared_ptr<FakeSwarm> install_fake_swarm() {
        TaskSeams seams;
        auto fake = make_fake_swarm(seams);
        use_seams(std::move(seams));
        return fake;
    }
    EngineOptions engine_options() const {
        EngineOptions options;
        options.seams = seams_;
        options.announce_budget = budget_;
        options.webseed_places = webseed_places_;
        options.recheck_places = recheck_places_;
        return options;
    }

    void TearDown() override {
        // Every thread a test started ends before its fakes and files go.
        std::vector<std::shared_ptr<TorrentRuntime>> runtimes;
        for (const auto& item : items_) {
            // The pointer has to be taken before stop_torrent(), since runtime_of() finds nothing
            // afterwards and there would be no flag left to wait on.
            if (auto runtime = engine_->runtime_of(item.id)) runtimes.push_back(runtime);
            engine_->stop_torrent(item.id);
        }
        for (const auto& runtime : runtimes) {
            EXPECT_TRUE(wait_until([&] { return !worker_running(runtime); }));
        }
    }

    void tick(uint16_t port = 0) { engine_->engine_tick(items_, port); }
    // Gives null when the engine has no runtime for the record, as before its first tick or after
    // a stop.
    std::shared_ptr<TorrentRuntime> runtime(size_t i = 0) {
        return engine_->runtime_of(items_[i].id);
    }
    // The returned reference points into the vector, so a further add() or a clear() may
    // invalidate it. Tests with several records use items_[i] instead.
    TorrentItem& add(TorrentItem item) {
        item.save_dir = (scratch_ / "save").string();
        items_.push_back(std::move(item));
        return items_.back();
    }

    ScratchDir scratch_;
    std::shared_ptr<FakeSwarm> fake_;
    TaskSeams seams_;
    std::shared_ptr<AnnounceBudget> budget_;
    std::shared_ptr<TaskGate> webseed_places_;
    std::shared_ptr<TaskGate> recheck_places_;
    std::unique_ptr<TransferEngine> engine_;
    std::vector<TorrentItem> items_;
};

// ---- Runtime creation and status push ----

TEST_F(EngineCoreTest, FirstTickCopiesTheRecordIntoANewRuntime) {
    auto& item = add(make_item("a", TorrentStatus::Completed));
    item.piece_states = {PieceState::Verified, PieceState::CorruptedReset, PieceState::Pending,
                         PieceState::HighPriority};
    item.downloaded_bytes = 16;
    item.uploaded_bytes = 99;
    item.banned_peers = {"198.51.100.9"};
    tick();
    auto rt = runtime();
    ASSERT_TRUE(rt);
    RuntimeLock lock(*rt);
    EXPECT_EQ(rt->save_dir, item.save_dir);
    ASSERT_EQ(rt->files.size(), 1u);
    EXPECT_EQ(rt->files[0].relative_path, "payload.bin");
    EXPECT_EQ(rt->files[0].size_bytes, 64u);
    EXPECT_EQ(item.files[0].downloaded_bytes, 16u);
    EXPECT_EQ(rt->pieces.states(), item.piece_states);
    EXPECT_EQ(rt->piece_length, 16u);
    EXPECT_EQ(rt->total_bytes, 64u);
    EXPECT_EQ(rt->downloaded_bytes, 16u);
    EXPECT_EQ(rt->uploaded_bytes, 99u);
    EXPECT_EQ(rt->info_hash, item.info_hash_bytes);
    EXPECT_EQ(rt->banned_peers, item.banned_peers);
    EXPECT_EQ(rt->status, TorrentStatus::Completed);
    EXPECT_FALSE(rt->last_announce);
    EXPECT_FALSE(rt->last_error);
}

TEST_F(EngineCoreTest, ARestartedTaskStartsFromItsRecordAndKeepsItsPeers) {
    auto& item = add(make_item("a", TorrentStatus::Completed));
    tick();
    auto old_runtime = runtime();
    ASSERT_TRUE(old_runtime);
    const auto connected = SocketAddress::v4(198, 51, 100, 7, 6881);
    const auto queued = SocketAddress::v4(198, 51, 100, 8, 6881);
    const auto due_back = SocketAddress::v4(198, 51, 100, 9, 6881);
    {
        RuntimeLock lock(*old_runtime);
        old_runtime->session_addresses = {connected};
        old_runtime->candidates.add(queued, SteadyClock::now());
        old_runtime->candidates.add(connected, SteadyClock::now());
        old_runtime->candidates.add(due_back, SteadyClock::now() + 30s);
    }
    // A new layout (as a fetched dictionary gives) reaches the next runtime.
    item.piece_count = 2;
    item.total_bytes = 32;
    item.files[0].size_bytes = 32;
    item.piece_hashes.resize(2);
    item.piece_states.assign(2, PieceState::Pending);
    engine_->restart_torrent(item.id);
    EXPECT_EQ(runtime(), nullptr);
    {
        RuntimeLock lock(*old_runtime);
        EXPECT_TRUE(old_runtime->removed);
    }
    tick();
    auto fresh = runtime();
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, old_runtime);
    RuntimeLock lock(*fresh);
    EXPECT_EQ(fresh->pieces.size(), 2u);
    EXPECT_EQ(fresh->total_bytes, 32u);
    // Back once the old sessions had time to close.
    EXPECT_EQ(fresh->candidates.addresses(),
              (std::vector<SocketAddress>{connected, queued, due_back}));
    EXPECT_EQ(fresh->candidates.due_count(SteadyClock::now() + kCarriedPeerDelay / 2), 0u);
    EXPECT_EQ(fresh->candidates.due_count(SteadyClock::now() + 2 * kCarriedPeerDelay), 3u);
}

TEST_F(EngineCoreTest, CompletedAndErrorGetARuntimeButNoWorker) {
    add(make_item("done", TorrentStatus::Completed));
    add(make_item("bad", TorrentStatus::Error));
    tick();
    // The second tick meets existing runtimes, a different case from the first, and must not start
    // a worker either.
    tick();
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(runtime(i));
        EXPECT_FALSE(worker_running(runtime(i)));
    }
    EXPECT_EQ(items_[0].status, TorrentStatus::Completed);
    EXPECT_EQ(items_[1].status, TorrentStatus::Error);
    EXPECT_EQ(fake_->peer_tasks.load(), 0);
}

TEST_F(EngineCoreTest, PauseReleasesClaimedPiecesAndResumeStartsAWorker) {
    add(make_item("a", TorrentStatus::Completed));
    tick();
    auto rt = runtime();
    {
        RuntimeLock lock(*rt);
        testing::set_piece_states(*rt, {PieceState::Downloading, PieceState::Verified,
                                        PieceState::Downloading, PieceState::CorruptedReset});
        rt->window_down_bytes = 500;
        rt->download_speed_bps = 7;
        rt->upload_speed_bps = 8;
    }
    items_[0].status = TorrentStatus::Paused;
    tick();
    std::vector<PieceState> expected = {PieceState::Pending, PieceState::Verified,
                                        PieceState::Pending, PieceState::CorruptedReset};
    {
        RuntimeLock lock(*rt);
        EXPECT_EQ(rt->status, TorrentStatus::Paused);
        EXPECT_EQ(rt->pieces.states(), expected);
        EXPECT_EQ(rt->window_down_bytes, 0u);
        EXPECT_FALSE(rt->worker_running);
    }
    EXPECT_EQ(items_[0].piece_states, expected);
    EXPECT_EQ(items_[0].download_speed_bps, 0u);
    EXPECT_EQ(items_[0].upload_speed_bps, 0u);

    items_[0].status = TorrentStatus::Downloading;
    items_[0].downloaded_bytes = 16;
    tick();
    EXPECT_EQ(items_[0].status, TorrentStatus::Downloading);
    EXPECT_TRUE(worker_running(rt));
    add_due_candidates(*rt, 6);
    EXPECT_TRUE(wait_until([&] { return fake_->peer_tasks == 6; }));
}

// The worker starts a peer task for each due candidate the running tasks
// cannot take, up to the torrent's connections; none while nothing is due.
TEST_F(EngineCoreTest, PeerTasksStartOnDemandUpToTheTorrentsConnections) {
    struct Case {
        size_t candidates;
        int tasks;
    };
    const Case cases[] = {{0, 0}, {20, 20}, {200, int(kMaxTorrentConnections)}};
    for (const Case& c : cases) {
        items_.clear();
        fake_ = install_fake_swarm();
        auto& item = add(make_item("a", TorrentStatus::Downloading));
        item.downloaded_bytes = 16;  // no resume scan
        tick();
        auto rt = runtime();
        ASSERT_TRUE(wait_until([&] { return passed_once(rt); }));
        add_due_candidates(*rt, c.candidates);
        EXPECT_TRUE(wait_until([&] { return fake_->peer_tasks == c.tasks; }, 10s)) << c.candidates;
        // A few more passes start nothing more (the fakes take no address).
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(fake_->peer_tasks.load(), c.tasks) << c.candidates;
        items_[0].status = TorrentStatus::Paused;
        tick();
        EXPECT_TRUE(wait_until([&] {
            RuntimeLock lock(*rt);
            return rt->peer_tasks == 0 && !rt->worker_running;
        }));
    }
}

// The same due candidates start sessions on the loop (one seam call each,
// no peer task) or peer tasks, as the task settings' driver says.
TEST_F(EngineCoreTest, OutgoingSessionsOpenOnTheLoopOrAsTasksAsTheSettingsSay) {
    for (PeerDriver driver : {PeerDriver::Loop, PeerDriver::Threads}) {
        items_.clear();
        TaskSeams seams;
        fake_ = make_fake_swarm(seams);
        auto opened = std::make_shared<std::atomic<int>>(0);
        // Takes the candidate as the real seam does, and holds it.
        seams.open_peer_session = [opened](std::shared_ptr<const TorrentItem>,
                                           std::shared_ptr<TorrentRuntime> runtime,
                                           uint64_t epoch) {
            SocketAddress address;
            RuntimeLock lock(*runtime);
            if (!lock.ok() || !take_outgoing_candidate(*runtime, epoch, address)) return false;
            ++*opened;
            return true;
        };
        seams_ = seams;
        EngineOptions options = engine_options();
        TaskSettings settings;
        settings.peer_driver = driver;
        options.task_settings = std::make_shared<const TaskSettings>(settings);
        engine_ = std::make_unique<TransferEngine>(0, options);
        auto& item = add(make_item("a", TorrentStatus::Downloading));
        item.downloaded_bytes = 16;  // no resume scan
        tick();
        auto rt = runtime();
        ASSERT_TRUE(wait_until([&] {
            RuntimeLock lock(*rt);
            return rt->worker_running;
        }));
        add_due_candidates(*rt, 20);
        const bool loop = driver == PeerDriver::Loop;
        EXPECT_TRUE(wait_until(
            [&] { return (loop ? opened->load() : fake_->peer_tasks.load()) == 20; }, 10s));
        EXPECT_EQ(loop ? fake_->peer_tasks.load() : opened->load(), 0);
        items_[0].status = TorrentStatus::Paused;
        tick();
        EXPECT_TRUE(wait_until([&] {
            RuntimeLock lock(*rt);
            return rt->peer_tasks == 0 && !rt->worker_running;
        }));
    }
}

// A pause followed by a resume before the threads have looked at the status:
// the old worker must still end and a new one start, even when one of its
// tasks is stuck in a wait and never notices the pause.
TEST_F(EngineCoreTest, QuickPauseAndResumeAlwaysGetAWorkingWorker) {
    auto stuck = std::make_shared<std::atomic<bool>>(true);
    TaskSeams seams = seams_;
    auto counting = seams.peer_task;
    seams.peer_task = [counting, stuck](const TorrentItem& item,
                                        std::shared_ptr<TorrentRuntime> runtime, int number,
                                        uint64_t epoch) {
        // The first task of the first worker is slow: it looks at nothing
        // until released (bounded), as a session in the middle of a block
        // would.
        if (number == kResidentPeerTasks && epoch == 0)
            wait_until([&] { return !stuck->load(); }, 30s);
        counting(item, runtime, number, epoch);
    };
    use_seams(seams);

    auto& item = add(make_item("a", TorrentStatus::Downloading));
    item.downloaded_bytes = 16;  // no resume scan
    tick();
    auto rt = runtime();
    add_due_candidates(*rt, 6);
    ASSERT_TRUE(wait_until([&] { return fake_->peer_tasks == 5; }));
    std::vector<uint64_t> old_claim = claim_pieces(*rt, 1, 0);
    ASSERT_EQ(old_claim, std::vector<uint64_t>{0});

    items_[0].status = TorrentStatus::Paused;
    tick();
    items_[0].status = TorrentStatus::Downloading;
    tick();
    EXPECT_EQ(items_[0].piece_states[0], PieceState::Pending);  // the claim was revoked

    // Ticks as the frame loop makes them, until the new worker's tasks run:
    // the stuck one still counts as running without a connection, so five
    // join it for the six due addresses.
    EXPECT_TRUE(wait_until([&] {
        tick();
        return fake_->peer_tasks == 10;
    }));
    uint64_t epoch = 0;
    {
        RuntimeLock lock(*rt);
        epoch = rt->run_epoch;
        EXPECT_TRUE(rt->worker_running);
        EXPECT_EQ(rt->writer_threads, 5u + 1u);  // the stuck task still counts as a writer
    }
    // The old thread's late report of the piece it verified and wrote counts
    // once; the new owners finish the rest and the task becomes a seed.
    finish_piece(*rt, 0, 16, PieceState::Verified, std::nullopt, 0);
    for (uint64_t index : claim_pieces(*rt, 4, epoch)) {
        finish_piece(*rt, index, 16, PieceState::Verified, std::nullopt, epoch);
    }
    finish_piece(*rt, 0, 16, PieceState::Verified, std::nullopt, 0);
    EXPECT_TRUE(wait_until([&] {
        tick();
        return items_[0].status == TorrentStatus::Seeding;
    }));
    EXPECT_EQ(items_[0].downloaded_bytes, 64u);
    stuck->store(false);
    EXPECT_TRUE(wait_until([&] {
        RuntimeLock lock(*rt);
        return rt->writer_threads == 5u;
    }));
}

TEST_F(EngineCoreTest, OtherStatusCombinationsChangeNothing) {
    // `live` is the status the runtime is created with, `asked` the one written into the record
    // afterwards. The tick must put `live` back into the record.
    struct Case {
        TorrentStatus live;
        TorrentStatus asked;
    };
    const Case cases[] = {
        {TorrentStatus::Completed, TorrentStatus::Seeding},
        {TorrentStatus::Error, TorrentStatus::Downloading},
        {TorrentStatus::Completed, TorrentStatus::Error},
    };
    for (const auto& c : cases) {
        items_.clear();
        // The id is built from both statuses, so no case can pick up the runtime of an earlier
        // one.
        add(make_item("x" + std::to_string(int(c.live)) + std::to_string(int(c.asked)), c.live));
        tick();
        items_[0].status = c.asked;
        tick();
        EXPECT_EQ(items_[0].status, c.live);
        EXPECT_FALSE(worker_running(runtime()));
    }
}

TEST_F(EngineCoreTest, HighPriorityOverridesOnlyPendingLiveEntries) {
    add(make_item("a", TorrentStatus::Completed, 5));
    tick();
    auto rt = runtime();
    {
        RuntimeLock lock(*rt);
        testing::set_piece_states(
            *rt, {PieceState::Pending, PieceState::CorruptedReset, PieceState::Downloading,
                  PieceState::Verified, PieceState::Pending});
    }
    items_[0].piece_states = {PieceState::HighPriority, PieceState::HighPriority,
                              PieceState::HighPriority, PieceState::HighPriority,
                              PieceState::Pending};
    tick();
    std::vector<PieceState> expected = {PieceState::HighPriority, PieceState::CorruptedReset,
                                        PieceState::Downloading, PieceState::Verified,
                                        PieceState::Pending};
    EXPECT_EQ(items_[0].piece_states, expected);
    RuntimeLock lock(*rt);
    EXPECT_EQ(rt->pieces.states(), expected);
}

TEST_F(EngineCoreTest, BansAreReplacedOnEveryTick) {
    add(make_item("a", TorrentStatus::Completed));
    tick();
    auto rt = runtime();
    items_[0].banned_peers = {"198.51.100.1", "198.51.100.2"};
    tick();
    {
        RuntimeLock lock(*rt);
        EXPECT_EQ(rt->banned_peers, items_[0].banned_peers);
    }
    items_[0].banned_peers.clear();
    // The list is assigned and not merged, so an empty one lifts the earlier bans.
    tick();
    RuntimeLock lock(*rt);
    EXPECT_TRUE(rt->banned_peers.empty());
}

// ---- Pulling results back ----

TEST_F(EngineCoreTest, TrackerUpdatesAreAppliedByIndexOrDropped) {
    auto& item = add(make_item("a", TorrentStatus::Completed));
    item.trackers.resize(2);
    item.trackers[0].url = "http://198.51.100.1/announce";
    item.trackers[1].url = "udp://198.51.100.2:6969";
    tick();
    auto rt = runtime();
    {
        RuntimeLock lock(*rt);
        rt->tracker_updates = {
            {{std::nullopt, 5, 6}, 0, 1800},
            {{std::nullopt, 1, 1}, 5, 1},
            {{TrackerFailure{TrackerError::Malformed, {BencodeError::PastEnd, 0, {}}}, 0, 0},
             1,
             900},
        };
        rt->peers.resize(1);
        rt->peers[0].endpoint = "198.51.100.3:6881";
        rt->last_error = StoreFailure{StoreError::WriteFailed, "/d/f", "No space left on device"};
    }
    tick();
    // Built without record texts, the engine writes the neutral forms.
    const auto& trackers = items_[0].trackers;
    ASSERT_EQ(trackers.size(), 2u);
    EXPECT_EQ(trackers[0].status_text, "OK (Seeds: 5, Peers: 6)");
    EXPECT_EQ(trackers[0].seeders, 5u);
    EXPECT_EQ(trackers[0].leechers, 6u);
    EXPECT_EQ(trackers[0].next_announce_sec, 1800u);
    EXPECT_EQ(trackers[1].status_text, "Malformed: PastEnd");
    EXPECT_EQ(trackers[1].next_announce_sec, 900u);
    EXPECT_EQ(items_[0].peers.size(), 1u);
    EXPECT_EQ(items_[0].error_detail, "WriteFailed: /d/f: No space left on device");
    RuntimeLock lock(*rt);
    EXPECT_TRUE(rt->tracker_updates.empty());
}

TEST_F(EngineCoreTest, TickReportsWhetherAStoredValueChanged) {
    add(make_item("a", TorrentStatus::Paused));
    tick();
    EXPECT_FALSE(engine_->engine_tick(items_, 0));  // nothing moves while paused
    auto rt = runtime();
    struct Case {
        const char* name;
        std::function<void(TorrentRuntime&)> live_change;
    };
    const std::vector<Case> cases = {
        {"piece verified", [](TorrentRuntime& r) { r.pieces.verify(1); }},
        {"bytes uploaded", [](TorrentRuntime& r) { r.uploaded_bytes += 5; }},
        {"peer listed", [](TorrentRuntime& r) { r.peers.resize(r.peers.size() + 1); }},
        {"error noted",
         [](TorrentRuntime& r) {
             r.last_error = StoreFailure{StoreError::LinkRefused, "a", {}};
         }},
        {"tracker answered",
         [](TorrentRuntime& r) {
             r.tracker_updates = {{{std::nullopt, 3, 4}, 0, 1800}};
         }},
    };
    items_[0].trackers.resize(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            RuntimeLock lock(*rt);
            c.live_change(*rt);
        }
        EXPECT_TRUE(engine_->engine_tick(items_, 0));
        EXPECT_FALSE(engine_->engine_tick(items_, 0));
    }
    // The same tracker answer again changes nothing stored.
    {
        RuntimeLock lock(*rt);
        rt->tracker_updates = {{{std::nullopt, 3, 4}, 0, 1800}};
    }
    EXPECT_FALSE(engine_->engine_tick(items_, 0));
}

// A paused task whose runtime nobody touches costs a tick no lock: it is
// skipped until the record or the runtime changes, and each such change is
// still exchanged at the next tick.
TEST_F(EngineCoreTest, TicksSkipAQuietPausedTaskUntilEitherSideChanges) {
    add(make_item("a", TorrentStatus::Paused));
    tick();
    auto rt = runtime();
    const auto locks = [&] { return rt->change_count.load(); };
    const uint64_t before = locks();
    for (int i = 0; i < 5; ++i) tick();
    EXPECT_EQ(locks(), before);

    struct Case {
        const char* what;
        std::function<void(TorrentItem&)> record_edit;
        std::function<bool(const TorrentRuntime&)> seen;
    };
    const std::vector<Case> cases = {
        {"peer banned", [](TorrentItem& t) { t.banned_peers = {"198.51.100.4"}; },
         [](const TorrentRuntime& r) { return r.banned_peers.size() == 1; }},
        {"piece wanted first", [](TorrentItem& t) { t.piece_states[2] = PieceState::HighPriority; },
         [](const TorrentRuntime& r) { return r.pieces[2] == PieceState::HighPriority; }},
        {"queued download",
         [](TorrentItem& t) {
             t.status = TorrentStatus::Downloading;
             t.queue_waiting = true;
         },
         [](const TorrentRuntime& r) { return r.status == TorrentStatus::Paused; }},
        {"resumed", [](TorrentItem& t) { t.queue_waiting = false; },
         [](const TorrentRuntime& r) { return r.status == TorrentStatus::Downloading; }},
        {"paused again", [](TorrentItem& t) { t.status = TorrentStatus::Paused; },
         [](const TorrentRuntime& r) { return r.status == TorrentStatus::Paused; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.record_edit(items_[0]);
        tick();
        RuntimeLock lock(*rt);
        EXPECT_TRUE(c.seen(*rt));
    }
    // The resumed task's worker ends; then the task is quiet again.
    ASSERT_TRUE(wait_until([&] { return !worker_running(rt); }));
    tick();
    const uint64_t quiet = locks();
    tick();
    EXPECT_EQ(locks(), quiet);
    // A change on the engine's side (any thread that took the lock) is
    // copied at the next tick.
    {
        RuntimeLock lock(*rt);
        rt->uploaded_bytes = 77;
    }
    tick();
    EXPECT_EQ(items_[0].uploaded_bytes, 77u);
}

// A seeding task without a peer: its worker's passes change nothing the
// tick copies, so ticks skip it; a change on the engine's side is still
// copied at the next tick.
TEST_F(EngineCoreTest, TicksSkipASeedingTaskWithoutPeersUntilItChanges) {
    auto& item = add(make_item("a", TorrentStatus::Downloading));
    item.downloaded_bytes = 48;
    item.piece_states.assign(4, PieceState::Verified);
    tick();
    auto rt = runtime();
    ASSERT_TRUE(wait_until([&] {
        RuntimeLock lock(*rt);
        return rt->status == TorrentStatus::Seeding && rt->last_announce.has_value();
    }));
    tick();
    ASSERT_EQ(items_[0].status, TorrentStatus::Seeding);
    const uint64_t before = rt->change_count.load();
    // Idle worker passes (one about every 2.4 s) run meanwhile.
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        tick();
    }
    EXPECT_EQ(rt->change_count.load(), before);
    EXPECT_TRUE(worker_running(rt));
    {
        RuntimeLock lock(*rt);
        rt->uploaded_bytes = 5;
        rt->peers = {PeerEntry{}};
    }
    tick();
    EXPECT_EQ(items_[0].uploaded_bytes, 5u);
    EXPECT_EQ(items_[0].peers.size(), 1u);
}

// On the engine's own clock the window is exact: bytes over the seconds the
// clock moved, and nothing measured before half a second has passed.
TEST(EngineTime, SpeedWindowsFollowTheEnginesClock) {
    // The clock stands still unless the test moves it, so speeds can be compared exactly and not
    // just within bounds.
    auto now = std::make_shared<SteadyClock::time_point>(SteadyClock::time_point{} + 1h);
    EngineOptions options;
    options.clock = [now] { return *now; };
    TransferEngine engine(0, options);
    std::vector<TorrentItem> items = {make_item("a", TorrentStatus::Completed)};
    engine.engine_tick(items, 0);
    auto rt = engine.runtime_of("a");
    ASSERT_TRUE(rt);
    {
        RuntimeLock lock(*rt);
        rt->window_down_bytes = 10'000'000;
        rt->window_up_bytes = 1'000'000;
    }
    *now += 10s;
    engine.engine_tick(items, 0);
    // 10,000,000 bytes over 10 seconds. Measuring also empties both counters and starts a new
    // window.
    EXPECT_EQ(items[0].download_speed_bps, 1'000'000u);
    EXPECT_EQ(items[0].upload_speed_bps, 100'000u);
    {
        RuntimeLock lock(*rt);
        rt->window_down_bytes = 900'000;
    }
    *now += 400ms;
    engine.engine_tick(items, 0);
    EXPECT_EQ(items[0].download_speed_bps, 1'000'000u) << "a window of 0.4 s is not measured";
    *now += 100ms;
    engine.engine_tick(items, 0);
    // The window was not restarted by the tick at 0.4 s, so it now covers 0.5 s: 900,000 bytes /
    // 0.5 s = 1,800,000 per second.
    EXPECT_EQ(items[0].download_speed_bps, 1'800'000u);
    // The upload counter was emptied by the first measurement and has received nothing since.
    EXPECT_EQ(items[0].upload_speed_bps, 0u);
}

TEST_F(EngineCoreTest, SpeedsAreMeasuredOverWindowsOfAtLeastHalfASecond) {
    add(make_item("a", TorrentStatus::Completed));
    tick();
    auto rt = runtime();
    {
        RuntimeLock lock(*rt);
        rt->window_down_bytes = 10'000'000;
        rt->window_up_bytes = 1'000'000;
        // Moves the start ten seconds back instead of waiting. A little more than that has passed
        // by the time of the tick, so the exact quotients serve as upper bounds.
        rt->speed_window_start = SteadyClock::now() - 10s;
    }
    tick();
    uint64_t down = items_[0].download_speed_bps;
    uint64_t up = items_[0].upload_speed_bps;
    EXPECT_GT(down, 0u);
    EXPECT_LE(down, 1'000'000u);
    EXPECT_GT(up, 0u);
    EXPECT_LE(up, 100'000u);
    {
        RuntimeLock lock(*rt);
        EXPECT_EQ(rt->window_down_bytes, 0u);
        // A window younger than 0.5 s leaves the speeds as they are.
        rt->window_down_bytes = 5'000'000;
        // A start in the future keeps the window below half a second however slowly the test runs.
        rt->speed_window_start = SteadyClock::now() + 1h;
    }
    tick();
    EXPECT_EQ(items_[0].download_speed_bps, down);
    EXPECT_EQ(items_[0].upload_speed_bps, up);
    {
        RuntimeLock lock(*rt);
        // Bytes of a window that is too short are kept for the next measurement.
        EXPECT_EQ(rt->window_down_bytes, 5'000'000u);
    }
    items_[0].status = TorrentStatus::Paused;
    // Pausing does not wait for the window to fill: speeds and counted bytes go to zero in this
    // tick.
    tick();
    EXPECT_EQ(items_[0].download_speed_bps, 0u);
    EXPECT_EQ(items_[0].upload_speed_bps, 0u);
    RuntimeLock lock(*rt);
    EXPECT_EQ(rt->window_down_bytes, 0u);
}

TEST_F(EngineCoreTest, FileProgressCountsVerifiedOverlaps) {
    using P = PieceState;
    auto file = [](uint64_t size) {
        TorrentFileEntry f;
        f.relative_path = "f" + std::to_string(size);
        f.size_bytes = size;
        return f;
    };
    struct Case {
        const char* what;
        uint64_t piece_length;
        uint64_t total;
        std::vector<uint64_t> sizes;
        std::vector<P> pieces;
        std::vector<uint64_t> expected;
    };
    std::vector<P> hundred(100, P::Pending);
    // Four verified pieces of 10 bytes, among them the first and the last, make the 40 bytes
    // expected of the single file.
    hundred[0] = hundred[5] = hundred[50] = hundred[99] = P::Verified;
    std::vector<P> ten_verified(10, P::Verified);
    // In the first case the pieces cover bytes 0-15, 16-31 and 32-39, and the middle one is
    // missing. The 25-byte file spans 10-34, so it gets 6 bytes from the first piece and 3 from
    // the last, 9 in all. The case with length 0 gives the same count as one-byte pieces would,
    // and in the last case only the 20 bytes covered by pieces can count.
    const Case cases[] = {
        {"edges and an empty file",
         16,
         40,
         {10, 0, 25, 5},
         {P::Verified, P::Pending, P::Verified},
         {10, 0, 9, 5}},
        {"inner pieces", 10, 1000, {1000}, hundred, {40}},
        {"all verified", 10, 100, {15, 85}, ten_verified, {15, 85}},
        {"nothing verified", 10, 100, {15, 85}, std::vector<P>(10, P::Pending), {0, 0}},
        {"piece length 0", 0, 3, {3}, {P::Verified, P::Verified, P::Verified}, {3}},
        {"file longer than the pieces", 10, 20, {50}, {P::Verified, P::Verified}, {20}},
    };
    for (const auto& c : cases) {
        items_.clear();
        auto& item =
            add(make_item(std::string("fp-") + c.what, TorrentStatus::Completed, c.pieces.size()));
        item.piece_length = c.piece_length;
        item.total_bytes = c.total;
        item.files.clear();
        for (auto size : c.sizes) item.files.push_back(file(size));
        item.piece_states = c.pieces;
        tick();
        std::vector<uint64_t> got;
        for (const auto& f : items_[0].files) got.push_back(f.downloaded_bytes);
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

// ---- The torrent worker ----

TEST_F(EngineCoreTest, WorkerStartsTasksThroughTheSeams) {
    struct Case {
        size_t web_seeds;
        int tasks;
    };
    const Case cases[] = {{0, 0}, {1, 2}, {2, 2}, {4, 4}, {9, 6}};
    for (const auto& c : cases) {
        webseed_places_ = std::make_shared<TaskGate>(8);  // more than one torrent asks for
        fake_ = install_fake_swarm();
        items_.clear();
        auto& item = add(make_item("ws" + std::to_string(c.web_seeds), TorrentStatus::Downloading));
        item.downloaded_bytes = 16;  // no resume scan
        for (size_t i = 0; i < c.web_seeds; ++i)
            item.web_seeds.push_back("http://198.51.100.4/" + std::to_string(i));
        tick();
        auto rt = runtime();
        EXPECT_TRUE(wait_until([&] { return passed_once(rt) && fake_->webseed_tasks == c.tasks; }));
        engine_->stop_torrent(item.id);
        ASSERT_TRUE(wait_until([&] { return !worker_running(rt); }));
        // Nothing to connect to: no peer task at all.
        EXPECT_EQ(fake_->peer_tasks.load(), 0) << c.web_seeds;
        EXPECT_EQ(fake_->webseed_tasks.load(), c.tasks) << c.web_seeds;
        std::lock_guard lock(fake_->mutex);
        EXPECT_TRUE(fake_->peer_numbers.empty());
        EXPECT_EQ(fake_->webseed_numbers.size(), size_t(c.tasks));
        if (c.tasks > 0) {
            EXPECT_EQ(*fake_->webseed_numbers.rbegin(), c.tasks - 1);
        }
    }
}

// The engine's places bound the web seed tasks of all torrents together;
// a task that leaves Downloading gives its places to the others, and a
// seeding task holds none.
TEST_F(EngineCoreTest, WebSeedTasksShareTheEnginesPlaces) {
    webseed_places_ = std::make_shared<TaskGate>(kMaxWebSeedTasks);
    fake_ = install_fake_swarm();
    const int places = int(kMaxWebSeedTasks);
    for (int t = 0; t < 3; ++t) {
        auto& item = add(make_item("w" + std::to_string(t), TorrentStatus::Downloading));
        item.downloaded_bytes = 16;  // no resume scan
        item.web_seeds = {"http://198.51.100.4/a", "http://198.51.100.4/b",
                          "http://198.51.100.4/c"};
    }
    tick();
    ASSERT_TRUE(wait_until([&] { return fake_->webseed_running == places; }));
    // Later passes find no free place.
    std::this_thread::sleep_for(kPassInterval * 2);
    EXPECT_EQ(fake_->webseed_running.load(), places);
    EXPECT_EQ(webseed_places_->taken(), kMaxWebSeedTasks);
    // Two torrents finish: their places go to the third one.
    for (size_t i = 0; i < 2; ++i) {
        auto rt = runtime(i);
        RuntimeLock lock(*rt);
        if (rt->status == TorrentStatus::Downloading) rt->status = TorrentStatus::Seeding;
    }
    const auto third = runtime(2);
    ASSERT_TRUE(
        wait_until([&] { return fake_->webseed_running == 3 && webseed_places_->taken() == 3; }));
    EXPECT_LE(fake_->webseed_peak.load(), places);
    // The third one seeds too: no web seed task is left.
    {
        RuntimeLock lock(*third);
        third->status = TorrentStatus::Seeding;
    }
    EXPECT_TRUE(wait_until([&] { return webseed_places_->taken() == 0; }));
    EXPECT_EQ(fake_->webseed_running.load(), 0);
}

TEST_F(EngineCoreTest, EmptySeamsStartNothingAndTheWorkerStillEnds) {
    // The seams hold empty functions, and calling an empty std::function throws, so the worker has
    // to test each one before use.
    use_seams({});
    auto& item = add(make_item("a", TorrentStatus::Downloading));
    item.downloaded_bytes = 16;
    item.web_seeds = {"http://198.51.100.4/x"};
    item.trackers.resize(1);
    tick();
    auto rt = runtime();
    EXPECT_TRUE(worker_running(rt));
    EXPECT_TRUE(wait_until([&] {
        RuntimeLock lock(*rt);
        // The announce stamp is set although no tracker function exists to call, which shows that
        // the worker has reached its loop.
        return rt->last_announce.has_value();
    }));
    engine_->stop_torrent(item.id);
    EXPECT_TRUE(wait_until([&] { return !worker_running(rt); }));
}

TEST_F(EngineCoreTest, WorkerAnnouncesToEveryTrackerAndAgainOnRequest) {
    auto& item = add(make_item("a", TorrentStatus::Downloading));
    item.downloaded_bytes = 16;
    item.uploaded_bytes = 5;
    item.trackers.resize(2);
    item.trackers[0].url = "http://198.51.100.1/announce";
    item.trackers[1].url = "udp://198.51.100.2:6969";
    tick(6881);
    ASSERT_TRUE(wait_until([&] { return fake_->announce_count() == 2; }));
    {
        std::lock_guard lock(fake_->mutex);
        std::set<size_t> indexes;
        for (const auto& request : fake_->announces) {
            indexes.insert(request.tracker_index);
            EXPECT_EQ(request.url, item.trackers[request.tracker_index].url);
            EXPECT_EQ(request.info_hash, item.info_hash_bytes);
            EXPECT_EQ(request.port, 6881);
            EXPECT_EQ(request.downloaded, 16u);
            EXPECT_EQ(request.uploaded, 5u);
            EXPECT_EQ(request.left, 48u);
            EXPECT_EQ(std::string(request.peer_id.begin(), request.peer_id.begin() + 8),
                      "-QZ1100-");
            EXPECT_EQ(request.event, AnnounceEvent::Started);
            EXPECT_EQ(request.numwant, 200u) << "no candidates yet";
        }
        EXPECT_EQ(indexes, (std::set<size_t>{0, 1}));
    }
    engine_->request_reannounce("no-such-id");
    EXPECT_FALSE(engine_->runtime_of("no-such-id"));
    engine_->request_reannounce(item.id);
    ASSERT_TRUE(wait_until([&] { return fake_->announce_count() == 4; }));
    {
        std::lock_guard lock(fake_->mutex);
        EXPECT_EQ(fake_->announces[2].event, AnnounceEvent::None);
        EXPECT_EQ(fake_->announces[3].event, AnnounceEvent::None);
    }
    // A pause tells both trackers that the task stopped.
    items_[0].status = TorrentStatus::Paused;
    tick(6881);
    ASSERT_TRUE(wait_until([&] { return fake_->announce_count() == 6; }));
    std::lock_guard lock(fake_->mutex);
    EXPECT_EQ(fake_->announces[4].event, AnnounceEvent::Stopped);
    EXPECT_EQ(fake_->announces[5].event, AnnounceEvent::Stopped);
}

// On the budget's clock: `started`, a regular announce once the tracker's
// interval has passed, one `completed` when the download finishes, and
// `stopped` on pause.
TEST_F(EngineCoreTest, EachTrackerIsAskedAtItsIntervalWithItsEvents) {
    auto seconds = std::make_shared<std::atomic<int64_t>>(3600);
    // The workers plan on the budget's clock (read from their threads).
    budget_ = std::make_shared<AnnounceBudget>(
        0, [seconds] { return SteadyClock::time_point{} + std::chrono::seconds(seconds->load()); });
    TaskSeams seams = seams_;
    auto inner = seams.tracker_task;
    seams.tracker_task =
        [inner](const AnnounceRequest& request,
                std::shared_ptr<TorrentRuntime> runtime) -> Result<AnnounceResult, TrackerFailure> {
        (void)inner(request, std::move(runtime));
        AnnounceResult result;
        result.interval = 900;
        return result;
    };
    use_seams(seams);
    auto& item = add(make_item("a", TorrentStatus::Downloading));
    item.downloaded_bytes = 16;
    item.trackers.resize(1);
    item.trackers[0].url = "http://198.51.100.1/announce";
    tick();
    auto event_of = [&](size_t n) {
        std::lock_guard lock(fake_->mutex);
        return fake_->announces.at(n).event;
    };
    ASSERT_TRUE(wait_until([&] { return fake_->announce_count() == 1; }));
    EXPECT_EQ(event_of(0), AnnounceEvent::Started);

    *seconds += 900;
    ASSERT_TRUE(wait_until([&] { return fake_->announce_count() == 2; }));
    EXPECT_EQ(event_of(1), AnnounceEvent::None);

    auto rt = runtime();
    for (uint64_t index = 0; index < 4; ++index) {
        uint64_t epoch = 0;
        {
            RuntimeLock lock(*rt);
            epoch = rt->run_epoch;
            rt->pieces.claim(index);
        }
        finish_piece(*rt, index, 16, PieceState::Verified, std::nullopt, epoch);
    }
    ASSERT_TRUE(wait_until([&] { return fake_->announce_count() == 3; }));
    EXPECT_EQ(event_of(2), AnnounceEvent::Completed);
    {
        std::lock_guard lock(fake_->mutex);
        EXPECT_EQ(fake_->announces[2].left, 0u);
    }

    items_[0].status = TorrentStatus::Paused;
    tick();
    ASSERT_TRUE(wait_until([&] { return fake_->announce_count() == 4; }));
    EXPECT_EQ(event_of(3), AnnounceEvent::Stopped);
}

// The choking rounds run on the workers' clock (the budget's): a round
// every 10 s decides the slots into the sessions' records and starts their
// counters again; the optimistic slot moves every 30 s.
TEST_F(EngineCoreTest, ChokingRoundsRunOnTheWorkersClock) {
    auto seconds = std::make_shared<std::atomic<int64_t>>(3600);
    budget_ = std::make_shared<AnnounceBudget>(
        0, [seconds] { return SteadyClock::time_point{} + std::chrono::seconds(seconds->load()); });
    use_seams(seams_);
    add(make_item("c", TorrentStatus::Downloading)).downloaded_bytes = 16;
    tick();
    auto rt = runtime();
    ASSERT_TRUE(rt);
    // Returns once a whole pass has run after the call: the first wake may
    // land during a pass, the second is taken only after the next one.
    auto full_pass = [&] {
        for (int n = 0; n < 2; ++n) {
            {
                RuntimeLock lock(*rt);
                wake_worker(*rt);
            }
            if (!wait_until([&] {
                    RuntimeLock lock(*rt);
                    return !rt->worker_wake;
                }))
                return false;
        }
        return true;
    };
    // Six interested sessions; 3 to 6 give us the most.
    auto publish = [&] {
        RuntimeLock lock(*rt);
        for (uint64_t id = 1; id <= 6; ++id) {
            ChokeRecord& record = rt->choke_records[id];
            record.remote_interested = true;
            record.received_bytes = id * 1000;
        }
    };
    struct Seen {
        std::set<uint64_t> unchoked;
        size_t undecided = 0;
        uint64_t received = 0;
    };
    auto seen = [&] {
        Seen out;
        RuntimeLock lock(*rt);
        for (const auto& [id, record] : rt->choke_records) {
            if (!record.unchoke) ++out.undecided;
            if (record.unchoke.value_or(false)) out.unchoked.insert(id);
            out.received += record.received_bytes;
        }
        return out;
    };
    ASSERT_TRUE(full_pass());  // the first round, before any session
    publish();
    for (int64_t at : {3600, 3609}) {
        *seconds = at;
        ASSERT_TRUE(full_pass());
        EXPECT_EQ(seen().undecided, 6u) << at;  // no round yet
        EXPECT_EQ(seen().received, 21000u) << at;
    }
    std::optional<uint64_t> optimistic;
    for (int64_t at : {3610, 3620, 3630, 3640}) {
        *seconds = at;
        ASSERT_TRUE(full_pass());
        const Seen now = seen();
        EXPECT_EQ(now.undecided, 0u) << at;
        EXPECT_EQ(now.received, 0u) << at;  // counted afresh
        ASSERT_EQ(now.unchoked.size(), 5u) << at;
        for (uint64_t id : {3, 4, 5, 6}) EXPECT_TRUE(now.unchoked.contains(id)) << at;
        const uint64_t extra = now.unchoked.contains(1) ? 1 : 2;
        EXPECT_TRUE(now.unchoked.contains(extra)) << at;
        if (at == 3610) optimistic = extra;
        // Kept for 30 s, then given to the other waiting peer.
        EXPECT_EQ(extra == *optimistic, at < 3640) << at;
        publish();
    }
}

// Counts with error codes because entries under /proc can vanish while they are read. A failure
// ends the count, and a folder that cannot be opened gives 0. Listing /proc/self/fd also counts
// the descriptor used for the listing, both before and during the test, so it cancels out.
size_t entries_in(const char* folder) {
    std::error_code ec;
    size_t n = 0;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return n;
}

TEST_F(EngineCoreTest, ThousandsOfTrackersTakeAtMostEightThreadsAndSocketsAtATime) {
    constexpr size_t kTrackers = 3000;
    struct Load {
        std::mutex mutex;
        int running = 0;
        int peak = 0;
        std::vector<size_t> order;  // tracker indexes in the order their announce began
    };
    auto load = std::make_shared<Load>();
    TaskSeams seams = seams_;
    // A slow announce holding one UDP socket, as a real one does.
    seams.tracker_task =
        [load](const AnnounceRequest& request,
               std::shared_ptr<TorrentRuntime>) -> Result<AnnounceResult, TrackerFailure> {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        {
            std::lock_guard lock(load->mutex);
            load->peak = std::max(load->peak, ++load->running);
            load->order.push_back(request.tracker_index);
        }
        std::this_thread::sleep_for(1ms);
        {
            std::lock_guard lock(load->mutex);
            --load->running;
        }
        if (fd >= 0) ::close(fd);
        return AnnounceResult{};
    };
    // The process's announce budget would spread these over minutes.
    budget_ = std::make_shared<AnnounceBudget>(0);
    use_seams(seams);
    auto started = [&] {
        std::lock_guard lock(load->mutex);
        return load->order.size();
    };

    const size_t threads_before = entries_in("/proc/self/task");
    const size_t descriptors_before = entries_in("/proc/self/fd");
    auto& item = add(make_item("many", TorrentStatus::Downloading));
    item.trackers.resize(kTrackers);
    for (size_t i = 0; i < kTrackers; ++i)
        item.trackers[i].url = "udp://198.51.100." + std::to_string(1 + i % 200) + ":1337";
    tick();
    size_t peak_threads = 0;
    size_t peak_descriptors = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Every tracker once, then once more after a re-announce.
    for (size_t round = 1; round <= 2; ++round) {
        if (round == 2) engine_->request_reannounce(item.id);
        while (started() < round * kTrackers && std::chrono::steady_clock::now() < deadline) {
            peak_threads = std::max(peak_threads, entries_in("/proc/self/task"));
            peak_descriptors = std::max(peak_descriptors, entries_in("/proc/self/fd"));
            std::this_thread::sleep_for(1ms);
        }
    }
    std::vector<size_t> order;
    int peak = 0;
    {
        std::lock_guard lock(load->mutex);
        order = load->order;
        peak = load->peak;
    }
    ASSERT_GE(order.size(), 2 * kTrackers);
    EXPECT_LE(peak, 8);
    // Each round announces every tracker once; the second begins after the first.
    for (size_t pass = 0; pass < 2; ++pass) {
        std::vector<size_t> indexes(order.begin() + long(pass * kTrackers),
                                    order.begin() + long((pass + 1) * kTrackers));
        std::sort(indexes.begin(), indexes.end());
        std::vector<size_t> all(kTrackers);
        for (size_t i = 0; i < kTrackers; ++i) all[i] = i;
        EXPECT_EQ(indexes, all) << "pass " << pass;
    }
    // Worker, six fake peer tasks, eight announce runners, and some slack.
    EXPECT_LE(peak_threads, threads_before + 1 + 6 + 8 + 8);
    EXPECT_LE(peak_descriptors, descriptors_before + 8 + 8);
}

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardLimit) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // The soft limit is lowered to 1024 below, so the hard limit has to be clearly higher for the
    // raise to show.
    if (before.rlim_max < 2048) GTEST_SKIP() << "hard limit too low to lower the soft one";
    rlimit lowered = before;
    lowered.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // An EXPECT lets the test go on after a failure, so the last line still puts the process-wide
    // limit back.
    EXPECT_TRUE(raise_open_file_limit());
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    EXPECT_EQ(after.rlim_max, before.rlim_max);
    (void)::setrlimit(RLIMIT_NOFILE, &before);
}

TEST_F(EngineCoreTest, WorkerSwitchesToSeedingWhenEveryPieceIsVerified) {
    auto& item = add(make_item("a", TorrentStatus::Downloading));
    // The record claims 48 bytes although its four pieces are verified. The switch to seeding has
    // to bring the count to 64.
    item.downloaded_bytes = 48;
    item.piece_states.assign(4, PieceState::Verified);
    tick();
    auto rt = runtime();
    ASSERT_TRUE(wait_until([&] {
        RuntimeLock lock(*rt);
        return rt->status == TorrentStatus::Seeding;
    }));
    // The worker changed only the runtime; it takes a tick for the record to follow.
    tick();
    EXPECT_EQ(items_[0].status, TorrentStatus::Seeding);
    EXPECT_EQ(items_[0].downloaded_bytes, 64u);
    EXPECT_TRUE(worker_running(rt));  // a seeding torrent keeps its worker
}

TEST_F(EngineCoreTest, ResumeScanRunsOnlyWithoutVerifiedBytes) {
    std::string payload(64, 'q');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = char('a' + i % 13);
    testing::write_file(scratch_ / "save/payload.bin", payload);
    for (bool has_bytes : {false, true}) {
        items_.clear();
        auto& item = add(make_item(has_bytes ? "kept" : "scanned", TorrentStatus::Downloading));
        for (size_t i = 0; i < 4; ++i)
            item.piece_hashes[i] = sha1(std::string_view(payload).substr(i * 16, 16));
        item.downloaded_bytes = has_bytes ? 1 : 0;
        tick();
        auto rt = runtime();
        if (!has_bytes) {
            ASSERT_TRUE(wait_until([&] {
                RuntimeLock lock(*rt);
                return rt->status == TorrentStatus::Seeding;
            }));
            RuntimeLock lock(*rt);
            EXPECT_EQ(rt->pieces.states(), std::vector<PieceState>(4, PieceState::Verified));
            EXPECT_EQ(rt->downloaded_bytes, 64u);
        } else {
            // The worker reaches its loop (announce stamp) without scanning.
            ASSERT_TRUE(wait_until([&] {
                RuntimeLock lock(*rt);
                return rt->last_announce.has_value();
            }));
            RuntimeLock lock(*rt);
            EXPECT_EQ(rt->pieces.states(), std::vector<PieceState>(4, PieceState::Pending));
            EXPECT_EQ(rt->status, TorrentStatus::Downloading);
        }
        engine_->stop_torrent(item.id);
        ASSERT_TRUE(wait_until([&] { return !worker_running(rt); }));
    }
}

TEST_F(EngineCoreTest, RecheckReplacesTheWorkerAndEndsSeeding) {
    std::string payload(64, 'r');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = char('a' + i % 11);
    testing::write_file(scratch_ / "save/payload.bin", payload);
    auto& item = add(make_item("a", TorrentStatus::Downloading));
    for (size_t i = 0; i < 4; ++i)
        item.piece_hashes[i] = sha1(std::string_view(payload).substr(i * 16, 16));
    item.downloaded_bytes = 16;  // no resume scan: the recheck must find the pieces
    item.download_speed_bps = 3;
    tick();
    auto rt = runtime();
    add_due_candidates(*rt, 6);
    ASSERT_TRUE(wait_until([&] { return fake_->peer_tasks == 6; }));

    engine_->start_recheck(items_[0]);
    EXPECT_EQ(items_[0].status, TorrentStatus::Checking);
    EXPECT_EQ(items_[0].downloaded_bytes, 0u);
    EXPECT_EQ(items_[0].download_speed_bps, 0u);
    EXPECT_EQ(items_[0].piece_states, std::vector<PieceState>(4, PieceState::Pending));
    {
        RuntimeLock lock(*rt);
        EXPECT_EQ(rt->status, TorrentStatus::Checking);
        EXPECT_EQ(rt->downloaded_bytes, 0u);
        EXPECT_FALSE(rt->worker_running);
    }
    tick();
    ASSERT_TRUE(wait_until([&] {
        RuntimeLock lock(*rt);
        return rt->status == TorrentStatus::Seeding && !rt->worker_running;
    }));
    tick();
    EXPECT_EQ(items_[0].status, TorrentStatus::Seeding);
    EXPECT_EQ(items_[0].downloaded_bytes, 64u);
    EXPECT_EQ(items_[0].piece_states, std::vector<PieceState>(4, PieceState::Verified));
    EXPECT_TRUE(worker_running(rt));  // the tick started a new worker, not a second recheck
    ASSERT_TRUE(wait_until([&] { return fake_->peer_tasks == 12; }));
}

TEST_F(EngineCoreTest, RecordInCheckingStartsARecheckOnItsFirstTick) {
    auto& item = add(make_item("a", TorrentStatus::Checking));
    // The record claims complete data, but the save folder holds no file, so the recheck must not
    // trust these states.
    item.piece_states.assign(4, PieceState::Verified);
    item.downloaded_bytes = 64;
    tick();
    auto rt = runtime();
    // The recheck task is started by the first tick and owns the flag until it has finished.
    ASSERT_TRUE(wait_until([&] {
        RuntimeLock lock(*rt);
        return !rt->worker_running;
    }));
    tick();  // nothing on disk: nothing verified
    EXPECT_EQ(items_[0].status, TorrentStatus::Downloading);
    EXPECT_EQ(items_[0].downloaded_bytes, 0u);
    EXPECT_EQ(items_[0].piece_states, std::vector<PieceState>(4, PieceState::Pending));
}

// A recheck without a free place waits in Checking with no thread, and
// starts at a tick once one is free.
TEST_F(EngineCoreTest, ARecheckWaitsForAPlace) {
    recheck_places_ = std::make_shared<TaskGate>(1);
    fake_ = install_fake_swarm();
    ASSERT_TRUE(recheck_places_->try_take());  // held by someone else
    auto& item = add(make_item("a", TorrentStatus::Checking));
    item.piece_states.assign(4, PieceState::Verified);
    item.downloaded_bytes = 64;
    for (int n = 0; n < 3; ++n) tick();
    auto rt = runtime();
    {
        RuntimeLock lock(*rt);
        EXPECT_EQ(rt->status, TorrentStatus::Checking);
        EXPECT_FALSE(rt->worker_running);
        EXPECT_EQ(rt->owner_generation, 0u);  // never started
    }
    recheck_places_->give_back();
    tick();
    ASSERT_TRUE(wait_until([&] {
        RuntimeLock lock(*rt);
        return rt->status == TorrentStatus::Downloading && !rt->worker_running;
    }));
    // The place is given back once the recheck has ended.
    EXPECT_TRUE(wait_until([&] { return recheck_places_->taken() == 0; }));
}

TEST_F(EngineCoreTest, AnOldWorkerNeverClearsTheFlagOfANewerOwner) {
    for (bool taken_over : {true, false}) {
        fake_ = install_fake_swarm();
        auto item = make_item("own", TorrentStatus::Downloading);
        item.save_dir = (scratch_ / "save").string();
        auto rt = std::make_shared<TorrentRuntime>();
        testing::set_piece_states(*rt, item.piece_states);
        rt->status = TorrentStatus::Downloading;
        rt->downloaded_bytes = 16;
        rt->worker_running = true;
        rt->owner_generation = 1;
        add_due_candidates(*rt, 6);
        auto context = std::make_shared<WorkerContext>();
        context->seams = seams_;
        context->announce_budget = std::make_shared<AnnounceBudget>();
        context->stops = std::make_shared<StopAnnounces>();
        context->passing = std::make_shared<StopAnnounces>();
        context->preps = std::make_shared<JobScheduler>(1);
        context->passes = std::make_shared<JobScheduler>(2);
        context->announces = std::make_shared<JobScheduler>(1);
        ASSERT_TRUE(start_torrent_worker(item, rt, context, 0, 1, 0));
        bool started = wait_until([&] { return fake_->peer_tasks == 6; });
        {
            RuntimeLock lock(*rt);
            if (taken_over) {
                // What the tick does when it starts a recheck task.
                rt->owner_generation = 2;
                rt->status = TorrentStatus::Checking;
            } else {
                rt->status = TorrentStatus::Paused;
            }
        }
        // The worker's last job is gone once it has ended.
        EXPECT_TRUE(wait_until(
            [&] { return context->preps->job_count() == 0 && context->passes->job_count() == 0; }));
        EXPECT_TRUE(started);
        EXPECT_EQ(worker_running(rt), taken_over);
    }
}

TEST_F(EngineCoreTest, StopTorrentPausesAndForgetsTheRuntime) {
    auto& item = add(make_item("a", TorrentStatus::Downloading));
    item.downloaded_bytes = 16;
    tick();
    auto rt = runtime();
    add_due_candidates(*rt, 6);
    ASSERT_TRUE(wait_until([&] { return fake_->peer_tasks == 6; }));
    engine_->stop_torrent("a");
    EXPECT_FALSE(engine_->runtime_of("a"));
    {
        RuntimeLock lock(*rt);
        EXPECT_EQ(rt->status, TorrentStatus::Paused);
    }
    EXPECT_TRUE(wait_until([&] { return !worker_running(rt); }));
    engine_->stop_torrent("a");  // unknown now: nothing happens
}

TEST_F(EngineCoreTest, PoisonedRuntimeIsSkippedByEveryone) {
    add(make_item("a", TorrentStatus::Completed));
    tick();
    auto rt = runtime();
    // The exception leaves the scope while the lock is held, which marks the runtime as poisoned.
    // The two values written before it stand for a change that was only half made.
    std::thread([&] {
        try {
            RuntimeLock lock(*rt);
            rt->downloaded_bytes = 99;
            rt->status = TorrentStatus::Downloading;
            throw std::runtime_error("fault inside the lock");
        } catch (const std::runtime_error&) {
        }
    }).join();
    EXPECT_TRUE(rt->poisoned);

    items_[0].status = TorrentStatus::Paused;
    tick();
    // The 99 bytes and the Downloading status of the poisoned runtime must not reach the record,
    // which keeps what the user set.
    EXPECT_EQ(items_[0].downloaded_bytes, 0u);
    EXPECT_EQ(items_[0].status, TorrentStatus::Paused);
    EXPECT_FALSE(rt->worker_running);
    // Each of these calls finds the lock not ok and leaves the runtime alone: no piece is claimed,
    // no 16 bytes are added to the 99, and no upload is counted.
    EXPECT_TRUE(claim_pieces(*rt, 4, 0).empty());
    finish_piece(*rt, 0, 16, PieceState::Verified, std::nullopt, 0);
    add_upload(*rt, 10);
    EXPECT_EQ(rt->downloaded_bytes, 99u);
    EXPECT_EQ(rt->uploaded_bytes, 0u);
    EXPECT_EQ(rt->pieces[0], PieceState::Pending);
}

// ---- Listener port and engine lifetime ----

TEST_F(EngineCoreTest, ListenerStartsOncePerPortChange) {
    struct Calls {
        std::mutex mutex;
        std::vector<uint16_t> ports;
    };
    auto calls = std::make_shared<Calls>();
    EngineOptions options;
    options.start_listener = [calls](uint16_t port, std::shared_ptr<TransferEngine::Table> table) {
        EXPECT_TRUE(table);
        std::lock_guard lock(calls->mutex);
        calls->ports.push_back(port);
    };
    {
        // The constructor already starts a listener for 7000, so the tick with the same port adds
        // none. After the tick moves to 7001, ensure_listener(7001) finds nothing to do, and going
        // back to 7000 counts as a change again.
        TransferEngine engine(7000, options);
        std::vector<TorrentItem> none;
        engine.engine_tick(none, 7000);
        engine.engine_tick(none, 7001);
        engine.ensure_listener(7001);
        engine.engine_tick(none, 7000);
    }
    TransferEngine quiet(7002);  // no starter: the port is only recorded
    std::lock_guard lock(calls->mutex);
    EXPECT_EQ(calls->ports, (std::vector<uint16_t>{7000, 7001, 7000}));
}

TEST_F(EngineCoreTest, DroppingTheEngineLetsItsThreadsEnd) {
    std::shared_ptr<TorrentRuntime> rt;
    {
        TransferEngine engine(0, engine_options());
        auto item = make_item("gone", TorrentStatus::Downloading);
        item.save_dir = (scratch_ / "save").string();
        item.downloaded_bytes = 16;
        std::vector<TorrentItem> list = {item};
        engine.engine_tick(list, 0);
        rt = engine.runtime_of("gone");
        ASSERT_TRUE(rt);
        add_due_candidates(*rt, 6);
        ASSERT_TRUE(wait_until([&] { return fake_->peer_tasks == 6; }));
    }
    {
        RuntimeLock lock(*rt);
        EXPECT_EQ(rt->status, TorrentStatus::Paused);
    }
    EXPECT_TRUE(wait_until([&] { return !worker_running(rt); }));
}

}  // namespace
}  // namespace velmora
