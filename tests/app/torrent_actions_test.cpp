#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/client_app.hpp"
#include "app/dialog_actions.hpp"
#include "app/payload_delete.hpp"
#include "app_test_env.hpp"
#include "bt_engine/torrent/piece_store.hpp"
#include "bt_engine/torrent/runtime.hpp"
#include "bt_engine/torrent/task_seams.hpp"
#include "testing/wait.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::AppTestEnv;
using testing::read_file;
using testing::write_file;

// A record made by hand: no files, so its worker has nothing to do.
TorrentItem synthetic(const std::string& id, TorrentStatus status, const fs::path& save_dir) {
    TorrentItem item;
    item.id = id;
    item.name = "task-" + id;
    item.info_hash = std::string(40 - id.size(), '0') + id;
    item.status = status;
    item.save_dir = save_dir.string();
    // Speeds other than zero, so that pausing has something visible to reset.
    item.download_speed_bps = 1000;
    item.upload_speed_bps = 2000;
    item.piece_length = 16384;
    // One piece, one digest and one state: the three must agree, or the record counts as
    // inconsistent and cannot run.
    item.piece_count = 1;
    item.piece_hashes.resize(1);
    item.piece_states = {PieceState::Pending};
    return item;
}

// The path is stored exactly as given, without any check, so tests can also list paths that lead
// out of the save folder.
TorrentFileEntry file_entry(const std::string& relative_path) {
    TorrentFileEntry entry;
    entry.relative_path = relative_path;
    return entry;
}

// Reads the engine's own view of a task, which may lag behind the list record until the next
// synchronise. A task without a runtime also gives Error, so an expected Error does not prove that
// a runtime exists.
TorrentStatus runtime_status(ClientApp& app, const std::string& id) {
    auto runtime = app.engine().runtime_of(id);
    if (!runtime) return TorrentStatus::Error;
    // Worker threads share the runtime, so its status is read under the lock.
    RuntimeLock lock(*runtime);
    return runtime->status;
}

// ---- Card and row buttons ----

TEST(PauseResume, PauseZeroesSpeedsAndWaitsForTheNextTick) {
    AppTestEnv env;
    ClientApp app({});
    app.torrents.push_back(synthetic("a", TorrentStatus::Downloading, env.save_dir()));
    // Putting a record straight into the list tells the engine nothing; this call creates the
    // runtime that is checked below.
    app.synchronise();
    // synchronise has just saved, so the file is deleted to tell whether pausing saves by itself.
    fs::remove(env.state_file());

    ASSERT_TRUE(app.pause_torrent("a"));
    EXPECT_EQ(app.torrents[0].status, TorrentStatus::Paused);
    EXPECT_EQ(app.torrents[0].download_speed_bps, 0u);
    EXPECT_EQ(app.torrents[0].upload_speed_bps, 0u);
    EXPECT_EQ(app.status_message, "■ 一時停止しました: task-a");
    EXPECT_EQ(runtime_status(app, "a"), TorrentStatus::Downloading);  // engine not told yet
    EXPECT_FALSE(fs::exists(env.state_file()));                       // nor saved

    EXPECT_FALSE(app.pause_torrent("a"));  // already paused: no pause button
    EXPECT_FALSE(app.pause_torrent("unknown"));
    app.synchronise();  // what the torrent menu does next
    EXPECT_EQ(runtime_status(app, "a"), TorrentStatus::Paused);
    EXPECT_TRUE(fs::exists(env.state_file()));
}

