// A scratch user for one test: HOME and the XDG folders (config, data,
// downloads) point into a fresh folder, and the old values come back when it
// goes, so the known-folder lookups never reach the real home.
#pragma once

#include <filesystem>

#include "testing/env_guard.hpp"
#include "testing/scratch_dir.hpp"

namespace velmora::testing {

class ScratchHome {
  public:
    ScratchHome() {
        env_.set("HOME", (dir_ / "home").string());
        env_.set("XDG_CONFIG_HOME", config().string());
        env_.set("XDG_DATA_HOME", data().string());
        env_.set("XDG_DOWNLOAD_DIR", downloads().string());
    }

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }
    std::filesystem::path config() const { return dir_ / "config"; }
    std::filesystem::path data() const { return dir_ / "data"; }
    std::filesystem::path downloads() const { return dir_ / "downloads"; }
    // The client's folder for its state file and the files beside it.
    std::filesystem::path state_dir() const { return config() / "VelmoraBitTorrentClient"; }
    // For tests of the lookups themselves.
    EnvGuard& env() { return env_; }

  private:
    ScratchDir dir_;  // made before, and removed after, the variables point at it
    EnvGuard env_;
};

}  // namespace velmora::testing
