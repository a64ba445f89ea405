// StateSaver: how the application object saves. The interface thread takes
// a snapshot of the settings and the task list (cheap: a task's piece
// digests are shared, not copied, while they stay the same) and hands it
// over; the saver writes it on a thread of its own, one save at a time, and
// hands the outcome back to be collected on the interface thread. Built
// without a thread, it writes on the caller's thread instead (what the app
// tests use, so that a file is there as soon as the call returns).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "model/records.hpp"
#include "model/settings.hpp"
#include "model/state_file.hpp"

namespace velmora {

// Writes one snapshot; empty: write_state (the state file).
using StateWriter = std::function<Result<void>(const StateSnapshot&)>;

// How ClientApp saves (front ends save in the background).
struct SaveOptions {
    bool in_background = false;
    StateWriter writer;
};

class StateSaver {
  public:
    explicit StateSaver(SaveOptions options);
    // Waits for the save in flight (a final save must reach the disk).
    ~StateSaver();
    StateSaver(const StateSaver&) = delete;
    StateSaver& operator=(const StateSaver&) = delete;

    bool in_background() const { return background_; }

    // The settings and records as they are now, each task's digests shared
    // with the last snapshot while its record holds the same ones. The
    // records are lent for the copy and come back as they were.
    StateSnapshot snapshot(const AppSettings& settings, std::vector<TorrentItem>& torrents);
    // Drops what is known of a task's digests (its record was rebuilt).
    void forget_digests(const std::string& id) { digest_cache_.erase(id); }

    // True while a save is being written.
    bool busy() const;
    // Starts writing `snapshot`, taken when the change counter stood at
    // `change_count`; only when not busy. Without a thread it is written
    // before this returns.
    void start(StateSnapshot snapshot, uint64_t change_count);
    struct Outcome {
        uint64_t change_count = 0;
        Result<void> result;
    };
    // The outcome of the last finished save, once.
    std::optional<Outcome> take_outcome();
    // Blocks until no save is in flight.
    void wait_idle();

  private:
    void run();
    // The writer's result; an exception it throws becomes a failure.
    Result<void> write_guarded(const StateSnapshot& snapshot);

    struct CachedDigests {
        const InfoHashBytes* data = nullptr;
        size_t size = 0;
        InfoHashBytes first{};
        InfoHashBytes last{};
        SharedDigests shared;
    };

    const bool background_;
    StateWriter writer_;
    // Interface thread only.
    std::unordered_map<std::string, CachedDigests> digest_cache_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<StateSnapshot> job_;
    uint64_t job_count_ = 0;
    bool writing_ = false;
    bool stopping_ = false;
    std::optional<Outcome> outcome_;
    std::thread thread_;  // last: starts after the members it uses
};

}  // namespace velmora
