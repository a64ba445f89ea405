#include "bt_engine/tracker/announce_schedule.hpp"

#include <algorithm>

namespace velmora {

std::chrono::seconds regular_announce_wait(uint32_t interval, uint32_t min_interval) {
    const std::chrono::seconds wait{std::max(interval, min_interval)};
    return std::clamp(wait, kMinAnnounceInterval, kMaxAnnounceInterval);
}

uint32_t numwant_for(size_t candidates) {
    return candidates < kFewCandidates ? kNumWantWhenFew : kNumWant;
}

AnnounceEvent TrackerSchedule::next_event() const {
    if (stopping_) return AnnounceEvent::Stopped;
    if (!started_answered_) return AnnounceEvent::Started;
    if (completed_owed_) return AnnounceEvent::Completed;
    return AnnounceEvent::None;
}

std::chrono::seconds TrackerSchedule::failure_retry() const {
    std::chrono::seconds retry = kFirstFailureRetry;
    for (uint32_t n = 0; n < failures_ && retry < kMaxFailureRetry; ++n) retry *= 2;
    return std::min(retry, kMaxFailureRetry);
}

TrackerSchedule::TimePoint TrackerSchedule::earliest_after_last(TimePoint now) const {
    if (!last_sent_) return now;
    return std::max(now, *last_sent_ + min_interval_);
}

void TrackerSchedule::sent(TimePoint now) {
    in_flight_event_ = next_event();
    in_flight_ = true;
    last_sent_ = now;
    if (in_flight_event_ == AnnounceEvent::Started) started_sent_ = true;
}

void TrackerSchedule::answered(TimePoint now, uint32_t interval, uint32_t min_interval) {
    in_flight_ = false;
    failures_ = 0;
    answered_ever_ = true;
    min_interval_ = std::min(std::chrono::seconds{min_interval}, kMaxAnnounceInterval);
    switch (in_flight_event_) {
        case AnnounceEvent::Started:
            started_answered_ = true;
            break;
        case AnnounceEvent::Completed:
            completed_owed_ = false;
            completed_done_ = true;
            break;
        case AnnounceEvent::Stopped:
            stop_owed_ = false;
            break;
        case AnnounceEvent::None:
            break;
    }
    due_ = now + regular_announce_wait(interval, min_interval);
    if (completed_owed_ || reannounce_after_) due_ = std::min(due_, earliest_after_last(now));
    reannounce_after_ = false;
}

void TrackerSchedule::failed(TimePoint now) {
    in_flight_ = false;
    due_ = now + failure_retry();
    ++failures_;
    reannounce_after_ = false;
    // A tracker that never answered does not know us; a failed `stopped`
    // is not tried again (the task is gone).
    if (stopping_) stop_owed_ = in_flight_event_ != AnnounceEvent::Stopped && answered_ever_;
}

void TrackerSchedule::download_finished(TimePoint now) {
    // A tracker not told yet hears of the task first as complete (left 0).
    if (!started_sent_ || completed_owed_ || completed_done_) return;
    completed_owed_ = true;
    if (started_answered_ && !in_flight_) due_ = std::min(due_, earliest_after_last(now));
}

void TrackerSchedule::reannounce(TimePoint now) {
    if (in_flight_) {
        reannounce_after_ = true;
        return;
    }
    due_ = std::min(due_, earliest_after_last(now));
}

bool TrackerSchedule::begin_stop() {
    if (!stopping_) {
        stopping_ = true;
        stop_owed_ = answered_ever_ || in_flight_;
    }
    return stop_owed_;
}

}  // namespace velmora
