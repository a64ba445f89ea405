#include "security/path_collisions.hpp"

#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "common/text.hpp"

namespace velmora {

namespace {

struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// The paths assigned so far, and every folder of them, so that a clash test
// costs one look-up per level of the tested path instead of a scan of all.
class AssignedPaths {
  public:
    bool clashes(std::string_view path) const {
        if (paths_.contains(path) || folders_.contains(path)) return true;
        return shortest_assigned_folder(path) != std::string_view::npos;
    }
    bool is_path_or_folder(std::string_view path) const {
        return paths_.contains(path) || folders_.contains(path);
    }
    // End of the shortest folder of `path` that is an assigned path, or npos.
    size_t shortest_assigned_folder(std::string_view path) const {
        for (size_t slash = path.find('/'); slash != std::string_view::npos;
             slash = path.find('/', slash + 1)) {
            if (paths_.contains(path.substr(0, slash))) return slash;
        }
        return std::string_view::npos;
    }
    void add(const std::string& path) {
        for (size_t slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            folders_.emplace(path.substr(0, slash));
        }
        paths_.insert(path);
    }

  private:
    TextSet paths_;
    TextSet folders_;
};

// `component` with "_N" put between its stem and its extension, within the
// length limit (the stem gives way first).
std::string numbered_component(std::string_view component, uint64_t number) {
    const size_t dot = component.rfind('.');
    const bool has_extension = dot != std::string_view::npos && dot != 0;
    std::string_view stem = has_extension ? component.substr(0, dot) : component;
    std::string_view extension = has_extension ? component.substr(dot) : std::string_view{};
    const std::string suffix = "_" + std::to_string(number);
    if (suffix.size() + extension.size() > kMaxComponentBytes) {
        // Only an extension of about 250 bytes gets here: it gives way too.
        stem = {};
        extension = cut_utf8_component(extension, kMaxComponentBytes - suffix.size());
    } else if (stem.size() + suffix.size() + extension.size() > kMaxComponentBytes) {
        stem = cut_utf8_component(stem, kMaxComponentBytes - suffix.size() - extension.size());
    }
    std::string out(stem);
    out += suffix;
    out += extension;
    return out;
}

}  // namespace

std::string_view cut_utf8_component(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    size_t end = max_bytes;
    while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    const std::string_view cut = text.substr(0, end);
    const std::string_view trimmed = trim_unicode(cut);
    if (trimmed.empty()) return cut.substr(0, 0);
    // Keep what precedes the trimmed text: only the end is trimmed.
    return cut.substr(0, static_cast<size_t>(trimmed.data() - cut.data()) + trimmed.size());
}

std::string normalized_path(std::string_view path) {
    std::vector<std::string_view> kept;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part == "..") {
            if (!kept.empty()) kept.pop_back();
        } else if (!part.empty() && part != ".") {
            kept.push_back(part);
        }
        start = end + 1;
    }
    if (kept.empty()) return "unnamed_file.dat";
    std::string out;
    for (const std::string_view part : kept) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

bool paths_clash(std::string_view a, std::string_view b) {
    if (a.size() == b.size()) return a == b;
    const std::string_view shorter = a.size() < b.size() ? a : b;
    const std::string_view longer = a.size() < b.size() ? b : a;
    return longer.starts_with(shorter) && longer[shorter.size()] == '/';
}

std::vector<std::string> assign_distinct_paths(const std::vector<std::string>& given) {
    std::vector<std::string> paths;
    paths.reserve(given.size());
    for (const std::string& path : given) paths.push_back(normalized_path(path));
    const TextSet inputs(paths.begin(), paths.end());
    AssignedPaths assigned;
    // The smallest free number for a renamed component never goes down (the
    // assigned paths only grow), so each search resumes where the last one for
    // the same path and component ended: many equal paths cost no quadratic scan.
    std::unordered_map<std::string, uint64_t> next_number;
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const std::string& path : paths) {
        size_t begin = 0;
        size_t end = 0;
        if (assigned.is_path_or_folder(path)) {
            const size_t slash = path.rfind('/');
            begin = slash == std::string::npos ? 0 : slash + 1;
            end = path.size();
        } else if (const size_t folder_end = assigned.shortest_assigned_folder(path);
                   folder_end != std::string::npos) {
            const size_t slash = path.rfind('/', folder_end - 1);
            begin = slash == std::string::npos ? 0 : slash + 1;
            end = folder_end;
        } else {
            assigned.add(path);
            out.push_back(path);
            continue;
        }
        const std::string_view head = std::string_view(path).substr(0, begin);
        const std::string_view component = std::string_view(path).substr(begin, end - begin);
        const std::string_view tail = std::string_view(path).substr(end);
        std::string key = path + '\n' + std::to_string(begin);
        uint64_t& number = next_number.try_emplace(std::move(key), 2).first->second;
        std::string candidate;
        for (;; ++number) {
            candidate =
                std::string(head) + numbered_component(component, number) + std::string(tail);
            if (!assigned.clashes(candidate) && !inputs.contains(candidate)) break;
        }
        assigned.add(candidate);
        out.push_back(std::move(candidate));
    }
    return out;
}

}  // namespace velmora
