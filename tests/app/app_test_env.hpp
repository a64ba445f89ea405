// A scratch world for one ClientApp: its own config, download and home
// folders (set before the object is built). A ClientApp built without engine
// options has empty task seams, so no tracker, peer or web seed task ever
// starts and nothing leaves the host.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "bencode/torrent_create.hpp"
#include "model/state_file.hpp"
#include "testing/scratch_home.hpp"

namespace velmora::testing {

class AppTestEnv {
  public:
    const std::filesystem::path& root() const { return dir_.root(); }
    std::filesystem::path save_dir() const { return dir_ / "downloads" / "VelmoraTorrents"; }
    std::filesystem::path state_file() const {
        return dir_ / "config" / "VelmoraBitTorrentClient" / "client_state.json";
    }

    PersistedState stored_state() const {
        auto state = parse_state(read_file(state_file()));
        EXPECT_TRUE(state.has_value()) << (state ? "" : state.error());
        return state ? *state : PersistedState{};
    }

    // A single-file .torrent without trackers for a payload of `content`.
    std::filesystem::path make_torrent(const std::string& name, const std::string& content,
                                       const std::filesystem::path& torrent_path = {}) const {
        auto source = dir_ / "sources" / name;
        write_file(source, content);
        auto output = torrent_path.empty() ? dir_ / (name + ".torrent") : torrent_path;
        std::filesystem::create_directories(output.parent_path());
        auto written = create_torrent_file(source, "", "", output);
        if (!written) ADD_FAILURE() << written.error();
        return output;
    }

  private:
    ScratchHome dir_;
};

}  // namespace velmora::testing
