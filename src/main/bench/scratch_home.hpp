// Benches run the application object on a fresh scratch folder: HOME and the
// XDG folders point into it, so a run never reads or writes the user's own
// state. The caller removes the folder at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace velmora::bench {

// `pattern` is a mkdtemp pattern ending in "XXXXXX"; an empty path on failure.
inline std::filesystem::path make_scratch_home(std::string pattern) {
    const char* made = mkdtemp(pattern.data());
    if (made == nullptr) return {};
    const std::filesystem::path root(made);
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_DOWNLOAD_DIR", (root / "downloads").c_str(), 1);
    return root;
}

}  // namespace velmora::bench