// Seeding needs a known total and at least that many bytes: 100 of 100 and 150 of 100 qualify, 99
// of 100 does not. A total of 0 leads to Downloading even with 5 bytes recorded, since the size is
// unknown.
TEST(PauseResume, ResumeChoosesSeedingOnlyWhenEveryByteIsThere) {
    struct Case {
        uint64_t total;
        uint64_t downloaded;
        TorrentStatus expected;
    };
    const std::vector<Case> cases = {
        {100, 100, TorrentStatus::Seeding},    {100, 150, TorrentStatus::Seeding},
        {100, 99, TorrentStatus::Downloading}, {0, 0, TorrentStatus::Downloading},
        {0, 5, TorrentStatus::Downloading},    {UINT64_MAX, UINT64_MAX, TorrentStatus::Seeding},
    };
    AppTestEnv env;
    ClientApp app({});
    for (const Case& c : cases) {
        TorrentItem item = synthetic("r", TorrentStatus::Paused, env.save_dir());
        item.total_bytes = c.total;
        item.downloaded_bytes = c.downloaded;
        // The list is replaced for each case and never synchronised, so the result comes from the
        // record alone.
        app.torrents = {item};
        ASSERT_TRUE(app.resume_torrent("r"));
        EXPECT_EQ(app.torrents[0].status, c.expected) << c.total << " " << c.downloaded;
        EXPECT_EQ(app.status_message, "▶ 再開しました: task-r");
        EXPECT_FALSE(app.resume_torrent("r"));  // no longer paused
    }
}

// ---- List header ----

std::vector<TorrentItem> one_of_each(const fs::path& save_dir) {
    std::vector<TorrentItem> items = {
        synthetic("1", TorrentStatus::Downloading, save_dir),
        synthetic("2", TorrentStatus::Seeding, save_dir),
        synthetic("3", TorrentStatus::Completed, save_dir),
        synthetic("4", TorrentStatus::Paused, save_dir),
        synthetic("5", TorrentStatus::Error, save_dir),
        synthetic("6", TorrentStatus::Paused, save_dir),
    };
    // The second paused task has all its 10 bytes while the first has a total of 0, so resuming
    // must send them to different statuses.
    items[5].total_bytes = 10;
    items[5].downloaded_bytes = 10;
    return items;
}

// Completed, paused and failed tasks keep their status. Unlike a single pause, the bulk one also
// updates the engine and saves.
TEST(BulkActions, PauseAllTouchesOnlyDownloadingAndSeeding) {
    AppTestEnv env;
    ClientApp app({});
    app.torrents = one_of_each(env.save_dir());
    app.synchronise();
    for (TorrentItem& item : app.torrents) item.upload_speed_bps = 2000;
    fs::remove(env.state_file());

    app.pause_all();
    const std::vector<TorrentStatus> expected = {TorrentStatus::Paused,    TorrentStatus::Paused,
                                                 TorrentStatus::Completed, TorrentStatus::Paused,
                                                 TorrentStatus::Error,     TorrentStatus::Paused};
    // Both views are compared without a synchronise in the test, so pause_all must have done that
    // itself.
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(app.torrents[i].status, expected[i]) << i;
        EXPECT_EQ(runtime_status(app, app.torrents[i].id), expected[i]) << i;  // ticked
    }
    EXPECT_EQ(app.status_message, "■ すべてのタスクを一時停止しました");
    ASSERT_TRUE(fs::exists(env.state_file()));
    // The saved copy already holds the new status, which means the records were changed before the
    // save.
    EXPECT_EQ(env.stored_state().torrents[1].status, TorrentStatus::Paused);
}

TEST(BulkActions, ResumeAllTouchesOnlyPaused) {
    AppTestEnv env;
    ClientApp app({});
    app.torrents = one_of_each(env.save_dir());
    app.synchronise();
    fs::remove(env.state_file());

    app.resume_all();
    // The fourth task has no known size and goes to Downloading; the sixth has 10 of 10 bytes and
    // goes to Seeding.
    const std::vector<TorrentStatus> expected = {
        TorrentStatus::Downloading, TorrentStatus::Seeding, TorrentStatus::Completed,
        TorrentStatus::Downloading, TorrentStatus::Error,   TorrentStatus::Seeding};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(app.torrents[i].status, expected[i]) << i;
        EXPECT_EQ(runtime_status(app, app.torrents[i].id), expected[i]) << i;
    }
    EXPECT_EQ(app.status_message, "▶ すべてのタスクを再開しました");
    EXPECT_TRUE(fs::exists(env.state_file()));
}

// ---- Deferred actions ----

