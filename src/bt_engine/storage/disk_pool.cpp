#include "bt_engine/storage/disk_pool.hpp"

namespace velmora {

DiskPool::DiskPool(size_t threads) {
    threads_.reserve(threads);
    for (size_t n = 0; n < threads; ++n) threads_.emplace_back([this] { run(); });
}

DiskPool::~DiskPool() {
    stop();
}

bool DiskPool::submit(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

void DiskPool::stop() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(jobs_);
    }
    wake_.notify_all();
    for (auto& thread : threads_)
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    // Destroyed outside the lock: a job's captures may submit or post.
    dropped.clear();
}

size_t DiskPool::busy() const {
    std::lock_guard lock(mutex_);
    return jobs_.size() + running_;
}

void DiskPool::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            ++running_;
        }
        try {
            job();
        } catch (...) {
            // A job answers for itself; one that throws has nothing to say.
        }
        job = nullptr;
        std::lock_guard lock(mutex_);
        --running_;
    }
}

}  // namespace velmora
