// Pieces shared by the magnet, settings and close dialogs and the wizard:
// filled buttons, fixed-size text fields, and the one native file dialog
// that may be open across frames for them. Interface thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/dialog_actions.hpp"
#include "app/ui/draw_context.hpp"

namespace velmora::ui {

// A button filled with `fill`, its text in the background colour.
bool filled_button(const DrawContext& dc, std::string_view label, Rgba fill);
// A button in the theme's look, outlined like the rest.
bool plain_button(const DrawContext& dc, std::string_view label);
// A single-line field `width` × `height` points; true when edited this frame.
bool text_field(const char* id, std::string& value, float width, float height,
                std::string_view hint = {});
void heading(const DrawContext& dc, std::string_view text);
// Enter (either one) went down in this frame and no menu, drop-down list
// or confirmation above the dialog takes it: the dialog's default button
// acts, as if pressed.
bool default_key_pressed(const DrawContext& dc);
// In the frame its dialog opens, the next widget (a text field) gets the
// keyboard focus.
void focus_when_opened();
void label(std::string_view text);

// The native dialog that the dialogs' buttons (and the toolbar's "open
// .torrent", through PickPurpose::OpenTorrentFile) opened, while it is open.
std::optional<PendingPick>& native_pick_slot();
// Uses its answer once it has come; true when a setting changed. Safe to
// call more than once per frame; the frame code should call it every frame.
bool poll_native_pick(ClientApp& app);
// Once per frame from the frame code: uses the answer of a dialog that
// belongs to the main window itself (the toolbar's "open .torrent"); the
// modal windows poll their own so their save flag sees the answer.
void poll_main_window_pick(ClientApp& app);

}  // namespace velmora::ui
