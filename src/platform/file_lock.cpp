#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora {

LockAttempt try_lock_file(const std::filesystem::path& path) {
    LockAttempt attempt;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) {
        attempt.error = std::strerror(errno);
        return attempt;
    }
    int result = 0;
    do {
        result = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        if (errno == EWOULDBLOCK) {
            attempt.outcome = LockOutcome::HeldElsewhere;
        } else {
            attempt.error = std::strerror(errno);
        }
        return attempt;
    }
    attempt.outcome = LockOutcome::Locked;
    attempt.lock = FileLock(std::move(fd));
    return attempt;
}

}  // namespace velmora
