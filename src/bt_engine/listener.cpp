#include "bt_engine/listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <unordered_set>

#include "bt_engine/listener_greeting.hpp"
#include "bt_engine/net/event_loop.hpp"
#include "bt_engine/net/listen_socket.hpp"
#include "bt_engine/peer/loop_session.hpp"

namespace velmora {

namespace {

using Clock = SteadyClock;

// How often a listener tied to an interface looks at the binding's generation.
constexpr std::chrono::milliseconds kBindingPoll{250};
// After an accept error (no descriptors left, ...) the socket is left
// alone a little rather than reported ready again at once.
constexpr std::chrono::milliseconds kAcceptErrorPause{50};
// Connections taken per readiness report of a listening socket, so one
// busy port does not hold up the loop.
constexpr int kAcceptsPerTurn = 64;

// A null runtime means no torrent matched. The shared_ptr keeps the runtime alive after the table
// lock is released.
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
    // Holds the ids tested through the order, so that a repeated id is not tested twice and the
    // second loop handles only the rest.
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

// IPv4 peers of the dual-stack socket come as IPv4-mapped addresses: their
// text is the IPv4 one, as bans are written.
std::string remote_ip_text(const sockaddr_storage& address) {
    const auto remote = SocketAddress::from_sockaddr(address);
    return remote ? remote->ip_text() : std::string();
}

// What an admitted session holds of its torrent besides the exchange's own:
// one of its connections (and the process's), its remote peer id, a writer
// count while it may download, and the listener's session place. Given
// back once, on the loop, when the session ends (or when the last holder
// lets it go: the loop stopped, memory ran out).
struct SessionHold {
    std::shared_ptr<TorrentRuntime> runtime;
    PeerId remote_id{};
    bool writer = false;
    std::shared_ptr<SessionGate> gate;

    explicit SessionHold(std::shared_ptr<SessionGate> gate_in) : gate(std::move(gate_in)) {}
    ~SessionHold() { release(); }
    SessionHold(const SessionHold&) = delete;
    SessionHold& operator=(const SessionHold&) = delete;

    void release() {
        if (runtime) {
            RuntimeLock lock(*runtime);
            remove_remote_peer_id(*runtime, remote_id);
            close_connection(*runtime);
            if (writer) --runtime->writer_threads;
        }
        runtime.reset();
        if (gate) gate->leave();
        gate.reset();
    }
};

// One accepted connection on the loop until its exchange starts: the
// greeting, the lookup of its torrent, our reply. Owned by its watch's
// handler and its timer; every member is the loop thread's.
class IncomingConnection : public std::enable_shared_from_this<IncomingConnection> {
  public:
    IncomingConnection(EventLoop& loop, SocketStream socket, std::string remote_ip,
                       std::shared_ptr<TransferEngine::Table> table, const ListenerOptions& options,
                       std::shared_ptr<SessionHold> hold, Clock::time_point accepted)
        : loop_(loop),
          socket_(std::move(socket)),
          remote_ip_(std::move(remote_ip)),
          table_(std::move(table)),
          options_(options),
          hold_(std::move(hold)),
          greeting_(std::in_place, accepted + options.handshake_timeout, table_->encryption.get(),
                    [table = table_.get()] { return served_info_hashes(*table); }) {}

    ~IncomingConnection() { close(); }
    IncomingConnection(const IncomingConnection&) = delete;
    IncomingConnection& operator=(const IncomingConnection&) = delete;

    // Starts watching. False when the loop refuses the descriptor.
    static bool open(const std::shared_ptr<IncomingConnection>& self) {
        auto watched = self->loop_.watch(self->socket_.fd(), true, false,
                                         [self](Readiness ready) { self->on_ready(ready); });
        if (!watched) return false;
        self->watch_ = *watched;
        self->guarded([&] { self->step(Clock::now()); });
        return true;
    }

  private:
    template <typename Step>
    void guarded(Step&& step) {
        if (closed_) return;
        try {
            step();
        } catch (const std::bad_alloc&) {
            close();
        }
    }

    void on_ready(Readiness ready) {
        guarded([&] {
            const auto now = Clock::now();
            if (ready.writable || ready.hung_up) flush();
            if (!closed_ && greeting_ && (ready.readable || ready.hung_up)) read(now);
            if (!closed_) step(now);
        });
    }

    void on_timer() {
        timer_ = 0;
        guarded([&] { on_time(); });
    }

    void on_time() {
        const auto now = Clock::now();
        if (greeting_) {
            greeting_->on_time(now);
        } else if (now >= reply_deadline_) {
            close();  // our reply was not taken in time
            return;
        }
        step(now);
    }

