#include "bt_engine/peer_session.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <new>
#include <thread>

#include "bt_engine/piece_store.hpp"

namespace velmora {

namespace {

struct SessionSettings {
    std::mutex mutex;
    bool allow_loopback = false;
    PeerSessionTimings timings;
};

SessionSettings& session_settings() {
    // Never destroyed: detached engine threads may read it while the process exits.
    static auto* settings = new SessionSettings();
    return *settings;
}

// poll() waits forever on a negative timeout, so an expired one becomes 0; the upper bound of one
// day keeps the cast within int. For example, -5 ms gives 0 and 25 hours gives 86,400,000.
int poll_ms(std::chrono::milliseconds timeout) {
    return static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, 24 * 3600 * 1000));
}

// Waits until the socket is ready for `events`; false on time-out or error.
bool wait_ready(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    // Each retry after a signal starts again with the full timeout, so the attempt count is what
    // keeps repeated signals from prolonging the wait without end.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int r = ::poll(&p, 1, poll_ms(timeout));
        // Error and hang-up count as ready too; the caller learns of them from its next socket
        // call.
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
    return false;
}

uint64_t speed_from_seconds(uint64_t bytes, double seconds) {
    const double speed = static_cast<double>(bytes) / std::max(seconds, 0.05);
    if (!(speed > 0.0)) return 0;
    if (speed >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(speed);
}

bool torrent_active(TorrentRuntime& runtime) {
    RuntimeLock lock(runtime);
    if (!lock.ok()) return false;
    return runtime.status == TorrentStatus::Downloading || runtime.status == TorrentStatus::Seeding;
}

std::string error_text(std::string_view text) {
    return std::string(text);
}

}  // namespace

void set_allow_loopback_peers(bool allow) {
    std::lock_guard lock(session_settings().mutex);
    session_settings().allow_loopback = allow;
}

bool allow_loopback_peers() {
    std::lock_guard lock(session_settings().mutex);
    return session_settings().allow_loopback;
}

void set_peer_session_timings(const PeerSessionTimings& timings) {
    std::lock_guard lock(session_settings().mutex);
    session_settings().timings = timings;
}

PeerSessionTimings peer_session_timings() {
    std::lock_guard lock(session_settings().mutex);
    return session_settings().timings;
}

// ---- SocketStream ----

SocketStream::~SocketStream() {
    close();
}

