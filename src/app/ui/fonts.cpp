#include "app/ui/fonts.hpp"

#include <imgui.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <optional>

#include "app/ui/texts.hpp"

namespace velmora::ui {

namespace {

// Font bytes live as long as the atlas may rebuild from them.
std::deque<std::vector<char>>& font_store() {
    static std::deque<std::vector<char>> store;
    return store;
}

std::optional<std::vector<char>*> read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    const std::streamoff size = in.tellg();
    if (size <= 0 || size > (std::streamoff(1) << 30)) return std::nullopt;
    std::vector<char> bytes(static_cast<size_t>(size));
    in.seekg(0);
    if (!in.read(bytes.data(), size)) return std::nullopt;
    font_store().push_back(std::move(bytes));
    return &font_store().back();
}

const ImWchar* glyph_ranges(ImFontAtlas* atlas) {
    static ImVector<ImWchar> ranges;
    if (!ranges.empty()) return ranges.Data;
    ImFontGlyphRangesBuilder builder;
    builder.AddRanges(atlas->GetGlyphRangesDefault());
    builder.AddRanges(atlas->GetGlyphRangesJapanese());
    // General punctuation, arrows, shapes and symbols the interface mixes in.
    static const ImWchar extra[] = {0x2000, 0x206F, 0x2190, 0x21FF, 0x2200, 0x22FF, 0x2300, 0x23FF,
                                    0x25A0, 0x25FF, 0x2600, 0x27BF, 0xFF00, 0xFFEF, 0};
    builder.AddRanges(extra);
    for (std::string_view text : all_interface_texts())
        builder.AddText(text.data(), text.data() + text.size());
    builder.BuildRanges(&ranges);
    return ranges.Data;
}

ImFont* add_face(ImFontAtlas* atlas, std::vector<char>* bytes, const char* name, bool merge,
                 const ImWchar* ranges) {
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;
    config.MergeMode = merge;
    config.OversampleH = 1;
    config.OversampleV = 1;
    std::snprintf(config.Name, sizeof(config.Name), "%s", name);
    return atlas->AddFontFromMemoryTTF(bytes->data(), int(bytes->size()), kFontSize, &config,
                                       ranges);
}

// The face: the Japanese font first (so it wins for every glyph it has),
// then the built-in font, then the symbol fonts merged into it.
ImFont* build_face(ImFontAtlas* atlas, std::vector<char>* jp,
                   const std::vector<std::pair<std::string, std::vector<char>*>>& symbols,
                   const ImWchar* ranges) {
    ImFont* face = nullptr;
    if (jp != nullptr) face = add_face(atlas, jp, "jp_font", false, ranges);
    ImFontConfig builtin;
    builtin.MergeMode = face != nullptr;
    builtin.SizePixels = kFontSize;
    ImFont* added = atlas->AddFontDefault(&builtin);
    if (face == nullptr) face = added;
    for (const auto& [name, bytes] : symbols) add_face(atlas, bytes, name.c_str(), true, ranges);
    return face;
}

}  // namespace

const std::vector<std::string>& japanese_font_candidates() {
    static const std::vector<std::string> list = {
        "C:\\Windows\\Fonts\\BIZ-UDPGothicR.ttc",
        "C:\\Windows\\Fonts\\meiryo.ttc",
        "C:\\Windows\\Fonts\\YuGothM.ttc",
        "C:\\Windows\\Fonts\\msgothic.ttc",
        "/System/Library/Fonts/ヒラギノ角ゴシック W3.ttc",
        "/System/Library/Fonts/Hiragino Sans GB.ttc",
        // This system's own Japanese font (fonts-noto-cjk).
        "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    };
    return list;
}

const std::vector<SymbolFont>& symbol_fonts() {
    static const std::vector<SymbolFont> list = {
        {"win_sym", "C:\\Windows\\Fonts\\seguisym.ttf"},
        {"mac_sym", "/System/Library/Fonts/Supplemental/Arial Unicode.ttf"},
        // This system's own symbol fonts (fonts-dejavu-core, fonts-symbola).
        {"linux_sym", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
        {"linux_sym2", "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf"},
    };
    return list;
}

FontReport install_fonts(ImGuiContext* context) {
    return install_fonts(context, japanese_font_candidates(), symbol_fonts());
}

FontReport install_fonts(ImGuiContext* context, const std::vector<std::string>& jp_candidates,
                         const std::vector<SymbolFont>& symbols) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(context);
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    atlas->Clear();
    const ImWchar* ranges = glyph_ranges(atlas);

    FontReport report;
    std::vector<char>* jp = nullptr;
    for (const std::string& path : jp_candidates) {
        if (auto bytes = read_whole(path)) {
            jp = *bytes;
            report.jp_font_path = path;
            break;
        }
    }
    std::vector<std::pair<std::string, std::vector<char>*>> loaded;
    for (const SymbolFont& symbol : symbols) {
        if (auto bytes = read_whole(symbol.path)) {
            loaded.emplace_back(symbol.name, *bytes);
            report.symbol_names.push_back(symbol.name);
        }
    }
    // The toolkit knows no font families: both lists are the same chain, so
    // the monospace face is the proportional one (one atlas, half the memory).
    report.proportional = build_face(atlas, jp, loaded, ranges);
    report.monospace = report.proportional;
    atlas->Build();
    ImGui::GetIO().FontDefault = report.proportional;
    ImGui::SetCurrentContext(previous != nullptr ? previous : context);
    return report;
}

}  // namespace velmora::ui
