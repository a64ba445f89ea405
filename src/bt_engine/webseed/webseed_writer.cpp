#include "bt_engine/webseed/webseed_writer.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

namespace velmora {

namespace {

// How often a caller waiting for a buffer looks at the task's run.
constexpr auto kStopCheck = std::chrono::milliseconds(100);
constexpr uint64_t kPoolBytes = 32ull * 1024 * 1024;

}  // namespace

size_t writer_buffer_count(uint64_t piece_length) {
    if (piece_length == 0) return 4;
    return static_cast<size_t>(std::clamp<uint64_t>(kPoolBytes / piece_length, 2, 4));
}

PieceWriter::PieceWriter(const TorrentItem& item, TorrentRuntime& runtime, uint64_t epoch,
                         size_t buffers, WriteFn write)
    : item_(item),
      runtime_(runtime),
      epoch_(epoch),
      max_buffers_(std::max<size_t>(buffers, 2)),
      write_(std::move(write)) {
    // Room for every buffer up front: giving one back never allocates.
    free_.reserve(max_buffers_);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread: submit writes on the caller's thread.
    }
}

PieceWriter::~PieceWriter() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::optional<std::vector<uint8_t>> PieceWriter::acquire(uint64_t length) {
    std::vector<uint8_t> buffer;
    {
        std::unique_lock lock(mutex_);
        while (free_.empty() && buffers_made_ >= max_buffers_) {
            if (changed_.wait_for(lock, kStopCheck,
                                  [&] { return !free_.empty() || buffers_made_ < max_buffers_; })) {
                break;
            }
            // The runtime lock is never taken under the writer's own.
            lock.unlock();
            const bool go_on = run_current(runtime_, epoch_, false);
            lock.lock();
            if (!go_on) return std::nullopt;
        }
        if (!free_.empty()) {
            buffer = std::move(free_.back());
            free_.pop_back();
        } else {
            ++buffers_made_;
        }
    }
    try {
        buffer.clear();
        buffer.reserve(length);
    } catch (...) {
        give_back(std::move(buffer));
        throw;
    }
    return buffer;
}

void PieceWriter::give_back(std::vector<uint8_t> buffer) {
    {
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(buffer));
    }
    changed_.notify_all();
}

void PieceWriter::submit(uint64_t index, std::vector<uint8_t> bytes, PeerReport report) {
    Job job{index, std::move(bytes), std::move(report)};
    if (!thread_.joinable()) {
        write_one(job);
        give_back(std::move(job.bytes));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
    }
    changed_.notify_all();
}

void PieceWriter::drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

bool PieceWriter::take_write_failure() {
    std::lock_guard lock(mutex_);
    return std::exchange(write_failed_, false);
}

void PieceWriter::write_one(Job& job) {
    const uint64_t length = job.bytes.size();
    const auto written = write_ ? write_(job.index, job.bytes)
                                : write_live_piece(item_, runtime_, job.index, job.bytes);
    if (written) {
        finish_piece(runtime_, job.index, length, PieceState::Verified, job.report, epoch_);
        return;
    }
    // Stopped: the claim is revoked already and nothing changes. A failed
    // write is no fault of the mirror; the piece goes back for later.
    finish_piece(runtime_, job.index, length, PieceState::Pending, std::nullopt, epoch_);
    if (written.error() != WriteRefusal::WriteFailed) return;
    std::lock_guard lock(mutex_);
    write_failed_ = true;
}

void PieceWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;  // closing, and everything is written
        Job job = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        try {
            write_one(job);
        } catch (...) {
            // A refused allocation while publishing: the piece goes back.
            finish_piece(runtime_, job.index, job.bytes.size(), PieceState::Pending, std::nullopt,
                         epoch_);
        }
        lock.lock();
        busy_ = false;
        free_.push_back(std::move(job.bytes));
        changed_.notify_all();
    }
}

}  // namespace velmora
