// What the window, the panels and the dialogs share while drawing a frame:
// the interface state that is not the application's and the context every
// drawing function takes. Interface thread.
#pragma once

#include <optional>

#include "app/client_app.hpp"
#include "app/download_notice.hpp"
#include "app/shell_actions.hpp"
#include "app/ui/theme.hpp"

namespace velmora::ui {

inline constexpr float kBottomPanelDefaultHeight = 245;

// Interface state that is not the application's: panel sizes, the pending
// open confirmation, and the commands the drawing code has for the native
// window (the front end carries them out after the frame).
struct UiState {
    float bottom_panel_height = kBottomPanelDefaultHeight;
    float top_panel_height = 0;  // measured from the last frame's content
    std::optional<OpenConfirmation> pending_open;
    bool minimize_requested = false;
    bool close_requested = false;
    // At the end of the last frame a pop-up (menu, drop-down list) was open:
    // an Escape or Enter now is theirs, not the dialog's.
    bool escape_taken_by_widget = false;
    bool tracker_added = false;        // "＋ 追加" added one in this frame
    DownloadNotices download_notices;  // one desktop notification per completion
};

// True when Escape went down in this frame.
bool escape_pressed();

// Everything a drawing function needs besides the application object.
struct DrawContext {
    ClientApp& app;
    UiState& ui;
    const ThemePalette& palette;
    const ThemeLook& look;
};

}  // namespace velmora::ui
