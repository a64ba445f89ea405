// The association dialog's buttons and the file opening rules on the
// application object, with a recording launcher instead of real children.
#include "app/shell_actions.hpp"

#include <gtest/gtest.h>

#include "app_test_env.hpp"
#include "shell/reveal_open.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

// Gives each test its own environment and list of started children. The application is a local of
// the test body, so it is destroyed before these members and its launcher's captured pointer stays
// valid.
class ShellActionsTest : public ::testing::Test {
  protected:
    // The application's shell services record every child instead of starting it.
    void record_children(ClientApp& app) {
        // Reporting success makes the callers go on to their success message, as they would after
        // a real start.
        app.shell_services.launch = [this](const Argv& argv) {
            started.push_back(argv);
            return true;
        };
        app.shell_services.file_manager_offered = [] { return false; };
    }

    // Builds a task with a single listed file, with the safety state and note chosen by the test.
    // The save folder lies inside the environment, and the file is written there when on_disk is
    // set, so its absence can be tested too.
    TorrentItem task_with(FileSafetyState safety, std::optional<std::string> note, bool on_disk) {
        TorrentItem item;
        item.id = "task";
        item.name = "setup";
        item.save_dir = (env.root() / "save").string();
        TorrentFileEntry file;
        file.relative_path = "dir/setup.exe";
        file.safety_state = safety;
        file.warning_note = std::move(note);
        item.files.push_back(file);
        if (on_disk) testing::write_file(fs::path(item.save_dir) / "dir/setup.exe", "MZ");
        return item;
    }

    testing::AppTestEnv env;
    std::vector<Argv> started;
};

// Opening happens in two steps: open_task_file hands back a pending request without starting
// anything or changing the status line, and confirm_open carries it out.
TEST_F(ShellActionsTest, AFlaggedFileWaitsForConfirmation) {
    ClientApp app({});
    record_children(app);
    TorrentItem item = task_with(FileSafetyState::ExecutableWarning, "※ 実行可能形式 (.exe)", true);
    // Taken after the application is built, because start-up may already have put something in the
    // status line.
    const std::string before = app.status_message;
    auto pending = open_task_file(app, item, 0, OpenCaller::TaskMenu);
    ASSERT_TRUE(pending.has_value());
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(app.status_message, before);
    EXPECT_EQ(pending->warning_note, "※ 実行可能形式 (.exe)");
    const std::string path = item.save_dir + "/dir/setup.exe";
    EXPECT_EQ(pending->path, path);
    // The pending request holds the path and the message, so confirming needs neither the task nor
    // the file index.
    confirm_open(app, *pending);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], (Argv{"xdg-open", path}));
    EXPECT_EQ(app.status_message, "▶ ファイルを開きました: " + path);
}

// A flagged file must not reach the user without an explanation, so an absent note is replaced
// while the request is built.
TEST_F(ShellActionsTest, AFlaggedFileWithoutANoteGetsTheDefaultNote) {
    ClientApp app({});
    record_children(app);
    auto pending =
        open_task_file(app, task_with(FileSafetyState::ExecutableWarning, std::nullopt, true), 0,
                       OpenCaller::FileList);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->warning_note, kExecutableDefaultNote);
    EXPECT_TRUE(pending->status_after_open.empty());  // the file list says nothing
}

// An empty result means there is nothing left to confirm; the single recorded child shows that the
// file was opened.
TEST_F(ShellActionsTest, ASafeFileOpensAtOnce) {
    ClientApp app({});
    record_children(app);
    TorrentItem item = task_with(FileSafetyState::Safe, std::nullopt, true);
    EXPECT_FALSE(open_task_file(app, item, 0, OpenCaller::TaskMenu).has_value());
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(app.status_message, "▶ ファイルを開きました: " + item.save_dir + "/dir/setup.exe");
}

// A file that is not there yet: each caller's own message, nothing started.
TEST_F(ShellActionsTest, MissingFilesShowTheCallersMessage) {
    const std::vector<std::pair<OpenCaller, std::string>> cases = {
        {OpenCaller::TaskMenu, "※ 対象ファイルがまだ保存先に存在しません"},
        {OpenCaller::FileList, "※ ファイルがまだ保存先に存在しません"},
        {OpenCaller::FileRowMenu, "※ ファイルがまだ完了していません"},
    };
    ClientApp app({});
    record_children(app);
    // The file is flagged as well as missing. The existence check must win, or the user would be
    // asked to confirm a file that cannot be opened.
    TorrentItem item = task_with(FileSafetyState::ExecutableWarning, std::nullopt, false);
    for (const auto& [caller, message] : cases) {
        EXPECT_FALSE(open_task_file(app, item, 0, caller).has_value());
        EXPECT_EQ(app.status_message, message);
    }
    EXPECT_TRUE(started.empty());
}

