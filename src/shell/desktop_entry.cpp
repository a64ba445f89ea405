#include "shell/desktop_entry.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/file_io.hpp"
#include "shell/association.hpp"

namespace velmora {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultGroup = "[Default Applications]";
constexpr std::string_view kAddedGroup = "[Added Associations]";

// One Exec argument: quoted when it holds a reserved character, with the
// characters that stay special inside quotes escaped; then the escaping
// every string value of a desktop entry gets.
std::string exec_argument(std::string_view arg) {
    // Quoting must come before the string escaping, or the backslashes it adds would not be
    // doubled. The path /opt/my app/a$b first becomes "/opt/my app/a\$b" and then "/opt/my
    // app/a\\$b".
    constexpr std::string_view reserved = " \t\"'\\><~|&;$*?#()`";
    std::string quoted;
    if (arg.find_first_of(reserved) == std::string_view::npos) {
        quoted = arg;
    } else {
        quoted = "\"";
        for (char c : arg) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
            quoted += c;
        }
        quoted += '"';
    }
    std::string out;
    // A percent sign starts a field code in Exec, so a literal one is written twice: /opt/50%/v
    // becomes /opt/50%%/v.
    for (char c : quoted) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '%')
            out += "%%";
        else
            out += c;
    }
    return out;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // A final newline yields no extra empty line: "a\n" gives one line and "a\n\n" gives two. Text
    // that ends in a newline therefore survives split_lines and join_lines unchanged, and text
    // without one gains it.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