TEST(ApplyAction, RemoveKeepsFilesAndMovesTheSelection) {
    AppTestEnv env;
    ClientApp app({});
    // New tasks go to the front of the list and become selected, so the second one added is
    // torrents[0] below.
    app.add_torrent_file(env.make_torrent("keep.bin", "keep me"));
    app.add_torrent_file(env.make_torrent("top.bin", "top"));
    // Puts a payload in place for a removal that must leave it alone.
    write_file(env.save_dir() / "top.bin", "top");
    const std::string top_id = app.torrents[0].id;
    const std::string next_id = app.torrents[1].id;
    ASSERT_EQ(app.selected_torrent_id, top_id);

    app.apply_action({TorrentActionKind::Remove, top_id, false});
    ASSERT_EQ(app.torrents.size(), 1u);
    EXPECT_EQ(app.selected_torrent_id, next_id);
    EXPECT_EQ(app.status_message, "✓ トレントタスクをリストから削除しました");
    EXPECT_TRUE(fs::exists(env.save_dir() / "top.bin"));
    // The engine must forget the task as well, otherwise its workers would go on without a record
    // in the list.
    EXPECT_EQ(app.engine().runtime_of(top_id), nullptr);
    EXPECT_EQ(env.stored_state().torrents.size(), 1u);

    // With the last task gone there is nothing to select, so the selection becomes empty instead
    // of keeping a dead id.
    app.apply_action({TorrentActionKind::Remove, next_id, false});
    EXPECT_TRUE(app.torrents.empty());
    EXPECT_FALSE(app.selected_torrent_id.has_value());
}

TEST(ApplyAction, RemoveOfAnUnselectedTaskKeepsTheSelection) {
    AppTestEnv env;
    ClientApp app({});
    app.add_torrent_file(env.make_torrent("old.bin", "old"));
    app.add_torrent_file(env.make_torrent("new.bin", "new"));
    const std::string selected = *app.selected_torrent_id;
    // Index 1 is the older task; the newer one at the front holds the selection.
    app.apply_action({TorrentActionKind::Remove, app.torrents[1].id, false});
    EXPECT_EQ(app.selected_torrent_id, selected);
}

TEST(ApplyAction, RemoveWithFilesDeletesOnlyTheTasksOwnFiles) {
    AppTestEnv env;
    ClientApp app({});
    const fs::path save = env.root() / "save";
    const fs::path outside = env.root() / "outside";
    write_file(save / "Album" / "CD1" / "01.flac", "1");
    write_file(save / "Album" / "02.flac", "2");
    write_file(save / "Album" / "unrelated.txt", "not listed");
    write_file(outside / "victim.txt", "must survive");
    write_file(env.root() / "sibling.txt", "must survive");
    write_file(env.root() / "absolute-victim.txt", "must survive");
    fs::create_directory_symlink(outside, save / "Album" / "link");
    fs::create_directories(save / "Album" / "folder-entry");

    TorrentItem item = synthetic("del", TorrentStatus::Seeding, save);
    for (const std::string& path : std::vector<std::string>{
             "Album/CD1/01.flac", "Album/02.flac", "Album/missing.flac", "Album/link/victim.txt",
             "../sibling.txt", "Album/../../sibling.txt",
             (env.root() / "absolute-victim.txt").string(), "Album/folder-entry", ""}) {
        item.files.push_back(file_entry(path));
    }
    app.torrents = {item};
    app.selected_torrent_id = "del";

    app.apply_action({TorrentActionKind::Remove, "del", true});
    EXPECT_TRUE(app.torrents.empty());
    EXPECT_FALSE(app.selected_torrent_id.has_value());
    EXPECT_EQ(app.status_message, "✓ トレントタスクと保存先の実ファイルを削除しました");
    EXPECT_FALSE(fs::exists(save / "Album" / "CD1" / "01.flac"));
    EXPECT_FALSE(fs::exists(save / "Album" / "02.flac"));
    EXPECT_FALSE(fs::exists(save / "Album" / "CD1"));  // empty afterwards
    EXPECT_TRUE(fs::is_directory(save / "Album"));     // still holds others' files
    EXPECT_TRUE(fs::is_directory(save / "Album" / "folder-entry"));
    EXPECT_TRUE(fs::is_symlink(save / "Album" / "link"));
    EXPECT_TRUE(fs::exists(save / "Album" / "unrelated.txt"));
    EXPECT_EQ(read_file(outside / "victim.txt"), "must survive");
    EXPECT_EQ(read_file(env.root() / "sibling.txt"), "must survive");
    EXPECT_EQ(read_file(env.root() / "absolute-victim.txt"), "must survive");
}

