// A fresh folder under the system temp directory, removed at scope end.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::testing {

class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view content);
// tests/data/<area> of the source tree (VELMORA_SOURCE_DIR, which ctest
// sets; else the tests folder is taken to be the working directory).
std::filesystem::path data_dir(std::string_view area);
std::string read_file(const std::filesystem::path& path);

}  // namespace velmora::testing
