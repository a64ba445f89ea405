#include "app/download_queue.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/client_app.hpp"
#include "app/list_rules.hpp"
#include "app_test_env.hpp"
#include "bt_engine/torrent/runtime.hpp"

namespace velmora {
namespace {

using testing::AppTestEnv;

// Tasks are named by one letter each, in the order they were added: "a"
// first. The list holds the newest at the top, as the application keeps it.
// Their kinds: D downloading, M downloading a magnet link's metadata,
// S seeding, P paused.
TorrentItem task(char name, char kind, const std::filesystem::path& save_dir) {
    TorrentItem item;
    item.id = std::string(1, name);
    item.name = item.id;
    item.info_hash = std::string(39, '0') + name;
    item.status = kind == 'S'   ? TorrentStatus::Seeding
                  : kind == 'P' ? TorrentStatus::Paused
                                : TorrentStatus::Downloading;
    item.save_dir = save_dir.string();
    item.piece_length = 16384;
    item.piece_count = 1;
    item.piece_hashes.resize(1);
    // A magnet task's single digest is the zero placeholder; the others'
    // are not.
    if (kind != 'M') item.piece_hashes[0].fill(0xab);
    item.piece_states = {PieceState::Pending};
    if (kind == 'S') item.piece_states = {PieceState::Verified};
    return item;
}

std::vector<TorrentItem> tasks(const std::string& kinds, const std::filesystem::path& save_dir) {
    std::vector<TorrentItem> list;
    for (size_t i = 0; i < kinds.size(); ++i)
        list.insert(list.begin(), task(char('a' + i), kinds[i], save_dir));
    return list;
}

TorrentStatus runtime_status(ClientApp& app, const std::string& id) {
    auto runtime = app.engine().runtime_of(id);
    if (!runtime) return TorrentStatus::Error;
    RuntimeLock lock(*runtime);
    return runtime->status;
}

// A download finishing on its own: the engine's runtime turns Seeding.
void finish(ClientApp& app, const std::string& id) {
    auto runtime = app.engine().runtime_of(id);
    ASSERT_TRUE(runtime);
    RuntimeLock lock(*runtime);
    runtime->status = TorrentStatus::Seeding;
}

// One step, as "pause a", "resume d", "resume_all", "remove b", "limit 3",
// "finish a".
void apply(ClientApp& app, const std::string& step) {
    std::istringstream words(step);
    std::string verb, operand;
    words >> verb >> operand;
    if (verb == "pause") {
        EXPECT_TRUE(app.pause_torrent(operand)) << step;
    } else if (verb == "resume") {
        EXPECT_TRUE(app.resume_torrent(operand)) << step;
    } else if (verb == "resume_all") {
        app.resume_all();
    } else if (verb == "remove") {
        app.apply_action({TorrentActionKind::Remove, operand, false});
    } else if (verb == "limit") {
        app.settings.max_active_downloads = uint32_t(std::stoul(operand));
    } else if (verb == "finish") {
        // The record learns it at this tick; the next one starts the next task.
        finish(app, operand);
        app.tick_now();
    } else {
        ADD_FAILURE() << "unknown step " << step;
    }
    app.tick_now();
}

// The tasks that wait, by name in the order added.
std::string waiting_names(const ClientApp& app) {
    std::string names;
    for (auto it = app.torrents.rbegin(); it != app.torrents.rend(); ++it)
        if (it->queue_waiting) names += it->id;
    return names;
}

TEST(DownloadQueue, TasksAddedEarliestRunFirstAndTheRestWait) {
    struct Case {
        const char* what;
        const char* kinds;
        uint32_t limit;
        std::vector<std::string> steps;
        const char* waiting;  // after the steps
    };
    const std::vector<Case> cases = {
        {"start order: the two added first run", "DDDD", 2, {}, "cd"},
        {"no limit", "DDDD", 0, {}, ""},
        {"a pause frees a place", "DDDD", 2, {"pause a"}, "d"},
        {"a removal frees a place", "DDDD", 2, {"remove b"}, "d"},
        {"a finished download frees a place", "DDDD", 2, {"finish a"}, "d"},
        {"a raised limit starts the next", "DDDD", 2, {"limit 3"}, "d"},
        {"a lowered limit holds the newest back", "DDDD", 3, {"limit 1"}, "bcd"},
        {"a paused task resumed by hand runs past the limit", "PDDD", 2, {"resume a"}, "d"},
        {"a waiting task resumed by hand runs past the limit", "DDDD", 2, {"resume d"}, "c"},
        {"a forced start ends with a pause",
         "DDDD",
         2,
         {"resume d", "pause d", "resume_all"},
         "cd"},
        {"resume all puts tasks back in the queue", "PPDD", 2, {"resume_all"}, "cd"},
        {"a metadata task counts as a download", "MDD", 1, {}, "bc"},
        {"seeding tasks are not limited", "SSDD", 1, {}, "d"},
        {"paused tasks take no place", "PDD", 1, {}, "c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AppTestEnv env;
        ClientApp app({});
        app.settings.max_active_downloads = c.limit;
        app.torrents = tasks(c.kinds, env.save_dir());
        app.tick_now();
        for (const std::string& step : c.steps) apply(app, step);
        EXPECT_EQ(waiting_names(app), c.waiting);
        for (const TorrentItem& item : app.torrents) {
            if (!item.queue_waiting) continue;
            // Held by the engine like a paused task; stored as it was.
            EXPECT_EQ(item.status, TorrentStatus::Downloading) << item.id;
            EXPECT_EQ(runtime_status(app, item.id), TorrentStatus::Paused) << item.id;
            EXPECT_EQ(shown_status_label(item), kQueueWaitingLabel);
        }
        for (const TorrentItem& item : app.torrents) {
            if (item.status == TorrentStatus::Downloading && !item.queue_waiting) {
                EXPECT_EQ(runtime_status(app, item.id), TorrentStatus::Downloading) << item.id;
            }
        }
    }
}

TEST(DownloadQueue, TheLimitIsStoredWithTheSettings) {
    AppTestEnv env;
    {
        ClientApp app({});
        EXPECT_EQ(app.settings.max_active_downloads, 5u);
        app.settings.max_active_downloads = 0;
        app.save_state();
    }
    ClientApp reloaded({});
    EXPECT_EQ(reloaded.settings.max_active_downloads, 0u);
}

}  // namespace
}  // namespace velmora
