#include "bt_engine/peer/choker.hpp"

#include <algorithm>
#include <vector>

namespace velmora {

bool Choker::snubbing(const ChokePeer& peer, Clock::time_point now) const {
    return peer.unchoked_us && peer.we_are_asking && now - peer.last_block > settings_.snub_after;
}

bool Choker::decide(std::span<const ChokePeer> peers, bool seeding, Clock::time_point now,
                    std::mt19937_64& rng) {
    const std::set<uint64_t> before_regular = regular_;
    const std::optional<uint64_t> before_optimistic = optimistic_;
    auto listed_interested = [&](uint64_t id) {
        return std::any_of(peers.begin(), peers.end(),
                           [&](const ChokePeer& p) { return p.id == id && p.interested; });
    };

    if (round_due(now)) {
        started_ = true;
        next_round_ = now + settings_.round;
        std::vector<const ChokePeer*> eligible;
        for (const ChokePeer& peer : peers) {
            if (peer.interested && !snubbing(peer, now)) eligible.push_back(&peer);
        }
        // Seeding: a peer that has had its turn goes behind those waiting.
        const bool others_waiting = std::any_of(eligible.begin(), eligible.end(),
                                                [&](auto* p) { return !regular_.contains(p->id); });
        auto turn_over = [&](const ChokePeer* p) {
            auto since = slot_since_.find(p->id);
            return seeding && others_waiting && since != slot_since_.end() &&
                   now - since->second >= settings_.seed_turn;
        };
        std::shuffle(eligible.begin(), eligible.end(), rng);  // ties at random
        // When a turn ended (never: waiting the longest); seeding serves the
        // peers that waited longest first, the fastest among equals.
        auto turn_ended = [&](const ChokePeer* p) {
            auto it = turn_ended_.find(p->id);
            return it == turn_ended_.end() ? Clock::time_point::min() : it->second;
        };
        std::stable_sort(eligible.begin(), eligible.end(), [&](auto* a, auto* b) {
            if (!seeding) return a->received_bytes > b->received_bytes;
            // Seeding: a turn not yet over goes on; then those waiting the
            // longest; then the fastest.
            const bool a_over = turn_over(a);
            const bool b_over = turn_over(b);
            if (a_over != b_over) return !a_over;
            const bool a_holds = regular_.contains(a->id);
            const bool b_holds = regular_.contains(b->id);
            if (a_holds != b_holds) return a_holds;
            if (turn_ended(a) != turn_ended(b)) return turn_ended(a) < turn_ended(b);
            return a->sent_bytes > b->sent_bytes;
        });
        std::set<uint64_t> chosen;
        for (const ChokePeer* peer : eligible) {
            if (chosen.size() >= settings_.regular_slots) break;
            chosen.insert(peer->id);
        }
        for (uint64_t id : regular_) {
            if (!chosen.contains(id)) turn_ended_[id] = now;
        }
        // Peers gone are forgotten.
        std::erase_if(turn_ended_, [&](const auto& entry) {
            return std::none_of(peers.begin(), peers.end(),
                                [&](const ChokePeer& p) { return p.id == entry.first; });
        });
        std::erase_if(slot_since_,
                      [&](const auto& entry) { return !chosen.contains(entry.first); });
        for (uint64_t id : chosen) slot_since_.try_emplace(id, now);
        regular_ = std::move(chosen);
    } else {
        // Between rounds a peer that left or lost interest frees its slot.
        std::erase_if(regular_, [&](uint64_t id) { return !listed_interested(id); });
    }

    const bool optimistic_lost =
        optimistic_ && (!listed_interested(*optimistic_) || regular_.contains(*optimistic_));
    if (!optimistic_ || optimistic_lost || now >= next_optimistic_) {
        std::vector<uint64_t> waiting;
        for (const ChokePeer& peer : peers) {
            if (peer.interested && !regular_.contains(peer.id) && optimistic_ != peer.id)
                waiting.push_back(peer.id);
        }
        if (!waiting.empty()) {
            optimistic_ =
                waiting[std::uniform_int_distribution<size_t>(0, waiting.size() - 1)(rng)];
            next_optimistic_ = now + settings_.optimistic_period;
        } else if (optimistic_lost) {
            optimistic_.reset();
        }
    }
    return regular_ != before_regular || optimistic_ != before_optimistic;
}

}  // namespace velmora
