#include "bt_engine/storage/piece_table.hpp"

#include <algorithm>
#include <cassert>
#include <tuple>

#include "bt_engine/storage/file_map.hpp"
#include "common/text.hpp"

namespace velmora {

bool PieceSet::set(size_t i) {
    if (i >= bits_.size() || bits_[i]) return false;
    bits_[i] = true;
    ++count_;
    return true;
}

PieceTable::PieceTable(std::vector<PieceState> states, uint64_t piece_length, uint64_t total_bytes)
    : states_(std::move(states)),
      want_(states_.size(), PieceWant::Normal),
      availability_(states_.size(), 0),
      piece_length_(piece_length),
      total_bytes_(total_bytes) {
    // A claim does not outlive the runtime that made it.
    std::replace(states_.begin(), states_.end(), PieceState::Downloading, PieceState::Pending);
    verified_count_ =
        static_cast<size_t>(std::count(states_.begin(), states_.end(), PieceState::Verified));
    after_change();
}

uint64_t PieceTable::piece_bytes(uint64_t index) const {
    const uint64_t start = saturating_mul(index, piece_length_);
    if (piece_length_ == 0 || start >= total_bytes_) return 0;
    return std::min(piece_length_, total_bytes_ - start);
}

void PieceTable::set_file_priorities(std::span<const TorrentFileEntry> files) {
    // A piece no file covers (a file list shorter than the payload) stays
    // wanted, as the pieces of a task without file entries are.
    std::vector<bool> covered(states_.size(), false);
    std::vector<PieceWant> want(states_.size(), PieceWant::Skip);
    const FileMap map(files, piece_length_);
    for (size_t k = 0; k < files.size(); ++k) {
        const auto [first, last] = map.pieces_of_file(k);
        const auto level = static_cast<PieceWant>(files[k].priority);
        for (uint64_t i = first; i < last && i < states_.size(); ++i) {
            covered[i] = true;
            want[i] = std::max(want[i], level);
        }
    }
    for (size_t i = 0; i < states_.size(); ++i) {
        if (!covered[i]) want[i] = PieceWant::Normal;
        // A piece wanted now and not before (or the other way) moves the
        // count of every peer holding it.
        const bool before = wanted(i);
        const bool after =
            states_[i] != PieceState::Verified && want[i] != PieceWant::Skip && piece_bytes(i) > 0;
        if (before == after) continue;
        for (auto& [number, peer] : peers_) {
            if (peer.held.test(i)) peer.wanted = after ? peer.wanted + 1 : peer.wanted - 1;
        }
    }
    want_ = std::move(want);
    after_change();
}

PieceWant PieceTable::want(uint64_t index) const {
    return index < want_.size() ? want_[index] : PieceWant::Skip;
}

bool PieceTable::wanted_complete() const {
    for (size_t i = 0; i < states_.size(); ++i) {
        if (want_[i] != PieceWant::Skip && states_[i] != PieceState::Verified && piece_bytes(i) > 0)
            return false;
    }
    return true;
}

uint64_t PieceTable::wanted_bytes() const {
    uint64_t sum = 0;
    for (size_t i = 0; i < states_.size(); ++i) {
        if (want_[i] != PieceWant::Skip) sum = saturating_add(sum, piece_bytes(i));
    }
    return sum;
}

uint64_t PieceTable::wanted_verified_bytes() const {
    uint64_t sum = 0;
    for (size_t i = 0; i < states_.size(); ++i) {
        if (want_[i] != PieceWant::Skip && states_[i] == PieceState::Verified)
            sum = saturating_add(sum, piece_bytes(i));
    }
    return sum;
}

bool PieceTable::claim(uint64_t index, PartialPiece* kept) {
    if (index >= states_.size() || !claimable(states_[index])) return false;
    states_[index] = PieceState::Downloading;
    if (auto it = partials_.find(index); it != partials_.end()) {
        // Counted already while it was kept.
        if (kept != nullptr) *kept = std::move(it->second);
        partials_.erase(it);
    } else {
        unfinished_bytes_ = saturating_add(unfinished_bytes_, piece_bytes(index));
    }
    after_change();
    return true;
}

bool PieceTable::release(uint64_t index, PartialPiece kept) {
    if (index >= states_.size() || states_[index] != PieceState::Downloading) return false;
    states_[index] = PieceState::Pending;
    if (kept.received_bytes > 0) {
        partials_[index] = std::move(kept);
    } else {
        unfinished_bytes_ -= std::min(unfinished_bytes_, piece_bytes(index));
    }
    after_change();
    return true;
}

bool PieceTable::fail(uint64_t index) {
    if (index >= states_.size() || states_[index] != PieceState::Downloading) return false;
    states_[index] = PieceState::CorruptedReset;
    unfinished_bytes_ -= std::min(unfinished_bytes_, piece_bytes(index));
    after_change();
    return true;
}

bool PieceTable::verify(uint64_t index) {
    if (index >= states_.size() || states_[index] == PieceState::Verified) return false;
    const bool held = states_[index] == PieceState::Downloading || partials_.erase(index) > 0;
    if (held) unfinished_bytes_ -= std::min(unfinished_bytes_, piece_bytes(index));
    if (wanted(index)) {
        for (auto& [number, peer] : peers_) {
            if (peer.held.test(index)) --peer.wanted;
        }
    }
    states_[index] = PieceState::Verified;
    ++verified_count_;
    after_change();
    return true;
}

bool PieceTable::prioritise(uint64_t index) {
    if (index >= states_.size() || states_[index] != PieceState::Pending) return false;
    states_[index] = PieceState::HighPriority;
    after_change();
    return true;
}

void PieceTable::revoke_all() {
    std::replace(states_.begin(), states_.end(), PieceState::Downloading, PieceState::Pending);
    // A stopped task holds no piece memory; kept blocks are fetched again.
    partials_.clear();
    unfinished_bytes_ = 0;
    after_change();
}

void PieceTable::replace_states(std::vector<PieceState> states) {
    states.resize(states_.size(), PieceState::Pending);
    states_ = std::move(states);
    std::erase_if(partials_, [&](const auto& entry) { return !claimable(states_[entry.first]); });
    unfinished_bytes_ = 0;
    for (size_t i = 0; i < states_.size(); ++i) {
        if (states_[i] == PieceState::Downloading || partials_.contains(i))
            unfinished_bytes_ = saturating_add(unfinished_bytes_, piece_bytes(i));
    }
    verified_count_ =
        static_cast<size_t>(std::count(states_.begin(), states_.end(), PieceState::Verified));
    for (auto& [number, peer] : peers_) peer.wanted = count_wanted(peer.held);
    after_change();
}

void PieceTable::add_peer(uint64_t number, PieceSet held) {
    Peer& peer = peers_[number];
    for (size_t i = 0; i < availability_.size() && i < peer.held.size(); ++i) {
        if (peer.held.test(i) && availability_[i] > 0) --availability_[i];
    }
    for (size_t i = 0; i < availability_.size() && i < held.size(); ++i) {
        if (held.test(i)) ++availability_[i];
    }
    peer.wanted = count_wanted(held);
    peer.held = std::move(held);
    after_change();
}

bool PieceTable::add_have(uint64_t number, uint64_t index) {
    auto it = peers_.find(number);
    if (it == peers_.end() || index >= states_.size() || !it->second.held.set(index)) return false;
    ++availability_[index];
    if (!wanted(index)) return false;
    ++it->second.wanted;
    return true;
}

void PieceTable::remove_peer(uint64_t number) {
    auto it = peers_.find(number);
    if (it == peers_.end()) return;
    const PieceSet& held = it->second.held;
    for (size_t i = 0; i < availability_.size() && i < held.size(); ++i) {
        if (held.test(i) && availability_[i] > 0) --availability_[i];
    }
    peers_.erase(it);
    after_change();
}

uint32_t PieceTable::availability(uint64_t index) const {
    return index < availability_.size() ? availability_[index] : 0;
}

PieceTable::Rank PieceTable::rank(size_t index, bool with_availability) const {
    const int level =
        states_[index] == PieceState::HighPriority ? 0 : 4 - static_cast<int>(want_[index]);
    return {level, partials_.contains(index) ? 0 : 1, with_availability ? availability_[index] : 0};
}

std::optional<uint64_t> PieceTable::pick(const PieceSet& remote, std::mt19937_64& rng,
                                         uint64_t unfinished_limit) const {
    const bool random_start = verified_count_ < kRandomStartPieces;
    std::optional<Rank> best;
    std::optional<uint64_t> chosen;
    uint64_t ties = 0;
    for (size_t i = 0; i < states_.size(); ++i) {
        const PieceState state = states_[i];
        if (!claimable(state) || !remote.test(i) || want_[i] == PieceWant::Skip) continue;
        const uint64_t bytes = piece_bytes(i);
        if (bytes == 0) continue;
        const bool partial = partials_.contains(i);
        // Nothing in memory yet: even a piece above the bound may start.
        if (!partial && unfinished_bytes_ > 0 &&
            saturating_add(unfinished_bytes_, bytes) > unfinished_limit)
            continue;
        const Rank key = rank(i, !random_start);
        if (!best || key < *best) {
            best = key;
            chosen = i;
            ties = 1;
        } else if (key == *best) {
            // Reservoir sampling: each of the equal candidates is chosen
            // with the same chance.
            ++ties;
            if (std::uniform_int_distribution<uint64_t>(0, ties - 1)(rng) == 0) chosen = i;
        }
    }
    return chosen;
}

std::vector<uint64_t> PieceTable::pick_run(size_t count) const {
    std::vector<uint64_t> run;
    if (count == 0) return run;
    std::optional<Rank> best;
    size_t first = 0;
    for (size_t i = 0; i < states_.size(); ++i) {
        if (!claimable(states_[i]) || want_[i] == PieceWant::Skip) continue;
        const Rank key = rank(i, true);
        if (!best || key < *best) {
            best = key;
            first = i;
        }
    }
    if (!best) return run;
    run.push_back(first);
    if (partials_.contains(first)) return run;
    for (size_t i = first + 1; i < states_.size() && run.size() < count; ++i) {
        if (!claimable(states_[i]) || want_[i] == PieceWant::Skip || rank(i, true) != *best) break;
        run.push_back(i);
    }
    return run;
}

bool PieceTable::wants_any_of(uint64_t peer) const {
    return wanted_of(peer) > 0;
}

size_t PieceTable::wanted_of(uint64_t number) const {
    auto it = peers_.find(number);
    if (it == peers_.end()) return 0;
    assert(it->second.wanted == count_wanted(it->second.held));
    return it->second.wanted;
}

size_t PieceTable::count_wanted(const PieceSet& held) const {
    size_t count = 0;
    for (size_t i = 0; i < states_.size() && i < held.size(); ++i) {
        if (held.test(i) && wanted(i)) ++count;
    }
    return count;
}

void PieceTable::check_invariants() const {
    assert(want_.size() == states_.size());
    assert(availability_.size() == states_.size());
    uint64_t unfinished = 0;
    size_t verified = 0;
    for (size_t i = 0; i < states_.size(); ++i) {
        if (states_[i] == PieceState::Verified) ++verified;
        const bool partial = partials_.contains(i);
        // Kept blocks belong to pieces nobody fetches and nobody finished.
        assert(!partial || claimable(states_[i]));
        if (states_[i] == PieceState::Downloading || partial)
            unfinished = saturating_add(unfinished, piece_bytes(i));
    }
    assert(unfinished == unfinished_bytes_);
    assert(verified == verified_count_);
    // The availability is the connected peers' sets, their counts the scan's.
    std::vector<uint32_t> held_by(states_.size(), 0);
    for (const auto& [number, peer] : peers_) {
        assert(peer.wanted == count_wanted(peer.held));
        for (size_t i = 0; i < held_by.size() && i < peer.held.size(); ++i) {
            if (peer.held.test(i)) ++held_by[i];
        }
    }
    assert(held_by == availability_);
    (void)unfinished;
    (void)verified;
    (void)held_by;
}

void PieceTable::after_change() const {
#ifndef NDEBUG
    check_invariants();
#endif
}

}  // namespace velmora
