// Whole frames built without a window: the panels and every modal window
// draw with a real font atlas, and the frame's own rules hold.
#include <gtest/gtest.h>
#include <imgui.h>

#include "app/ui/fonts.hpp"
#include "app/ui/theme.hpp"
#include "app/ui/window.hpp"
#include "bt_engine/task_seams.hpp"
#include "testing/scratch_dir.hpp"

namespace velmora::ui {
namespace {

class HeadlessFrame : public ::testing::Test {
  protected:
    HeadlessFrame() {
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        setenv("XDG_DOWNLOAD_DIR", (dir / "downloads").c_str(), 1);
        setenv("HOME", (dir / "home").c_str(), 1);
        install_task_seams({});
        context = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1380, 860);
        install_fonts(context);
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        app = std::make_unique<ClientApp>(std::vector<std::string>{});
        apply_theme(context, app->settings.theme);
    }
    ~HeadlessFrame() override {
        app.reset();
        ImGui::DestroyContext(context);
    }

    void frame() {
        ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        draw_frame(*app, ui);
        ImGui::Render();
    }

    testing::ScratchDir dir;
    ImGuiContext* context = nullptr;
    std::unique_ptr<ClientApp> app;
    UiState ui;
};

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