    void read(Clock::time_point now) {
        thread_local std::vector<uint8_t> chunk(kExchangeReadChunk);
        const auto n = socket_.read_some(chunk);
        if (!n) {
            greeting_->on_closed();
        } else if (*n > 0) {
            greeting_->on_bytes(std::span(chunk).first(*n), now);
        }
    }

    // Writes what the socket takes of the greeting's answers and our reply.
    void flush() {
        while (out_sent_ < out_.size()) {
            const auto sent = socket_.write_some(std::span(out_).subspan(out_sent_));
            if (!sent) {
                close();
                return;
            }
            if (*sent == 0) return;
            out_sent_ += *sent;
        }
        out_.clear();
        out_sent_ = 0;
    }

    // After every event: moves the connection on, then sets what the loop
    // watches for and the timer.
    void step(Clock::time_point now) {
        if (greeting_) {
            const auto out = greeting_->pending_output();
            out_.insert(out_.end(), out.begin(), out.end());
            greeting_->consume_output(out.size());
            if (greeting_->state() == GreetingState::Refused) {
                flush();  // once, without waiting
                close();
                return;
            }
            if (greeting_->state() == GreetingState::Done && !admit(now)) {
                close();
                return;
            }
        }
        flush();
        if (closed_) return;
        if (!greeting_ && out_.empty()) {
            start_exchange();
            return;
        }
        // Reads only while greeting: the exchange reads what follows.
        loop_.set_interest(watch_, greeting_.has_value(), !out_.empty());
        const auto at = greeting_ ? greeting_->deadline() : reply_deadline_;
        if (timer_ != 0 && timer_at_ == at) return;
        if (timer_ != 0) loop_.cancel(timer_);
        timer_at_ = at;
        timer_ = loop_.run_at(at, [self = shared_from_this()] { self->on_timer(); });
    }

    // The greeting is done: the torrent it names, the limits, our reply.
    // False when the connection is refused.
    bool admit(Clock::time_point now) {
        GreetingOutcome greeting = greeting_->take_outcome();
        greeting_.reset();
        const Handshake& received = greeting.received;
        const Match match = find_torrent(*table_, handshake_info_hash(received), remote_ip_);
        if (!match.runtime || match.banned) return false;
        TorrentRuntime& runtime = *match.runtime;
        // The encrypted handshake and the one inside it name the same torrent.
        if (greeting.mse && greeting.skey != runtime.info_hash &&
            greeting.skey != runtime.info_hash_v2) {
            return false;
        }
        ExchangeSetup& setup = setup_;
        setup.role = ExchangeRole::Incoming;
        setup.peer.endpoint = remote_ip_;
        setup.peer.ip = remote_ip_;
        setup.peer.encrypted = greeting.encrypted();
        setup.limits = options_.exchange;
        setup.remote_extensions = handshake_has_extensions(received);
        bool dht = false;
        // One of the torrent's connections and of the process's, and one
        // session per remote peer id: given back when the session ends.
        const PeerId remote_id = handshake_peer_id(received);
        {
            RuntimeLock lock(runtime);
            if (!lock.ok()) return false;
            if (!open_connection(runtime)) return false;
            if (!add_remote_peer_id(runtime, remote_id)) {
                close_connection(runtime);
                return false;
            }
            hold_->runtime = match.runtime;
            hold_->remote_id = remote_id;
            dht = runtime.dht_enabled;
            // A remote that connects to a task still downloading is
            // downloaded from as well: a seeder that found us first may be
            // the only link to it.
            if (runtime.status == TorrentStatus::Downloading && runtime.layout) {
                layout_ = runtime.layout;
                // It may write pieces: a removal deletes the files only after it ends.
                ++runtime.writer_threads;
                hold_->writer = true;
            }
            setup.epoch = runtime.run_epoch;
            setup.served = ServedFiles{runtime.save_dir, runtime.piece_length, runtime.total_bytes,
                                       runtime.files};
        }
        if (greeting.mse) cipher_ = greeting.cipher;
        Handshake reply = build_reply_handshake(received, make_peer_id(), dht);
        if (cipher_) cipher_->encrypt(reply);
        out_.insert(out_.end(), reply.begin(), reply.end());
        reply_deadline_ = now + options_.io_timeout;
        // The exchange sends our bitfield (none while the metadata is
        // awaited: the piece count is a guess), the unchoke and our interest.
        setup.peer.client_name = client_name_from_peer_id(remote_id);
        if (layout_) {
            setup.role = ExchangeRole::Outgoing;
            setup.item = layout_.get();
        }
        already_read_ = std::move(greeting.payload);
        return true;
    }

