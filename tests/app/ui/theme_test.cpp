#include "app/ui/theme.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>

namespace velmora::ui {
namespace {

// Spot checks across the table: corners and a middle cell of every theme.
TEST(Palette, ColumnsFollowTheThemeOrder) {
    struct Case {
        ThemeKind theme;
        Rgba background;
        Rgba accent;
        Rgba border;
    };
    const std::vector<Case> cases = {
        {ThemeKind::CyberNeon,
         {0x0A, 0x0E, 0x18, 255},
         {0x00, 0xE8, 0xFF, 255},
         {0x2A, 0x3A, 0x5C, 255}},
        {ThemeKind::MidnightGlass,
         {0x0D, 0x13, 0x21, 255},
         {0x38, 0xBD, 0xF8, 255},
         {0x33, 0x41, 0x55, 255}},
        {ThemeKind::NordicFrost,
         {0x24, 0x29, 0x33, 255},
         {0xB3, 0xD7, 0xE1, 255},
         {0x4C, 0x56, 0x6A, 255}},
        {ThemeKind::SunsetSynth,
         {0x14, 0x0B, 0x22, 255},
         {0xFF, 0x88, 0xC1, 255},
         {0x58, 0x2E, 0x87, 255}},
        {ThemeKind::MatrixHacker,
         {0x06, 0x0C, 0x08, 255},
         {0x00, 0xFF, 0x66, 255},
         {0x1C, 0x4B, 0x2C, 255}},
        {ThemeKind::SakuraLight,
         {0xFA, 0xF6, 0xF9, 255},
         {0xA3, 0x32, 0x6A, 255},
         {0xEB, 0xD0, 0xE0, 255}},
    };
    for (const Case& c : cases) {
        ThemePalette p = palette_for(c.theme);
        EXPECT_EQ(p.background, c.background) << int(c.theme);
        EXPECT_EQ(p.accent, c.accent) << int(c.theme);
        EXPECT_EQ(p.border, c.border) << int(c.theme);
    }
    EXPECT_EQ(palette_for(ThemeKind::SunsetSynth).accent_secondary, (Rgba{0xFF, 0xB8, 0x00, 255}));
    EXPECT_EQ(palette_for(ThemeKind::SakuraLight).text, (Rgba{0x26, 0x18, 0x2C, 255}));
}

// WCAG 2 relative luminance and contrast ratio.
double luminance(Rgba c) {
    auto channel = [](uint8_t v) {
        const double x = v / 255.0;
        return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}
double contrast(Rgba a, Rgba b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}
// A scaled (premultiplied) colour drawn over an opaque one.
Rgba over(Rgba premultiplied, Rgba below) {
    auto mix = [&](uint8_t top, uint8_t under) {
        return uint8_t(std::lround(top + under * (1.0 - premultiplied.a / 255.0)));
    };
    return {mix(premultiplied.r, below.r), mix(premultiplied.g, below.g),
            mix(premultiplied.b, below.b), 255};
}

// Every colour that draws text below 14 points (badges, statistics, status
// line, headings, hints) against every fill such text stands on: the
// window, panel and card fills, and the category badge's tinted fill.
TEST(Palette, SmallTextMeetsFourAndAHalfToOneInEveryTheme) {
    for (int t = 0; t < 6; ++t) {
        const ThemePalette p = palette_for(ThemeKind(t));
        const Rgba badge = over(scale_color(p.accent_secondary, 0.22f), p.surface);
        struct Pair {
            const char* what;
            Rgba text;
            Rgba fill;
        };
        std::vector<Pair> pairs = {{"category badge", p.accent, badge}};
        const std::vector<std::pair<const char*, Rgba>> texts = {
            {"text", p.text},       {"text_muted", p.text_muted},
            {"accent", p.accent},   {"accent_secondary", p.accent_secondary},
            {"success", p.success}, {"warning", p.warning},
            {"danger", p.danger}};
        for (const auto& [name, color] : texts)
            for (Rgba fill : {p.background, p.panel, p.surface})
                pairs.push_back({name, color, fill});
        for (const Pair& pair : pairs)
            EXPECT_GE(contrast(pair.text, pair.fill), 4.5) << "theme " << t << ": " << pair.what;
    }
}

TEST(ScaleColor, MultipliesAddsAHalfAndTruncates) {
    EXPECT_EQ(scale_color({0x00, 0xE8, 0xFF, 255}, 0.28f), (Rgba{0, 65, 71, 71}));
    EXPECT_EQ(scale_color({0x00, 0xE8, 0xFF, 255}, 0.25f), (Rgba{0, 58, 64, 64}));
    EXPECT_EQ(scale_color({255, 255, 255, 255}, 2.0f), (Rgba{255, 255, 255, 255}));
}

// The scaled palette colours are the accent at that opacity: handed to the
// toolkit, which blends straight alpha, they come out at the accent's own
// colour with the scaled alpha, for every theme.
TEST(StraightAlpha, ScaledColoursReachTheToolkitAsTheColourAtThatOpacity) {
    EXPECT_EQ(straight_alpha(Rgba{0, 65, 71, 71}), (Rgba{0, 233, 255, 71}));
    EXPECT_EQ(straight_alpha(Rgba{1, 2, 3, 255}), (Rgba{1, 2, 3, 255}));
    EXPECT_EQ(straight_alpha(Rgba{9, 9, 9, 0}), (Rgba{0, 0, 0, 0}));
    EXPECT_EQ(straight_alpha(Rgba{200, 10, 10, 100}), (Rgba{255, 26, 26, 100}));  // clamped
    for (int t = 0; t < 6; ++t) {
        const ThemePalette p = palette_for(ThemeKind(t));
        const ThemeLook look = theme_look(ThemeKind(t));
        struct Case {
            Rgba scaled;
            Rgba base;
            uint8_t alpha;
        };
        const Case cases[] = {
            {look.selection_fill, p.accent, 71},
            {look.active.fill, p.accent, 64},
            {scale_color(p.accent_secondary, 0.22f), p.accent_secondary, 56},
            {scale_color(p.accent_secondary, 0.35f), p.accent_secondary, 89},
            {scale_color(p.success, 0.5f), p.success, 128},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(t);
            const ImVec4 v = to_vec4(c.scaled);
            EXPECT_NEAR(v.w * 255.0f, c.alpha, 0.01f);
            // Within the rounding of the scaled channel.
            EXPECT_NEAR(v.x * 255.0f, c.base.r, 2.5f);
            EXPECT_NEAR(v.y * 255.0f, c.base.g, 2.5f);
            EXPECT_NEAR(v.z * 255.0f, c.base.b, 2.5f);
            const Rgba packed = straight_alpha(c.scaled);
            EXPECT_NEAR(packed.r, c.base.r, 2.5);
            EXPECT_NEAR(packed.g, c.base.g, 2.5);
            EXPECT_NEAR(packed.b, c.base.b, 2.5);
        }
    }
}

TEST(ThemeLook, CarriesTheWidgetStates) {
    ThemeLook look = theme_look(ThemeKind::CyberNeon);
    ThemePalette p = palette_for(ThemeKind::CyberNeon);
    EXPECT_TRUE(look.dark);
    EXPECT_FALSE(theme_look(ThemeKind::SakuraLight).dark);
    EXPECT_EQ(look.selection_fill, (Rgba{0, 65, 71, 71}));
    EXPECT_EQ(look.hovered, (WidgetLook{p.surface_raised, 1.5f, p.accent, 1.5f, p.text, 8.0f}));
    EXPECT_EQ(look.active.fill, (Rgba{0, 58, 64, 64}));
    EXPECT_EQ(look.inactive.fill, p.surface);
    EXPECT_EQ(look.noninteractive.outline, p.border);
    EXPECT_EQ(look.extreme_background, p.background);
    EXPECT_EQ(look.faint_background, p.surface);
}

class ApplyTheme : public ::testing::Test {
  protected:
    ApplyTheme() : context(ImGui::CreateContext()) {}
    ~ApplyTheme() override { ImGui::DestroyContext(context); }
    ImGuiContext* context;
};

TEST_F(ApplyTheme, InstallsTheLookAndSpacing) {
    apply_theme(context, ThemeKind::CyberNeon);
    const ImGuiStyle& style = ImGui::GetStyle();
    EXPECT_EQ(style.ItemSpacing.x, 8);
    EXPECT_EQ(style.ItemSpacing.y, 8);
    EXPECT_EQ(style.FramePadding.x, 10);
    EXPECT_EQ(style.FramePadding.y, 6);
    EXPECT_EQ(style.FrameRounding, 8);
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_Button]),
              to_u32(palette_for(ThemeKind::CyberNeon).surface));
    // The selection fill, premultiplied in the palette, reaches the toolkit
    // as the accent at alpha 71.
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_Header]),
              IM_COL32(0, 233, 255, 71));
}

TEST_F(ApplyTheme, SwitchingToTheLightThemeAndBackRestoresTheDarkBase) {
    apply_theme(context, ThemeKind::CyberNeon);
    const ImVec4 dark_slider = ImGui::GetStyle().Colors[ImGuiCol_ResizeGrip];
    apply_theme(context, ThemeKind::SakuraLight);
    const ImVec4 light_slider = ImGui::GetStyle().Colors[ImGuiCol_ResizeGrip];
    EXPECT_NE(dark_slider.w, light_slider.w);  // a base colour the theme does not override
    apply_theme(context, ThemeKind::CyberNeon);
    const ImVec4 again = ImGui::GetStyle().Colors[ImGuiCol_ResizeGrip];
    EXPECT_EQ(again.x, dark_slider.x);
    EXPECT_EQ(again.w, dark_slider.w);
}

}  // namespace
}  // namespace velmora::ui
