#include "app/payload_delete.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_io.hpp"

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

bool delete_one(int base_fd, const std::vector<std::string>& parts) {
    // Walk down relative to the save directory without following links, so
    // a link planted below it cannot redirect the removal elsewhere.
    UniqueFd dir(::dup(base_fd));
    if (dir.get() < 0) return false;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        int next =
            ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return false;
        dir.reset(next);
    }
    // Without AT_REMOVEDIR a folder is refused (EISDIR), so folders stay.
    return ::unlinkat(dir.get(), parts.back().c_str(), 0) == 0;
}

}  // namespace

size_t delete_payload_files(const TorrentItem& item) {
    if (item.save_dir.empty()) return 0;
    UniqueFd base(::open(item.save_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (base.get() < 0) return 0;
    size_t removed = 0;
    for (const TorrentFileEntry& file : item.files) {
        // Pad files are never created; a file at such a path is not ours.
        if (file.kind == FileKind::Pad) continue;
        auto parts = safe_components(file.relative_path);
        if (parts && delete_one(base.get(), *parts)) ++removed;
    }
    return removed;
}

}  // namespace velmora