    // Our reply is out: the exchange takes the socket over on the loop.
    void start_exchange() {
        closed_ = true;
        stop_watching();
        LoopConnection connection{std::move(socket_), cipher_, std::move(already_read_)};
        LoopExchange exchange;
        exchange.runtime = hold_->runtime;
        exchange.setup = setup_;
        exchange.item = layout_;
        exchange.pool = table_->disk_pool;
        exchange.done = [hold = std::move(hold_)](const SessionResult&) { hold->release(); };
        start_loop_exchange(loop_, std::move(connection), std::move(exchange));
    }

    void stop_watching() {
        if (timer_ != 0) loop_.cancel(timer_);
        timer_ = 0;
        if (watch_ != 0) loop_.unwatch(watch_);
        watch_ = 0;
    }

    // Refused or failed before the exchange: gives back what it held.
    void close() {
        if (closed_) return;
        closed_ = true;
        stop_watching();
        socket_.close();
        if (hold_) hold_->release();
    }

    EventLoop& loop_;
    SocketStream socket_;
    std::string remote_ip_;
    std::shared_ptr<TransferEngine::Table> table_;
    ListenerOptions options_;
    std::shared_ptr<SessionHold> hold_;  // null once handed to the exchange
    EventLoop::WatchId watch_ = 0;
    EventLoop::TimerId timer_ = 0;
    Clock::time_point timer_at_{};
    bool closed_ = false;  // or handed to the exchange

    std::optional<IncomingGreeting> greeting_;
    std::vector<uint8_t> out_;  // the greeting's answers and our reply, not yet sent
    size_t out_sent_ = 0;

    // Once admitted: what the exchange is started with.
    ExchangeSetup setup_;
    std::shared_ptr<const TorrentItem> layout_;  // downloading: the exchange's item
    std::optional<MseCipher> cipher_;
    std::vector<uint8_t> already_read_;
    Clock::time_point reply_deadline_{};
};

}  // namespace

namespace listener_detail {

// A listener's sockets on the loop. Owned by their watches' handlers and by
// its binding timer; the loop thread's, but for what the constructor sets.
struct ListenState : std::enable_shared_from_this<ListenState> {
    ListenState(EventLoop& loop_in, uint16_t port_in,
                std::shared_ptr<TransferEngine::Table> table_in, ListenerOptions options_in,
                std::shared_ptr<SessionGate> gate_in)
        : loop(loop_in),
          port(port_in),
          table(std::move(table_in)),
          options(options_in),
          gate(std::move(gate_in)) {}
    ~ListenState() { close_sockets(); }
    ListenState(const ListenState&) = delete;
    ListenState& operator=(const ListenState&) = delete;

    void close_sockets() {
        for (const auto& [fd, id] : watches) loop.unwatch(id);
        watches.clear();
        sockets.clear();
    }

    // Loop thread: watches the sockets opened, and the binding.
    void start() {
        for (const ListenSocket& socket : sockets) watch_socket(socket.fd.get());
        if (table->binding) arm_binding_timer();
    }

    void stop() {
        stopped = true;
        if (binding_timer != 0) loop.cancel(binding_timer);
        binding_timer = 0;
        close_sockets();
    }

    void watch_socket(int fd) {
        auto watched = loop.watch(fd, true, false, [fd, self = shared_from_this()](Readiness) {
            try {
                self->accept_from(fd);
            } catch (const std::bad_alloc&) {
                // The connection being taken closes; the next ones are tried.
            }
        });
        if (watched) watches.emplace_back(fd, *watched);
    }

    void arm_binding_timer() {
        binding_timer = loop.run_at(Clock::now() + kBindingPoll,
                                    [self = shared_from_this()] { self->look_at_binding(); });
    }

    // The sockets are tied to what the binding named at their opening: when
    // that moves on, they close and are opened again (once the interface is
    // there; until then nothing listens).
    void look_at_binding() {
        binding_timer = 0;
        if (stopped) return;
        const NetworkBinding& binding = *table->binding;
        if (binding.generation() != generation) {
            close_sockets();
            generation = binding.generation();
            if (auto opened = open_tied_listen_sockets(port, &binding)) {
                sockets = std::move(*opened);
                for (const ListenSocket& socket : sockets) watch_socket(socket.fd.get());
            }
        }
        arm_binding_timer();
    }

    void accept_from(int listening) {
        for (int n = 0; n < kAcceptsPerTurn && !stopped; ++n) {
            sockaddr_storage remote{};
            socklen_t remote_length = sizeof remote;
            const int fd = ::accept4(listening, reinterpret_cast<sockaddr*>(&remote),
                                     &remote_length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                    errno != ECONNABORTED)
                    pause_socket(listening);
                return;
            }
            take(SocketStream(fd), remote_ip_text(remote));
        }
    }