std::vector<std::string> split_list(std::string_view value) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= value.size()) {
        size_t end = value.find(';', start);
        if (end == std::string_view::npos) end = value.size();
        // Empty items are skipped, so "a;;b;" yields just a and b, and an empty value yields
        // nothing.
        if (end > start) items.emplace_back(value.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

bool is_client_type(std::string_view key) {
    return key == kTorrentMimeType || key == kMagnetMimeType;
}

// Rewrites the two types' lines of one group: `with` puts the client first
// (adding a line or the group when missing), otherwise the client is taken
// out of the lists and emptied lines are dropped.
void edit_group(std::vector<std::string>& lines, std::string_view group, bool with) {
    // lines.size() stands for "not found"; if the header occurs more than once, the last one is
    // used.
    size_t begin = lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == group) begin = i;
    if (begin == lines.size()) {
        if (!with) return;
        if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
        lines.emplace_back(group);
        begin = lines.size() - 1;
    }
    // end is one past the group's last line, so an erase inside the group has to lower it too.
    size_t end = begin + 1;
    while (end < lines.size() && !(lines[end].starts_with("[") && lines[end].ends_with("]"))) ++end;

    bool seen_torrent = false;
    bool seen_magnet = false;
    const std::string entry(kDesktopEntryName);
    for (size_t i = begin + 1; i < end;) {
        std::string& line = lines[i];
        size_t eq = line.find('=');
        // A line without "=" gets an empty key and is skipped, so eq is a valid position wherever
        // it is used below.
        std::string key = eq == std::string::npos ? "" : line.substr(0, eq);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        if (!is_client_type(key)) {
            ++i;
            continue;
        }
        (key == kTorrentMimeType ? seen_torrent : seen_magnet) = true;
        std::vector<std::string> items;
        // The client goes first because earlier entries in a list take precedence, and any older
        // mention is dropped so it appears once: "a.desktop;velmora-bittorrent.desktop;" becomes
        // "velmora-bittorrent.desktop;a.desktop;".
        if (with) items.push_back(entry);
        for (std::string& item : split_list(std::string_view(line).substr(eq + 1)))
            if (item != entry) items.push_back(std::move(item));
        // Only removal gets here, since otherwise items holds at least the client. Erasing moves
        // the next line into position i, so i stays put, and the reference line must not be used
        // afterwards.
        if (items.empty()) {
            lines.erase(lines.begin() + std::ptrdiff_t(i));
            --end;
            continue;
        }
        line = key + "=";
        for (const std::string& item : items) line += item + ";";
        ++i;
    }
    if (!with) {
        // A group left with nothing in it goes too, with the blank line before it.
        bool empty = true;
        // Blank lines count as nothing, while a comment or another type's line keeps the group
        // alive.
        for (size_t i = begin + 1; i < end; ++i) empty = empty && lines[i].empty();
        if (!empty) return;
        lines.erase(lines.begin() + std::ptrdiff_t(begin), lines.begin() + std::ptrdiff_t(end));
        // The preceding blank line goes only when the group was last in the text; before a
        // following group it still serves as the separator.
        if (begin > 0 && begin == lines.size() && lines[begin - 1].empty()) lines.pop_back();
        return;
    }
    // Types already listed were rewritten above, so only the missing ones are inserted. They go
    // directly below the header, ahead of any blank lines that close the group.
    std::vector<std::string> added;
    if (!seen_torrent) added.push_back(std::string(kTorrentMimeType) + "=" + entry + ";");
    if (!seen_magnet) added.push_back(std::string(kMagnetMimeType) + "=" + entry + ";");
    lines.insert(lines.begin() + std::ptrdiff_t(begin + 1), added.begin(), added.end());
}

std::string edit_mimeapps(std::string_view existing, bool with) {
    std::vector<std::string> lines = split_lines(existing);
    // From empty text, adding the client yields both groups with two lines each and a blank line
    // between them; removing it from that result gives empty text again.
    edit_group(lines, kDefaultGroup, with);
    edit_group(lines, kAddedGroup, with);
    return join_lines(lines);
}

std::optional<std::string> read_text(const fs::path& path) {
    std::error_code ec;
    // nullopt covers a missing path, a non-regular file and one that cannot be opened, while an
    // empty file gives an empty string. install_desktop_entry depends on that difference.
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whole-file replacement (readable by the desktop's menu and file manager).
bool write_text(const fs::path& path, std::string_view text) {
    // ec keeps create_directories from throwing; a folder that is still missing shows up as a
    // failed write.
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    return replaced(replace_file_atomically(path, text, 0644));
}

fs::path entry_path(const fs::path& data_home) {
    return data_home / "applications" / kDesktopEntryName;
}
fs::path mimeapps_path(const fs::path& config_home) {
    return config_home / "mimeapps.list";
}

}  // namespace

std::optional<std::string> desktop_entry_text(std::string_view exe_path) {
    for (unsigned char c : exe_path)
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    std::ostringstream out;
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Version=1.0\n"
        << "Name=Velmora BitTorrent Client\n"
        << "Comment=" << kExtraVerbText << "\n"
        << "Exec=" << exec_argument(exe_path) << " %u\n"
        << "Terminal=false\n"
        << "Categories=Network;FileTransfer;P2P;\n"
        << "MimeType=" << kTorrentMimeType << ";" << kMagnetMimeType << ";\n";
    return out.str();
}

std::string mimeapps_with_client(std::string_view existing) {
    return edit_mimeapps(existing, true);
}
std::string mimeapps_without_client(std::string_view existing) {
    return edit_mimeapps(existing, false);
}

Result<void, RegistrationFailure> install_desktop_entry(std::string_view exe_path,
                                                        const fs::path& data_home,
                                                        const fs::path& config_home) {
    auto failed = [](const fs::path& path) {
        return fail(RegistrationFailure{RegistrationError::DesktopEntryFailed, path.string()});
    };
    auto text = desktop_entry_text(exe_path);
    const fs::path entry = entry_path(data_home);
    if (!text || !write_text(entry, *text)) return failed(entry);
    const fs::path list = mimeapps_path(config_home);
    std::error_code ec;
    std::optional<std::string> existing = read_text(list);
    if (!existing && fs::exists(list, ec)) return failed(list);
    if (!write_text(list, mimeapps_with_client(existing.value_or("")))) return failed(list);
    return {};
}

void remove_desktop_entry(const fs::path& data_home, const fs::path& config_home) {
    std::error_code ec;
    // An entry that is already gone is no error, and the list is still edited if the delete fails.
    fs::remove(entry_path(data_home), ec);
    const fs::path list = mimeapps_path(config_home);
    if (std::optional<std::string> existing = read_text(list)) {
        std::string edited = mimeapps_without_client(*existing);
        // A list that does not change is left untouched on disk.
        if (edited != *existing) write_text(list, edited);
    }
}

}  // namespace velmora
