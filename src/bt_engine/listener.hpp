// The seeding listener: one TCP listening socket on the listen port (dual
// stack: IPv6 and IPv4, net/listen_socket.hpp) for all torrents of the engine, and one thread per
// accepted connection (the incoming session) that finds its torrent by the remote's info hash and
// serves block requests for Verified pieces (the exchange of peer_exchange.hpp in its serving
// role). A connection to a task still downloading also downloads, as an outgoing session does (a
// seeder that found us first may be our only link to it), and counts as a writer of the task's
// files while it runs. The remote's handshake must arrive within handshake_timeout of the accept,
// however it trickles; a session lasts while the remote keeps asking for blocks and ends after
// idle_timeout without a valid request, or within status_poll of a pause or
// removal of its torrent.
//
// Threads: the listener thread runs until the process ends (started by the
// engine through the ListenerStarter it was built with); each incoming session is a
// detached thread holding references to the table and its runtime. At most
// kMaxIncomingSessions run at once; a connection beyond that, one to a
// torrent (or a process) whose connections are all taken, one from a peer id
// the torrent is connected to already, or one whose
// thread cannot be created, is closed at once and the listener goes on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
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
    std::chrono::milliseconds io_timeout{8000};          // each greeting write, in all
    std::chrono::milliseconds handshake_timeout{10000};  // from accept to the whole handshake
    size_t max_sessions = kMaxIncomingSessions;
    ExchangeLimits exchange;
};

// Counts the running incoming sessions; shared with their threads so it
// outlives the listener object.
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

class SeedingListener {
  public:
    // Binds [::]:port dual stack, or 0.0.0.0:port without IPv6 (SO_REUSEADDR),
    // and listens; port 0 picks a free one. With the table's binding naming
    // an interface the sockets are tied to it (net/listen_socket.hpp).
    static Result<std::unique_ptr<SeedingListener>> bind(
        uint16_t port, std::shared_ptr<TransferEngine::Table> table, ListenerOptions options = {});
    ~SeedingListener();
    SeedingListener(const SeedingListener&) = delete;
    SeedingListener& operator=(const SeedingListener&) = delete;

    uint16_t port() const { return port_; }
    // Accepts until `stop` is requested, or until the table's binding moves
    // to another generation (the sockets are then tied to what is gone).
    void run(std::stop_token stop = {});
    size_t active_sessions() const { return gate_->active(); }
    bool wait_idle(std::chrono::milliseconds timeout) const { return gate_->wait_idle(timeout); }

  private:
    SeedingListener(std::vector<int> fds, uint16_t port,
                    std::shared_ptr<TransferEngine::Table> table, ListenerOptions options);
    void accept_one(int fd);

    std::vector<int> fds_;
    uint64_t binding_generation_ = 0;
    uint16_t port_;
    std::shared_ptr<TransferEngine::Table> table_;
    ListenerOptions options_;
    std::shared_ptr<SessionGate> gate_;
};

// Thread body of the engine's listener: binds and accepts forever; a bind
// failure ends the thread silently. With a binding it binds again whenever
// the binding's generation moves, and waits for that after a failure (the
// interface is missing: nothing listens until it is back).
void listener(uint16_t port, std::shared_ptr<TransferEngine::Table> table);
// The ListenerStarter: runs `listener` on a detached thread.
void start_listener(uint16_t port, std::shared_ptr<TransferEngine::Table> table);

// Thread body of one accepted connection. `remote_ip` is the IP text of the
// remote address (compared with the matched torrent's banned_peers);
// `accepted` is when the connection was accepted.
void incoming_session(SocketStream connection, const std::string& remote_ip,
                      std::shared_ptr<TransferEngine::Table> table, const ListenerOptions& options,
                      SteadyClock::time_point accepted);

}  // namespace velmora