// The menu's removal with files only asks; the answer decides.
TEST(ApplyAction, RemoveWithFilesAsksFirst) {
    enum class Answer { Cancel, Confirm, TaskGoneMeanwhile };
    for (Answer answer : {Answer::Cancel, Answer::Confirm, Answer::TaskGoneMeanwhile}) {
        AppTestEnv env;
        ClientApp app({});
        const fs::path save = env.root() / "save";
        write_file(save / "pack" / "a.bin", "a");
        TorrentItem item = synthetic("q", TorrentStatus::Seeding, save);
        item.files = {file_entry("pack/a.bin")};
        app.torrents = {item};
        ask_remove_with_files(app, "q");
        ASSERT_TRUE(app.removal_to_confirm.has_value());
        EXPECT_EQ(app.torrents.size(), 1u);  // nothing happens before the answer
        EXPECT_TRUE(fs::exists(save / "pack" / "a.bin"));
        switch (answer) {
            case Answer::Cancel:
                cancel_removal(app);
                EXPECT_EQ(app.torrents.size(), 1u);
                EXPECT_TRUE(fs::exists(save / "pack" / "a.bin"));
                break;
            case Answer::Confirm:
                confirm_removal(app);
                EXPECT_TRUE(app.torrents.empty());
                EXPECT_FALSE(fs::exists(save / "pack"));
                EXPECT_TRUE(fs::is_directory(save));
                EXPECT_EQ(app.status_message, "✓ トレントタスクと保存先の実ファイルを削除しました");
                break;
            case Answer::TaskGoneMeanwhile:
                app.apply_action({TorrentActionKind::Remove, "q", false});
                confirm_removal(app);
                EXPECT_TRUE(fs::exists(save / "pack" / "a.bin"));
                break;
        }
        EXPECT_FALSE(app.removal_to_confirm.has_value());
    }
}

// A new announce changes nothing worth storing, so the state file must not come back. The same
// message appears for an id that is not in the list.
TEST(ApplyAction, ReAnnounceSavesNothing) {
    AppTestEnv env;
    ClientApp app({});
    app.torrents.push_back(synthetic("a", TorrentStatus::Downloading, env.save_dir()));
    app.synchronise();
    fs::remove(env.state_file());
    app.apply_action({TorrentActionKind::ReAnnounce, "a", false});
    EXPECT_EQ(app.status_message, "✓ 全トラッカーへ即時アナウンス要求を送信しました");
    EXPECT_FALSE(fs::exists(env.state_file()));
    app.apply_action({TorrentActionKind::ReAnnounce, "not-listed", false});
    EXPECT_EQ(app.status_message, "✓ 全トラッカーへ即時アナウンス要求を送信しました");
}

TEST(ApplyAction, RecheckResetsPiecesTicksAndSaves) {
    AppTestEnv env;
    ClientApp app({});
    app.add_torrent_file(env.make_torrent("check.bin", std::string(300000, 'c')));
    const std::string id = app.torrents[0].id;
    // Marks every piece as verified and all bytes as present, so the reset by the recheck can be
    // seen.
    app.torrents[0].piece_states.assign(app.torrents[0].piece_count, PieceState::Verified);
    app.torrents[0].downloaded_bytes = 300000;
    fs::remove(env.state_file());

    app.apply_action({TorrentActionKind::Recheck, id, false});
    EXPECT_EQ(app.status_message, "◆ ディスク上の実ファイル SHA-1 検証を開始: check.bin");
    ASSERT_TRUE(fs::exists(env.state_file()));
    // The stored copy is examined rather than the live record, which the checking thread may go on
    // to change.
    const PersistedState state = env.stored_state();
    ASSERT_EQ(state.torrents.size(), 1u);
    const TorrentItem& stored = state.torrents[0];
    EXPECT_EQ(stored.status, TorrentStatus::Checking);
    // The byte count has to drop together with the piece states, or progress would show 100% while
    // nothing is verified.
    EXPECT_EQ(stored.downloaded_bytes, 0u);
    EXPECT_EQ(
        std::count(stored.piece_states.begin(), stored.piece_states.end(), PieceState::Verified),
        0);
}

