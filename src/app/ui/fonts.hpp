// The font set: a Japanese font tried before the toolkit's built-in font and
// symbol fonts as the last fallbacks, for a proportional and a monospace
// face. Each file is read whole once, at start-up; the bytes stay in memory
// for the life of the process. Interface thread, before the first frame.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct ImGuiContext;
struct ImFont;

namespace velmora::ui {

// The Japanese font files in the order they are tried (first readable wins).
const std::vector<std::string>& japanese_font_candidates();

struct SymbolFont {
    std::string name;
    std::string path;
};
// The symbol fonts, each appended when readable.
const std::vector<SymbolFont>& symbol_fonts();

// What install_fonts found.
struct FontReport {
    std::string jp_font_path;               // empty when none was readable
    std::vector<std::string> symbol_names;  // in lookup order
    ImFont* proportional = nullptr;
    ImFont* monospace = nullptr;
};

inline constexpr float kFontSize = 16.0f;

// Builds the glyph ranges from the interface texts plus the common Japanese
// ranges, loads the files and installs the font set on the context (its
// atlas is built here). `jp_candidates` and `symbols` default to the lists
// above; tests pass their own.
FontReport install_fonts(ImGuiContext* context);
FontReport install_fonts(ImGuiContext* context, const std::vector<std::string>& jp_candidates,
                         const std::vector<SymbolFont>& symbols);

}  // namespace velmora::ui