// The source gives up its descriptor; otherwise both destructors would close the same number.
SocketStream::SocketStream(SocketStream&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

SocketStream& SocketStream::operator=(SocketStream&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep -1.
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void SocketStream::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close harmless: the system may already have given the old number to another
    // open file.
    fd_ = -1;
}

Result<SocketStream> SocketStream::connect(const SocketAddress& address,
                                           std::chrono::milliseconds timeout) {
    sockaddr_storage storage{};
    const socklen_t length = address.to_sockaddr(storage);
    SocketStream stream(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!stream.is_open()) return fail(error_text(kTextConnectTimeout));
    if (::connect(stream.fd_, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        if (errno != EINPROGRESS || !wait_ready(stream.fd_, POLLOUT, timeout)) {
            return fail(error_text(kTextConnectTimeout));
        }
        int error = 0;
        socklen_t error_length = sizeof error;
        if (::getsockopt(stream.fd_, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0 ||
            error != 0) {
            return fail(error_text(kTextConnectTimeout));
        }
    }
    return stream;
}

bool SocketStream::read_exact(uint8_t* buffer, size_t n, std::chrono::milliseconds timeout) {
    size_t got = 0;
    while (got < n) {
        if (fd_ < 0) return false;
        const ssize_t r = ::recv(fd_, buffer + got, n - got, 0);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r == 0) {
            return false;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_ready(fd_, POLLIN, timeout)) return false;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool SocketStream::write_all(std::span<const uint8_t> bytes, std::chrono::milliseconds timeout) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        if (fd_ < 0) return false;
        // MSG_NOSIGNAL: a peer that went away must not raise SIGPIPE.
        const ssize_t r = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (r >= 0) {
            sent += static_cast<size_t>(r);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_ready(fd_, POLLOUT, timeout)) return false;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// ---- Serving ----

Result<std::vector<uint8_t>> read_served_block(const std::string& save_dir, uint64_t piece_length,
                                               const std::vector<TorrentFileEntry>& files,
                                               uint64_t index, uint64_t piece_bytes, uint64_t begin,
                                               uint64_t length) {
    if (piece_bytes > kMaxPieceBuffer) {
        return read_piece_range(save_dir, piece_length, files, index, begin, length);
    }
    auto piece = read_piece(save_dir, piece_length, files, index, piece_bytes);
    if (!piece) return fail(piece.error());
    if (!block_fits(begin, length, piece->size())) return fail("Read失敗");
    return std::vector<uint8_t>(piece->begin() + static_cast<ptrdiff_t>(begin),
                                piece->begin() + static_cast<ptrdiff_t>(begin + length));
}

Result<void> serve_request(PeerStream& stream, const TorrentItem& item, TorrentRuntime& runtime,
                           uint32_t index, uint32_t begin, uint32_t length,
                           std::chrono::milliseconds io_timeout) {
    {
        RuntimeLock lock(runtime);
        if (!lock.ok() || index >= runtime.pieces.size() ||
            runtime.pieces[index] != PieceState::Verified) {
            return fail(error_text(kTextPieceNotHeld));
        }
    }
    const uint64_t piece_bytes = piece_length_at(item.piece_length, item.total_bytes, index);
    if (!block_fits(begin, length, piece_bytes)) return fail(error_text(kTextRequestOutOfRange));
    auto block = read_served_block(item.save_dir, item.piece_length, item.files, index, piece_bytes,
                                   begin, length);
    if (!block) return fail(block.error());
    if (!stream.write_all(build_piece(index, begin, *block), io_timeout)) {
        return fail(error_text(kTextPieceSendFailed));
    }
    add_upload(runtime, length);
    return {};
}

// ---- Downloading ----

Result<std::vector<uint8_t>> download_piece(PeerStream& stream, uint32_t index, uint64_t length,
                                            std::chrono::milliseconds io_timeout) {
    std::vector<uint8_t> buffer(length, 0);
    uint64_t offset = 0;
    while (offset < length) {
        const auto request_length =
            static_cast<uint32_t>(std::min<uint64_t>(kBlockSize, length - offset));
        if (!stream.write_all(build_request(index, static_cast<uint32_t>(offset), request_length),
                              io_timeout)) {
            return fail(error_text(kTextRequestSendFailed));
        }
        bool accepted = false;
        for (int waited = 0; waited < kMaxBlockWaitMessages && !accepted; ++waited) {
            auto message = read_message(stream, io_timeout);
            if (!message) return fail(message.error());
            if (message->keep_alive) continue;
            if (message->id == static_cast<uint8_t>(MessageId::Choke))
                return fail(error_text(kTextChokedByPeer));
            if (message->id != static_cast<uint8_t>(MessageId::Piece)) continue;
            auto piece = parse_piece(message->payload);
            // An empty block would make no progress and let a peer keep the
            // session requesting the same offset forever.
            if (!piece || piece->index != index || piece->begin != offset || piece->block.empty() ||
                !block_fits(offset, piece->block.size(), length)) {
                continue;
            }
            std::copy(piece->block.begin(), piece->block.end(),
                      buffer.begin() + static_cast<ptrdiff_t>(offset));
            offset += piece->block.size();
            accepted = true;
        }
        if (!accepted) return fail(error_text(kTextBlockTimeout));
    }
    return buffer;
}

namespace {

enum class PieceOutcome : uint8_t { Verified, NothingClaimed, SessionOver };

// Fetches, verifies, writes and publishes a claimed piece.
PieceOutcome fetch_claimed_piece(PeerStream& stream, const TorrentItem& item,
                                 TorrentRuntime& runtime, const SessionPeer& peer,
                                 std::chrono::milliseconds io_timeout, uint64_t index,
                                 uint64_t length, Result<SessionEnd>& end) {
    const auto started = SteadyClock::now();
    auto data = download_piece(stream, static_cast<uint32_t>(index), length, io_timeout);
    if (!data) {
        finish_piece(runtime, index, length, PieceState::Pending, std::nullopt);
        end = fail(data.error());
        return PieceOutcome::SessionOver;
    }
    bool good = index < item.piece_hashes.size() && piece_matches(*data, index, item.piece_hashes);
    if (good) {
        auto written = write_piece(item, index, *data);
        if (!written && is_link_refusal(written.error())) {
            // The save folder is at fault, not the peer: no strike.
            refuse_task_for_link(runtime, written.error());
            finish_piece(runtime, index, length, PieceState::Pending, std::nullopt);
            end = SessionEnd::TorrentStopped;
            return PieceOutcome::SessionOver;
        }
        good = written.has_value();
    }
    if (!good) {
        finish_piece(
            runtime, index, length, PieceState::CorruptedReset,
            PeerReport{peer.endpoint, peer.client_name, std::string(kLabelHashMismatch), 0});
        end = SessionEnd::BadPiece;
        return PieceOutcome::SessionOver;
    }
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
    finish_piece(runtime, index, length, PieceState::Verified,
                 PeerReport{peer.endpoint, peer.client_name, std::string(kLabelSwarm),
                            speed_from_seconds(length, seconds)});
    return PieceOutcome::Verified;
}

// Claims, fetches, verifies, writes and publishes one piece. On SessionOver
// `end` holds how the session ends.
PieceOutcome download_one_piece(PeerStream& stream, const TorrentItem& item,
                                TorrentRuntime& runtime, const SessionPeer& peer,
                                std::chrono::milliseconds io_timeout, Result<SessionEnd>& end) {
    const auto claimed = claim_pieces(runtime, 1);
    if (claimed.empty()) return PieceOutcome::NothingClaimed;
    const uint64_t index = claimed.front();
    const uint64_t length = item.piece_count == 0 || item.total_bytes == 0
                                ? 0
                                : piece_length_at(item.piece_length, item.total_bytes, index);
    if (length > kMaxPieceBuffer || index > UINT32_MAX) {
        // Too long to hold in memory (or not addressable on the wire): a
        // transfer error, so another source may still serve it.
        finish_piece(runtime, index, length, PieceState::Pending, std::nullopt);
        end = SessionEnd::PieceTooLong;
        return PieceOutcome::SessionOver;
    }
    try {
        return fetch_claimed_piece(stream, item, runtime, peer, io_timeout, index, length, end);
    } catch (const std::bad_alloc&) {
        finish_piece(runtime, index, length, PieceState::Pending, std::nullopt);
        end = SessionEnd::OutOfMemory;
        return PieceOutcome::SessionOver;
    }
}

}  // namespace

Result<SessionEnd> run_session_exchange(PeerStream& stream, const TorrentItem& item,
                                        TorrentRuntime& runtime, const SessionPeer& peer,
                                        std::chrono::milliseconds io_timeout) {
    bool choked = true;
    int counted = 0;
    while (true) {
        if (counted >= kMaxSessionMessages) return SessionEnd::MessageLimit;
        if (!torrent_active(runtime)) return SessionEnd::TorrentStopped;
        auto message = read_message(stream, io_timeout);
        if (!message) return fail(message.error());
        ++counted;
        if (message->keep_alive) continue;
        switch (static_cast<MessageId>(message->id)) {
            case MessageId::Choke:
                choked = true;
                continue;
            case MessageId::Unchoke:
                choked = false;
                break;
            case MessageId::Request:
                if (auto request = parse_request(message->payload);
                    request && request->length <= kMaxServedRequest) {
                    (void)serve_request(stream, item, runtime, request->index, request->begin,
                                        request->length, io_timeout);
                }
                break;
            default:
                break;
        }
        if (choked) continue;
        // Standard peers send nothing while they wait for our requests, so
        // keep fetching piece after piece until nothing is left to claim.
        while (true) {
            Result<SessionEnd> end = SessionEnd::MessageLimit;
            const PieceOutcome outcome =
                download_one_piece(stream, item, runtime, peer, io_timeout, end);
            if (outcome == PieceOutcome::SessionOver) return end;
            // After a finished or unavailable claim the flag is cleared, as
            // the peer has not choked us.
            choked = false;
            if (outcome == PieceOutcome::NothingClaimed) break;
        }
    }
}

Result<SessionEnd> run_peer_session(const TorrentItem& item, TorrentRuntime& runtime,
                                    const SocketAddress& address, const PeerId& peer_id) {
    const PeerSessionTimings timings = peer_session_timings();
    auto stream = SocketStream::connect(address, timings.connect_timeout);
    if (!stream) return fail(stream.error());
    const Handshake ours = build_handshake(item.info_hash_bytes, peer_id);
    if (!stream->write_all(ours, timings.io_timeout))
        return fail(error_text(kTextHandshakeSendFailed));
    Handshake theirs{};
    if (!stream->read_exact(theirs.data(), theirs.size(), timings.io_timeout)) {
        return fail(error_text(kTextHandshakeReceiveFailed));
    }
    if (auto checked = check_handshake(theirs, item.info_hash_bytes); !checked)
        return fail(checked.error());
    const PeerId remote_id = handshake_peer_id(theirs);
    const SessionPeer peer{address.to_string(), client_name_from_peer_id(remote_id)};
    (void)stream->write_all(build_unchoke(), timings.io_timeout);
    (void)stream->write_all(build_interested(), timings.io_timeout);
    return run_session_exchange(*stream, item, runtime, peer, timings.io_timeout);
}

void peer_task(const TorrentItem& item, std::shared_ptr<TorrentRuntime> runtime,
               int /*task_number*/) {
    const PeerId peer_id = make_peer_id();
    while (true) {
        std::optional<SocketAddress> address;
        {
            RuntimeLock lock(*runtime);
            if (!lock.ok() || (runtime->status != TorrentStatus::Downloading &&
                               runtime->status != TorrentStatus::Seeding)) {
                return;
            }
            if (!runtime->peer_candidates.empty()) {
                address = runtime->peer_candidates.front();
                runtime->peer_candidates.pop_front();
            }
        }
        const PeerSessionTimings timings = peer_session_timings();
        if (!address) {
            std::this_thread::sleep_for(timings.idle_sleep);
            continue;
        }
        if (address->is_loopback() && !allow_loopback_peers()) continue;
        try {
            (void)run_peer_session(item, *runtime, *address, peer_id);
        } catch (const std::bad_alloc&) {
            // The session is over; the next address may fare better.
        }
    }
}

}  // namespace velmora
