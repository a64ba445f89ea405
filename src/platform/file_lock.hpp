// An advisory whole-file lock (flock) that one process holds for as long as
// it uses a file other processes may use too (the state file). Any thread;
// the lock belongs to the open file, so it ends with the process whatever
// way it ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/unique_fd.hpp"

namespace velmora {

enum class LockOutcome : uint8_t {
    Locked = 0,         // ours until the FileLock goes
    HeldElsewhere = 1,  // another open of the file holds it (another process)
    Failed = 2          // the lock file could not be opened or locked
};

class FileLock {
  public:
    FileLock() = default;
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    bool held() const { return fd_.valid(); }

  private:
    UniqueFd fd_;
};

struct LockAttempt {
    LockOutcome outcome = LockOutcome::Failed;
    FileLock lock;      // Locked only
    std::string error;  // Failed: the system's reason
};

// Opens (creating it, mode 0600, never through a symbolic link) and locks
// `path` without waiting.
[[nodiscard]] LockAttempt try_lock_file(const std::filesystem::path& path);

}  // namespace velmora
