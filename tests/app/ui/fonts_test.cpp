#include "app/ui/fonts.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/ui/texts.hpp"
#include "common/text.hpp"

namespace velmora::ui {
namespace {

class Fonts : public ::testing::Test {
  protected:
    Fonts() : context(ImGui::CreateContext()) {}
    ~Fonts() override { ImGui::DestroyContext(context); }
    ImGuiContext* context;
};

TEST_F(Fonts, TheLinuxFilesComeLastInEachList) {
    ASSERT_EQ(japanese_font_candidates().size(), 7u);
    EXPECT_EQ(japanese_font_candidates().front(), "C:\\Windows\\Fonts\\BIZ-UDPGothicR.ttc");
    EXPECT_EQ(japanese_font_candidates().back(),
              "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
    ASSERT_GE(symbol_fonts().size(), 3u);
    EXPECT_EQ(symbol_fonts()[0].name, "win_sym");
    EXPECT_EQ(symbol_fonts()[1].name, "mac_sym");
}

// Every character of every interface text has a glyph of its own (no
// fallback box). The toolkit build holds 16-bit characters, so the one
// character beyond that plane is left out.
TEST_F(Fonts, EveryInterfaceCharacterRenders) {
    FontReport report = install_fonts(context);
    EXPECT_EQ(report.jp_font_path, "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
    EXPECT_EQ(report.symbol_names, (std::vector<std::string>{"linux_sym", "linux_sym2"}));
    ASSERT_NE(report.proportional, nullptr);
    std::string missing;
    for (std::string_view text : all_interface_texts()) {
        for (size_t pos = 0; pos < text.size();) {
            char32_t c = 0;
            size_t length = decode_utf8_at(text, pos, c);
            ASSERT_GT(length, 0u) << text;
            pos += length;
            if (c < 0x20 || c > 0xFFFF) continue;
            if (report.proportional->FindGlyphNoFallback(ImWchar(c)) == nullptr)
                append_utf8(missing, c);
        }
    }
    EXPECT_EQ(missing, "");
}

TEST_F(Fonts, WithoutAnyJapaneseFileTheBuiltInFontStaysFirst) {
    FontReport report =
        install_fonts(context, {"/nonexistent/a.ttc"},
                      {{"win_sym", "/nonexistent/seguisym.ttf"},
                       {"linux_sym", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"}});
    EXPECT_EQ(report.jp_font_path, "");
    EXPECT_EQ(report.symbol_names, (std::vector<std::string>{"linux_sym"}));
    ASSERT_NE(report.proportional, nullptr);
    EXPECT_NE(report.proportional->FindGlyphNoFallback(ImWchar(0x2713)),
              nullptr);  // ✓ from the symbol font
    EXPECT_EQ(report.proportional->FindGlyphNoFallback(ImWchar(0x3042)),
              nullptr);  // no あ anywhere
}

TEST_F(Fonts, EverySizeIsBakedWithOversamplingWithinTheAtlasLimit) {
    FontReport report = install_fonts(context);
    ImGui::SetCurrentContext(context);
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    EXPECT_LE(atlas->TexWidth, kMaxAtlasSide);
    EXPECT_LE(atlas->TexHeight, kMaxAtlasSide);
    for (float size : kBakedFontSizes) {
        SCOPED_TRACE(size);
        const SizedFont sized = font_for_size(size);
        ASSERT_NE(sized.font, nullptr);
        EXPECT_EQ(sized.font->FontSize, size);
        EXPECT_EQ(sized.scale, 1.0f);
        ASSERT_GT(sized.font->ConfigDataCount, 0);
        EXPECT_GE(sized.font->ConfigData->OversampleH, 2);
        // "ARCHIVE" and the badge texts have glyphs of their own at every size.
        for (char c : std::string("ARCHIVE"))
            EXPECT_NE(sized.font->FindGlyphNoFallback(c), nullptr);
    }
    EXPECT_EQ(font_for_size(16.0f).font, report.proportional);
    // A size in between is the nearest face, scaled.
    const SizedFont between = font_for_size(20.0f);
    EXPECT_EQ(between.font->FontSize, 16.5f);
    EXPECT_FLOAT_EQ(between.scale, 20.0f / 16.5f);
}

// Names of files and tasks in any script the Noto CJK font covers are added
// to the atlas once the tasks show them; characters beyond U+FFFF are left
// to the replacement glyph.
TEST_F(Fonts, TaskCharactersAreAddedBetweenFramesAtMostOnceASecond) {
    install_fonts(context);
    ImGui::SetCurrentContext(context);
    std::vector<TorrentItem> tasks(1);
    tasks[0].name = "説明書_鬱蒼と檸檬.pdf";
    tasks[0].files.resize(1);
    tasks[0].files[0].relative_path = "한국어_설명서/简体中文说明.txt";
    tasks[0].comment = "emoji \xF0\x9F\x98\x80 stays a box";
    const std::u32string wanted = U"説明書鬱蒼檸檬한국어설명서简体中文说明";
    auto missing_at = [&](float size) {
        std::string missing;
        const ImFont* font = font_for_size(size).font;
        for (char32_t c : wanted)
            if (font->FindGlyphNoFallback(ImWchar(c)) == nullptr) append_utf8(missing, c);
        return missing;
    };
    EXPECT_NE(missing_at(9.5f), "");

    using Clock = TaskGlyphs::Clock;
    const Clock::time_point t0 = Clock::now();
    TaskGlyphs glyphs;
    EXPECT_TRUE(glyphs.update(context, tasks, 1, t0));
    for (float size : kBakedFontSizes) EXPECT_EQ(missing_at(size), "") << size;
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    EXPECT_LE(atlas->TexHeight, kMaxAtlasSide);
    EXPECT_EQ(ImGui::GetIO().FontDefault, font_for_size(kFontSize).font);

    // Nothing new, or the same list again: no rebuild.
    EXPECT_FALSE(glyphs.update(context, tasks, 1, t0 + std::chrono::seconds(5)));
    EXPECT_FALSE(glyphs.update(context, tasks, 2, t0 + std::chrono::seconds(6)));
    // A new character within a second of the last rebuild waits for the second.
    tasks[0].name += "鰻";
    const Clock::time_point t1 = t0 + std::chrono::seconds(10);
    tasks.push_back(tasks[0]);
    tasks[1].name = "鱈";
    EXPECT_TRUE(glyphs.update(context, tasks, 3, t1));
    tasks[1].name = "鰆";
    EXPECT_FALSE(glyphs.update(context, tasks, 4, t1 + std::chrono::milliseconds(500)));
    EXPECT_EQ(font_for_size(12.0f).font->FindGlyphNoFallback(ImWchar(U'鰆')), nullptr);
    EXPECT_TRUE(glyphs.update(context, tasks, 4, t1 + std::chrono::milliseconds(1000)));
    EXPECT_NE(font_for_size(12.0f).font->FindGlyphNoFallback(ImWchar(U'鰆')), nullptr);
}

// A text drawn at a small size whose characters the face lacks gets them at
// the next rebuild.
TEST_F(Fonts, CharactersMissingFromADrawnTextAreAddedAtTheNextRebuild) {
    install_fonts(context);
    ImGui::SetCurrentContext(context);
    const std::u32string text = U"鰯鯖";
    const ImFont* small = font_for_size(11.0f).font;
    for (char32_t c : text) ASSERT_EQ(small->FindGlyphNoFallback(ImWchar(c)), nullptr);
    note_missing_glyphs(small, "鰯と鯖");
    TaskGlyphs glyphs;
    EXPECT_TRUE(glyphs.update(context, {}, 0, TaskGlyphs::Clock::now()));
    for (char32_t c : text)
        EXPECT_NE(font_for_size(11.0f).font->FindGlyphNoFallback(ImWchar(c)), nullptr);
}

// The window's start bakes what the first screen draws (and the loaded
// tasks' characters); the common Japanese ranges of the default size arrive
// at the update after the first frame, and the glyphs already shown keep
// their size, so nothing on screen moves.
TEST_F(Fonts, FirstScreenFontsGetTheRestAfterTheFirstFrame) {
    ImFontAtlas atlas;
    const FontReport report = build_first_screen_fonts(&atlas, {U'鰻'});
    ImGuiContext* window = ImGui::CreateContext(&atlas);
    ImGui::SetCurrentContext(window);
    ImGui::GetIO().FontDefault = report.proportional;
    const ImWchar typed = U'ぬ';  // in the common ranges, in no interface text
    ASSERT_EQ(font_for_size(kFontSize).font->FindGlyphNoFallback(typed), nullptr);
    for (float size : {9.5f, kFontSize})
        EXPECT_NE(font_for_size(size).font->FindGlyphNoFallback(U'鰻'), nullptr) << size;
    const float advance_before = font_for_size(kFontSize).font->FindGlyph(U'あ')->AdvanceX;

    TaskGlyphs glyphs;
    const auto now = TaskGlyphs::Clock::now();
    EXPECT_FALSE(glyphs.update(window, {}, 1, now));  // before the first frame
    EXPECT_FALSE(glyphs.settled(1));
    EXPECT_TRUE(glyphs.update(window, {}, 1, now));  // after it
    EXPECT_TRUE(glyphs.settled(1));
    EXPECT_NE(font_for_size(kFontSize).font->FindGlyphNoFallback(typed), nullptr);
    EXPECT_NE(font_for_size(9.5f).font->FindGlyphNoFallback(U'鰻'), nullptr);
    EXPECT_EQ(font_for_size(kFontSize).font->FindGlyph(U'あ')->AdvanceX, advance_before);
    EXPECT_EQ(ImGui::GetIO().FontDefault, font_for_size(kFontSize).font);
    EXPECT_FALSE(glyphs.update(window, {}, 1, now + std::chrono::seconds(5)));

    ImGui::DestroyContext(window);
    ImGui::SetCurrentContext(context);
}

}  // namespace
}  // namespace velmora::ui
