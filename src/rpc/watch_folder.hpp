// watch_dir: .torrent files that appear in a folder are added. The folder is
// polled (every kWatchPollInterval); a file is taken once its size and time
// stamp are the same at two polls in a row (still being written otherwise),
// then renamed to "<name>.added", or to "<name>.invalid" with the reason in
// the log when it does not import. Interface thread (it adds to ClientApp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "app/client_app.hpp"

namespace velmora::rpc {

inline constexpr std::chrono::milliseconds kWatchPollInterval{500};
// Files in the folder looked at per poll at most (a folder of a million
// files costs a bounded walk).
inline constexpr size_t kMaxWatchEntries = 10000;

class WatchFolder {
  public:
    using Clock = std::chrono::steady_clock;
    using Log = std::function<void(const std::string&)>;

    // Polls when kWatchPollInterval has passed since the last poll; adds
    // what is ready. `folder` empty: nothing.
    void poll(ClientApp& app, const std::string& folder, Clock::time_point now, const Log& log);
    // When the next poll is due.
    Clock::time_point next_poll() const { return last_poll_ + kWatchPollInterval; }

  private:
    struct Seen {
        uintmax_t size = 0;
        std::filesystem::file_time_type written{};
    };
    std::map<std::string, Seen> seen_;
    Clock::time_point last_poll_{};
    std::string folder_;
};

}  // namespace velmora::rpc
