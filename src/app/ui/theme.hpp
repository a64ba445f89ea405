// The six colour themes: the twelve palette colours of each, and the global
// look a theme gives the toolkit (widget fills, outlines, selection, text
// colour, spacing). palette_for and theme_look are pure; apply_theme writes
// the toolkit style and runs only at start and on a theme change.
// Interface thread.
#pragma once

#include <array>
#include <cstdint>

#include "model/settings.hpp"

struct ImGuiContext;
struct ImVec4;

namespace velmora::ui {

struct Rgba {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    uint8_t a = 255;

    bool operator==(const Rgba&) const = default;
};

// Each channel multiplied by `factor`, plus 0.5, clamped to 0-255, truncated.
// Alpha included, so the result is a premultiplied colour: the colour at
// that opacity.
Rgba scale_color(Rgba color, float factor);
// Palette colours are premultiplied (opaque ones are the same either way);
// the toolkit blends straight alpha. These two convert on the way in, so
// every colour handed to the toolkit goes through one of them.
Rgba straight_alpha(Rgba premultiplied);  // channels divided by alpha, rounded
ImVec4 to_vec4(Rgba color);
uint32_t to_u32(Rgba color);  // the toolkit's packed ABGR

struct ThemePalette {
    Rgba background;
    Rgba panel;
    Rgba surface;
    Rgba surface_raised;
    Rgba text;
    Rgba text_muted;
    Rgba accent;
    Rgba accent_secondary;
    Rgba success;
    Rgba warning;
    Rgba danger;
    Rgba border;

    bool operator==(const ThemePalette&) const = default;
};

ThemePalette palette_for(ThemeKind theme);

// One widget state's look.
struct WidgetLook {
    Rgba fill;
    float outline_width = 1.0f;
    Rgba outline;
    float foreground_width = 1.0f;
    Rgba foreground;
    float corner_radius = 8.0f;

    bool operator==(const WidgetLook&) const = default;
};

struct ThemeLook {
    bool dark = true;
    Rgba text;
    Rgba panel_fill;
    Rgba window_fill;
    Rgba extreme_background;
    Rgba faint_background;
    Rgba selection_fill;
    float selection_outline_width = 1.5f;
    Rgba selection_outline;
    WidgetLook noninteractive;
    WidgetLook inactive;
    WidgetLook hovered;
    WidgetLook active;
    float item_spacing_x = 8;
    float item_spacing_y = 8;
    float button_padding_x = 10;
    float button_padding_y = 6;

    bool operator==(const ThemeLook&) const = default;
};

ThemeLook theme_look(ThemeKind theme);

// Starts from the toolkit's dark or light defaults, puts the look on top and
// installs it as the context's style.
void apply_theme(ImGuiContext* context, ThemeKind theme);

// The hovered and active outline the toolkit cannot draw by itself: call
// right after an interactive item to stroke it in the theme's colours.
void outline_last_item(const ThemeLook& look);

}  // namespace velmora::ui
