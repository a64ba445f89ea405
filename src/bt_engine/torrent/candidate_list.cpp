#include "bt_engine/torrent/candidate_list.hpp"

#include <algorithm>

namespace velmora {

namespace {

// Lower ranks go first: never tried, then a good last session, then the rest.
int rank_of(bool tried, bool good) {
    if (!tried) return 0;
    return good ? 1 : 2;
}

}  // namespace

CandidateList::Entry* CandidateList::find(const SocketAddress& address) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.address == address; });
    return it == entries_.end() ? nullptr : &*it;
}

const CandidateList::Entry* CandidateList::find(const SocketAddress& address) const {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.address == address; });
    return it == entries_.end() ? nullptr : &*it;
}

bool CandidateList::banned(const SocketAddress& address) const {
    if (banned_.empty()) return false;
    return std::find(banned_.begin(), banned_.end(), address.ip_text()) != banned_.end();
}

void CandidateList::erase(const SocketAddress& address) {
    std::erase_if(entries_, [&](const Entry& e) { return e.address == address; });
}

bool CandidateList::add(const SocketAddress& address, TimePoint due) {
    if (banned(address)) return false;
    if (Entry* known = find(address)) {
        // A fresh report of an address that is not backing off brings it forward.
        if (known->failures == 0 && due < known->due) known->due = due;
        return true;
    }
    if (entries_.size() >= kMaxCandidates) return false;
    Entry entry;
    entry.address = address;
    entry.due = due;
    entry.order = added_++;
    entries_.push_back(entry);
    return true;
}

bool CandidateList::hold_connected(const SocketAddress& address, TimePoint now) {
    if (!add(address, now)) return false;
    Entry* entry = find(address);
    if (entry->in_use) return false;
    entry->in_use = true;
    entry->tried = true;
    return true;
}

std::optional<SocketAddress> CandidateList::next(TimePoint now) {
    Entry* best = nullptr;
    const auto better = [](const Entry& a, const Entry& b) {
        const int ra = rank_of(a.tried, a.last_good.has_value());
        const int rb = rank_of(b.tried, b.last_good.has_value());
        if (ra != rb) return ra < rb;
        if (ra == 0) return a.order < b.order;
        if (ra == 1 && *a.last_good != *b.last_good) return *a.last_good > *b.last_good;
        return a.due < b.due;
    };
    for (Entry& entry : entries_) {
        if (entry.in_use || entry.due > now) continue;
        if (best == nullptr || better(entry, *best)) best = &entry;
    }
    if (best == nullptr) return std::nullopt;
    best->in_use = true;
    best->tried = true;
    return best->address;
}

void CandidateList::succeeded(const SocketAddress& address, TimePoint now,
                              std::chrono::milliseconds return_delay) {
    Entry* entry = find(address);
    if (entry == nullptr) return;
    entry->in_use = false;
    entry->tried = true;
    entry->failures = 0;
    entry->last_good = now;
    entry->due = now + return_delay;
}

void CandidateList::failed(const SocketAddress& address, TimePoint now) {
    Entry* entry = find(address);
    if (entry == nullptr) return;
    if (++entry->failures >= kMaxFailures) {
        erase(address);
        return;
    }
    entry->in_use = false;
    entry->tried = true;
    entry->last_good.reset();
    auto wait = std::chrono::duration_cast<std::chrono::seconds>(kFirstBackoff);
    for (uint32_t n = 1; n < entry->failures && wait < kMaxBackoff; ++n) wait *= 2;
    entry->due =
        now + std::min(wait, std::chrono::duration_cast<std::chrono::seconds>(kMaxBackoff));
}

void CandidateList::forget(const SocketAddress& address) {
    erase(address);
}

void CandidateList::set_banned(std::vector<std::string> banned_ips) {
    banned_ = std::move(banned_ips);
    if (banned_.empty()) return;
    std::erase_if(entries_, [&](const Entry& e) { return banned(e.address); });
}

size_t CandidateList::due_count(TimePoint now) const {
    return size_t(std::count_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return !e.in_use && e.due <= now; }));
}

std::vector<SocketAddress> CandidateList::addresses() const {
    std::vector<SocketAddress> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(e.address);
    return out;
}

bool CandidateList::contains(const SocketAddress& address) const {
    return find(address) != nullptr;
}

}  // namespace velmora
