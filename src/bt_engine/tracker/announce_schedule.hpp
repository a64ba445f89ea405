// When a torrent asks each of its trackers again, and with which event.
//
// TrackerSchedule is one tracker's plan, pure, with the time passed in: the
// first announce says `started`, the next ones come after the tracker's
// `interval` (bounded, and never sooner than its `min interval`), a
// download that finishes owes one `completed`, a failure waits longer each
// time, and a tracker that knows us is owed a `stopped` when the task ends.
// The torrent worker keeps one per tracker and drives them from its passes
// and its announce runners (torrent_worker.cpp), under its own mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "bt_engine/wire/tracker_wire.hpp"

namespace velmora {

using AnnounceClock = std::chrono::steady_clock;

// Bounds of the wait between regular announces: a tracker's interval below
// the first or above the second is taken as that bound (an interval of a
// day would lose the swarm; one of seconds would flood the tracker).
inline constexpr std::chrono::seconds kMinAnnounceInterval{60};
inline constexpr std::chrono::seconds kMaxAnnounceInterval{2 * 3600};
// After a failed announce: 5 minutes, doubling, at most an hour.
inline constexpr std::chrono::seconds kFirstFailureRetry{300};
inline constexpr std::chrono::seconds kMaxFailureRetry{3600};
// numwant: more peers while the task knows few.
inline constexpr uint32_t kNumWantWhenFew = 200;
inline constexpr size_t kFewCandidates = 50;

// The wait before the next regular announce after an answer: the interval,
// raised to the min interval, within the bounds above.
std::chrono::seconds regular_announce_wait(uint32_t interval, uint32_t min_interval);

// How many peers to ask for while the task holds `candidates` addresses.
uint32_t numwant_for(size_t candidates);

class TrackerSchedule {
  public:
    using TimePoint = AnnounceClock::time_point;

    // The first announce is due at `start`.
    explicit TrackerSchedule(TimePoint start) : due_(start) {}

    // True when an announce should be sent now (none is in flight).
    bool due(TimePoint now) const { return !in_flight_ && !stopping_ && now >= due_; }
    TimePoint due_at() const { return due_; }
    bool in_flight() const { return in_flight_; }
    // The event of the next announce.
    AnnounceEvent next_event() const;
    // The wait after a failure of the announce about to be sent.
    std::chrono::seconds failure_retry() const;

    // An announce with `next_event()` went out.
    void sent(TimePoint now);
    // Its answer: the tracker's interval and min interval (0: none).
    void answered(TimePoint now, uint32_t interval, uint32_t min_interval);
    void failed(TimePoint now);

    // The download finished: one `completed` is owed to a tracker that was
    // told about the task while it was still downloading.
    void download_finished(TimePoint now);
    // The user asked for an announce: as soon as the min interval allows.
    void reannounce(TimePoint now);

    // The task ends: no more regular announces. True when this tracker is
    // owed a `stopped` (it answered us, or an announce is still in flight).
    bool begin_stop();
    // The `stopped` can be sent now: owed, and nothing in flight.
    bool stop_due() const { return stopping_ && stop_owed_ && !in_flight_; }
    // The `stopped` went out (or was given up).
    void stop_sent() { stop_owed_ = false; }
    bool stop_owed() const { return stopping_ && stop_owed_; }

  private:
    TimePoint earliest_after_last(TimePoint now) const;

    TimePoint due_;
    std::optional<TimePoint> last_sent_;
    std::chrono::seconds min_interval_{0};
    uint32_t failures_ = 0;
    AnnounceEvent in_flight_event_ = AnnounceEvent::None;
    bool in_flight_ = false;
    bool started_answered_ = false;  // a `started` got through
    bool started_sent_ = false;      // a `started` went out
    bool completed_owed_ = false;
    bool completed_done_ = false;
    bool reannounce_after_ = false;  // asked for while one was in flight
    bool answered_ever_ = false;
    bool stopping_ = false;
    bool stop_owed_ = false;
};

}  // namespace velmora
