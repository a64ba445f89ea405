#include "platform/known_folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

// The home directory from the user database, for processes started without
// HOME (services, some sandboxes).
std::optional<fs::path> passwd_home() {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? size_t(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A bounded number of retries with a larger buffer.
    for (int attempt = 0; attempt < 4; ++attempt) {
        int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
            return std::nullopt;
        }
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

std::optional<fs::path> config_home() {
    if (auto xdg = absolute_env("XDG_CONFIG_HOME")) return xdg;
    if (auto home = profile_folder()) return *home / ".config";
    return std::nullopt;
}

// One value of user-dirs.dirs: a double-quoted shell word holding either an
// absolute path or "$HOME/..." (the only forms the file allows).
std::optional<fs::path> user_dirs_value(std::string_view raw) {
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r')) {
        raw.remove_suffix(1);
    }
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
    raw = raw.substr(1, raw.size() - 2);
    std::string value;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value.push_back(raw[i]);
    }
    constexpr std::string_view kHome = "$HOME";
    if (value.starts_with(kHome) && (value.size() == kHome.size() || value[kHome.size()] == '/')) {
        auto home = profile_folder();
        if (!home) return std::nullopt;
        std::string rest = value.substr(kHome.size());
        return rest.empty() ? *home : fs::path(home->string() + rest);
    }
    if (value.starts_with('/')) return fs::path(value);
    return std::nullopt;
}

std::optional<fs::path> download_dir_from_user_dirs() {
    auto config = config_home();
    if (!config) return std::nullopt;
    std::ifstream in(*config / "user-dirs.dirs");
    if (!in) return std::nullopt;
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    std::optional<fs::path> result;
    std::string line;
    // The file is a few lines; bound the scan anyway in case it is not.
    for (int count = 0; count < 10000 && std::getline(in, line); ++count) {
        std::string_view view = line;
        while (!view.empty() && (view.front() == ' ' || view.front() == '\t'))
            view.remove_prefix(1);
        if (!view.starts_with(kKey)) continue;
        // Like the shell that sources the file, the last assignment wins.
        if (auto value = user_dirs_value(view.substr(kKey.size()))) result = value;
    }
    return result;
}

}  // namespace

std::optional<fs::path> downloads_folder() {
    if (auto env = absolute_env("XDG_DOWNLOAD_DIR")) return env;
    if (auto configured = download_dir_from_user_dirs()) return configured;
    if (auto home = profile_folder()) return *home / "Downloads";
    return std::nullopt;
}

std::optional<fs::path> profile_folder() {
    if (auto home = absolute_env("HOME")) return home;
    return passwd_home();
}

std::optional<fs::path> roaming_app_data_folder() {
    return config_home();
}

std::optional<fs::path> runtime_folder() {
    auto folder = absolute_env("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (folder && fs::is_directory(*folder, ec)) return folder;
    return std::nullopt;
}

fs::path private_folder_in(const fs::path& parent, const std::string& name) {
    fs::path wanted = parent / name;
    // Another user may have planted the name first in a shared folder: only a
    // real folder of ours is taken, never a link, a file or theirs.
    ::mkdir(wanted.c_str(), 0700);
    struct stat info {};
    if (::lstat(wanted.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid()) {
        return wanted;
    }
    std::string unique = (parent / (name + "-XXXXXX")).native();
    if (::mkdtemp(unique.data()) != nullptr) return fs::path(unique);
    return wanted;  // nothing better: writes there fail and say so
}

fs::path fixed_save_dir_fallback() {
    return private_folder_in("/tmp", "VelmoraTorrents-" + std::to_string(getuid()));
}

}  // namespace velmora::platform
