// A scratch user for the association tests: HOME and the XDG folders point
// into a fresh folder (the reg store lives beside the state file there), and
// the environment names the real velmora-reg of this build.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "shell/association.hpp"
#include "testing/scratch_home.hpp"

namespace velmora::testing {

class ShellTestEnv {
  public:
    ShellTestEnv() {
        env_.reg_program = VELMORA_REG_PROGRAM;
        env_.exe_path = "/opt/velmora-bittorrent/VelmoraBitTorrent";
        env_.data_home = dir_ / "data";
        env_.config_home = dir_ / "config";
    }

    AssociationEnvironment& env() { return env_; }
    const std::filesystem::path& root() const { return dir_.root(); }
    std::filesystem::path store() const {
        return dir_ / "config" / "VelmoraBitTorrentClient" / "velmora_registry.json";
    }
    std::filesystem::path desktop_entry() const {
        return dir_ / "data" / "applications" / "velmora-bittorrent.desktop";
    }
    std::filesystem::path mimeapps() const { return dir_ / "config" / "mimeapps.list"; }

  private:
    ScratchHome dir_;
    AssociationEnvironment env_;
};

}  // namespace velmora::testing
