// The seeding listener: one TCP listening socket on the listen port (dual
// stack: IPv6 and IPv4, net/listen_socket.hpp) for all torrents of the
// engine, watched by the engine's event loop (net/event_loop.hpp), which
// also drives every accepted connection (the incoming session): its
// greeting (listener_greeting.hpp), the lookup of its torrent by the
// remote's info hash, then the exchange of peer_exchange.hpp in its serving
// role, answering block requests for Verified pieces. A connection to a
// task still downloading also downloads, as an outgoing session does (a
// seeder that found us first may be our only link to it), and counts as a
// writer of the task's files while it runs. The remote's handshake must
// arrive within handshake_timeout of the accept, however it trickles, and
// our reply must be taken within io_timeout; a session lasts while the
// remote keeps asking for blocks and ends after idle_timeout without a
// valid request, or within status_poll of a pause or removal of its
// torrent.
//
// Threads: none of its own. Sockets are opened on the caller's thread and
// everything else runs on the loop's thread; a listener and its sessions
// live until they end or the loop stops (the engine stops it when it goes).
// At most kMaxIncomingSessions run at once; a connection beyond that, one
// to a torrent (or a process) whose connections are all taken, or one from
// a peer id the torrent is connected to already, is closed at once and the
// listener goes on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bt_engine/engine.hpp"
#include "bt_engine/peer/peer_session.hpp"
#include "common/result.hpp"

namespace velmora {

// As many as the process's connections (the torrents' own limits apply
// once the handshake names one).
inline constexpr size_t kMaxIncomingSessions = kMaxProcessConnections;

struct ListenerOptions {
    std::chrono::milliseconds io_timeout{8000};          // our reply handshake, taken in all
    std::chrono::milliseconds handshake_timeout{10000};  // from accept to the whole handshake
    size_t max_sessions = kMaxIncomingSessions;
    ExchangeLimits exchange;
};

// Counts the running incoming sessions; shared with them so it outlives the
// listener object. Any thread.
class SessionGate {
  public:
    explicit SessionGate(size_t limit) : limit_(limit) {}
    bool try_enter();
    void leave();
    size_t active() const;
    // Tests: waits until no session runs; false on time-out.
    bool wait_idle(std::chrono::milliseconds timeout) const;

  private:
    const size_t limit_;
    mutable std::mutex mutex_;
    mutable std::condition_variable idle_;
    size_t active_ = 0;
};

namespace listener_detail {
struct ListenState;
}

// A handle on one listener; dropping it stops accepting (sessions accepted
// already go on).
class SeedingListener {
  public:
    // Binds [::]:port dual stack, or 0.0.0.0:port without IPv6 (SO_REUSEADDR),
    // listens, and hands the sockets to the table's event loop, which must
    // be there; port 0 picks a free one. With the table's binding naming an
    // interface the sockets are tied to it (net/listen_socket.hpp), and
    // opened again each time the binding's generation moves.
    static Result<std::unique_ptr<SeedingListener>> bind(
        uint16_t port, std::shared_ptr<TransferEngine::Table> table, ListenerOptions options = {});
    ~SeedingListener();
    SeedingListener(const SeedingListener&) = delete;
    SeedingListener& operator=(const SeedingListener&) = delete;

    uint16_t port() const { return port_; }
    size_t active_sessions() const { return gate_->active(); }
    bool wait_idle(std::chrono::milliseconds timeout) const { return gate_->wait_idle(timeout); }

  private:
    SeedingListener(std::shared_ptr<listener_detail::ListenState> state, uint16_t port,
                    std::shared_ptr<SessionGate> gate);

    std::shared_ptr<listener_detail::ListenState> state_;
    uint16_t port_;
    std::shared_ptr<SessionGate> gate_;
};

// The engine's ListenerStarter: listens on `port` on the table's event
// loop until the loop stops. Without a loop, or when the port cannot be
// bound and no interface is named, nothing listens (silently). With an
// interface named, a failed bind waits for the binding's generation to move
// (the interface is missing: nothing listens until it is back).
void start_listener(uint16_t port, std::shared_ptr<TransferEngine::Table> table);

}  // namespace velmora
