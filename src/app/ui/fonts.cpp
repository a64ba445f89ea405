#include "app/ui/fonts.hpp"

#include <fcntl.h>
#include <imgui.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>

#include "app/ui/texts.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

namespace velmora::ui {

namespace {

// A font file mapped read-only, once per path for the life of the process:
// every face of every size (and every later rebuild) reads the same pages,
// which stay the system's page cache rather than copies of our own. Package
// upgrades replace font files by renaming, so a mapped file never shrinks
// under us.
using FontBytes = std::span<const unsigned char>;

std::optional<FontBytes> map_font(const std::string& path) {
    static std::map<std::string, FontBytes> mapped;
    if (auto found = mapped.find(path); found != mapped.end()) return found->second;
    void* data = MAP_FAILED;
    struct stat info {};
    {
        // The mapping stays after the descriptor is closed.
        const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) return std::nullopt;
        if (fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
            info.st_size <= (off_t(1) << 30))
            data = mmap(nullptr, size_t(info.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    }
    if (data == MAP_FAILED) return std::nullopt;
    const FontBytes bytes(static_cast<const unsigned char*>(data), size_t(info.st_size));
    mapped.emplace(path, bytes);
    return bytes;
}

// After a bake the glyph outlines are not needed until the next one: the
// pages are let go (they stay in the page cache and come back on demand).
void release_font_pages(FontBytes bytes) {
    const auto page = uintptr_t(sysconf(_SC_PAGESIZE));
    // madvise wants a page-aligned start: step back to the page's first byte.
    const size_t into_page = size_t(reinterpret_cast<uintptr_t>(bytes.data()) & (page - 1));
    auto* start = const_cast<unsigned char*>(bytes.data()) - into_page;
    madvise(start, bytes.size() + into_page, MADV_DONTNEED);
}

// The files an atlas was built from, and its faces by size, so that it can
// be rebuilt with more characters later.
struct AtlasFonts {
    std::optional<FontBytes> jp;
    std::vector<std::pair<std::string, FontBytes>> symbols;
    std::vector<std::pair<float, ImFont*>> sized;  // in kBakedFontSizes order
    // The default size holds the common Japanese ranges (for typing) only
    // once complete; until then it holds what the other sizes hold.
    bool complete = true;
    std::vector<char32_t> base_extra;  // characters every build keeps
    ImVector<ImWchar> full_ranges;     // the default size
    ImVector<ImWchar> small_ranges;    // every other size
};

std::unordered_map<const ImFontAtlas*, AtlasFonts>& atlas_table() {
    static std::unordered_map<const ImFontAtlas*, AtlasFonts> table;
    return table;
}

// General punctuation, arrows, shapes and symbols the interface mixes in.
constexpr ImWchar kSymbolRanges[] = {0x2000, 0x206F, 0x2190, 0x21FF, 0x2200, 0x22FF, 0x2300, 0x23FF,
                                     0x25A0, 0x25FF, 0x2600, 0x27BF, 0xFF00, 0xFFEF, 0};

void add_characters(ImFontGlyphRangesBuilder& builder, const std::vector<char32_t>& characters) {
    for (char32_t c : characters)
        if (c > 0 && c <= 0xFFFF) builder.AddChar(ImWchar(c));
}

// The default size holds the common Japanese ranges (text typed into the
// fields); the other sizes hold what the interface and the tasks show.
void build_ranges(ImFontAtlas* atlas, AtlasFonts& fonts, const std::vector<char32_t>& extra) {
    ImFontGlyphRangesBuilder small;
    small.AddRanges(atlas->GetGlyphRangesDefault());
    for (std::string_view text : all_interface_texts())
        small.AddText(text.data(), text.data() + text.size());
    add_characters(small, fonts.base_extra);
    add_characters(small, extra);
    fonts.small_ranges.clear();
    small.BuildRanges(&fonts.small_ranges);

    ImFontGlyphRangesBuilder full;
    full.AddRanges(fonts.small_ranges.Data);
    if (fonts.complete) {
        full.AddRanges(atlas->GetGlyphRangesJapanese());
        full.AddRanges(kSymbolRanges);
    }
    fonts.full_ranges.clear();
    full.BuildRanges(&fonts.full_ranges);
}

ImFont* add_face(ImFontAtlas* atlas, FontBytes bytes, const char* name, bool merge, float size,
                 const ImWchar* ranges) {
    ImFontConfig config;
    // Handed over as the atlas's own, so that it is not copied (the toolkit
    // copies every face's file otherwise), and taken back below, so that
    // the atlas never frees the mapping.
    config.FontDataOwnedByAtlas = true;
    config.MergeMode = merge;
    // Sharp small text: the glyphs are rasterised at twice the horizontal
    // resolution and placed at sub-pixel positions.
    config.OversampleH = 2;
    config.OversampleV = 1;
    std::snprintf(config.Name, sizeof(config.Name), "%s %.1f", name, double(size));
    // The toolkit only reads the font data, through a pointer it declares mutable.
    ImFont* font = atlas->AddFontFromMemoryTTF(const_cast<unsigned char*>(bytes.data()),
                                               int(bytes.size()), size, &config, ranges);
    atlas->ConfigData.back().FontDataOwnedByAtlas = false;
    return font;
}

// One face: the Japanese font first (so it wins for every glyph it has),
// then the built-in font, then the symbol fonts merged into it.
ImFont* build_face(ImFontAtlas* atlas, const AtlasFonts& fonts, float size, const ImWchar* ranges) {
    ImFont* face = nullptr;
    if (fonts.jp) face = add_face(atlas, *fonts.jp, "jp_font", false, size, ranges);
    ImFontConfig builtin;
    builtin.MergeMode = face != nullptr;
    builtin.SizePixels = size;
    ImFont* added = atlas->AddFontDefault(&builtin);
    if (face == nullptr) face = added;
    for (const auto& [name, bytes] : fonts.symbols)
        add_face(atlas, bytes, name.c_str(), true, size, ranges);
    return face;
}

// Clears the atlas and bakes every size with the fixed ranges plus `extra`.
// False when the result would not fit kMaxAtlasSide (the atlas then holds it
// anyway; the caller builds again with less).
bool build_atlas(ImFontAtlas* atlas, AtlasFonts& fonts, const std::vector<char32_t>& extra) {
    atlas->Clear();
    build_ranges(atlas, fonts, extra);
    fonts.sized.clear();
    for (float size : kBakedFontSizes) {
        const ImWchar* ranges =
            size == kFontSize ? fonts.full_ranges.Data : fonts.small_ranges.Data;
        fonts.sized.emplace_back(size, build_face(atlas, fonts, size, ranges));
    }
    atlas->Build();
    if (fonts.jp) release_font_pages(*fonts.jp);
    for (const auto& [name, bytes] : fonts.symbols) release_font_pages(bytes);
    // The rasteriser's scratch buffers are freed by now; give the heap back.
    malloc_trim(0);
    return atlas->TexWidth <= kMaxAtlasSide && atlas->TexHeight <= kMaxAtlasSide;
}

ImFont* default_face(const AtlasFonts& fonts) {
    for (const auto& [size, font] : fonts.sized)
        if (size == kFontSize) return font;
    return fonts.sized.empty() ? nullptr : fonts.sized.front().second;
}

// Characters that drawn texts lacked, not yet handed to a rebuild, and
// every character ever reported (so none is reported twice).
struct MissingGlyphs {
    std::vector<char32_t> pending;
    std::vector<bool> reported = std::vector<bool>(0x10000, false);
};
MissingGlyphs& missing_glyphs() {
    static MissingGlyphs missing;
    return missing;
}

const ImFontAtlas* context_atlas(ImGuiContext* context) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(context);
    const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    ImGui::SetCurrentContext(previous != nullptr ? previous : context);
    return atlas;
}

void append_text_characters(std::string_view text, std::vector<char32_t>& out) {
    for (size_t pos = 0; pos < text.size();) {
        char32_t c = 0;
        const size_t length = decode_utf8_at(text, pos, c);
        if (length == 0) {
            ++pos;  // invalid byte: drawn as the replacement, nothing to add
            continue;
        }
        pos += length;
        if (c >= 0x80 && c <= 0xFFFF) out.push_back(c);
    }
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

namespace {

// Builds the atlas alone: no toolkit context is used, so the window can
// have this done on another thread while it opens.
FontReport build_fonts(ImFontAtlas* atlas, const std::vector<std::string>& jp_candidates,
                       const std::vector<SymbolFont>& symbols, bool complete,
                       const std::vector<char32_t>& extra) {
    // A fresh entry, not an assignment: the toolkit's vector copies an empty
    // buffer through memcpy with a null pointer.
    atlas_table().erase(atlas);
    AtlasFonts& fonts = atlas_table()[atlas];
    fonts.complete = complete;
    fonts.base_extra = extra;

    FontReport report;
    for (const std::string& path : jp_candidates) {
        if (auto bytes = map_font(path)) {
            fonts.jp = *bytes;
            report.jp_font_path = path;
            break;
        }
    }
    for (const SymbolFont& symbol : symbols) {
        if (auto bytes = map_font(symbol.path)) {
            fonts.symbols.emplace_back(symbol.name, *bytes);
            report.symbol_names.push_back(symbol.name);
        }
    }
    build_atlas(atlas, fonts, {});
    // The toolkit knows no font families: both lists are the same chain, so
    // the monospace face is the proportional one (one atlas, half the memory).
    report.proportional = default_face(fonts);
    report.monospace = report.proportional;
    return report;
}

}  // namespace

FontReport install_fonts(ImGuiContext* context) {
    return install_fonts(context, japanese_font_candidates(), symbol_fonts());
}

FontReport install_fonts(ImGuiContext* context, const std::vector<std::string>& jp_candidates,
                         const std::vector<SymbolFont>& symbols) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(context);
    FontReport report = build_fonts(ImGui::GetIO().Fonts, jp_candidates, symbols, true, {});
    ImGui::GetIO().FontDefault = report.proportional;
    ImGui::SetCurrentContext(previous != nullptr ? previous : context);
    return report;
}

FontReport build_first_screen_fonts(ImFontAtlas* atlas, const std::vector<char32_t>& extra) {
    return build_fonts(atlas, japanese_font_candidates(), symbol_fonts(), false, extra);
}

SizedFont font_for_size(float size) {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    auto found = atlas_table().find(atlas);
    if (found != atlas_table().end() && !found->second.sized.empty()) {
        const auto& sized = found->second.sized;
        auto nearest = std::min_element(sized.begin(), sized.end(), [&](auto& a, auto& b) {
            return std::abs(a.first - size) < std::abs(b.first - size);
        });
        // A table entry left by a destroyed context whose atlas address came
        // back: use it only while the font really is in this atlas.
        if (std::find(atlas->Fonts.begin(), atlas->Fonts.end(), nearest->second) !=
            atlas->Fonts.end())
            return SizedFont{nearest->second, size / nearest->first};
    }
    ImFont* font = ImGui::GetFont();
    const float base = font->FontSize > 0 ? font->FontSize : kFontSize;
    return SizedFont{font, size / base};
}

void note_missing_glyphs(const ImFont* font, std::string_view text) {
    if (font == nullptr) return;
    MissingGlyphs& missing = missing_glyphs();
    for (size_t pos = 0; pos < text.size();) {
        char32_t c = 0;
        const size_t length = decode_utf8_at(text, pos, c);
        pos += length == 0 ? 1 : length;
        if (length == 0 || c < 0x80 || c > 0xFFFF || missing.reported[c]) continue;
        if (font->FindGlyphNoFallback(ImWchar(c)) != nullptr) continue;
        missing.reported[c] = true;
        missing.pending.push_back(c);
    }
}

void collect_task_characters(const std::vector<TorrentItem>& torrents, std::vector<char32_t>& out) {
    for (const TorrentItem& t : torrents) {
        for (std::string_view text : {std::string_view(t.name), std::string_view(t.comment),
                                      std::string_view(t.save_dir), std::string_view(t.created_by)})
            append_text_characters(text, out);
        if (t.error_detail) append_text_characters(*t.error_detail, out);
        for (const TorrentFileEntry& file : t.files) {
            append_text_characters(file.relative_path, out);
            if (file.warning_note) append_text_characters(*file.warning_note, out);
        }
        for (const TrackerEntry& tracker : t.trackers) {
            append_text_characters(tracker.url, out);
            append_text_characters(tracker.status_text, out);
        }
        for (const PeerEntry& peer : t.peers) {
            append_text_characters(peer.client_name, out);
            append_text_characters(peer.country_code, out);
            append_text_characters(peer.encryption_label, out);
        }
        for (const std::string& seed : t.web_seeds) append_text_characters(seed, out);
        for (const std::string& note : t.security_audit.audit_notes)
            append_text_characters(note, out);
    }
}

bool TaskGlyphs::settled(uint64_t list_version) const {
    return atlas_complete_ && list_version == seen_version_ && pending_.empty() &&
           missing_glyphs().pending.empty();
}

bool TaskGlyphs::update(ImGuiContext* context, const std::vector<TorrentItem>& torrents,
                        uint64_t list_version, Clock::time_point now) {
    std::vector<char32_t>& drawn = missing_glyphs().pending;
    const auto table_entry = atlas_table().find(context_atlas(context));
    const bool incomplete = table_entry != atlas_table().end() && !table_entry->second.complete;
    atlas_complete_ = !incomplete;
    // The first call comes before the first frame: the rest of the atlas
    // waits for the next one.
    const bool complete_now = incomplete && updates_++ > 0;
    if (!complete_now && list_version == seen_version_ && pending_.empty() && drawn.empty())
        return false;
    if (!complete_now && now - last_rebuild_ < kMinRebuildGap) return false;
    for (char32_t c : drawn)
        if (!std::binary_search(added_.begin(), added_.end(), c)) pending_.push_back(c);
    drawn.clear();
    if (list_version != seen_version_) {
        seen_version_ = list_version;
        std::vector<char32_t> found;
        collect_task_characters(torrents, found);
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        ImGuiContext* previous = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(context);
        const ImFont* face = ImGui::GetIO().FontDefault;
        for (char32_t c : found) {
            const bool known = std::binary_search(added_.begin(), added_.end(), c) ||
                               std::binary_search(refused_.begin(), refused_.end(), c) ||
                               std::find(pending_.begin(), pending_.end(), c) != pending_.end();
            // Already in every size when the small sizes have it.
            const bool fixed = face != nullptr &&
                               font_for_size(9.5f).font->FindGlyphNoFallback(ImWchar(c)) != nullptr;
            if (!known && !fixed) pending_.push_back(c);
        }
        ImGui::SetCurrentContext(previous != nullptr ? previous : context);
        if (pending_.empty() && !complete_now) return false;
    }
    last_rebuild_ = now;
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(context);
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    auto found = atlas_table().find(atlas);
    bool rebuilt = false;
    if (found != atlas_table().end()) {
        found->second.complete = true;
        atlas_complete_ = true;
        std::vector<char32_t> wanted = added_;
        wanted.insert(wanted.end(), pending_.begin(), pending_.end());
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
        if (build_atlas(atlas, found->second, wanted)) {
            added_ = std::move(wanted);
        } else {
            // Too many characters for one texture: keep the last atlas that fit.
            refused_.insert(refused_.end(), pending_.begin(), pending_.end());
            std::sort(refused_.begin(), refused_.end());
            build_atlas(atlas, found->second, added_);
        }
        ImGui::GetIO().FontDefault = default_face(found->second);
        rebuilt = true;
    }
    pending_.clear();
    ImGui::SetCurrentContext(previous != nullptr ? previous : context);
    return rebuilt;
}

}  // namespace velmora::ui
