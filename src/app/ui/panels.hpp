// Contents of the four panels, each in its own file; the window code places
// the panels and calls these inside them. Interface thread.
#pragma once

#include "app/ui/window.hpp"

namespace velmora::ui {

void draw_toolbar(DrawContext& dc);       // top panel
void draw_side_panel(DrawContext& dc);    // left panel
void draw_detail_panel(DrawContext& dc);  // bottom panel
void draw_torrent_list(DrawContext& dc);  // central panel

}  // namespace velmora::ui
