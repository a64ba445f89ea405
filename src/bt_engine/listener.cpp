#include "bt_engine/listener.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "bt_engine/listener_greeting.hpp"
#include "bt_engine/net/listen_socket.hpp"

namespace velmora {

namespace {

constexpr std::chrono::milliseconds kAcceptPoll{250};
// After an accept error (no descriptors left, ...) wait a little rather
// than spin on the same error.
constexpr std::chrono::milliseconds kAcceptErrorPause{50};

struct Match {
    std::shared_ptr<TorrentRuntime> runtime;
    bool banned = false;
};

// Tests one runtime under its lock; true when it is the torrent asked for.
bool matches(TorrentRuntime& runtime, const InfoHashBytes& info_hash, const std::string& remote_ip,
             bool& banned) {
    RuntimeLock lock(runtime);
    if (!lock.ok() || (runtime.info_hash != info_hash && runtime.info_hash_v2 != info_hash) ||
        runtime.status == TorrentStatus::Paused || runtime.removed)
        return false;
    banned = std::find(runtime.banned_peers.begin(), runtime.banned_peers.end(), remote_ip) !=
             runtime.banned_peers.end();
    return true;
}

// The first runtime in table order whose info hash matches and that is not
// paused. Lock order: table, then one runtime at a time.
Match find_torrent(TransferEngine::Table& table, const InfoHashBytes& info_hash,
                   const std::string& remote_ip) {
    Match match;
    std::lock_guard table_lock(table.mutex);
    std::unordered_set<std::string> seen;
    for (const std::string& id : table.order) {
        auto it = table.runtimes.find(id);
        if (it == table.runtimes.end() || !it->second || !seen.insert(id).second) continue;
        if (matches(*it->second, info_hash, remote_ip, match.banned)) {
            match.runtime = it->second;
            return match;
        }
    }
    // Runtimes not yet listed in the order (none after a tick) come last.
    for (auto& [id, runtime] : table.runtimes) {
        if (!runtime || seen.contains(id)) continue;
        if (matches(*runtime, info_hash, remote_ip, match.banned)) {
            match.runtime = runtime;
            return match;
        }
    }
    return match;
}

void run_incoming_session(SocketStream& connection, const std::string& remote_ip,
                          TransferEngine::Table& table, const ListenerOptions& options,
                          SteadyClock::time_point accepted) {
    auto greeting = accept_greeting(connection, table, accepted + options.handshake_timeout);
    if (!greeting) return;
    const Handshake& received = greeting->received;
    PeerStream& stream = greeting->stream(connection);
    if (received[0] != kProtocolName.size()) return;
    const Match match = find_torrent(table, handshake_info_hash(received), remote_ip);
    if (!match.runtime || match.banned) return;
    TorrentRuntime& runtime = *match.runtime;
    // The encrypted handshake and the one inside it name the same torrent.
    if (greeting->mse && greeting->skey != runtime.info_hash &&
        greeting->skey != runtime.info_hash_v2) {
        return;
    }

    ExchangeSetup setup;
    setup.role = ExchangeRole::Incoming;
    setup.peer.endpoint = remote_ip;
    setup.peer.ip = remote_ip;
    setup.peer.encrypted = greeting->encrypted();
    setup.limits = options.exchange;
    setup.remote_extensions = handshake_has_extensions(received);
    bool dht = false;
    // A remote that connects to a task still downloading is downloaded from
    // as well: a seeder that found us first may be the only link to it.
    std::shared_ptr<const TorrentItem> layout;
    struct WriterCount {
        TorrentRuntime* runtime = nullptr;
        ~WriterCount() {
            if (runtime == nullptr) return;
            RuntimeLock lock(*runtime);
            --runtime->writer_threads;
        }
    } writer;
    // One of the torrent's connections and of the process's, and one
    // session per remote peer id: given back when the session ends.
    const PeerId remote_id = handshake_peer_id(received);
    struct Connection {
        TorrentRuntime* runtime = nullptr;
        PeerId id{};
        ~Connection() {
            if (runtime == nullptr) return;
            RuntimeLock lock(*runtime);
            remove_remote_peer_id(*runtime, id);
            close_connection(*runtime);
        }
    } held;
    {
        RuntimeLock lock(runtime);
        if (!lock.ok()) return;
        if (!open_connection(runtime)) return;
        if (!add_remote_peer_id(runtime, remote_id)) {
            close_connection(runtime);
            return;
        }
        held.runtime = &runtime;
        held.id = remote_id;
        dht = runtime.dht_enabled;
        if (runtime.status == TorrentStatus::Downloading && runtime.layout) {
            layout = runtime.layout;
            // It may write pieces: a removal deletes the files only after it ends.
            ++runtime.writer_threads;
            writer.runtime = &runtime;
        }
        setup.epoch = runtime.run_epoch;
        setup.served =
            ServedFiles{runtime.save_dir, runtime.piece_length, runtime.total_bytes, runtime.files};
    }
    if (!stream.write_all(build_reply_handshake(received, make_peer_id(), dht),
                          options.io_timeout)) {
        return;
    }
    // The exchange sends our bitfield (none while the metadata is awaited:
    // the piece count is a guess), the unchoke and our interest.
    setup.peer.client_name = client_name_from_peer_id(remote_id);
    if (layout) {
        setup.role = ExchangeRole::Outgoing;
        setup.item = layout.get();
    }
    (void)run_exchange(stream, runtime, setup);
}

// IPv4 peers of the dual-stack socket come as IPv4-mapped addresses: their
// text is the IPv4 one, as bans are written.
std::string remote_ip_text(const sockaddr_storage& address) {
    const auto remote = SocketAddress::from_sockaddr(address);
    return remote ? remote->ip_text() : std::string();
}

}  // namespace

// ---- SessionGate ----

bool SessionGate::try_enter() {
    std::lock_guard lock(mutex_);
    if (active_ >= limit_) return false;
    ++active_;
    return true;
}

void SessionGate::leave() {
    std::lock_guard lock(mutex_);
    if (active_ > 0) --active_;
    if (active_ == 0) idle_.notify_all();
}

size_t SessionGate::active() const {
    std::lock_guard lock(mutex_);
    return active_;
}

bool SessionGate::wait_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [&] { return active_ == 0; });
}

