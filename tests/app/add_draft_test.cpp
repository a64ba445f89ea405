// The add dialog's rules: what opening a .torrent from the window does with
// the setting on and off, and how the dialog's choices reach the new task.
#include "app/add_draft.hpp"

#include <gtest/gtest.h>

#include "app_test_env.hpp"
#include "bencode/torrent_create.hpp"
#include "bencode/torrent_import.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

class AddDraftTest : public ::testing::Test {
  protected:
    // A torrent of a folder of three files.
    fs::path folder_torrent() {
        const fs::path source = env.root() / "sources" / "album";
        for (const char* name : {"a.flac", "b.flac", "cover.jpg"})
            testing::write_file(source / name, std::string(40000, name[0]));
        fs::path output = env.root() / "album.torrent";
        EXPECT_TRUE(create_torrent_file(source, "", "", output).has_value());
        return output;
    }

    testing::AppTestEnv env;
};

TEST_F(AddDraftTest, TheDialogOpensWithEveryFileTickedAndAddsNothingYet) {
    ClientApp app({});
    EXPECT_TRUE(app.settings.show_add_dialog);
    add_torrent_from_window(app, folder_torrent().string());
    ASSERT_TRUE(app.add_draft.has_value());
    EXPECT_EQ(app.active_dialog, ActiveDialog::AddTorrent);
    EXPECT_TRUE(app.torrents.empty());
    EXPECT_EQ(draft_file_indices(*app.add_draft).size(), 3u);
    EXPECT_EQ(wanted_file_count(*app.add_draft), 3u);
    EXPECT_EQ(app.add_draft->save_dir, app.settings.default_save_dir);
    EXPECT_FALSE(app.add_draft->paused);
    cancel_add_draft(app);
    EXPECT_FALSE(app.add_draft.has_value());
    EXPECT_EQ(app.active_dialog, ActiveDialog::None);
    EXPECT_TRUE(app.torrents.empty());
}

TEST_F(AddDraftTest, WithoutTheDialogOrForAFailureOrADuplicateTheAddHappensAtOnce) {
    ClientApp app({});
    const fs::path torrent = folder_torrent();
    testing::write_file(env.root() / "broken.torrent", "not bencode");
    struct Case {
        std::string path;
        bool dialog_setting;
        size_t tasks_after;
        std::string status_start;
    };
    const std::vector<Case> cases = {
        {(env.root() / "missing.torrent").string(), true, 0, "※ ファイル読み込みエラー: "},
        {(env.root() / "broken.torrent").string(), true, 0, "※ トレント解析エラー: "},
        {torrent.string(), false, 1, "✓ .torrent を追加し実ファイル転送を開始しました: "},
        {torrent.string(), true, 1, "既に同じInfoHashのトレントが登録されています: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        app.settings.show_add_dialog = c.dialog_setting;
        add_torrent_from_window(app, c.path);
        EXPECT_FALSE(app.add_draft.has_value());
        EXPECT_EQ(app.active_dialog, ActiveDialog::None);
        EXPECT_EQ(app.torrents.size(), c.tasks_after);
        EXPECT_TRUE(app.status_message.starts_with(c.status_start)) << app.status_message;
    }
}

TEST_F(AddDraftTest, UntickedFilesAreSkippedAndTheFolderAndPauseAreKept) {
    ClientApp app({});
    const fs::path torrent = folder_torrent();
    struct Case {
        std::vector<uint8_t> wanted;  // after select all / none, then these
        bool none_first;
        std::vector<FilePriority> priorities;
    };
    using F = FilePriority;
    const std::vector<Case> cases = {
        {{1, 1, 1}, false, {F::Normal, F::Normal, F::Normal}},
        {{1, 0, 1}, false, {F::Normal, F::Skip, F::Normal}},
        {{0, 0, 0}, true, {F::Skip, F::Skip, F::Skip}},
    };
    for (const Case& c : cases) {
        add_torrent_from_window(app, torrent.string());
        ASSERT_TRUE(app.add_draft.has_value());
        TorrentAddDraft& draft = *app.add_draft;
        set_all_draft_files(draft, !c.none_first);
        if (!c.none_first) draft.wanted = c.wanted;
        EXPECT_EQ(wanted_file_count(draft),
                  size_t(std::count(c.wanted.begin(), c.wanted.end(), 1)));
        EXPECT_EQ(draft_priorities(draft), c.priorities);
        if (&c == &cases.back()) {
            // The last one is added, into a folder of its own and paused.
            draft.save_dir = "  " + (env.root() / "elsewhere").string() + " ";
            draft.paused = true;
            const AddOutcome outcome = confirm_add_draft(app);
            ASSERT_EQ(outcome.kind, AddOutcomeKind::Added);
        } else {
            cancel_add_draft(app);
        }
    }
    ASSERT_EQ(app.torrents.size(), 1u);
    const TorrentItem& task = app.torrents.front();
    EXPECT_EQ(task.save_dir, (env.root() / "elsewhere").string());
    EXPECT_EQ(task.status, TorrentStatus::Paused);
    for (const TorrentFileEntry& file : task.files) EXPECT_EQ(file.priority, F::Skip);
    EXPECT_EQ(app.active_dialog, ActiveDialog::None);
    EXPECT_FALSE(app.add_draft.has_value());
    // Stored as chosen.
    const PersistedState stored = env.stored_state();
    ASSERT_EQ(stored.torrents.size(), 1u);
    EXPECT_EQ(stored.torrents[0].files[1].priority, F::Skip);
    // The info dictionary kept for peers is the file's own, as it stands in it.
    const std::string bytes = testing::read_file(torrent);
    const std::vector<uint8_t> raw(bytes.begin(), bytes.end());
    const auto imported = import_torrent(raw, "");
    ASSERT_TRUE(imported.has_value());
    const fs::path kept = env.state_file().parent_path() / "metadata" / (task.info_hash + ".info");
    EXPECT_EQ(testing::read_file(kept),
              std::string(imported->info_bytes.begin(), imported->info_bytes.end()));
}

}  // namespace
}  // namespace velmora