// Good pieces are those verified now; damaged ones were held as good before
// and failed; pieces never had are neither.
TEST(ApplyAction, RecheckResultCountsGoodAndDamagedPieces) {
    using P = PieceState;
    const struct {
        std::vector<P> before;
        std::vector<P> after;
        std::string_view text;
    } cases[] = {
        {{P::Verified, P::Verified}, {P::Verified, P::Verified}, "(正常 2 / 破損 0 ピース)"},
        {{P::Verified, P::Verified, P::Verified},
         {P::Verified, P::Pending, P::Pending},
         "(正常 1 / 破損 2 ピース)"},
        {{P::Pending, P::Downloading}, {P::Pending, P::Verified}, "(正常 1 / 破損 0 ピース)"},
        {{}, {P::Pending}, "(正常 0 / 破損 0 ピース)"},
    };
    for (const auto& c : cases) {
        TorrentItem item;
        item.name = "名前.bin";
        item.piece_states = c.after;
        EXPECT_EQ(recheck_result_text(item, c.before),
                  "✓ SHA-1検証完了: 名前.bin " + std::string(c.text));
    }
}

// A recheck that ends reports its result on the status line.
TEST(ApplyAction, RecheckEndsWithItsResult) {
    AppTestEnv env;
    ClientApp app({});
    const std::string content(3 * 262144 + 100, 'c');
    app.add_torrent_file(env.make_torrent("damaged.bin", content),
                         (env.root() / "sources").string());
    TorrentItem& item = app.torrents[0];
    const std::string id = item.id;
    ASSERT_GE(item.piece_count, 2u);
    item.piece_states.assign(item.piece_count, PieceState::Verified);
    std::string damaged = content;
    damaged[0] = 'x';  // the first piece no longer matches
    write_file(env.root() / "sources" / "damaged.bin", damaged);

    app.apply_action({TorrentActionKind::Recheck, id, false});
    ASSERT_TRUE(testing::wait_until([&] {
        app.tick_now();
        return app.find_torrent(id)->status != TorrentStatus::Checking;
    }));
    EXPECT_EQ(app.status_message, "✓ SHA-1検証完了: damaged.bin (正常 " +
                                      std::to_string(app.find_torrent(id)->piece_count - 1) +
                                      " / 破損 1 ピース)");
}

TEST(ApplyAction, RecheckOfATaskRemovedInTheSameFrameOnlyTicksAndSaves) {
    AppTestEnv env;
    ClientApp app({});
    app.add_torrent_file(env.make_torrent("gone.bin", "gone"));
    const std::string id = app.torrents[0].id;
    app.apply_action({TorrentActionKind::Remove, id, false});
    // The removal saved too; without this the later check for the file would pass on its own.
    fs::remove(env.state_file());

    app.apply_action({TorrentActionKind::Recheck, id, false});
    EXPECT_EQ(app.status_message, "✓ トレントタスクをリストから削除しました");
    EXPECT_TRUE(fs::exists(env.state_file()));
    // The recheck must not bring back a runtime for the removed task, and the removal's message
    // stays in place.
    EXPECT_EQ(app.engine().runtime_of(id), nullptr);
}

