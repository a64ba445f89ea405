// Each dialog's content drawn headless in every theme and in the states its
// controls can show: no crash, no toolkit assertion, something drawn.
#include <gtest/gtest.h>
#include <imgui.h>

#include "headless_frame.hpp"

#include <imgui_internal.h>
#include "app/ui/dialog_widgets.hpp"
#include "app/ui/fonts.hpp"
#include "app/ui/texts.hpp"
#include "app/ui/theme.hpp"
#include "app/ui/window.hpp"
#include "bt_engine/torrent/task_seams.hpp"
#include "testing/scratch_dir.hpp"

namespace velmora::ui {
namespace {

class DialogFrames : public HeadlessFrameTest {
  protected:
    ~DialogFrames() override { native_pick_slot().reset(); }
    // Two frames of `dialog` in every theme; the window stays open.
    void draw_in_every_theme(ActiveDialog dialog) {
        for (int theme = 0; theme < 6; ++theme) {
            app->settings.theme = ThemeKind(theme);
            apply_theme(context, app->settings.theme);
            app->active_dialog = dialog;
            frame();
            frame();
            EXPECT_EQ(app->active_dialog, dialog) << "theme " << theme;
            EXPECT_GT(ImGui::GetDrawData()->TotalVtxCount, 0);
        }
    }
    void close_dialog() {
        app->active_dialog = ActiveDialog::None;
        frame();
    }
};

// The dialogs open with the focus in their first field, whose text the
// toolkit keeps while it is being edited: a value set from outside shows at
// the next opening.
TEST_F(DialogFrames, MagnetDialogEmptyAndFilled) {
    draw_in_every_theme(ActiveDialog::MagnetLink);
    close_dialog();
    app->magnet_input = "magnet:?xt=urn:btih:" + std::string(40, 'a') + "&dn=とても長い名前" +
                        std::string(300, 'x');
    const std::string typed = app->magnet_input;
    draw_in_every_theme(ActiveDialog::MagnetLink);
    EXPECT_EQ(app->magnet_input, typed);  // drawing edits nothing
}

TEST_F(DialogFrames, SettingsDialogInEveryControlState) {
    draw_in_every_theme(ActiveDialog::Settings);
    close_dialog();
    AppSettings& s = app->settings;
    s.path_traversal_guard = GuardPolicy::Permissive;
    s.strict_sha1_piece_check = GuardPolicy::Permissive;
    s.close_button_behavior = CloseButtonBehavior::ExitImmediately;
    s.encryption_policy = EncryptionPolicy::AllowFallback;
    s.max_download_mbps = 5000;  // beyond the field's range, from an edited state file
    s.max_upload_mbps = 0.5;
    s.listen_port = 80;
    s.default_save_dir = std::string(400, 'd');
    s.bind_interface = "wg0";
    app->settings_draft.reset();  // opened anew: the copy is made from these
    draw_in_every_theme(ActiveDialog::Settings);
    // Drawing alone neither changes nor clamps anything, live or in the copy
    // (which shows the port's range message).
    EXPECT_DOUBLE_EQ(s.max_download_mbps, 5000);
    EXPECT_EQ(s.listen_port, 80);
    ASSERT_TRUE(app->settings_draft.has_value());
    AppSettings copy = app->settings_draft->settings;
    copy.theme = s.theme;
    EXPECT_EQ(copy, s);
}

// A torrent of 2,000 files, one with a very long name, some unticked: the
// list is clipped and the window keeps its size; without a draft the
// window closes itself.
TEST_F(DialogFrames, AddDialogWithManyFilesAndWithoutADraft) {
    TorrentAddDraft draft;
    draft.preview.name = "とても長い名前のトレント " + std::string(200, 'x');
    for (int i = 0; i < 2000; ++i) {
        TorrentFileEntry file;
        file.relative_path =
            "disc/track " + std::to_string(i) + (i == 7 ? std::string(300, 'y') : "");
        file.size_bytes = uint64_t(i) * 1000;
        draft.preview.files.push_back(file);
    }
    draft.wanted.assign(2000, 1);
    draft.wanted[3] = 0;
    draft.save_dir = "/srv/downloads";
    app->add_draft = draft;
    draw_in_every_theme(ActiveDialog::AddTorrent);
    ImGuiWindow* window = ImGui::FindWindowByName(std::string(kDialogTitles[6]).c_str());
    ASSERT_NE(window, nullptr);
    EXPECT_LE(window->Size.y, ImGui::GetIO().DisplaySize.y);
    EXPECT_EQ(window->ScrollMax.y, 0.0f);
    app->add_draft.reset();
    frame();
    EXPECT_EQ(app->active_dialog, ActiveDialog::None);
}

TEST_F(DialogFrames, CloseDialogInEveryBehaviour) {
    for (int behavior = 0; behavior < 3; ++behavior) {
        app->settings.close_button_behavior = CloseButtonBehavior(behavior);
        draw_in_every_theme(ActiveDialog::CloseConfirm);
    }
    EXPECT_FALSE(ui.close_requested);
    EXPECT_FALSE(ui.minimize_requested);
    EXPECT_FALSE(app->exit_confirmed);
}

TEST_F(DialogFrames, WizardWithDefaultsAndWithAPendingNativeDialog) {
    draw_in_every_theme(ActiveDialog::CreateTorrent);
    close_dialog();
    app->wizard_source_path = "  /nowhere/ファイル.bin  ";
    app->wizard_tracker_url.clear();
    draw_in_every_theme(ActiveDialog::CreateTorrent);
    EXPECT_EQ(app->wizard_source_path, "  /nowhere/ファイル.bin  ");
}

// The question before a removal with files, over a dialog: drawing it
// removes nothing and keeps it waiting; a task gone meanwhile drops it.
TEST_F(DialogFrames, RemoveConfirmationWaitsForItsAnswer) {
    TorrentItem item;
    item.id = "r";
    item.name = "とても長い名前の削除対象タスク " + std::string(200, 'x');
    app->torrents = {item};
    ask_remove_with_files(*app, "r");
    draw_in_every_theme(ActiveDialog::Settings);
    EXPECT_EQ(app->torrents.size(), 1u);
    EXPECT_TRUE(app->removal_to_confirm.has_value());
    app->torrents.clear();
    frame();
    EXPECT_FALSE(app->removal_to_confirm.has_value());
}

}  // namespace
}  // namespace velmora::ui
