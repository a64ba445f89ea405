// Child processes, always started from an argument vector (posix_spawn, no
// shell in between), so no torrent name, path or URL can change what a
// command does. Any thread; the caller owns nothing after a call returns.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace velmora::platform {

struct ProcessOutput {
    int exit_code = -1;  // -1 when ended by a signal or killed at the time-out
    std::string standard_output;
    std::string standard_error;
    bool timed_out = false;
};

// Starts argv[0] (a path, or a name looked up on PATH when it holds no '/')
// with argv, waits at most `timeout` for it to end (then kills it) and
// returns its captured output. The error is the system's text when the
// process cannot be started.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout);

// Starts argv[0] like run_process and does not wait for it: the child is
// started from a short-lived intermediate process, so it never stays behind
// as a zombie of ours. Standard input and output go to /dev/null.
Result<void> spawn_detached(const std::vector<std::string>& argv);

// The running executable's own path, when the system says.
std::optional<std::filesystem::path> current_executable();

// Looks a program name up on PATH (names holding '/' are returned as they
// are when executable).
std::optional<std::filesystem::path> find_program(const std::string& name);

}  // namespace velmora::platform
