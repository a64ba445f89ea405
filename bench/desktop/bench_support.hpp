// Shared by the desktop benches. They run the application object on a fresh
// scratch folder (HOME and the XDG folders point into it, so a run never
// reads or writes the user's own state; the caller removes the folder), and
// build frames in a toolkit context of their own with the real fonts.
#pragma once

#include <imgui.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "app/ui/fonts.hpp"

namespace velmora::bench {

// A scratch home for a bench (HOME and the XDG folders below it), which
// never talks to the public DHT or asks the router for a port. `pattern` is
// a mkdtemp pattern ending in "XXXXXX"; an empty path on failure.
inline std::filesystem::path make_scratch_home(std::string pattern) {
    const char* made = mkdtemp(pattern.data());
    if (made == nullptr) return {};
    std::filesystem::path root(made);
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_DOWNLOAD_DIR", (root / "downloads").c_str(), 1);
    setenv("VELMORA_DHT_BOOTSTRAP", "", 1);
    setenv("VELMORA_PORT_MAPPING", "off", 1);
    return root;
}

// A toolkit context of the main window's size with the font atlas built in
// memory, made current; no window and no GPU are needed to build frames.
inline ImGuiContext* create_offscreen_context() {
    ImGuiContext* context = ImGui::CreateContext();
    ImGui::SetCurrentContext(context);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1380, 860);
    ui::install_fonts(context);
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    return context;
}

}  // namespace velmora::bench