// A task removed with its files while one of its threads has already passed
// the write check and is about to write: the files go only after that write,
// so nothing is re-created behind the user's back.
TEST(ApplyAction, RemoveWithFilesWaitsForAWriteInFlight) {
    AppTestEnv env;
    struct Gate {
        std::atomic<bool> taken{false};
        std::atomic<bool> checked{false};
        std::atomic<bool> open{false};
    };
    auto gate = std::make_shared<Gate>();
    TaskSeams seams;
    seams.peer_task = [gate](const TorrentItem& item, std::shared_ptr<TorrentRuntime> runtime, int,
                             uint64_t) {
        if (gate->taken.exchange(true)) return;  // the first task writes
        {
            RuntimeLock lock(*runtime);
            if (!accepts_writes(*runtime)) return;
        }
        gate->checked = true;
        for (int i = 0; i < 500 && !gate->open; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string bytes(16, 'p');
        (void)write_piece(item, 0, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), 16));
    };
    EngineOptions engine;
    engine.seams = seams;
    ClientApp app({}, engine);
    TorrentItem item = synthetic("w", TorrentStatus::Downloading, env.root() / "save");
    item.piece_length = 16;
    item.total_bytes = 16;
    item.downloaded_bytes = 16;  // no resume scan
    item.files = {file_entry("payload.bin")};
    item.files[0].size_bytes = 16;
    app.torrents = {item};
    app.synchronise();
    // A peer to try, so that the worker starts a peer task.
    auto runtime = app.engine().runtime_of("w");
    ASSERT_TRUE(runtime);
    {
        RuntimeLock lock(*runtime);
        runtime->candidates.add(SocketAddress::v4(198, 51, 100, 1, 6881), SteadyClock::now());
    }
    for (int i = 0; i < 500 && !gate->checked; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(gate->checked);
    write_file(env.root() / "save" / "payload.bin", "partial download");

    app.apply_action({TorrentActionKind::Remove, "w", true});
    EXPECT_TRUE(fs::exists(env.root() / "save" / "payload.bin"));  // the writer is still there
    gate->open = true;
    bool deleted = false;
    for (int i = 0; i < 1000 && !deleted; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        app.finish_removals(ClientApp::Clock::now(), false);
        deleted = !app.removals_pending();
    }
    ASSERT_TRUE(deleted);
    EXPECT_EQ(app.status_message, "✓ トレントタスクと保存先の実ファイルを削除しました");
    EXPECT_FALSE(fs::exists(env.root() / "save" / "payload.bin"));
}

// Records loaded as Error because they cannot run: pause leaves them alone,
// resume (the card's retry) refuses those a recheck cannot rebuild; a
// recheck rebuilds one whose every piece has its digest and refuses the
// others.
TEST(ApplyAction, UnrunnableRecordsStayErrorUntilARecheckRepairsThem) {
    AppTestEnv env;
    ClientApp app({});
    TorrentItem short_map = synthetic("s", TorrentStatus::Error, env.save_dir());
    short_map.piece_count = 4;
    short_map.piece_hashes.resize(4);
    short_map.error_detail = "状態ファイルの記録が不整合です: piece_states 1 / piece_count 4";
    TorrentItem no_hashes = synthetic("h", TorrentStatus::Error, env.save_dir());
    no_hashes.piece_count = 1000000000000000000ull;
    TorrentItem first = synthetic("d", TorrentStatus::Downloading, env.save_dir());
    TorrentItem duplicate = synthetic("e", TorrentStatus::Error, env.save_dir());
    first.info_hash_bytes[0] = duplicate.info_hash_bytes[0] = 7;
    TorrentItem other_error = synthetic("o", TorrentStatus::Error, env.save_dir());
    app.torrents = {short_map, no_hashes, first, duplicate, other_error};
    app.synchronise();

    for (const char* id : {"s", "h", "e"}) EXPECT_FALSE(app.pause_torrent(id)) << id;
    for (const char* id : {"h", "e"}) {
        EXPECT_FALSE(app.resume_torrent(id)) << id;
        EXPECT_EQ(app.status_message,
                  std::string("※ 記録が不整合なため再開できません: task-") + id);
    }
    app.pause_all();
    app.resume_all();
    EXPECT_TRUE(app.pause_torrent("o"));  // an ordinary error can still be paused
    for (size_t i : {0u, 1u, 3u}) EXPECT_EQ(app.torrents[i].status, TorrentStatus::Error) << i;

    app.apply_action({TorrentActionKind::Recheck, "h", false});
    EXPECT_EQ(app.status_message, "※ 記録が不整合なため検証できません: task-h");
    app.apply_action({TorrentActionKind::Recheck, "e", false});
    EXPECT_EQ(app.status_message, "※ 記録が不整合なため検証できません: task-e");
    EXPECT_EQ(app.find_torrent("h")->status, TorrentStatus::Error);

    app.apply_action({TorrentActionKind::Recheck, "s", false});
    const TorrentItem& repaired = *app.find_torrent("s");
    EXPECT_EQ(repaired.piece_states, std::vector<PieceState>(4, PieceState::Pending));
    EXPECT_FALSE(repaired.error_detail.has_value());
    EXPECT_NE(repaired.status, TorrentStatus::Error);
}

