#include "app/ui/theme.hpp"

#include <imgui.h>

#include <algorithm>

namespace velmora::ui {

namespace {

// The casts to uint8_t keep the low eight bits, so each shift isolates one channel; 0x00E8FF gives
// 0, 232 and 255, with full alpha.
constexpr Rgba hex(uint32_t rgb) {
    return Rgba{uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), 255};
}

// Twelve slots by six themes, in slot order and ThemeKind order.
constexpr std::array<std::array<uint32_t, 6>, 12> kPaletteTable = {{
    {0x0A0E18, 0x0D1321, 0x242933, 0x140B22, 0x060C08, 0xFAF6F9},  // background
    {0x101626, 0x141D2F, 0x2E3440, 0x1F1133, 0x0B150E, 0xFFFFFF},  // panel
    {0x161E32, 0x1C2840, 0x3B4252, 0x2C1847, 0x102015, 0xFDF2F8},  // surface
    {0x1E2944, 0x263554, 0x434C5E, 0x3A205C, 0x162D1E, 0xFCE7F3},  // surface_raised
    {0xEEF5FF, 0xF1F5F9, 0xECEFF4, 0xFDF2FF, 0xD7FFE1, 0x26182C},  // text
    {0x94A8C8, 0x94A3B8, 0xD8DEE9, 0xC4A7E7, 0x6EBE87, 0x70587C},  // text_muted
    {0x00E8FF, 0x38BDF8, 0xB3D7E1, 0xFF88C1, 0x00FF66, 0xA3326A},  // accent
    {0xAC5EF7, 0x8183F4, 0x96B1CB, 0xFFB800, 0x14B8A6, 0x5E60E4},  // accent_secondary
    {0x10E191, 0x34D399, 0xA3BE8C, 0x00F5A0, 0x00FF66, 0x0B8059},  // success
    {0xFFBC2C, 0xFBBF24, 0xEBCB8B, 0xFFC700, 0xEAB308, 0xA95D05},  // warning
    {0xFF4B6E, 0xF87171, 0xD89FA4, 0xFF445C, 0xEF4444, 0xDB1C46},  // danger
    {0x2A3A5C, 0x334155, 0x4C566A, 0x582E87, 0x1C4B2C, 0xEBD0E0},  // border
}};

// Adding 0.5 before the cut-off rounds to nearest: 255 at 0.25 is 63.75 and becomes 64. The clamp
// comes before the cast because converting an out-of-range float to uint8_t is undefined.
uint8_t scale_channel(uint8_t value, float factor) {
    float scaled = float(value) * factor + 0.5f;
    return uint8_t(std::clamp(scaled, 0.0f, 255.0f));
}

}  // namespace

// The alpha shrinks with the colour, so a factor below 1 makes an opaque colour translucent, not
// just darker.
Rgba scale_color(Rgba color, float factor) {
    return Rgba{scale_channel(color.r, factor), scale_channel(color.g, factor),
                scale_channel(color.b, factor), scale_channel(color.a, factor)};
}

ImVec4 to_vec4(Rgba color) {
    // The palette's scaled colours are premultiplied; the toolkit blends
    // straight alpha, so each colour channel is divided by the alpha.
    if (color.a == 0) return ImVec4(0, 0, 0, 0);
    // Example: green 232 and alpha 255 scaled by 0.28 give 65 and 71; 65 / 71 is about 0.915,
    // close to the original 0.910. The cap at 1 catches channels larger than the alpha.
    const float alpha = float(color.a);
    return ImVec4(std::min(1.0f, float(color.r) / alpha), std::min(1.0f, float(color.g) / alpha),
                  std::min(1.0f, float(color.b) / alpha), alpha / 255.0f);
}

// Integer twin of to_vec4. Half the alpha is added for rounding, and the cap at 255 keeps a
// channel above the alpha from wrapping round in the cast.
Rgba straight_alpha(Rgba color) {
    if (color.a == 0) return Rgba{0, 0, 0, 0};
    auto channel = [&](uint8_t value) {
        return uint8_t(std::min(255u, (unsigned(value) * 255u + color.a / 2u) / color.a));
    };
    return Rgba{channel(color.r), channel(color.g), channel(color.b), color.a};
}

uint32_t to_u32(Rgba color) {
    const Rgba straight = straight_alpha(color);
    return IM_COL32(straight.r, straight.g, straight.b, straight.a);
}

ThemePalette palette_for(ThemeKind theme) {
    // A value past the last theme reads the last column instead of running off the table.
    const size_t column = std::min<size_t>(size_t(theme), 5);
    std::array<Rgba, 12> slot{};
    for (size_t i = 0; i < slot.size(); ++i) slot[i] = hex(kPaletteTable[i][column]);
    // Filled by position, so the rows of the table must keep the field order of ThemePalette.
    return ThemePalette{slot[0], slot[1], slot[2], slot[3], slot[4],  slot[5],
                        slot[6], slot[7], slot[8], slot[9], slot[10], slot[11]};
}

