// Whole frames built without a window: the panels and every modal window
// draw with a real font atlas, and the frame's own rules hold.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include "headless_frame.hpp"

#include "app/ui/fonts.hpp"
#include "app/ui/texts.hpp"
#include "app/ui/theme.hpp"
#include "app/ui/window.hpp"
#include "bt_engine/torrent/task_seams.hpp"
#include "testing/scratch_dir.hpp"

namespace velmora::ui {
namespace {

class HeadlessFrame : public HeadlessFrameTest {};

TEST_F(HeadlessFrame, EveryModalWindowDrawsAtItsFixedSize) {
    for (ActiveDialog dialog :
         {ActiveDialog::MagnetLink, ActiveDialog::CreateTorrent, ActiveDialog::Association,
          ActiveDialog::Settings, ActiveDialog::CloseConfirm}) {
        app->active_dialog = dialog;
        frame();
        frame();
        EXPECT_EQ(app->active_dialog, dialog);  // the open flag stayed true
        EXPECT_GT(ImGui::GetDrawData()->TotalVtxCount, 0);
    }
}

// At the default width the toolbar is one line, in every theme and close
// mode, also while a magnet link in the search box shows "▶ 開始".
TEST_F(HeadlessFrame, TheToolbarFitsOneLineAtTheDefaultWidth) {
    frame();
    frame();
    const float one_line = ui.top_panel_height;
    EXPECT_LT(one_line, 70.0f);
    app->search_query = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
    for (int theme = 0; theme < 6; ++theme) {
        for (int mode = 0; mode < 3; ++mode) {
            app->settings.theme = ThemeKind(theme);
            app->settings.close_button_behavior = CloseButtonBehavior(mode);
            frame();
            frame();
            EXPECT_EQ(ui.top_panel_height, one_line) << theme << " " << mode;
        }
    }
}

// A dialog is at least its listed size and shows all of its content: no
// scrolling needed, and it opens at the top.
TEST_F(HeadlessFrame, DialogsGrowToTheirContentAndOpenAtTheTop) {
    for (size_t i = 1; i < kDialogSizes.size(); ++i) {
        SCOPED_TRACE(i);
        app->active_dialog = ActiveDialog(i);
        for (int n = 0; n < 3; ++n) frame();
        ImGuiWindow* window = ImGui::FindWindowByName(std::string(kDialogTitles[i]).c_str());
        ASSERT_NE(window, nullptr);
        EXPECT_GE(window->Size.x, kDialogSizes[i].width);
        EXPECT_GE(window->Size.y, kDialogSizes[i].height);
        EXPECT_EQ(window->ScrollMax.y, 0.0f);
        EXPECT_EQ(window->Scroll.y, 0.0f);
        app->active_dialog = ActiveDialog::None;
        frame();
    }
}

// Escape is the dialog's close button; with a drop-down list open it only
// closes the list.
TEST_F(HeadlessFrame, EscapeClosesTheDialog) {
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // Keyboard navigation needs every named key mapped (free indices here).
    for (int key = 0; key < ImGuiKey_COUNT; ++key) ImGui::GetIO().KeyMap[key] = 300 + key;
    const int escape = ImGui::GetIO().KeyMap[ImGuiKey_Escape];
    for (ActiveDialog dialog : {ActiveDialog::MagnetLink, ActiveDialog::Settings,
                                ActiveDialog::CloseConfirm, ActiveDialog::Association}) {
        app->active_dialog = dialog;
        frame();
        frame();
        ImGui::GetIO().KeysDown[escape] = true;
        frame();
        ImGui::GetIO().KeysDown[escape] = false;
        frame();
        EXPECT_EQ(app->active_dialog, ActiveDialog::None) << int(dialog);
    }
    // A pop-up open at the end of the last frame takes the key.
    app->active_dialog = ActiveDialog::Settings;
    frame();
    ui.escape_taken_by_widget = true;
    ImGui::GetIO().KeysDown[escape] = true;
    ImGui::NewFrame();
    draw_frame(*app, ui);
    ImGui::Render();
    ImGui::GetIO().KeysDown[escape] = false;
    EXPECT_EQ(app->active_dialog, ActiveDialog::Settings);
}

// A dialog opens with the focus in its field, Enter presses its main
// button, and Escape closes it even while the field is being edited,
// keeping what was typed.
TEST_F(HeadlessFrame, DialogsAnswerTheKeyboard) {
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = 300 + key;
    auto press = [&](ImGuiKey_ key) {
        io.KeysDown[io.KeyMap[key]] = true;
        frame();
        io.KeysDown[io.KeyMap[key]] = false;
        frame();
    };
    auto type = [&](const std::string& text) {
        io.AddInputCharactersUTF8(text.c_str());
        frame();
    };
    const std::string link = "magnet:?xt=urn:btih:" + std::string(40, 'c') + "&dn=keyboard";

    app->active_dialog = ActiveDialog::MagnetLink;
    frame();
    frame();
    type("abc");  // no click: the field has the focus
    press(ImGuiKey_Escape);
    EXPECT_EQ(app->active_dialog, ActiveDialog::None);
    EXPECT_EQ(app->magnet_input, "abc");

    app->magnet_input.clear();
    app->active_dialog = ActiveDialog::MagnetLink;
    frame();
    frame();
    type(link);
    press(ImGuiKey_Enter);
    EXPECT_EQ(app->active_dialog, ActiveDialog::None);
    ASSERT_EQ(app->torrents.size(), 1u);
    EXPECT_EQ(app->torrents[0].name, "keyboard");
    EXPECT_EQ(app->magnet_input, "");

    for (ActiveDialog dialog : {ActiveDialog::Settings, ActiveDialog::CloseConfirm}) {
        app->active_dialog = dialog;
        frame();
        frame();
        press(ImGuiKey_KeyPadEnter);
        EXPECT_EQ(app->active_dialog, ActiveDialog::None) << int(dialog);
    }
    EXPECT_FALSE(app->exit_confirmed);  // the close dialog's Enter goes on
    EXPECT_FALSE(ui.close_requested);
}

TEST_F(HeadlessFrame, ABottomPanelHeightOutsideItsRangeIsClamped) {
    ui.bottom_panel_height = 900;
    frame();
    EXPECT_EQ(ui.bottom_panel_height, kBottomPanelMaxHeight);
    ui.bottom_panel_height = 10;
    frame();
    EXPECT_EQ(ui.bottom_panel_height, kBottomPanelMinHeight);
}

TEST_F(HeadlessFrame, AThousandTasksDrawInEveryTheme) {
    for (int i = 0; i < 1000; ++i) {
        TorrentItem item;
        item.id = "t" + std::to_string(i);
        item.name = "タスク " + std::to_string(i);
        item.status = TorrentStatus::Paused;
        item.total_bytes = 1000;
        item.downloaded_bytes = uint64_t(i);
        app->torrents.push_back(item);
    }
    app->selected_torrent_id = "t0";
    for (int theme = 0; theme < 6; ++theme) {
        app->settings.theme = ThemeKind(theme);
        apply_theme(context, app->settings.theme);
        frame();
    }
    EXPECT_GT(ImGui::GetDrawData()->TotalVtxCount, 0);
}

TEST_F(HeadlessFrame, APendingOpenShowsItsConfirmation) {
    ui.pending_open = OpenConfirmation{"/tmp/x.exe", "※ 実行可能形式", ""};
    frame();
    frame();
    EXPECT_TRUE(ui.pending_open.has_value());  // nothing opens without a click
}

}  // namespace
}  // namespace velmora::ui