// ---- Incoming session ----

void incoming_session(SocketStream connection, const std::string& remote_ip,
                      std::shared_ptr<TransferEngine::Table> table, const ListenerOptions& options,
                      SteadyClock::time_point accepted) {
    try {
        run_incoming_session(connection, remote_ip, *table, options, accepted);
    } catch (const std::bad_alloc&) {
        // Serving is best effort: the connection closes, nothing else changes.
    }
    connection.close();
}

// ---- SeedingListener ----

Result<std::unique_ptr<SeedingListener>> SeedingListener::bind(
    uint16_t port, std::shared_ptr<TransferEngine::Table> table, ListenerOptions options) {
    const NetworkBinding* binding = table->binding.get();
    const uint64_t generation = binding != nullptr ? binding->generation() : 0;
    auto sockets = open_tied_listen_sockets(port, binding);
    if (!sockets) return fail(sockets.error());
    std::vector<int> fds;
    for (const ListenSocket& socket : *sockets) fds.push_back(socket.fd);
    std::unique_ptr<SeedingListener> made(
        new SeedingListener(std::move(fds), sockets->front().port, std::move(table), options));
    made->binding_generation_ = generation;
    return made;
}

SeedingListener::SeedingListener(std::vector<int> fds, uint16_t port,
                                 std::shared_ptr<TransferEngine::Table> table,
                                 ListenerOptions options)
    : fds_(std::move(fds)),
      port_(port),
      table_(std::move(table)),
      options_(options),
      gate_(std::make_shared<SessionGate>(options.max_sessions)) {}

SeedingListener::~SeedingListener() {
    for (const int fd : fds_) ::close(fd);
}

void SeedingListener::run(std::stop_token stop) {
    const NetworkBinding* binding = table_->binding.get();
    std::vector<pollfd> polled;
    polled.reserve(fds_.size());
    for (const int fd : fds_) polled.push_back({fd, POLLIN, 0});
    while (!stop.stop_requested()) {
        if (binding != nullptr && binding->generation() != binding_generation_) return;
        for (pollfd& p : polled) p.revents = 0;
        const int ready =
            ::poll(polled.data(), nfds_t(polled.size()), static_cast<int>(kAcceptPoll.count()));
        if (ready <= 0) continue;
        for (const pollfd& p : polled) {
            if ((p.revents & POLLIN) != 0) accept_one(p.fd);
        }
    }
}

void SeedingListener::accept_one(int listening) {
    sockaddr_storage remote{};
    socklen_t remote_length = sizeof remote;
    const int fd = ::accept4(listening, reinterpret_cast<sockaddr*>(&remote), &remote_length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            std::this_thread::sleep_for(kAcceptErrorPause);
        return;
    }
    const auto accepted = SteadyClock::now();
    SocketStream connection(fd);
    if (!gate_->try_enter()) return;  // too many sessions: closed at once
    connection.send_without_delay();
    try {
        std::thread([connection = std::move(connection), remote_ip = remote_ip_text(remote),
                     table = table_, gate = gate_, options = options_, accepted]() mutable {
            incoming_session(std::move(connection), remote_ip, table, options, accepted);
            gate->leave();
        }).detach();
    } catch (const std::system_error&) {
        // No thread for it: the connection (owned by the lambda) is closed.
        gate_->leave();
    } catch (const std::bad_alloc&) {
        gate_->leave();
    }
}

void listener(uint16_t port, std::shared_ptr<TransferEngine::Table> table) {
    const std::shared_ptr<NetworkBinding> binding = table->binding;
    while (true) {
        const uint64_t generation = binding ? binding->generation() : 0;
        {
            auto bound = SeedingListener::bind(port, table);
            if (!bound && !binding) return;
            // Returns once the binding moves on; the sockets close here.
            if (bound) (*bound)->run();
        }
        // Not bound (the interface is missing): wait for it to change.
        while (binding->generation() == generation) std::this_thread::sleep_for(kAcceptPoll);
    }
}

void start_listener(uint16_t port, std::shared_ptr<TransferEngine::Table> table) {
    try {
        std::thread(listener, port, std::move(table)).detach();
    } catch (const std::system_error&) {
        // No thread: nothing listens on this port, as after a bind failure.
    }
}

}  // namespace velmora