// Members not set here, such as the item spacing and button padding that apply_theme reads, keep
// the defaults of ThemeLook.
ThemeLook theme_look(ThemeKind theme) {
    const ThemePalette p = palette_for(theme);
    ThemeLook look;
    look.dark = theme != ThemeKind::SakuraLight;
    look.text = p.text;
    look.panel_fill = p.background;
    look.window_fill = p.panel;
    look.extreme_background = p.background;
    look.faint_background = p.surface;
    look.selection_fill = scale_color(p.accent, 0.28f);
    look.selection_outline_width = 1.5f;
    look.selection_outline = p.accent;
    look.noninteractive = WidgetLook{p.panel, 1.0f, p.border, 1.0f, p.text, 8.0f};
    look.inactive = WidgetLook{p.surface, 1.0f, p.border, 1.0f, p.text, 8.0f};
    look.hovered = WidgetLook{p.surface_raised, 1.5f, p.accent, 1.5f, p.text, 8.0f};
    look.active = WidgetLook{scale_color(p.accent, 0.25f), 1.5f, p.accent, 1.5f, p.text, 8.0f};
    return look;
}

// ImGui's style calls act on the current context, so the target is made current for the update and
// the earlier one is put back at the end.
void apply_theme(ImGuiContext* context, ThemeKind theme) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(context);
    const ThemeLook look = theme_look(theme);

    // A fresh base look, so switching from the light theme back to a dark one
    // leaves nothing of the light colours behind.
    ImGuiStyle base;
    if (look.dark)
        ImGui::StyleColorsDark(&base);
    else
        ImGui::StyleColorsLight(&base);
    ImVec4* c = base.Colors;
    c[ImGuiCol_Text] = to_vec4(look.text);
    c[ImGuiCol_WindowBg] = to_vec4(look.window_fill);
    c[ImGuiCol_ChildBg] = to_vec4(look.panel_fill);
    c[ImGuiCol_PopupBg] = to_vec4(look.window_fill);
    c[ImGuiCol_MenuBarBg] = to_vec4(look.faint_background);
    c[ImGuiCol_TableRowBgAlt] = to_vec4(look.faint_background);
    c[ImGuiCol_ScrollbarBg] = to_vec4(look.extreme_background);
    c[ImGuiCol_Border] = to_vec4(look.noninteractive.outline);
    // Text fields and other frames sit on the extreme background.
    c[ImGuiCol_FrameBg] = to_vec4(look.extreme_background);
    c[ImGuiCol_FrameBgHovered] = to_vec4(look.hovered.fill);
    c[ImGuiCol_FrameBgActive] = to_vec4(look.active.fill);
    c[ImGuiCol_Button] = to_vec4(look.inactive.fill);
    c[ImGuiCol_ButtonHovered] = to_vec4(look.hovered.fill);
    c[ImGuiCol_ButtonActive] = to_vec4(look.active.fill);
    c[ImGuiCol_Header] = to_vec4(look.selection_fill);
    c[ImGuiCol_HeaderHovered] = to_vec4(look.hovered.fill);
    c[ImGuiCol_HeaderActive] = to_vec4(look.active.fill);
    c[ImGuiCol_TextSelectedBg] = to_vec4(look.selection_fill);
    c[ImGuiCol_CheckMark] = to_vec4(look.selection_outline);
    // The resting grab takes the text colour, since the surface fill would hardly show against the
    // slider's frame.
    c[ImGuiCol_SliderGrab] = to_vec4(look.inactive.foreground);
    c[ImGuiCol_SliderGrabActive] = to_vec4(look.selection_outline);
    c[ImGuiCol_Separator] = to_vec4(look.noninteractive.outline);
    c[ImGuiCol_TitleBg] = to_vec4(look.faint_background);
    c[ImGuiCol_TitleBgActive] = to_vec4(look.hovered.fill);
    c[ImGuiCol_Tab] = to_vec4(look.inactive.fill);
    c[ImGuiCol_TabHovered] = to_vec4(look.hovered.fill);
    c[ImGuiCol_TabActive] = to_vec4(look.selection_fill);
    c[ImGuiCol_NavHighlight] = to_vec4(look.selection_outline);

    // Works on a copy of the live style: all colours are replaced, but metrics not named below
    // keep their present values.
    ImGuiStyle style = ImGui::GetStyle();
    std::copy(std::begin(base.Colors), std::end(base.Colors), std::begin(style.Colors));
    style.FrameRounding = look.inactive.corner_radius;
    style.GrabRounding = look.inactive.corner_radius;
    style.PopupRounding = look.noninteractive.corner_radius;
    style.ChildRounding = look.noninteractive.corner_radius;
    style.TabRounding = look.inactive.corner_radius;
    style.FrameBorderSize = look.inactive.outline_width;
    style.ItemSpacing = ImVec2(look.item_spacing_x, look.item_spacing_y);
    style.FramePadding = ImVec2(look.button_padding_x, look.button_padding_y);
    ImGui::GetStyle() = style;
    // With no earlier context the given one stays current, so the calls that follow do not meet a
    // null context.
    ImGui::SetCurrentContext(previous != nullptr ? previous : context);
}

void outline_last_item(const ThemeLook& look) {
    // The active state is tested first because a pressed item is usually hovered as well and would
    // otherwise get the hover outline.
    if (ImGui::IsItemActive()) {
        ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                            to_u32(look.active.outline), look.active.corner_radius,
                                            0, look.active.outline_width);
    } else if (ImGui::IsItemHovered()) {
        ImGui::GetWindowDrawList()->AddRect(
            ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), to_u32(look.hovered.outline),
            look.hovered.corner_radius, 0, look.hovered.outline_width);
    }
}

}  // namespace velmora::ui
