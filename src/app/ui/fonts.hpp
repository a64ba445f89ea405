// The font set: a Japanese font tried before the toolkit's built-in font and
// symbol fonts as the last fallbacks, for a proportional and a monospace
// face, baked (with oversampling) at every size the interface draws text
// at, so small text is as sharp as the default size. Each file is read whole
// once, at start-up; the bytes stay in memory for the life of the process.
//
// Characters of task texts (names, files, comments, trackers...) that the
// fixed ranges lack are collected while the list changes and added to the
// atlas between frames, at most once a second, as long as the atlas stays
// within 4096 x 4096. The toolkit holds characters in 16 bits, so nothing
// beyond U+FFFF can be drawn. Interface thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.hpp"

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
// Every size the interface draws text at; each gets a face of its own. A
// size not listed is drawn with the nearest face, scaled.
inline constexpr std::array<float, 12> kBakedFontSizes = {9.5f,  10.5f, 11.0f, 11.5f, 12.0f, 12.5f,
                                                          13.5f, 14.5f, 15.0f, 15.5f, 16.0f, 16.5f};
inline constexpr int kMaxAtlasSide = 4096;

// The face baked nearest to `size` in the current context's atlas, and the
// scale that draws it at `size` (1 for a baked size).
struct SizedFont {
    ImFont* font = nullptr;
    float scale = 1.0f;
};
SizedFont font_for_size(float size);

// Builds the glyph ranges from the interface texts plus the common Japanese
// ranges, loads the files and installs the font set on the context (its
// atlas is built here). `jp_candidates` and `symbols` default to the lists
// above; tests pass their own.
FontReport install_fonts(ImGuiContext* context);
FontReport install_fonts(ImGuiContext* context, const std::vector<std::string>& jp_candidates,
                         const std::vector<SymbolFont>& symbols);

// Drawing code reports each text it draws at a size of its own: characters
// the face lacks are remembered (once each) for the next atlas rebuild, so
// interface texts at small sizes get their glyphs too.
void note_missing_glyphs(const ImFont* font, std::string_view text);

// The characters of every text the tasks show (16-bit ones only).
void collect_task_characters(const std::vector<TorrentItem>& torrents, std::vector<char32_t>& out);

// Keeps the atlas of one context in step with the task list. Call between
// frames; `list_version` is a counter that moves whenever the list may have
// changed (ClientApp's change count). Returns true when the atlas was
// rebuilt: the caller then uploads the new texture.
class TaskGlyphs {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kMinRebuildGap{1};

    bool update(ImGuiContext* context, const std::vector<TorrentItem>& torrents,
                uint64_t list_version, Clock::time_point now);
    size_t added_count() const { return added_.size(); }

  private:
    uint64_t seen_version_ = UINT64_MAX;
    std::vector<char32_t> added_;    // in the atlas (besides the fixed ranges)
    std::vector<char32_t> pending_;  // found, waiting for the next rebuild
    std::vector<char32_t> refused_;  // would not fit the atlas
    Clock::time_point last_rebuild_{};
};

}  // namespace velmora::ui
