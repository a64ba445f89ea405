// The three commands of velmora-cli. Each returns the process exit status
// and writes only to standard output and standard error. Main thread.
#pragma once

#include <chrono>
#include <optional>

#include "cli/cli_options.hpp"
#include "platform/file_lock.hpp"

namespace velmora::cli {

int run_inspect(const CliOptions& options);
int run_create(const CliOptions& options);
// The desktop client's non-drawing work, headless (run_client.cpp).
int run_client(const CliOptions& options);
// SIGINT and SIGTERM ask the loops of run and daemon to stop.
void install_stop_handlers();
bool stop_requested();
// How long the loops of run and daemon sleep to wake at `wake` (their next
// tick, progress line, poll or time limit): at least 1 ms and at most one
// tick interval, so a stop signal is seen within one.
std::chrono::milliseconds nap_until(std::chrono::steady_clock::time_point wake);
// The state file's lock for the life of run and daemon; none (after saying
// so on standard error) while another process holds it: the command then
// exits 1 having written nothing.
std::optional<FileLock> lock_state_or_explain();
// run with remote control (daemon.cpp), or --set-rpc-password.
int run_daemon(const CliOptions& options);

}  // namespace velmora::cli
