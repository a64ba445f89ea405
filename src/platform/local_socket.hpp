// Unix stream sockets at a path, for talking to another process of the same
// user on this machine: a listener whose socket file only its owner may
// reach, a connect, and reads and writes bounded by a deadline. No state;
// any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace velmora {

using SocketDeadline = std::chrono::steady_clock::time_point;

// Binds and listens at `path` (mode 0600, made under a temporary name and
// renamed over whatever was there, so no one can reach it before its mode
// is set). Non-blocking, close-on-exec.
Result<UniqueFd> listen_local_socket(const std::filesystem::path& path);
// Connects to `path` (non-blocking afterwards). An error when nothing listens.
Result<UniqueFd> connect_local_socket(const std::filesystem::path& path);
// The next connection waiting on a listener, or an invalid fd when none is.
UniqueFd accept_local_socket(int listener);
// The user id of the process at the other end; -1 when it cannot be told.
long peer_user_id(int fd);

// Reads until the other end stops writing, `most` bytes are in, or the
// deadline passes (an error for the last two).
Result<std::string> read_all_until(int fd, size_t most, SocketDeadline deadline);
// Writes all of `data`, then ends our writing half when `finish` is set.
Result<void> write_all_until(int fd, std::string_view data, SocketDeadline deadline, bool finish);

}  // namespace velmora
