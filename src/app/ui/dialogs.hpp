// Contents of the modal windows, each in its own file; the window code owns
// the window frame (title, fixed size, close button). Interface thread.
#pragma once

#include "app/ui/draw_context.hpp"

namespace velmora::ui {

void show_magnet_dialog(DrawContext& dc);
void show_create_wizard(DrawContext& dc);
void show_association_dialog(DrawContext& dc);
// Edits a copy of the settings; its save button applies and saves it.
void show_settings_dialog(DrawContext& dc);
void show_close_dialog(DrawContext& dc);
void show_add_dialog(DrawContext& dc);
// The question before a removal with files, while one waits for it.
void draw_remove_confirmation(DrawContext& dc);

}  // namespace velmora::ui
