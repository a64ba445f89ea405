#include "app/payload_delete.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.hpp"

namespace velmora {

namespace {

// The components of a relative path, or nothing when it could leave its base.
std::optional<std::vector<std::string>> safe_components(std::string_view relative_path) {
    if (relative_path.empty() || relative_path.front() == '/') return std::nullopt;
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= relative_path.size()) {
        size_t end = relative_path.find('/', start);
        if (end == std::string_view::npos) end = relative_path.size();
        std::string_view part = relative_path.substr(start, end - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    if (parts.empty()) return std::nullopt;
    return parts;
}

// Removes parts[0..depth) below the save directory: a file (flags 0, which
// refuses a folder) or an empty folder (AT_REMOVEDIR, which refuses anything
// else and a folder that holds something).
bool remove_at(int base_fd, const std::vector<std::string>& parts, size_t depth, int flags) {
    // Walk down relative to the save directory without following links, so
    // a link planted below it cannot redirect the removal elsewhere.
    UniqueFd dir(::dup(base_fd));
    if (dir.get() < 0) return false;
    for (size_t i = 0; i + 1 < depth; ++i) {
        int next =
            ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return false;
        dir.reset(next);
    }
    return ::unlinkat(dir.get(), parts[depth - 1].c_str(), flags) == 0;
}

}  // namespace

size_t delete_payload_files(const TorrentItem& item) {
    if (item.save_dir.empty()) return 0;
    UniqueFd base(::open(item.save_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (base.get() < 0) return 0;
    size_t removed = 0;
    // Every folder the task's paths name, as (components, depth).
    std::set<std::pair<std::vector<std::string>, size_t>> folders;
    for (const TorrentFileEntry& file : item.files) {
        // Pad files are never created; a file at such a path is not ours.
        if (file.kind == FileKind::Pad) continue;
        auto parts = safe_components(file.relative_path);
        if (!parts) continue;
        if (remove_at(base.get(), *parts, parts->size(), 0)) ++removed;
        for (size_t depth = 1; depth < parts->size(); ++depth)
            folders.emplace(std::vector<std::string>(parts->begin(), parts->begin() + depth),
                            depth);
    }
    std::vector<std::pair<std::vector<std::string>, size_t>> deepest_first(folders.begin(),
                                                                           folders.end());
    std::stable_sort(deepest_first.begin(), deepest_first.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [parts, depth] : deepest_first)
        (void)remove_at(base.get(), parts, depth, AT_REMOVEDIR);
    return removed;
}

}  // namespace velmora