// The task's file was not written, yet the reveal still succeeds and names the save folder.
TEST_F(ShellActionsTest, RevealSaysWhereItOpened) {
    ClientApp app({});
    record_children(app);
    TorrentItem item = task_with(FileSafetyState::Safe, std::nullopt, false);
    reveal_task_folder(app, item);
    EXPECT_EQ(app.status_message, "✓ 保存先を開きました: " + item.save_dir);
    ASSERT_EQ(started.size(), 1u);
}

// A child that cannot be started is reported, never claimed as opened: at
// once, or at the next tick when it failed on the background runner.
TEST_F(ShellActionsTest, FailedStartsSayWhy) {
    ClientApp app({});
    app.shell_services.launch = [](const Argv&) { return false; };
    app.shell_services.file_manager_offered = [] { return false; };
    app.shell_services.run_in_background = [](const std::function<void()>& job) { job(); };
    const std::string failed = "※ 開けませんでした: xdg-open";

    reveal_task_folder(app, task_with(FileSafetyState::Safe, std::nullopt, false));
    EXPECT_EQ(app.status_message, failed);
    app.status_message.clear();
    open_task_file(app, task_with(FileSafetyState::Safe, std::nullopt, true), 0,
                   OpenCaller::TaskMenu);
    EXPECT_EQ(app.status_message, failed);

    // The first file exists: the start runs on the background runner.
    app.status_message.clear();
    reveal_task_quietly(app, task_with(FileSafetyState::Safe, std::nullopt, true));
    EXPECT_EQ(app.status_message, "");
    app.tick_if_due(ClientApp::Clock::now() + kTickInterval);
    EXPECT_EQ(app.status_message, failed);

    // A save folder that cannot be made names it.
    testing::write_file(env.root() / "blocker", "a file");
    TorrentItem item = task_with(FileSafetyState::Safe, std::nullopt, false);
    item.save_dir = (env.root() / "blocker" / "save").string();
    reveal_task_folder(app, item);
    EXPECT_TRUE(app.status_message.starts_with("※ 開けませんでした: " + item.save_dir + ": "))
        << app.status_message;
}

// Register reports in the general status line, recheck in the association status, and unregister
// in both. Each step checks that the place it does not use stays unchanged.
TEST_F(ShellActionsTest, AssociationButtonsWithAMissingHelper) {
    ClientApp app({});
    record_children(app);
    AssociationEnvironment shell_env;
    // Nothing exists at this path, so starting the helper fails with the system's own error text,
    // which ends up in the message.
    shell_env.reg_program = env.root() / "no-velmora-reg";
    shell_env.exe_path = "/opt/velmora-bittorrent/VelmoraBitTorrent";
    shell_env.data_home = env.root() / "data";
    shell_env.config_home = env.root() / "config";
    app.association_status.message = "unchanged";
    association_register(app, shell_env);
    EXPECT_EQ(app.status_message, "※ 登録失敗: velmora-reg 実行エラー: No such file or directory");
    EXPECT_EQ(app.association_status.message, "unchanged");

    app.status_message = "kept";
    association_recheck(app, shell_env);
    EXPECT_EQ(app.status_message, "kept");
    EXPECT_EQ(app.association_status.message,
              "レジストリ状態 (HKCU\\Software\\Classes) を確認しました");
    EXPECT_FALSE(app.association_status.torrent_registered);

    // Unregistering completes with its normal message even though the helper cannot be started.
    association_unregister(app, shell_env);
    EXPECT_EQ(app.status_message,
              "🧹 .torrent 関連付けと magnet: プロトコル登録を解除しました");
    EXPECT_EQ(app.association_status.message, app.status_message);
}

// The constructor does the check itself: the test calls nothing on the association, yet the
// message and the executable path are filled in.
TEST_F(ShellActionsTest, StartUpChecksTheAssociation) {
    ClientApp app({});
    record_children(app);
    EXPECT_EQ(app.association_status.message,
              "レジストリ状態 (HKCU\\Software\\Classes) を確認しました");
    EXPECT_FALSE(app.association_status.exe_path.empty());
}

}  // namespace
}  // namespace velmora
