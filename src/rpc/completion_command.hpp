// on_complete_command: the program run when a task's download completes.
// The setting is split into words (no shell: quotes group, a backslash
// escapes, nothing is expanded); the first word is the program, looked up
// on PATH. It runs with the environment of the client plus
// VELMORA_TORRENT_NAME, VELMORA_TORRENT_HASH and VELMORA_TORRENT_DIR, its
// output goes to the log line by line, and at most kMaxRunningCommands run
// at once (the rest wait, at most kMaxWaitingCommands of them). A failure is
// logged, never fatal.
//
// Thread: start() from the interface thread; each child has a thread of its
// own that reads its output and reaps it; log lines are queued and handed
// to the interface thread by take_log().
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/completion_watch.hpp"
#include "model/records.hpp"

namespace velmora::rpc {

using velmora::CompletedTask;
using velmora::CompletionWatch;

inline constexpr size_t kMaxRunningCommands = 4;
inline constexpr size_t kMaxWaitingCommands = 256;

std::optional<std::vector<std::string>> split_command_line(std::string_view text);

class CompletionRunner {
  public:
    CompletionRunner();
    ~CompletionRunner();
    CompletionRunner(const CompletionRunner&) = delete;
    CompletionRunner& operator=(const CompletionRunner&) = delete;

    // Runs `command` for the task now, or once a slot frees.
    void start(const std::string& command, const CompletedTask& task);
    // Log lines since the last call.
    std::vector<std::string> take_log();
    // For tests: children started or waiting that have not ended.
    size_t unfinished() const;

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace velmora::rpc
