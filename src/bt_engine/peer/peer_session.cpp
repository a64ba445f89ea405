#include "bt_engine/peer/peer_session.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <new>
#include <thread>

#include "bt_engine/peer/peer_connect.hpp"
#include "bt_engine/torrent/piece_store.hpp"
#include "bt_engine/torrent/task_settings.hpp"

namespace velmora {

namespace {

int poll_ms(std::chrono::milliseconds timeout) {
    return static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, 24 * 3600 * 1000));
}

// Waits until the socket is ready for `events`; false on time-out or error.
bool wait_ready(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int r = ::poll(&p, 1, poll_ms(timeout));
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
    return false;
}

constexpr std::chrono::milliseconds kStopPoll{250};

}  // namespace

// ---- SocketStream ----

SocketStream::~SocketStream() = default;

SocketStream::SocketStream(SocketStream&& other) noexcept : fd_(std::move(other.fd_)) {}

SocketStream& SocketStream::operator=(SocketStream&& other) noexcept {
    fd_ = std::move(other.fd_);
    return *this;
}

void SocketStream::send_without_delay() {
    const int one = 1;
    if (fd_.valid()) (void)::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void SocketStream::close() {
    fd_.reset();
}

Result<SocketStream, SessionError> SocketStream::start_connect(const SocketAddress& address,
                                                               const NetworkBinding* binding,
                                                               bool& connected) {
    sockaddr_storage storage{};
    const socklen_t length = address.to_sockaddr(storage);
    SocketStream stream(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!stream.is_open()) return fail(SessionError::ConnectTimeout);
    if (binding != nullptr && !binding->tie_outgoing(stream.fd(), storage.ss_family))
        return fail(SessionError::ConnectTimeout);
    connected = ::connect(stream.fd(), reinterpret_cast<const sockaddr*>(&storage), length) == 0;
    if (!connected && errno != EINPROGRESS) return fail(SessionError::ConnectTimeout);
    return stream;
}

Result<SocketStream, SessionError> SocketStream::connect(const SocketAddress& address,
                                                         std::chrono::milliseconds timeout,
                                                         const std::function<bool()>& stopped,
                                                         const NetworkBinding* binding) {
    bool connected = false;
    auto started = start_connect(address, binding, connected);
    if (!started) return fail(started.error());
    SocketStream stream = std::move(*started);
    if (!connected) {
        const auto deadline = SteadyClock::now() + timeout;
        while (true) {
            const auto left = time_left(deadline);
            if (left.count() <= 0) return fail(SessionError::ConnectTimeout);
            if (wait_ready(stream.fd_.get(), POLLOUT, std::min(left, kStopPoll))) break;
            if (stopped && stopped()) return fail(SessionError::ConnectTimeout);
        }
        int error = 0;
        socklen_t error_length = sizeof error;
        if (::getsockopt(stream.fd_.get(), SOL_SOCKET, SO_ERROR, &error, &error_length) != 0 ||
            error != 0) {
            return fail(SessionError::ConnectTimeout);
        }
    }
    stream.send_without_delay();
    return stream;
}

bool SocketStream::read_exact(uint8_t* buffer, size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    size_t got = 0;
    while (got < n) {
        if (!fd_.valid()) return false;
        const ssize_t r = ::recv(fd_.get(), buffer + got, n - got, 0);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r == 0) {
            return false;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const auto left = time_left(deadline);
            if (left.count() <= 0 || !wait_ready(fd_.get(), POLLIN, left)) return false;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool SocketStream::write_all(std::span<const uint8_t> bytes, std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    size_t sent = 0;
    while (sent < bytes.size()) {
        if (!fd_.valid()) return false;
        // MSG_NOSIGNAL: a peer that went away must not raise SIGPIPE.
        const ssize_t r = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (r >= 0) {
            sent += static_cast<size_t>(r);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const auto left = time_left(deadline);
            if (left.count() <= 0 || !wait_ready(fd_.get(), POLLOUT, left)) return false;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

StreamReadiness SocketStream::wait(bool want_read, bool want_write,
                                   std::chrono::milliseconds timeout) {
    if (!fd_.valid()) return {};
    const short events = static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0));
    pollfd p{fd_.get(), events, 0};
    if (::poll(&p, 1, poll_ms(timeout)) <= 0) return {};
    // An error or hang-up shows up in the next read or write.
    const bool broken = (p.revents & (POLLERR | POLLHUP)) != 0;
    return {want_read && ((p.revents & POLLIN) != 0 || broken),
            want_write && ((p.revents & POLLOUT) != 0 || broken)};
}

std::optional<size_t> SocketStream::read_some(std::span<uint8_t> out) {
    if (!fd_.valid()) return std::nullopt;
    const ssize_t r = ::recv(fd_.get(), out.data(), out.size(), 0);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) return std::nullopt;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return size_t{0};
    return std::nullopt;
}

std::optional<size_t> SocketStream::write_some(std::span<const uint8_t> bytes) {
    if (!fd_.valid()) return std::nullopt;
    const ssize_t r = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return size_t{0};
    return std::nullopt;
}

// ---- Serving ----

Result<void, SessionError> serve_request(PeerStream& stream, const TorrentItem& item,
                                         TorrentRuntime& runtime, uint32_t index, uint32_t begin,
                                         uint32_t length, std::chrono::milliseconds io_timeout) {
    {
        RuntimeLock lock(runtime);
        if (!lock.ok() || index >= runtime.pieces.size() ||
            runtime.pieces[index] != PieceState::Verified) {
            return fail(SessionError::PieceNotHeld);
        }
    }
    const uint64_t piece_bytes = piece_length_at(item.piece_length, item.total_bytes, index);
    if (!block_fits(begin, length, piece_bytes)) return fail(SessionError::RequestOutOfRange);
    auto block = read_served_block(served_files_of(item), index, begin, length);
    if (!block) return fail(SessionError::PieceReadFailed);
    if (!stream.write_all(build_piece(index, begin, *block), io_timeout)) {
        return fail(SessionError::PieceSendFailed);
    }
    add_upload(runtime, length);
    return {};
}

// ---- Downloading ----

SessionResult run_session_exchange(PeerStream& stream, const TorrentItem& item,
                                   TorrentRuntime& runtime, const SessionPeer& peer, uint64_t epoch,
                                   bool remote_extensions) {
    return run_exchange(stream, runtime,
                        outgoing_exchange_setup(item, runtime, peer, epoch, remote_extensions));
}

ExchangeSetup outgoing_exchange_setup(const TorrentItem& item, const TorrentRuntime& runtime,
                                      const SessionPeer& peer, uint64_t epoch,
                                      bool remote_extensions) {
    ExchangeSetup setup;
    setup.role = ExchangeRole::Outgoing;
    setup.item = &item;
    setup.epoch = epoch;
    setup.served = served_files_of(item);
    setup.peer = peer;
    setup.limits = runtime.settings->peer.exchange;
    setup.remote_extensions = remote_extensions;
    return setup;
}

SessionResult run_peer_session(const TorrentItem& item, TorrentRuntime& runtime,
                               const SocketAddress& address, const PeerId& peer_id,
                               uint64_t epoch) {
    const auto stopped = [&runtime, epoch] { return !run_current(runtime, epoch, true); };
    bool dht = false;
    {
        RuntimeLock lock(runtime);
        dht = lock.ok() && runtime.dht_enabled;
    }
    const Handshake ours = build_handshake(item.info_hash_bytes, peer_id, dht);
    auto connection = open_peer_connection(runtime, address, item.info_hash_bytes, ours, stopped);
    if (!connection) {
        if (connection.error() != SessionError::ConnectTimeout && stopped())
            return SessionEnd::TorrentStopped;
        return fail(connection.error());
    }
    const Handshake& theirs = connection->theirs;
    PeerStream& stream = connection->stream();
    const PeerId remote_id = handshake_peer_id(theirs);
    // A peer reached at a second address (or connected to us meanwhile)
    // keeps the connection it has.
    {
        RuntimeLock lock(runtime);
        if (!lock.ok()) return SessionEnd::TorrentStopped;
        if (remote_id == peer_id || !add_remote_peer_id(runtime, remote_id))
            return fail(SessionError::DuplicatePeer);
    }
    struct PeerIdNote {
        TorrentRuntime& runtime;
        const PeerId& id;
        ~PeerIdNote() {
            RuntimeLock lock(runtime);
            remove_remote_peer_id(runtime, id);
        }
    } note{runtime, remote_id};
    const SessionPeer peer{address.to_string(), client_name_from_peer_id(remote_id),
                           connection->encrypted(), address.ip_text()};
    // The exchange greets the remote (bitfield, unchoke, interest).
    return run_session_exchange(stream, item, runtime, peer, epoch,
                                handshake_has_extensions(theirs));
}

namespace {

enum class Take : uint8_t { Address, Wait, End };

// Under the runtime lock: the next due candidate with a connection of the
// torrent and of the process and one of the process's attempts, or what
// the task does without one.
Take take_candidate(TorrentRuntime& runtime, uint64_t epoch, bool resident,
                    std::optional<SocketAddress>& address) {
    if (!outgoing_sessions_allowed(runtime, epoch)) return Take::End;
    const Take nothing = resident ? Take::Wait : Take::End;
    // While the interface is gone the candidates wait for it, untried.
    if (runtime.binding && runtime.binding->missing()) return nothing;
    const auto now = SteadyClock::now();
    if (runtime.candidates.due_count(now) == 0 || !open_connection(runtime)) return nothing;
    if (runtime.connection_limits && !runtime.connection_limits->try_attempt(now)) {
        close_connection(runtime);
        return nothing;
    }
    address = runtime.candidates.next(now);
    if (!address) {
        close_connection(runtime);
        return nothing;
    }
    runtime.session_addresses.push_back(*address);
    return Take::Address;
}

// Under the runtime lock: the attempt's connection is given back and its
// outcome goes to the candidate list.
void report_attempt(TorrentRuntime& runtime, const SocketAddress& address, const SessionResult& end,
                    std::chrono::milliseconds return_delay) {
    auto& connected = runtime.session_addresses;
    if (auto it = std::find(connected.begin(), connected.end(), address); it != connected.end())
        connected.erase(it);
    close_connection(runtime);
    const auto now = SteadyClock::now();
    if (!end) {
        // Could not connect, no handshake, or a peer we are connected to already.
        runtime.candidates.failed(address, now);
    } else if (session_ended_cleanly(end)) {
        // A single seeder stays reachable between announces.
        runtime.candidates.succeeded(address, now, return_delay);
    } else if (*end == SessionEnd::TorrentStopped) {
        // Tried again by the next run, as if never tried.
        runtime.candidates.succeeded(address, now, std::chrono::milliseconds{0});
    } else {
        // A fault of the remote's (protocol error, bad pieces, a ban).
        runtime.candidates.forget(address);
    }
}

}  // namespace

bool take_outgoing_candidate(TorrentRuntime& runtime, uint64_t epoch, SocketAddress& address) {
    std::optional<SocketAddress> taken;
    if (take_candidate(runtime, epoch, false, taken) != Take::Address) return false;
    address = *taken;
    return true;
}

void report_outgoing_attempt(TorrentRuntime& runtime, const SocketAddress& address,
                             const SessionResult& end, std::chrono::milliseconds return_delay) {
    report_attempt(runtime, address, end, return_delay);
}

uint64_t attempt_generation(const TorrentRuntime& runtime) {
    return runtime.binding ? runtime.binding->generation() : 0;
}

SessionResult attempt_outcome(const TorrentRuntime& runtime, uint64_t generation,
                              const SessionResult& end) {
    if (runtime.binding && runtime.binding->generation() != generation)
        return SessionEnd::InterfaceChanged;
    return end;
}

void peer_task(const TorrentItem& item, std::shared_ptr<TorrentRuntime> runtime, int task_number,
               uint64_t epoch) {
    const PeerId peer_id = make_peer_id();
    const bool resident = task_number < kResidentPeerTasks;
    const PeerSessionTimings& timings = runtime->settings->peer;
    while (true) {
        std::optional<SocketAddress> address;
        Take take = Take::End;
        {
            RuntimeLock lock(*runtime);
            if (!lock.ok()) return;
            take = take_candidate(*runtime, epoch, resident, address);
        }
        if (take == Take::End) return;
        if (take == Take::Wait) {
            std::this_thread::sleep_for(timings.idle_sleep);
            continue;
        }
        SessionResult end = SessionEnd::TorrentStopped;
        const uint64_t generation = attempt_generation(*runtime);
        if (address->is_loopback() && !runtime->settings->guards.loopback_peers()) {
            end = SessionEnd::Banned;  // never tried: forgotten
        } else {
            try {
                end = run_peer_session(item, *runtime, *address, peer_id, epoch);
            } catch (const std::bad_alloc&) {
                // The session is over; the next address may fare better.
                end = SessionEnd::OutOfMemory;
            }
        }
        const SessionResult outcome = attempt_outcome(*runtime, generation, end);
        RuntimeLock lock(*runtime);
        if (!lock.ok()) return;
        report_attempt(*runtime, *address, outcome, timings.return_delay);
    }
}

}  // namespace velmora
