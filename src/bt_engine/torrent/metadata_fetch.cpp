#include "bt_engine/torrent/metadata_fetch.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "bt_engine/wire/extension_wire.hpp"
#include "common/sha1.hpp"

namespace velmora {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Discards every piece (a failed hash, or a sole source that left).
void restart(MetadataFetch& fetch) {
    std::fill(fetch.buffer.begin(), fetch.buffer.end(), uint8_t{0});
    for (auto& slot : fetch.slots) slot = MetadataFetch::Slot{};
    fetch.sole_source = 0;
    fetch.sole_endpoint.clear();
}

}  // namespace

uint64_t next_metadata_session() {
    static std::atomic<uint64_t> counter{0};
    return ++counter;
}

bool metadata_offer(MetadataFetch& fetch, const MetadataPeer& peer,
                    std::optional<int64_t> announced) {
    if (!announced || *announced < 1 || static_cast<uint64_t>(*announced) > kMaxMetadataSize)
        return false;
    if (contains(fetch.dropped, peer.endpoint)) return false;
    const auto size = static_cast<uint64_t>(*announced);
    if (fetch.size == 0) {
        fetch.buffer.assign(size, 0);
        fetch.slots.assign(metadata_piece_count(size), MetadataFetch::Slot{});
        fetch.size = size;
    }
    return fetch.size == size;
}

std::optional<uint32_t> metadata_next_request(MetadataFetch& fetch, const MetadataPeer& peer,
                                              MetadataFetch::Clock::time_point now,
                                              MetadataFetch::Clock::time_point deadline) {
    if (fetch.size == 0 || contains(fetch.dropped, peer.endpoint) ||
        std::find(fetch.silent.begin(), fetch.silent.end(), peer.session) != fetch.silent.end()) {
        return std::nullopt;
    }
    if (fetch.single_source) {
        if (fetch.sole_source != 0 && fetch.sole_source != peer.session) {
            // A sole source that went silent gives its attempt up.
            const bool expired =
                std::any_of(fetch.slots.begin(), fetch.slots.end(), [&](const auto& slot) {
                    return slot.asked_of == fetch.sole_source && now > slot.deadline;
                });
            if (!expired) return std::nullopt;
            fetch.silent.push_back(fetch.sole_source);
            restart(fetch);
        }
        if (fetch.sole_source == 0) {
            fetch.sole_source = peer.session;
            fetch.sole_endpoint = peer.endpoint;
        }
    }
    for (uint32_t i = 0; i < fetch.slots.size(); ++i) {
        auto& slot = fetch.slots[i];
        if (slot.have) continue;
        if (slot.asked_of != 0 && now <= slot.deadline) continue;
        slot.asked_of = peer.session;
        slot.deadline = deadline;
        return i;
    }
    return std::nullopt;
}

MetadataDelivery metadata_deliver(MetadataFetch& fetch, const MetadataPeer& peer, uint32_t piece,
                                  std::span<const uint8_t> data, const InfoHashBytes& info_hash,
                                  std::vector<uint8_t>& out) {
    if (piece >= fetch.slots.size()) return MetadataDelivery::Refused;
    auto& slot = fetch.slots[piece];
    if (slot.have || slot.asked_of != peer.session) return MetadataDelivery::Refused;
    if (data.size() != metadata_piece_length(fetch.size, piece)) {
        slot = MetadataFetch::Slot{};
        return MetadataDelivery::Refused;
    }
    std::memcpy(fetch.buffer.data() + uint64_t{piece} * kMetadataPieceSize, data.data(),
                data.size());
    slot.have = true;
    slot.asked_of = 0;
    if (!std::all_of(fetch.slots.begin(), fetch.slots.end(),
                     [](const auto& s) { return s.have; })) {
        return MetadataDelivery::Stored;
    }
    if (sha1(fetch.buffer) == info_hash) {
        out = std::move(fetch.buffer);
        fetch = MetadataFetch{};
        return MetadataDelivery::Complete;
    }
    ++fetch.failed_attempts;
    const bool had_one_source = fetch.single_source && fetch.sole_source == peer.session;
    if (had_one_source) fetch.dropped.push_back(fetch.sole_endpoint);
    fetch.single_source = true;
    restart(fetch);
    return had_one_source ? MetadataDelivery::PeerDropped : MetadataDelivery::HashFailed;
}

void metadata_reject(MetadataFetch& fetch, const MetadataPeer& peer, uint32_t piece) {
    if (piece < fetch.slots.size() && !fetch.slots[piece].have &&
        fetch.slots[piece].asked_of == peer.session) {
        fetch.slots[piece] = MetadataFetch::Slot{};
    }
    // A sole source that refuses cannot finish its attempt.
    if (fetch.single_source && fetch.sole_source == peer.session) {
        fetch.silent.push_back(peer.session);
        restart(fetch);
    }
}

void metadata_session_ended(MetadataFetch& fetch, const MetadataPeer& peer) {
    if (fetch.single_source && fetch.sole_source == peer.session) {
        restart(fetch);
    } else {
        for (auto& slot : fetch.slots) {
            if (!slot.have && slot.asked_of == peer.session) slot = MetadataFetch::Slot{};
        }
    }
    std::erase(fetch.silent, peer.session);
}

bool metadata_request_expired(const MetadataFetch& fetch, const MetadataPeer& peer,
                              MetadataFetch::Clock::time_point now) {
    return std::any_of(fetch.slots.begin(), fetch.slots.end(), [&](const auto& slot) {
        return !slot.have && slot.asked_of == peer.session && now > slot.deadline;
    });
}

}  // namespace velmora
