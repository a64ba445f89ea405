// The window-level drawing of one frame: the four panels with their fills,
// strokes, margins and sizes, the one modal window that is open, and the
// confirmation before an executable file is opened. Called between the
// toolkit's NewFrame and Render on the interface thread; reads and edits
// the application object and calls its actions, nothing else.
#pragma once

#include "app/ui/draw_context.hpp"

namespace velmora::ui {

inline constexpr float kSidePanelWidth = 225;
inline constexpr float kBottomPanelMinHeight = 175;
inline constexpr float kBottomPanelMaxHeight = 420;

// The frame's panels, then the one modal window that is open.
void draw_frame(ClientApp& app, UiState& ui);

// Clamps a dragged bottom panel height to its range.
float clamp_bottom_height(float height);

}  // namespace velmora::ui
