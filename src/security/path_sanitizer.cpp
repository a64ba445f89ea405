#include "security/path_sanitizer.hpp"

#include <array>
#include <string_view>

#include "common/text.hpp"
#include "security/path_collisions.hpp"

namespace velmora {

namespace {

constexpr std::string_view kEmptyListName = "unnamed_payload.bin";
constexpr std::string_view kAllDroppedName = "unnamed_file.dat";
constexpr std::string_view kQuarantineName = "quarantined_traversal_item.bin";
constexpr std::string_view kReservedPrefix = "safe_";

constexpr std::string_view kEmptyListNote = "空のファイルパスを安全な名前に置換しました";
constexpr std::string_view kForbiddenCharNote =
    "OS禁止文字またはNTFS代替データストリーム記号を無害化しました";
constexpr std::string_view kReservedNameNote =
    "Windows予約デバイス名 (CON/NUL/AUX等) を無害化しました";

constexpr std::string_view kLongComponentNote = "長すぎるパス要素を短縮しました";
// Longest extension kept whole when a long component is shortened.
constexpr size_t kMaxKeptExtensionBytes = 16;

// Upper case, because the candidate is upper-cased before the comparison.
constexpr std::array<std::string_view, 22> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// Windows programs and scripts, then what a Linux desktop runs or installs
// with a click (compared in lower case, so ".AppImage" is ".appimage").
constexpr std::array<std::string_view, 28> kExecutableExtensions = {
    ".exe", ".msi", ".bat", ".cmd", ".ps1",      ".vbs",     ".vbe", ".js",  ".jse", ".wsf",
    ".wsh", ".scr", ".hta", ".cpl", ".reg",      ".dll",     ".lnk", ".pif", ".sh",  ".bash",
    ".run", ".deb", ".rpm", ".py",  ".appimage", ".desktop", ".pl",  ".jar"};

bool is_forbidden(char32_t c) {
    switch (c) {
        case U'"':
        case U'*':
        case U'/':
        case U':':
        case U'<':
        case U'>':
        case U'?':
        case U'\\':
        case U'|':
            return true;
        default:
            // Control characters: below 0x20, DEL, and the range 0x80 to 0x9F.
            return c < 0x20 || (c >= 0x7F && c <= 0x9F);
    }
}

bool is_reserved_device_name(std::string_view filtered) {
    // Windows ignores what follows the first dot, so "nul.txt" still means the device. "con
    // .tar.gz" gives the stem "con" and matches; "console" does not.
    std::string_view stem = trim_unicode(filtered.substr(0, filtered.find('.')));
    if (stem.empty()) return false;
    std::string upper = ascii_upper(stem);
    for (std::string_view name : kReservedNames)
        if (upper == name) return true;
    return false;
}

// Only the end counts: "photo.jpg.EXE" matches, "setup.exe.txt" does not.
bool has_executable_extension(std::string_view component) {
    std::string lower = ascii_lower(component);
    for (std::string_view ext : kExecutableExtensions)
        if (lower.ends_with(ext)) return true;
    return false;
}

// A component Linux cannot open, cut to the limit; its extension stays when
// it is short, so the file keeps its type.
std::string shorten_component(std::string_view component) {
    const size_t dot = component.rfind('.');
    // A dot at the very start marks a hidden name, not an extension. An extension over the limit
    // is cut along with the rest.
    if (dot != std::string_view::npos && dot != 0 &&
        component.size() - dot <= kMaxKeptExtensionBytes) {
        const std::string_view extension = component.substr(dot);
        // With a 300-byte stem and ".mkv", the stem is cut to at most 251 bytes, so the whole fits
        // in 255.
        std::string out(
            cut_utf8_component(component.substr(0, dot), kMaxComponentBytes - extension.size()));
        // A stem cut just after a dot would meet the extension's dot: ".."
        // is what the traversal check above refuses, so no output holds it.
        while (!out.empty() && out.back() == '.') out.pop_back();
        out += extension;
        return out;
    }
    return std::string(cut_utf8_component(component, kMaxComponentBytes));
}

// Empty, "." and ".." name no entry of their own: "a/./b" is "a/b" on disk,
// and a file named "." would be its own folder.
bool names_no_entry(std::string_view component) {
    return component.empty() || component == "." || component == "..";
}

}  // namespace

PathSanitizeResult sanitize_relative_path(const std::vector<std::string>& components) {
    PathSanitizeResult result;
    if (components.empty()) {
        result.path = kEmptyListName;
        result.note = std::string(kEmptyListNote);
        result.state = FileSafetyState::SanitizedPath;
        return result;
    }

    std::vector<std::string> kept;
    for (const std::string& raw : components) {
        // Callers hand in lossy-decoded text; decoding again makes every byte a
        // scalar the character test below can judge, whoever the caller is.
        std::string decoded = lossy_utf8(raw);
        std::string_view trimmed = trim_unicode(decoded);
        if (trimmed.empty() || trimmed == ".") continue;
        if (trimmed.find("..") != std::string_view::npos) {
            result.path = kQuarantineName;
            result.note = "パストラバーサル攻撃パターン ('" + std::string(trimmed) +
                          "') を検知・無害化しました";
            result.state = FileSafetyState::BlockedTraversal;
            return result;
        }

        std::string filtered;
        filtered.reserve(trimmed.size());
        bool replaced = false;
        for (size_t pos = 0; pos < trimmed.size();) {
            char32_t c = 0;
            size_t len = decode_utf8_at(trimmed, pos, c);
            if (len == 0) len = 1;  // unreachable after lossy decoding; never loop forever
            if (is_forbidden(c)) {
                filtered.push_back('_');
                replaced = true;
            } else {
                filtered.append(trimmed.substr(pos, len));
            }
            pos += len;
        }
        if (replaced) {
            result.state = FileSafetyState::SanitizedPath;
            result.note = std::string(kForbiddenCharNote);
        }

        if (is_reserved_device_name(filtered)) {
            filtered.insert(0, kReservedPrefix);
            result.state = FileSafetyState::SanitizedPath;
            result.note = std::string(kReservedNameNote);
        }

        if (filtered.size() > kMaxComponentBytes) {
            filtered = shorten_component(filtered);
            result.state = FileSafetyState::SanitizedPath;
            result.note = std::string(kLongComponentNote);
            // Cutting can bare a device name ("CON" followed by blanks).
            if (is_reserved_device_name(filtered)) {
                filtered.insert(0, kReservedPrefix);
                result.note = std::string(kReservedNameNote);
            }
        }
        // Cutting and trimming can leave a bare dot ("." then blanks past the
        // limit): such a component is dropped like an input ".".
        if (names_no_entry(filtered)) continue;
        kept.push_back(std::move(filtered));
    }

    if (kept.empty()) {
        kept.emplace_back(kAllDroppedName);
        result.state = FileSafetyState::SanitizedPath;
    }

    for (size_t i = 0; i < kept.size(); ++i) {
        if (i) result.path.push_back('/');
        result.path += kept[i];
    }

    const std::string& last = kept.back();
    if (has_executable_extension(last)) {
        result.state = FileSafetyState::ExecutableWarning;
        result.note =
            "実行可能・スクリプト形式 ('" + last + "') が含まれています。実行前に確認してください";
    }
    return result;
}

}  // namespace velmora
