// The process's bound on partial-piece memory: every torrent reports the
// bytes its unfinished pieces hold (PieceTable::unfinished_bytes) when it
// claims, and a claim may start a new piece only while the process's total
// stays within kMaxProcessUnfinishedBytes (beside each torrent's own bound).
// One per engine, shared by its runtimes; any thread may call it (atomics,
// no lock). A torrent's share (PieceMemoryShare) leaves the total with it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace velmora {

inline constexpr uint64_t kMaxProcessUnfinishedBytes = 256ull * 1024 * 1024;

class PieceMemory {
  public:
    explicit PieceMemory(uint64_t limit = kMaxProcessUnfinishedBytes) : limit_(limit) {}
    uint64_t limit() const { return limit_; }
    uint64_t held() const { return held_.load(std::memory_order_relaxed); }
    void add(int64_t delta) { held_.fetch_add(uint64_t(delta), std::memory_order_relaxed); }

  private:
    const uint64_t limit_;
    std::atomic<uint64_t> held_{0};
};

// One torrent's part of the total: `report` replaces what it last said,
// and the destructor takes it back. Used under the torrent's lock.
class PieceMemoryShare {
  public:
    PieceMemoryShare() = default;
    explicit PieceMemoryShare(std::shared_ptr<PieceMemory> memory) : memory_(std::move(memory)) {}
    ~PieceMemoryShare() { report(0); }
    PieceMemoryShare(const PieceMemoryShare&) = delete;
    PieceMemoryShare& operator=(const PieceMemoryShare&) = delete;
    PieceMemoryShare& operator=(PieceMemoryShare&& other) noexcept {
        if (this != &other) {
            report(0);
            memory_ = std::move(other.memory_);
            reported_ = std::exchange(other.reported_, 0);
        }
        return *this;
    }

    void report(uint64_t bytes) {
        if (!memory_) return;
        memory_->add(int64_t(bytes) - int64_t(reported_));
        reported_ = bytes;
    }
    // The unfinished bytes this torrent may hold now: its own bound, or
    // less when the process's total is near its limit.
    uint64_t allowance(uint64_t own_limit) const {
        if (!memory_) return own_limit;
        const uint64_t held = memory_->held();
        const uint64_t others = held > reported_ ? held - reported_ : 0;
        const uint64_t room = memory_->limit() > others ? memory_->limit() - others : 0;
        return std::min(own_limit, room);
    }

  private:
    std::shared_ptr<PieceMemory> memory_;
    uint64_t reported_ = 0;
};

}  // namespace velmora
