// Contents of the four panels, each in its own file; the window code places
// the panels and calls these inside them. Also the five context menus and
// the small drawing helpers the panels share (sized texts, wrapping rows,
// framed blocks). Interface thread.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/list_rules.hpp"
#include "app/ui/draw_context.hpp"
#include "app/ui/fonts.hpp"

struct ImVec2;

namespace velmora::ui {

void draw_toolbar(DrawContext& dc);       // top panel
void draw_side_panel(DrawContext& dc);    // left panel
void draw_detail_panel(DrawContext& dc);  // bottom panel
void draw_torrent_list(DrawContext& dc);  // central panel

// ---- Context menus: call right after the widget that opens them (same ID
// scope); each returns when its pop-up is not open. ----

// Opens the menu of the item whose ID scope is current.
void open_torrent_menu();
void torrent_menu(DrawContext& dc, const TorrentItem& item, PendingListWork& work);
void open_file_menu();
void file_menu(DrawContext& dc, const TorrentItem& item, TorrentFileEntry& file);
void open_peer_menu();
void peer_menu(const PeerEntry& peer, std::optional<std::string>& ban_request);
void open_tracker_menu();
void tracker_menu(DrawContext& dc, const TorrentItem& item, const TrackerEntry& tracker,
                  size_t index, std::optional<TorrentAction>& pending,
                  std::optional<size_t>& removal_request);
// The piece menu is one pop-up for the whole map; opening it remembers the
// piece in the toolkit's state of the current window.
void open_piece_menu(size_t index);
void piece_menu(DrawContext& dc, TorrentItem& item);

// ---- Shared drawing helpers ----

// Every text a panel draws at a size of its own goes through this scope:
// the face baked at `size` points (or the nearest one, scaled) until the
// scope ends.
class FontSize {
  public:
    explicit FontSize(float size);
    ~FontSize();
    FontSize(const FontSize&) = delete;
    FontSize& operator=(const FontSize&) = delete;

  private:
    ImFont* font_;
    float saved_scale_;
};

void colored_text(Rgba color, std::string_view text);
void sized_text(float size, Rgba color, std::string_view text);
void vertical_separator();
void vertical_space(float points);
// Tooltip of the last item while the pointer rests on it.
void item_tooltip(std::string_view text);
// The width of a button wide enough for the widest of `labels`: a button
// whose label changes keeps this width, so nothing moves under the pointer.
float button_width(std::initializer_list<std::string_view> labels);
// `text` cut with "…" to `width` at the current font; a cut text shows the
// whole one as the tooltip while the pointer rests on it.
void ellipsized_text(Rgba color, std::string_view text, float width);

// A row of items laid out left to right that wraps to a new line when the
// next item would pass the right edge.
class WrapRow {
  public:
    WrapRow(float spacing_x, float spacing_y);
    // A row inside a framed block ends at the block's inner edge.
    WrapRow(float spacing_x, float spacing_y, float right_edge);
    ~WrapRow();
    WrapRow(const WrapRow&) = delete;
    WrapRow& operator=(const WrapRow&) = delete;

    // Places the cursor for an item `width` wide.
    void place(float width);
    void text(float size, Rgba color, std::string_view text);
    void text(Rgba color, std::string_view text);
    // A button in the text colour `color` (none: the theme's), at least
    // `min_width` wide (see button_width).
    bool button(std::string_view label, std::optional<Rgba> color = std::nullopt,
                float min_width = 0);
    void separator();

  private:
    float spacing_x_;
    float right_edge_;
    bool first_ = true;
};

// A block of content on a filled, outlined, rounded frame that grows with
// its content: begin, draw the content, end.
class FramedBlock {
  public:
    FramedBlock(float margin_x, float margin_y);
    // Draws the frame behind the content and reserves its space.
    void end(Rgba fill, Rgba outline, float outline_width, float radius, float space_after);
    float inner_right() const { return inner_right_; }
    float inner_width() const { return inner_right_ - inner_left_; }
    float left() const { return left_; }
    float top() const { return top_; }
    float right() const { return right_; }
    float bottom() const { return bottom_; }

  private:
    float margin_y_;
    float left_ = 0;
    float top_ = 0;
    float right_ = 0;
    float bottom_ = 0;
    float inner_left_ = 0;
    float inner_right_ = 0;
};

}  // namespace velmora::ui

namespace velmora::ui {

// The native file-open dialog ("BitTorrent Metadata", *.torrent) of the
// toolbar and the empty list; the chosen file is added in a later frame
// (poll_main_window_pick). Without a dialog program the status line says so.
void add_torrent_from_dialog(ClientApp& app);

}  // namespace velmora::ui
