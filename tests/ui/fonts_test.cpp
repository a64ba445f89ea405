#include "app/ui/fonts.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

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

}  // namespace
}  // namespace velmora::ui