    // No descriptor left, or the like: the socket is not asked about for a
    // moment, rather than reported ready again at once.
    void pause_socket(int fd) {
        const auto found = std::find_if(watches.begin(), watches.end(),
                                        [fd](const auto& watch) { return watch.first == fd; });
        if (found == watches.end()) return;
        const EventLoop::WatchId id = found->second;
        loop.set_interest(id, false, false);
        loop.run_at(Clock::now() + kAcceptErrorPause, [weak = weak_from_this(), id] {
            if (auto self = weak.lock(); self && !self->stopped)
                self->loop.set_interest(id, true, false);
        });
    }

    void take(SocketStream connection, std::string remote_ip) {
        const auto accepted = Clock::now();
        if (!gate->try_enter()) return;  // too many sessions: closed at once
        connection.send_without_delay();
        // Serving is best effort: without memory the connection closes and
        // nothing else changes.
        std::shared_ptr<SessionHold> hold;
        try {
            hold = std::make_shared<SessionHold>(gate);
        } catch (const std::bad_alloc&) {
            gate->leave();
            return;
        }
        // From here the hold gives the place back, whatever happens.
        std::shared_ptr<IncomingConnection> session;
        try {
            session = std::make_shared<IncomingConnection>(loop, std::move(connection),
                                                           std::move(remote_ip), table, options,
                                                           std::move(hold), accepted);
        } catch (const std::bad_alloc&) {
            return;
        }
        (void)IncomingConnection::open(session);
    }

    EventLoop& loop;
    const uint16_t port;  // as asked (0: any)
    std::shared_ptr<TransferEngine::Table> table;
    ListenerOptions options;
    std::shared_ptr<SessionGate> gate;
    std::vector<ListenSocket> sockets;
    std::vector<std::pair<int, EventLoop::WatchId>> watches;  // descriptor, watch
    uint64_t generation = 0;
    EventLoop::TimerId binding_timer = 0;
    bool stopped = false;
};

}  // namespace listener_detail

namespace {

using listener_detail::ListenState;

// Opens the sockets on the caller's thread and hands them to the loop.
// `keep_without_sockets`: a failed bind with an interface named still
// leaves the state on the loop, waiting for the binding to move.
Result<std::shared_ptr<ListenState>> open_listener(uint16_t port,
                                                   std::shared_ptr<TransferEngine::Table> table,
                                                   const ListenerOptions& options,
                                                   std::shared_ptr<SessionGate> gate,
                                                   bool keep_without_sockets, uint16_t& bound) {
    EventLoop* loop = table->loop.get();
    if (loop == nullptr) return fail(std::string("no event loop"));
    const NetworkBinding* binding = table->binding.get();
    const uint64_t generation = binding != nullptr ? binding->generation() : 0;
    auto sockets = open_tied_listen_sockets(port, binding);
    if (!sockets && !(keep_without_sockets && binding != nullptr)) return fail(sockets.error());
    auto state =
        std::make_shared<ListenState>(*loop, port, std::move(table), options, std::move(gate));
    state->generation = generation;
    if (sockets) {
        bound = sockets->front().port;
        state->sockets = std::move(*sockets);
    }
    loop->post([state] { state->start(); });
    return state;
}

}  // namespace

// ---- SessionGate ----

bool SessionGate::try_enter() {
    // The test and the increment share one lock, so two callers cannot both take the last place.
    std::lock_guard lock(mutex_);
    if (active_ >= limit_) return false;
    ++active_;
    return true;
}

void SessionGate::leave() {
    std::lock_guard lock(mutex_);
    // The count is unsigned: going below zero would wrap to a huge value and refuse every later
    // session.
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

// ---- SeedingListener ----

Result<std::unique_ptr<SeedingListener>> SeedingListener::bind(
    uint16_t port, std::shared_ptr<TransferEngine::Table> table, ListenerOptions options) {
    auto gate = std::make_shared<SessionGate>(options.max_sessions);
    uint16_t bound = 0;
    auto state = open_listener(port, std::move(table), options, gate, false, bound);
    if (!state) return fail(state.error());
    return std::unique_ptr<SeedingListener>(
        new SeedingListener(std::move(*state), bound, std::move(gate)));
}

SeedingListener::SeedingListener(std::shared_ptr<ListenState> state, uint16_t port,
                                 std::shared_ptr<SessionGate> gate)
    : state_(std::move(state)), port_(port), gate_(std::move(gate)) {}

SeedingListener::~SeedingListener() {
    // The sockets close on the loop (or with the loop, once it stops).
    EventLoop& loop = state_->loop;
    loop.post([state = std::move(state_)] { state->stop(); });
}

void start_listener(uint16_t port, std::shared_ptr<TransferEngine::Table> table) {
    ListenerOptions options;
    uint16_t bound = 0;
    (void)open_listener(port, std::move(table), options,
                        std::make_shared<SessionGate>(options.max_sessions), true, bound);
}

}  // namespace velmora