// ---- Retry of a task in Error ----

// The engine stops a task with an error of its own, as a refused write
// does; the record follows at the next tick, in the application's words.
void fail_in_engine(ClientApp& app, const std::string& id) {
    auto runtime = app.engine().runtime_of(id);
    ASSERT_TRUE(runtime);
    {
        RuntimeLock lock(*runtime);
        runtime->status = TorrentStatus::Error;
        runtime->last_error = StoreFailure{StoreError::LinkRefused, "data.bin", {}};
    }
    app.tick_now();
    ASSERT_EQ(app.find_torrent(id)->status, TorrentStatus::Error);
    ASSERT_EQ(app.find_torrent(id)->error_detail,
              "保存先のシンボリックリンクへの書き込みを拒否しました: data.bin");
}

// The engine's tracker reports reach the rows in the application's words.
TEST(EngineRecords, TrackerRowsAreInTheApplicationsWords) {
    AppTestEnv env;
    ClientApp app({});
    TorrentItem item = synthetic("t", TorrentStatus::Downloading, env.save_dir());
    item.trackers.resize(2);
    app.torrents = {item};
    app.synchronise();
    auto runtime = app.engine().runtime_of("t");
    ASSERT_TRUE(runtime);
    {
        RuntimeLock lock(*runtime);
        runtime->tracker_updates = {
            {{std::nullopt, 3, 4}, 0, 1800},
            {{TrackerFailure{TrackerError::UdpConnectTimeout, {}}, 0, 0}, 1, 300},
        };
    }
    app.tick_now();
    const auto& trackers = app.find_torrent("t")->trackers;
    EXPECT_EQ(trackers[0].status_text, "✓ 応答OK (Seeds: 3, Peers: 4)");
    EXPECT_EQ(trackers[1].status_text, "※ UDP Connect応答タイムアウト");
}

bool ticks_until(ClientApp& app, const std::string& id, TorrentStatus status) {
    return testing::wait_until([&] {
        app.tick_now();
        return app.find_torrent(id)->status == status;
    });
}

TEST(Retry, AnErrorFromTheDiskIsVerifiedThenStartedAndItsDetailIsGone) {
    AppTestEnv env;
    ClientApp app({});
    TorrentItem item = synthetic("x", TorrentStatus::Downloading, env.save_dir());
    item.piece_hashes[0].fill(1);  // a real digest, not a magnet placeholder
    app.torrents = {item};
    app.synchronise();
    fail_in_engine(app, "x");

    ASSERT_TRUE(app.resume_torrent("x"));
    EXPECT_EQ(app.torrents[0].status, TorrentStatus::Checking);
    EXPECT_FALSE(app.torrents[0].error_detail.has_value());
    EXPECT_EQ(app.status_message, "◆ SHA-1 再検証のあと再開します: task-x");
    // Nothing is on disk: the recheck ends in Downloading, and the engine
    // does not bring the old detail back.
    ASSERT_TRUE(ticks_until(app, "x", TorrentStatus::Downloading));
    app.tick_now();
    EXPECT_EQ(app.torrents[0].status, TorrentStatus::Downloading);
    EXPECT_FALSE(app.torrents[0].error_detail.has_value());
    EXPECT_FALSE(app.resume_torrent("x"));  // running: nothing to resume
}

