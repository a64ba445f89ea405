// Fetching a task's info dictionary from its peers (ut_metadata), for a task
// added from a magnet link. One MetadataFetch per task, in its runtime, shared
// by that task's sessions; every call is made under the runtime lock and
// does no I/O.
//
// Rules against hostile peers:
//   - The first size a peer announces within 1 byte .. kMaxMetadataSize is
//     the size; a peer announcing another size is never asked.
//   - A piece is taken only from the session it was asked of, only at its
//     exact length; anything else is refused and that session ends.
//   - Each request has a deadline; once it passes, the piece may be asked
//     of another session, and the silent one is not asked again.
//   - The assembled bytes must hash to the info hash. When they do not,
//     everything is discarded and the next attempt takes every piece from
//     one session (the sole source); if that attempt fails too, its peer is
//     dropped and never asked again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/records.hpp"

namespace velmora {

// A session taking part in the fetch: a process-wide unique number, and the
// remote's address text (what a dropped peer is known by).
struct MetadataPeer {
    uint64_t session = 0;
    std::string endpoint;
};

enum class MetadataDelivery : uint8_t {
    Stored,       // kept; more pieces are missing
    Complete,     // every piece arrived and the bytes hash to the info hash
    HashFailed,   // assembled but wrong: discarded, the next attempt has one source
    PeerDropped,  // a sole source's pieces failed too: its peer is dropped
    Refused,      // not asked of this session, or not the expected length
};

struct MetadataFetch {
    using Clock = std::chrono::steady_clock;

    struct Slot {
        bool have = false;
        uint64_t asked_of = 0;  // session; 0 when not asked
        Clock::time_point deadline{};
    };

    uint64_t size = 0;  // 0 until a peer announced a usable size
    std::vector<uint8_t> buffer;
    std::vector<Slot> slots;
    bool single_source = false;  // set by a failed hash
    uint64_t sole_source = 0;    // the session of the current single-source attempt
    std::string sole_endpoint;
    std::vector<std::string> dropped;  // endpoints never asked again
    std::vector<uint64_t> silent;      // sessions that let a request expire
    uint32_t failed_attempts = 0;
};

// The remote's extension handshake announced `announced` bytes: true when
// this session may be asked (the size is usable and agrees with the fetch).
bool metadata_offer(MetadataFetch& fetch, const MetadataPeer& peer,
                    std::optional<int64_t> announced);

// The next piece to ask of this session, marked as asked until `deadline`;
// nullopt when nothing is to be asked of it now.
std::optional<uint32_t> metadata_next_request(MetadataFetch& fetch, const MetadataPeer& peer,
                                              MetadataFetch::Clock::time_point now,
                                              MetadataFetch::Clock::time_point deadline);

// A data answer. On Complete, `out` takes the verified bytes and the fetch
// is emptied.
MetadataDelivery metadata_deliver(MetadataFetch& fetch, const MetadataPeer& peer, uint32_t piece,
                                  std::span<const uint8_t> data, const InfoHashBytes& info_hash,
                                  std::vector<uint8_t>& out);

// A reject, or the session ended: what it was asked becomes askable again;
// a sole source that leaves takes its attempt with it.
void metadata_reject(MetadataFetch& fetch, const MetadataPeer& peer, uint32_t piece);
void metadata_session_ended(MetadataFetch& fetch, const MetadataPeer& peer);

// True when a request of this session passed its deadline (the session
// stops asking this peer).
bool metadata_request_expired(const MetadataFetch& fetch, const MetadataPeer& peer,
                              MetadataFetch::Clock::time_point now);

// A new process-wide session number (never 0).
uint64_t next_metadata_session();

}  // namespace velmora
