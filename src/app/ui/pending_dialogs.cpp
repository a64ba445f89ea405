// The magnet, create-torrent and settings windows: their frames are drawn
// by the window code; their contents are not built yet, so they are empty.
#include "app/ui/dialogs.hpp"

namespace velmora::ui {

void show_magnet_dialog(DrawContext&) {}
void show_create_wizard(DrawContext&) {}
bool show_settings_dialog(DrawContext&) {
    return false;
}

}  // namespace velmora::ui
