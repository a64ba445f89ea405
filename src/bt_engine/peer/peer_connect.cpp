#include "bt_engine/peer/peer_connect.hpp"

#include <algorithm>
#include <string>

#include "bt_engine/torrent/task_settings.hpp"

namespace velmora {

namespace {

constexpr std::chrono::milliseconds kStopPoll{250};

// Reads exactly the buffer by `deadline`, giving up as soon as `stopped`
// says so (asked every quarter second).
bool read_exact_unless_stopped(PeerStream& stream, std::span<uint8_t> buffer,
                               SteadyClock::time_point deadline,
                               const std::function<bool()>& stopped) {
    size_t got = 0;
    while (got < buffer.size()) {
        auto n = stream.read_some(buffer.subspan(got));
        if (!n) return false;
        got += *n;
        if (got == buffer.size()) break;
        const auto left = time_left(deadline);
        if (left.count() <= 0 || stopped()) return false;
        (void)stream.wait(true, false, std::min(left, kStopPoll));
    }
    return true;
}

struct Attempt {
    Result<PeerConnection, SessionError> connection;
    // Failed in a way the other form may fix: the remote closed or fell
    // silent before its handshake.
    bool retry_may_help = false;
};

Attempt attempt(TorrentRuntime& runtime, const SocketAddress& address,
                const InfoHashBytes& info_hash, const Handshake& ours, WireForm form,
                const std::function<bool()>& stopped) {
    const PeerSessionTimings& timings = runtime.settings->peer;
    auto socket =
        SocketStream::connect(address, timings.connect_timeout, stopped, runtime.binding.get());
    if (!socket) return {fail(socket.error())};
    PeerConnection connection;
    connection.socket = std::make_unique<SocketStream>(std::move(*socket));
    // One deadline for the whole greeting, however the remote paces it.
    const auto deadline = SteadyClock::now() + timings.io_timeout;
    if (form == WireForm::Encrypted) {
        const uint32_t methods = runtime.encryption ? runtime.encryption->crypto_methods()
                                                    : kCryptoRc4 | kCryptoPlaintext;
        auto mse =
            run_mse_initiator(*connection.socket, info_hash, methods, ours, deadline, stopped);
        if (!mse) return {fail(mse.error()), true};
        connection.mse = std::make_unique<MseStream>(mse_stream(*connection.socket, *mse));
    } else if (!connection.socket->write_all(ours, timings.io_timeout)) {
        return {fail(SessionError::HandshakeSendFailed), true};
    }
    if (!read_exact_unless_stopped(connection.stream(), connection.theirs, deadline, stopped)) {
        // Past an answered encrypted handshake the form was not the problem.
        return {fail(SessionError::HandshakeReceiveFailed), form == WireForm::Plaintext};
    }
    if (auto checked = check_handshake(connection.theirs, info_hash); !checked)
        return {fail(checked.error())};
    return {std::move(connection)};
}

}  // namespace

Result<PeerConnection, SessionError> open_peer_connection(TorrentRuntime& runtime,
                                                          const SocketAddress& address,
                                                          const InfoHashBytes& info_hash,
                                                          const Handshake& ours,
                                                          const std::function<bool()>& stopped) {
    PeerEncryption* encryption = runtime.encryption.get();
    const ConnectPlan plan = encryption ? encryption->plan(address) : ConnectPlan{};
    Attempt first = attempt(runtime, address, info_hash, ours, plan.first, stopped);
    WireForm used = plan.first;
    if (!first.connection && first.retry_may_help && plan.retry && !stopped()) {
        first = attempt(runtime, address, info_hash, ours, *plan.retry, stopped);
        used = *plan.retry;
    }
    if (first.connection && encryption) encryption->remember(address, used);
    return std::move(first.connection);
}

}  // namespace velmora
