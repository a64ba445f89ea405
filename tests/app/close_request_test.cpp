// The frame's work before drawing, without a window: the three close
// behaviours, the tick inside the frame and dropped files (one through the
// add window, several in drop order).
#include "app/close_request.hpp"

#include <gtest/gtest.h>

#include "app/add_draft.hpp"
#include "app_test_env.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// The dialog branch answers Cancel, which tells the frame to leave the window open, and the user's
// choice then comes through the dialog. The outcome, the dialog and the status text are checked
// together because one call has to set them consistently.
TEST(CloseRequest, PreventOpensTheDialogAndKeepsTheWindow) {
    testing::AppTestEnv env;
    ClientApp app({});
    app.settings.close_button_behavior = CloseButtonBehavior::PreventAutoExitWithDialog;
    EXPECT_EQ(handle_close_request(app), CloseOutcome::Cancel);
    EXPECT_EQ(app.active_dialog, ActiveDialog::CloseConfirm);
    EXPECT_EQ(app.status_message,
              "■ 自動終了防止設定により、×ボタンでの自動終了をブロックしました");
}

TEST(CloseRequest, MinimizeTwiceKeepsRunningAndSavesNothing) {
    testing::AppTestEnv env;
    ClientApp app({});
    app.settings.close_button_behavior = CloseButtonBehavior::MinimizeToTaskbarOnClose;
    // Removing a state file left by the setup means the existence check at the end can only see a
    // write made by the two close requests.
    std::filesystem::remove(env.state_file());
    EXPECT_EQ(handle_close_request(app), CloseOutcome::Minimize);
    // Minimising leaves no mark that would change the next answer, so a second press on a restored
    // window gives the same outcome.
    EXPECT_EQ(handle_close_request(app), CloseOutcome::Minimize);
    EXPECT_EQ(app.status_message, "■ 自動終了せず最小化しました（バックグラウンドで転送継続中）");
    EXPECT_EQ(app.active_dialog, ActiveDialog::None);
    EXPECT_FALSE(std::filesystem::exists(env.state_file()));
}

TEST(CloseRequest, ExitImmediatelySavesAndCloses) {
    testing::AppTestEnv env;
    ClientApp app({});
    app.settings.close_button_behavior = CloseButtonBehavior::ExitImmediately;
    app.settings.listen_port = 6881;  // a change only the final save can store
    EXPECT_EQ(handle_close_request(app), CloseOutcome::Close);
    // The port was changed in memory and nothing else here saves, so finding 6881 in the stored
    // state proves the save happened inside handle_close_request.
    EXPECT_EQ(env.stored_state().settings.listen_port, 6881);
}

TEST(CloseRequest, AConfirmedExitClosesWhateverTheSetting) {
    for (CloseButtonBehavior behavior : {CloseButtonBehavior::PreventAutoExitWithDialog,
                                         CloseButtonBehavior::MinimizeToTaskbarOnClose}) {
        testing::AppTestEnv env;
        ClientApp app({});
        app.settings.close_button_behavior = behavior;
        // The confirmation outranks both settings that would otherwise keep the program running,
        // and it must not open the dialog again.
        app.exit_confirmed = true;
        app.settings.listen_port = 6882;
        EXPECT_EQ(handle_close_request(app), CloseOutcome::Close);
        EXPECT_EQ(app.active_dialog, ActiveDialog::None);
        EXPECT_EQ(env.stored_state().settings.listen_port, 6882);
    }
}

TEST(FrameStart, WithoutACloseRequestNothingIsDecided) {
    testing::AppTestEnv env;
    ClientApp app({});
    // Times are given as offsets from app.last_tick, so no sleeping is needed: 100 ms is too early
    // for a tick and 400 ms is enough.
    FrameStart start = run_frame_start(app, false, app.last_tick + 100ms, {});
    EXPECT_FALSE(start.close.has_value());
    EXPECT_FALSE(start.ticked);
    EXPECT_TRUE(run_frame_start(app, false, app.last_tick + 400ms, {}).ticked);
}

TEST(FrameStart, DroppedFilesAreAddedInDropOrder) {
    testing::AppTestEnv env;
    auto first = env.make_torrent("first.bin", "one");
    auto second = env.make_torrent("second.bin", "two");
    ClientApp app({});
    run_frame_start(app, false, app.last_tick, {first.string(), second.string()});
    ASSERT_EQ(app.torrents.size(), 2u);
    // A new torrent goes to the front of the list, so the file dropped last stands at index 0 and
    // its message is the one left.
    EXPECT_EQ(app.torrents[0].name, "second.bin");
    EXPECT_EQ(app.torrents[1].name, "first.bin");
    EXPECT_NE(app.status_message.find("second.bin"), std::string::npos);
}

TEST(FrameStart, OneDroppedFileOpensTheAddWindowUnlessItIsSwitchedOff) {
    testing::AppTestEnv env;
    auto file = env.make_torrent("dropped.bin", "drop");
    ClientApp app({});
    run_frame_start(app, false, app.last_tick, {file.string()});
    EXPECT_TRUE(app.torrents.empty());
    EXPECT_EQ(app.active_dialog, ActiveDialog::AddTorrent);
    ASSERT_TRUE(app.add_draft.has_value());
    EXPECT_EQ(app.add_draft->preview.name, "dropped.bin");

    cancel_add_draft(app);
    app.settings.show_add_dialog = false;
    run_frame_start(app, false, app.last_tick, {file.string()});
    EXPECT_EQ(app.torrents.size(), 1u);
    EXPECT_EQ(app.active_dialog, ActiveDialog::None);
}

TEST(FrameStart, TheSameFileDroppedTwiceIsListedOnce) {
    testing::AppTestEnv env;
    auto file = env.make_torrent("same.bin", "same");
    ClientApp app({});
    run_frame_start(app, false, app.last_tick, {file.string(), file.string()});
    // The second add is refused by info hash, not by path, and its refusal replaces the success
    // message of the first.
    EXPECT_EQ(app.torrents.size(), 1u);
    EXPECT_EQ(app.status_message, "既に同じInfoHashのトレントが登録されています: same.bin");
}

TEST(FrameStart, TheCloseRequestComesBeforeTheDrops) {
    testing::AppTestEnv env;
    auto file = env.make_torrent("late.bin", "late");
    ClientApp app({});
    app.settings.close_button_behavior = CloseButtonBehavior::PreventAutoExitWithDialog;
    // Both events arrive in one frame. A Cancel outcome does not discard the drops, so the file is
    // still added while the dialog is open.
    FrameStart start = run_frame_start(app, true, app.last_tick, {file.string()});
    EXPECT_EQ(start.close, CloseOutcome::Cancel);
    EXPECT_EQ(app.active_dialog, ActiveDialog::CloseConfirm);
    // The add ran after the close handling, so its message is the one shown.
    EXPECT_NE(app.status_message.find("late.bin"), std::string::npos);
}

}  // namespace
}  // namespace velmora
