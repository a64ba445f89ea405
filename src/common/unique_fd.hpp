// Owning a file descriptor: the one owner of every descriptor the client
// opens (files, pipes, sockets), in every module. No state; any thread.
#pragma once

#include <utility>

namespace velmora {

// Closes its descriptor when it goes; moves, never copies.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);
    // Closes now and reports the system's error number (0 when it closed
    // cleanly), for writers that must know their data reached the file.
    [[nodiscard]] int close();

  private:
    int fd_ = -1;
};

struct PipeEnds {
    UniqueFd read;
    UniqueFd write;
};

// A pipe, both ends close-on-exec; on failure neither end is valid and
// errno says why.
PipeEnds open_pipe();

}  // namespace velmora
