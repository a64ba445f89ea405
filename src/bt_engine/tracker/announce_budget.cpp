#include "bt_engine/tracker/announce_budget.hpp"

#include <utility>

namespace velmora {

bool AnnounceWindow::try_take(TimePoint now) {
    if (per_second_ == 0) return true;
    if (sent_.size() < per_second_) {
        sent_.push_back(now);
        return true;
    }
    if (now - sent_[next_] < std::chrono::seconds(1)) return false;
    sent_[next_] = now;
    next_ = (next_ + 1) % sent_.size();
    return true;
}

AnnounceBudget::AnnounceBudget(uint32_t per_second, Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      window_(per_second) {}

bool AnnounceBudget::try_take() {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    return window_.try_take(now);
}

}  // namespace velmora
