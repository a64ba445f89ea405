// A small fixed pool of threads for disk work (reading served blocks,
// hashing and writing received pieces), so the network loop never waits on
// the disk. Jobs run in submission order across the pool's threads; each
// job hands its answer back itself (to the loop, by posting). Any thread may
// submit; stop() drops the jobs not yet started and joins the threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {

inline constexpr size_t kDiskPoolThreads = 2;

class DiskPool {
  public:
    using Job = std::function<void()>;

    explicit DiskPool(size_t threads = kDiskPoolThreads);
    ~DiskPool();
    DiskPool(const DiskPool&) = delete;
    DiskPool& operator=(const DiskPool&) = delete;

    // False once stopped: the job is dropped.
    bool submit(Job job);
    void stop();
    // Jobs submitted and not yet finished (tests).
    size_t busy() const;

  private:
    void run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    size_t running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace velmora
