// What every task of an engine's torrents runs with: the address guards and
// the waits of peer sessions and web seed tasks. The engine is built with
// one TaskSettings (EngineOptions) and hands it to each runtime it makes;
// tasks read it from their runtime. It never changes once a runtime holds
// it, so it is read without the runtime lock. Tests with fakes build their
// own (shorter waits, guards relaxed for loopback).
#pragma once

#include <chrono>

#include "bt_engine/address_guards.hpp"
#include "bt_engine/peer_exchange.hpp"

namespace velmora {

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

struct TaskSettings {
    AddressGuards guards;
    PeerSessionTimings peer;
    WebSeedTimings webseed;
};

}  // namespace velmora
