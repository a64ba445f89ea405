// The drawing helpers the panels share.
#include "app/ui/panels.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

namespace velmora::ui {

FontSize::FontSize(float size) {
    // The scale sits on the font object itself, which every user of that face shares, so the old
    // value is kept for the destructor. A size of 20 takes the 16.5 face at scale 20 / 16.5, about
    // 1.21.
    const SizedFont sized = font_for_size(size);
    font_ = sized.font;
    saved_scale_ = font_->Scale;
    font_->Scale = sized.scale;
    // Pushing the font (again) makes the toolkit take the new scale.
    ImGui::PushFont(font_);
}

FontSize::~FontSize() {
    // Restored before the pop, because popping recomputes the current size from the scale of the
    // font below, which may be this same face.
    font_->Scale = saved_scale_;
    ImGui::PopFont();
}

void colored_text(Rgba color, std::string_view text) {
    note_missing_glyphs(ImGui::GetFont(), text);
    ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(color));
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
}

void sized_text(float size, Rgba color, std::string_view text) {
    FontSize scope(size);
    colored_text(color, text);
}

void vertical_separator() {
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
}

void vertical_space(float points) {
    ImGui::Dummy(ImVec2(0, points));
}

void item_tooltip(std::string_view text) {
    if (!ImGui::IsItemHovered()) return;
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::EndTooltip();
}

float button_width(std::initializer_list<std::string_view> labels) {
    float widest = 0;
    for (std::string_view label : labels)
        widest = std::max(widest,
                          ImGui::CalcTextSize(label.data(), label.data() + label.size(), true).x);
    return widest + 2 * ImGui::GetStyle().FramePadding.x;
}

void ellipsized_text(Rgba color, std::string_view text, float width) {
    const std::string shown = ellipsized(text, width, [](std::string_view part) {
        return ImGui::CalcTextSize(part.data(), part.data() + part.size()).x;
    });
    colored_text(color, shown);
    if (shown.size() != text.size()) item_tooltip(text);
}

// The right edge is fixed here from the cursor and the space left, so construct the row where its
// first item goes.
WrapRow::WrapRow(float spacing_x, float spacing_y)
    : WrapRow(spacing_x, spacing_y,
              ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x) {}

WrapRow::WrapRow(float spacing_x, float spacing_y, float right_edge)
    : spacing_x_(spacing_x), right_edge_(right_edge) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(spacing_x, spacing_y));
}

WrapRow::~WrapRow() {
    ImGui::PopStyleVar();
}

void WrapRow::place(float width) {
    // The toolkit starts a new line after each item, so wrapping means just not calling SameLine.
    // With the edge at 200, spacing 8 and the last item ending at 180, a width of 12 stays and 13
    // wraps.
    if (!first_ && ImGui::GetItemRectMax().x + spacing_x_ + width <= right_edge_)
        ImGui::SameLine(0, spacing_x_);
    first_ = false;
}

void WrapRow::text(float size, Rgba color, std::string_view value) {
    // Set before measuring, so that place() gets the width at the size drawn.
    FontSize scope(size);
    text(color, value);
}

void WrapRow::text(Rgba color, std::string_view value) {
    place(ImGui::CalcTextSize(value.data(), value.data() + value.size()).x);
    colored_text(color, value);
}

bool WrapRow::button(std::string_view label, std::optional<Rgba> color, float min_width) {
    const std::string text(label);
    const float width = std::max(min_width, ImGui::CalcTextSize(text.c_str(), nullptr, true).x +
                                                2 * ImGui::GetStyle().FramePadding.x);
    place(width);
    if (color) ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(*color));
    const bool clicked = ImGui::Button(text.c_str(), ImVec2(min_width > 0 ? width : 0, 0));
    if (color) ImGui::PopStyleColor();
    return clicked;
}

void WrapRow::separator() {
    place(1.0f);
    vertical_separator();
}

FramedBlock::FramedBlock(float margin_x, float margin_y) : margin_y_(margin_y) {
    const ImVec2 start = ImGui::GetCursorScreenPos();
    left_ = start.x;
    top_ = start.y;
    // Keeps the inner width at 1 or more when the panel is narrower than both margins.
    right_ = start.x + std::max(ImGui::GetContentRegionAvail().x, 2 * margin_x + 1);
    inner_left_ = left_ + margin_x;
    inner_right_ = right_ - margin_x;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // The frame's height is known only in end(), so content goes to channel 1 and the frame later
    // to channel 0, behind it. Splits of one draw list can't nest, so end() must come before
    // another block begins there.
    draw->ChannelsSplit(2);
    draw->ChannelsSetCurrent(1);
    ImGui::SetCursorScreenPos(ImVec2(inner_left_, top_ + margin_y));
    ImGui::BeginGroup();
}

void FramedBlock::end(Rgba fill, Rgba outline, float outline_width, float radius,
                      float space_after) {
    ImGui::EndGroup();
    bottom_ = ImGui::GetItemRectMax().y + margin_y_;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->ChannelsSetCurrent(0);
    draw->AddRectFilled(ImVec2(left_, top_), ImVec2(right_, bottom_), to_u32(fill), radius);
    if (outline_width > 0)
        draw->AddRect(ImVec2(left_, top_), ImVec2(right_, bottom_), to_u32(outline), radius, 0,
                      outline_width);
    draw->ChannelsMerge();
    // Goes back to the corner so that one dummy item covers the whole frame, with `space_after` as
    // the gap below it.
    ImGui::SetCursorScreenPos(ImVec2(left_, top_));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing,
                        ImVec2(ImGui::GetStyle().ItemSpacing.x, space_after));
    ImGui::Dummy(ImVec2(right_ - left_, bottom_ - top_));
    ImGui::PopStyleVar();
}

}  // namespace velmora::ui
