// Who gets an upload slot: four regular slots per torrent and one
// optimistic, decided again every round among the interested peers. While
// downloading, the regular slots go to the peers that give us the most
// (tit-for-tat); while seeding, to the peers we upload to fastest, and a peer
// that has held a slot for `seed_turn` gives it up to those waiting, the
// longest waiting first, so every interested peer is served in turn. The optimistic slot moves
// every `optimistic_period` to a random interested peer without a regular slot. A peer that
// unchoked us and sent nothing for `snub_after` while we asked is snubbing us and gets no regular
// slot.
//
// Pure: the caller passes the time and the peers' counters, so tests drive
// rounds with a manual clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>

namespace velmora {

struct ChokerSettings {
    size_t regular_slots = 4;
    std::chrono::milliseconds round{10000};
    std::chrono::milliseconds optimistic_period{30000};
    std::chrono::milliseconds snub_after{60000};
    std::chrono::milliseconds seed_turn{30000};
};

// One connected peer as the choker sees it.
struct ChokePeer {
    uint64_t id = 0;              // stable for the connection's life
    bool interested = false;      // the remote wants something we hold
    uint64_t received_bytes = 0;  // piece bytes it sent us during the last round
    uint64_t sent_bytes = 0;      // piece bytes we sent it during the last round
    bool unchoked_us = false;
    bool we_are_asking = false;                          // requests of ours are outstanding
    std::chrono::steady_clock::time_point last_block{};  // the last block it sent us
};

class Choker {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Choker(ChokerSettings settings = {}) : settings_(settings) {}

    bool round_due(Clock::time_point now) const { return !started_ || now >= next_round_; }
    // Decides the slots when a round is due (else keeps them); returns true
    // when the set of unchoked peers changed. Peers no longer listed lose
    // their slots.
    bool decide(std::span<const ChokePeer> peers, bool seeding, Clock::time_point now,
                std::mt19937_64& rng);

    bool unchoked(uint64_t id) const { return regular_.contains(id) || optimistic_ == id; }
    const std::set<uint64_t>& regular() const { return regular_; }
    std::optional<uint64_t> optimistic() const { return optimistic_; }

  private:
    bool snubbing(const ChokePeer& peer, Clock::time_point now) const;

    ChokerSettings settings_;
    bool started_ = false;
    Clock::time_point next_round_{};
    Clock::time_point next_optimistic_{};
    std::set<uint64_t> regular_;
    std::optional<uint64_t> optimistic_;
    std::map<uint64_t, Clock::time_point> slot_since_;  // regular slot held since
    std::map<uint64_t, Clock::time_point> turn_ended_;  // regular slot lost at
};

}  // namespace velmora
