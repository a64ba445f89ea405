// The font set: a Japanese font tried before the toolkit's built-in font and
// symbol fonts as the last fallbacks, for a proportional and a monospace
// face, baked (with oversampling) at every size the interface draws text
// at, so small text is as sharp as the default size. Each file is mapped
// once and shared by every face and every rebuild (nothing is copied).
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
struct ImFontAtlas;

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
// ranges, maps the files and installs the font set on the context (its
// atlas is built here). `jp_candidates` and `symbols` default to the lists
// above; tests pass their own.
FontReport install_fonts(ImGuiContext* context);
FontReport install_fonts(ImGuiContext* context, const std::vector<std::string>& jp_candidates,
                         const std::vector<SymbolFont>& symbols);
// The window's start: builds `atlas` with only what the first screen needs
// (every interface text at every size, and `extra`, the characters of the
// loaded tasks), so that the first frame comes soon; the common Japanese
// ranges of the default size follow at the TaskGlyphs::update after the
// first frame. Both sets draw the same texts with the same glyphs, so
// nothing on screen moves when the rest arrives. Uses no toolkit context
// (any thread, while no context exists); the caller creates the context on
// this atlas and makes `proportional` its default font.
FontReport build_first_screen_fonts(ImFontAtlas* atlas, const std::vector<char32_t>& extra);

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
    // True when the atlas is complete, the list at `list_version` has been
    // looked at and no character a task or a drawn text needs is still
    // waiting for a rebuild.
    bool settled(uint64_t list_version) const;

  private:
    uint64_t seen_version_ = UINT64_MAX;
    std::vector<char32_t> added_;    // in the atlas (besides the fixed ranges)
    std::vector<char32_t> pending_;  // found, waiting for the next rebuild
    std::vector<char32_t> refused_;  // would not fit the atlas
    Clock::time_point last_rebuild_{};
    uint64_t updates_ = 0;
    bool atlas_complete_ = false;
};

}  // namespace velmora::ui
