// What every task of an engine's torrents runs with: the address guards and
// the waits of peer sessions and web seed tasks. The engine is built with
// one TaskSettings (EngineOptions) and hands it to each runtime it makes;
// tasks read it from their runtime. It never changes once a runtime holds
// it, so it is read without the runtime lock. Tests with fakes build their
// own (shorter waits, guards relaxed for loopback).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "bt_engine/net/address_guards.hpp"

namespace velmora {

inline constexpr size_t kMaxPendingAnswers = 250;

// The waits and bounds of one peer connection's message exchange.
struct ExchangeLimits {
    // No block at all for this long while requests are out ends the
    // session (a slow peer whose queue takes longer is kept).
    std::chrono::milliseconds block_timeout{30000};
    // Incoming: no valid request for this long ends the session.
    std::chrono::milliseconds idle_timeout{120000};
    // Outgoing: nothing fetched, claimed or requested for this long.
    std::chrono::milliseconds nothing_wanted{20000};
    // Outgoing: kept choked while pieces are wanted; claims are released
    // after choke_release and the session ends after choked_limit.
    std::chrono::milliseconds choke_release{10000};
    std::chrono::milliseconds choked_limit{60000};
    // Output that cannot be written for this long ends the session.
    std::chrono::milliseconds write_timeout{30000};
    // A requested metadata piece must arrive within this.
    std::chrono::milliseconds metadata_timeout{15000};
    // How often the torrent's status is looked at (pause, removal).
    std::chrono::milliseconds status_poll{250};
    size_t max_pending_answers = kMaxPendingAnswers;
};

struct PeerSessionTimings {
    std::chrono::milliseconds connect_timeout{2800};
    std::chrono::milliseconds io_timeout{6000};     // the handshake, each way
    std::chrono::milliseconds idle_sleep{500};      // no candidate address
    std::chrono::milliseconds return_delay{30000};  // before a cleanly ended address is tried again
    ExchangeLimits exchange;
};

struct WebSeedTimings {
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds read_timeout{12000};
    std::chrono::milliseconds idle_sleep{250};            // nothing to claim
    std::chrono::milliseconds single_release_sleep{350};  // every mirror failed one piece
    std::chrono::milliseconds batch_release_sleep{300};   // a batch left pieces undone
    // A mirror that failed n times in a row waits min(cap, base x 2^(n-1)).
    std::chrono::milliseconds mirror_backoff_base{350};
    std::chrono::milliseconds mirror_backoff_cap{60000};
};

// What runs outgoing peer sessions: a thread each (peer tasks), or the
// engine's event loop (TaskSeams::open_peer_session, when the engine has it).
enum class PeerDriver : uint8_t { Threads, Loop };

struct TaskSettings {
    AddressGuards guards;
    PeerDriver peer_driver = PeerDriver::Loop;
    PeerSessionTimings peer;
    WebSeedTimings webseed;
};

}  // namespace velmora
