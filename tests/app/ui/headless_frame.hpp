// A test fixture that builds whole frames without a window: a toolkit
// context with a real font atlas, an application object on scratch XDG
// folders, and no network tasks.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/ui/fonts.hpp"
#include "app/ui/theme.hpp"
#include "app/ui/window.hpp"
#include "bt_engine/torrent/task_seams.hpp"
#include "testing/scratch_home.hpp"

namespace velmora::ui {

class HeadlessFrameTest : public ::testing::Test {
  protected:
    HeadlessFrameTest() {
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
    ~HeadlessFrameTest() override {
        app.reset();
        ImGui::DestroyContext(context);
    }

    void frame() {
        ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        draw_frame(*app, ui);
        ImGui::Render();
    }

    velmora::testing::ScratchHome dir;
    ImGuiContext* context = nullptr;
    std::unique_ptr<ClientApp> app;
    UiState ui;
};

}  // namespace velmora::ui
