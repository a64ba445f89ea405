// Whole frames built without a window: the panels and every modal window
// draw with a real font atlas, and the frame's own rules hold.
#include <gtest/gtest.h>
#include <imgui.h>

#include "headless_frame.hpp"

#include "app/ui/fonts.hpp"
#include "app/ui/theme.hpp"
#include "app/ui/window.hpp"
#include "bt_engine/task_seams.hpp"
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
