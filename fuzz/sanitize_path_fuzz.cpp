// Components separated by NUL bytes, read as lossy UTF-8 like every caller
// does: the sanitised path never leaves the save directory and never names a
// device or an alternate data stream.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "security/path_sanitizer.hpp"

namespace {
// The stem is cut at the first dot, then trimmed and upper-cased, so "nul .txt" is compared as
// "NUL" and matches. Without a dot, find gives npos and the whole component is the stem.
bool is_reserved(std::string_view component) {
    static constexpr std::array<std::string_view, 22> names = {
        "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
        "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    std::string stem =
        velmora::ascii_upper(velmora::trim_unicode(component.substr(0, component.find('.'))));
    for (std::string_view name : names)
        if (stem == name) return true;
    return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> components;
    // The <= lets a trailing NUL add a final empty component: "a" plus NUL gives "a" and "". Bytes
    // after the 64th component are ignored.
    for (size_t start = 0; start <= size && components.size() < 64;) {
        size_t end = std::min(input.find('\0', start), size);
        components.push_back(velmora::lossy_utf8(input.substr(start, end - start)));
        start = end + 1;
    }
    // Empty input still passes once through the loop and leaves one empty string; clearing it
    // tests an empty list instead.
    if (size == 0) components.clear();
    std::string path = velmora::sanitize_relative_path(components).path;
    // The substring test is stricter than the component test below: "a..b" aborts too.
    if (path.empty() || path.starts_with('/') || path.find("..") != std::string::npos ||
        path.find_first_of("\\:") != std::string::npos)
        abort();
    for (size_t start = 0; start <= path.size();) {
        size_t end = std::min(path.find('/', start), path.size());
        std::string_view component = std::string_view(path).substr(start, end - start);
        // A doubled or trailing slash shows up here as an empty component.
        if (component.empty() || component == "." || is_reserved(component)) abort();
        start = end + 1;
    }
    return 0;
}