TEST(Retry, AMagnetTaskAwaitingItsMetadataStartsAgainWithoutARecheck) {
    AppTestEnv env;
    ClientApp app({});
    app.torrents = {synthetic("m", TorrentStatus::Downloading, env.save_dir())};
    ASSERT_TRUE(awaiting_metadata(app.torrents[0]));
    app.synchronise();
    fail_in_engine(app, "m");

    ASSERT_TRUE(app.resume_torrent("m"));
    EXPECT_EQ(app.torrents[0].status, TorrentStatus::Downloading);
    EXPECT_FALSE(app.torrents[0].error_detail.has_value());
    EXPECT_EQ(app.status_message, "▶ 再開しました: task-m");
    app.tick_now();
    EXPECT_EQ(runtime_status(app, "m"), TorrentStatus::Downloading);
    EXPECT_FALSE(app.torrents[0].error_detail.has_value());
}

TEST(Retry, PauseThenResumeAlsoClearsTheDetail) {
    AppTestEnv env;
    ClientApp app({});
    TorrentItem item = synthetic("p", TorrentStatus::Downloading, env.save_dir());
    item.piece_hashes[0].fill(1);
    app.torrents = {item};
    app.synchronise();
    fail_in_engine(app, "p");

    ASSERT_TRUE(app.pause_torrent("p"));
    app.tick_now();
    ASSERT_TRUE(app.resume_torrent("p"));
    EXPECT_FALSE(app.torrents[0].error_detail.has_value());
    app.tick_now();
    EXPECT_EQ(runtime_status(app, "p"), TorrentStatus::Downloading);
    EXPECT_FALSE(app.torrents[0].error_detail.has_value());
}

// ---- Payload deletion guard on its own ----

// Folders of the task's paths go once empty, deepest first; the save
// directory, folders the task does not name and non-empty ones stay.
TEST(PayloadDelete, RemovesTheTasksFoldersThatAreEmptyAfterwards) {
    AppTestEnv env;
    const fs::path save = env.root() / "save";
    write_file(save / "Show" / "S1" / "E1" / "a.mkv", "a");
    write_file(save / "Show" / "S1" / "b.mkv", "b");
    write_file(save / "Show" / "S2" / "c.mkv", "c");
    write_file(save / "Show" / "S2" / "mine.txt", "the user's");
    fs::create_directories(save / "Show" / "Empty-not-listed");
    fs::create_directories(save / "Other");
    TorrentItem item = synthetic("f", TorrentStatus::Seeding, save);
    for (const char* path : {"Show/S1/E1/a.mkv", "Show/S1/b.mkv", "Show/S2/c.mkv"})
        item.files.push_back(file_entry(path));
    EXPECT_EQ(delete_payload_files(item), 3u);
    EXPECT_FALSE(fs::exists(save / "Show" / "S1"));
    EXPECT_EQ(read_file(save / "Show" / "S2" / "mine.txt"), "the user's");
    EXPECT_TRUE(fs::is_directory(save / "Show" / "Empty-not-listed"));
    EXPECT_TRUE(fs::is_directory(save / "Other"));

    // Once nothing else is left, the torrent's top folder goes too.
    fs::remove(save / "Show" / "S2" / "mine.txt");
    fs::remove(save / "Show" / "Empty-not-listed");
    EXPECT_EQ(delete_payload_files(item), 0u);
    EXPECT_FALSE(fs::exists(save / "Show"));
    EXPECT_TRUE(fs::is_directory(save));
}

TEST(PayloadDelete, EmptySaveDirDeletesNothing) {
    // An empty folder name would make "anything.txt" relative to the current directory of the
    // process, so the guard has to refuse it before any path is built. The result is the number of
    // files deleted.
    AppTestEnv env;
    TorrentItem item = synthetic("x", TorrentStatus::Seeding, "");
    item.files.push_back(file_entry("anything.txt"));
    EXPECT_EQ(delete_payload_files(item), 0u);
}

}  // namespace
}  // namespace velmora
