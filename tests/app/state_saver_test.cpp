#include "app/state_saver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/client_app.hpp"
#include "app_test_env.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::AppTestEnv;

// A writer that holds every save until the test lets it go (at most 10 s,
// so a save that blocked its caller ends the test instead of hanging it).
class SlowWriter {
  public:
    StateWriter writer() {
        return [this](const StateSnapshot& snapshot) -> Result<void> {
            std::unique_lock lock(mutex_);
            ++started_;
            ++in_flight_;
            most_in_flight_ = std::max(most_in_flight_, in_flight_);
            changed_.notify_all();
            const bool released = changed_.wait_for(lock, 10s, [&] { return open_; });
            --in_flight_;
            if (!released) ++timed_out_;
            last_tasks_ = snapshot.state.torrents.size();
            if (failing_) return fail("disk full");
            ++written_;
            return {};
        };
    }
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void hold() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void set_failing(bool failing) {
        std::lock_guard lock(mutex_);
        failing_ = failing;
    }
    // Waits (bounded) until `n` saves have started.
    bool wait_started(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return started_ >= n; });
    }
    int started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    int written() {
        std::lock_guard lock(mutex_);
        return written_;
    }
    int most_in_flight() {
        std::lock_guard lock(mutex_);
        return most_in_flight_;
    }
    int timed_out() {
        std::lock_guard lock(mutex_);
        return timed_out_;
    }
    size_t last_tasks() {
        std::lock_guard lock(mutex_);
        return last_tasks_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    bool failing_ = false;
    int started_ = 0, in_flight_ = 0, most_in_flight_ = 0, written_ = 0, timed_out_ = 0;
    size_t last_tasks_ = 0;
};

TorrentItem task(const std::string& id) {
    TorrentItem item;
    item.id = id;
    item.name = id;
    item.status = TorrentStatus::Paused;
    item.piece_count = 3;
    item.piece_hashes.assign(3, InfoHashBytes{});
    item.piece_hashes[2].fill(0x5a);
    item.piece_states.assign(3, PieceState::Pending);
    // Full histories of zeros: the periodic ticks change nothing.
    item.speed_history_down.assign(kSpeedHistoryLength, 0.0f);
    item.speed_history_up.assign(kSpeedHistoryLength, 0.0f);
    return item;
}

// The interface thread hands a save over and goes on while it is written;
// what changes meanwhile goes into one later save, not a second one at once.
TEST(BackgroundSave, TheInterfaceThreadDoesNotWaitForTheWriter) {
    AppTestEnv env;
    auto slow = std::make_shared<SlowWriter>();
    {
        ClientApp app({}, {}, SaveOptions{true, slow->writer()});
        app.torrents = {task("a")};
        app.save_state();  // returns while the writer holds the save
        ASSERT_TRUE(slow->wait_started(1));
        EXPECT_TRUE(app.has_unsaved_changes());

        // More edits and saves while one is in flight: none starts.
        app.torrents.push_back(task("b"));
        app.save_state();
        auto now = app.last_tick;
        for (int i = 0; i < 20; ++i) app.tick_if_due(now += 400ms);
        EXPECT_EQ(slow->started(), 1);

        slow->release();
        app.flush_saves();  // the final save: waits, then writes what is left
        EXPECT_EQ(slow->started(), 2);
        EXPECT_EQ(slow->last_tasks(), 2u);
        EXPECT_FALSE(app.has_unsaved_changes());
    }
    EXPECT_EQ(slow->timed_out(), 0);
    EXPECT_EQ(slow->most_in_flight(), 1);
}

// Saves that follow each other closely start at most once every 5 s.
TEST(BackgroundSave, AtMostOneSaveEveryFiveSeconds) {
    AppTestEnv env;
    auto slow = std::make_shared<SlowWriter>();
    slow->release();
    ClientApp app({}, {}, SaveOptions{true, slow->writer()});
    app.torrents = {task("a")};
    app.save_state();
    ASSERT_TRUE(slow->wait_started(1));
    app.flush_saves();
    ASSERT_EQ(slow->written(), 1);

    // A second explicit save right after: held back until 5 s after the first.
    app.torrents[0].name = "renamed";
    app.save_state();
    EXPECT_TRUE(app.save_waiting());
    app.flush_saves();  // exit: the held save is written now
    EXPECT_FALSE(app.save_waiting());
    EXPECT_EQ(slow->written(), 2);
}

// A failed background save is reported once per streak, at the tick that
// collects it, and the changes stay pending.
TEST(BackgroundSave, AFailureIsReportedOnceAndStaysPending) {
    AppTestEnv env;
    auto slow = std::make_shared<SlowWriter>();
    slow->release();
    slow->set_failing(true);
    ClientApp app({}, {}, SaveOptions{true, slow->writer()});
    app.torrents = {task("a")};
    app.flush_saves();
    app.save_state();
    app.flush_saves();
    EXPECT_EQ(app.status_message, "※ 状態ファイルを保存できません: disk full");
    EXPECT_TRUE(app.has_unsaved_changes());
    app.status_message = "later";
    auto now = app.last_tick;
    for (int i = 0; i < 15; ++i) app.tick_if_due(now += 400ms);  // a periodic save, failing too
    app.flush_saves();
    EXPECT_EQ(app.status_message, "later");
    slow->set_failing(false);
    for (int i = 0; i < 15; ++i) app.tick_if_due(now += 400ms);
    app.flush_saves();
    EXPECT_FALSE(app.has_unsaved_changes());
}

// A save shares each task's digests with the one before while they stay the
// same; a record given new digests is copied afresh.
TEST(StateSnapshot, DigestsAreSharedWhileUnchanged) {
    StateSaver saver(SaveOptions{});
    std::vector<TorrentItem> torrents = {task("a"), task("b")};
    const StateSnapshot first = saver.snapshot(AppSettings{}, torrents);
    ASSERT_EQ(first.digests.size(), 2u);
    EXPECT_EQ(*first.digests[0], torrents[0].piece_hashes);
    EXPECT_TRUE(first.state.torrents[0].piece_hashes.empty());
    EXPECT_EQ(torrents[0].piece_hashes.size(), 3u);  // lent and given back

    torrents.insert(torrents.begin(), task("c"));  // moves the records, not their digests
    torrents[2].piece_hashes = std::vector<InfoHashBytes>(5, InfoHashBytes{7});  // "b" rebuilt
    const StateSnapshot second = saver.snapshot(AppSettings{}, torrents);
    EXPECT_EQ(second.digests[1].get(), first.digests[0].get());
    EXPECT_NE(second.digests[2].get(), first.digests[1].get());
    EXPECT_EQ(*second.digests[2], torrents[2].piece_hashes);

    // What is written is the records' own digests.
    EXPECT_EQ(serialize_state(second), serialize_state(PersistedState{AppSettings{}, torrents}));
}

}  // namespace
}  // namespace velmora
