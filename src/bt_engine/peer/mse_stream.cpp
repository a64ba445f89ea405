#include "bt_engine/peer/mse_stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

namespace velmora {

namespace {

constexpr std::chrono::milliseconds kStopPoll{250};
// At most this much is encrypted per write_some: what the socket does not
// take is kept, so this bounds what is kept.
constexpr size_t kMaxTakenPerWrite = 64 * 1024;

// Feeds the handshake what the stream delivers and sends what it answers,
// until it is done or fails, or the deadline passes.
Result<MseResult, SessionError> drive(PeerStream& stream, MseHandshake& handshake,
                                      std::span<const uint8_t> first_bytes,
                                      SteadyClock::time_point deadline,
                                      const std::function<bool()>& stopped) {
    std::vector<uint8_t> out = handshake.start();
    MseState state = handshake.state();
    if (!first_bytes.empty()) state = handshake.feed(first_bytes, out);
    std::array<uint8_t, 4096> chunk{};
    while (true) {
        if (!out.empty()) {
            const auto left = time_left(deadline);
            if (left.count() <= 0 || !stream.write_all(out, left))
                return fail(SessionError::HandshakeSendFailed);
            out.clear();
        }
        if (state == MseState::Done) break;
        if (state == MseState::Failed) return fail(SessionError::HandshakeReceiveFailed);
        const auto left = time_left(deadline);
        if (left.count() <= 0 || (stopped && stopped()))
            return fail(SessionError::HandshakeReceiveFailed);
        const auto got = stream.read_some(chunk);
        if (!got) return fail(SessionError::HandshakeReceiveFailed);
        if (*got == 0) {
            (void)stream.wait(true, false, std::min(left, kStopPoll));
            continue;
        }
        state = handshake.feed(std::span(chunk).first(*got), out);
    }
    MseResult result;
    result.selected = handshake.selected();
    result.cipher = handshake.take_cipher();
    result.skey = handshake.info_hash();
    result.initial_payload = handshake.take_initial_payload();
    result.payload = handshake.take_payload();
    return result;
}

}  // namespace

// ---- MseStream ----

MseStream::MseStream(PeerStream& inner, MseCipher cipher, std::vector<uint8_t> already_read)
    : inner_(inner), cipher_(cipher), in_(std::move(already_read)) {}

bool MseStream::send_kept() {
    if (failed_) return false;
    while (kept()) {
        const auto sent = inner_.write_some(std::span(out_).subspan(out_sent_));
        if (!sent) {
            failed_ = true;
            return false;
        }
        if (*sent == 0) return true;
        out_sent_ += *sent;
    }
    out_.clear();
    out_sent_ = 0;
    return true;
}

bool MseStream::read_exact(uint8_t* buffer, size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    // A remote waiting for our kept bytes would never answer.
    if (kept() && (failed_ || !inner_.write_all(std::span(out_).subspan(out_sent_), timeout)))
        return false;
    out_.clear();
    out_sent_ = 0;
    const size_t ready = std::min(n, in_.size() - in_used_);
    if (ready > 0) std::memcpy(buffer, in_.data() + in_used_, ready);
    in_used_ += ready;
    if (ready == n) return true;
    if (!inner_.read_exact(buffer + ready, n - ready, time_left(deadline))) return false;
    cipher_.decrypt({buffer + ready, n - ready});
    return true;
}

bool MseStream::write_all(std::span<const uint8_t> bytes, std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    if (kept() && (failed_ || !inner_.write_all(std::span(out_).subspan(out_sent_), timeout)))
        return false;
    out_.assign(bytes.begin(), bytes.end());
    cipher_.encrypt(out_);
    const bool sent = inner_.write_all(out_, time_left(deadline));
    out_.clear();
    out_sent_ = 0;
    if (!sent) failed_ = true;
    return sent;
}

StreamReadiness MseStream::wait(bool want_read, bool want_write,
                                std::chrono::milliseconds timeout) {
    if (want_read && in_used_ < in_.size()) return {true, want_write && !kept()};
    const auto deadline = SteadyClock::now() + timeout;
    while (true) {
        const bool sending = kept() && !failed_;
        const StreamReadiness ready =
            inner_.wait(want_read, want_write || sending, time_left(deadline));
        if (ready.writable && sending && !send_kept()) {
            // The next read or write reports the failure.
            return {want_read, want_write};
        }
        const StreamReadiness mine{want_read && ready.readable,
                                   want_write && ready.writable && !kept()};
        if (mine.readable || mine.writable) return mine;
        if (!ready.readable && !ready.writable) return {};
        if (time_left(deadline).count() <= 0) return {};
    }
}

std::optional<size_t> MseStream::read_some(std::span<uint8_t> out) {
    if (in_used_ < in_.size()) {
        const size_t n = std::min(out.size(), in_.size() - in_used_);
        std::memcpy(out.data(), in_.data() + in_used_, n);
        in_used_ += n;
        if (in_used_ == in_.size()) {
            in_.clear();
            in_used_ = 0;
        }
        return n;
    }
    const auto got = inner_.read_some(out);
    if (got && *got > 0) cipher_.decrypt(out.first(*got));
    return got;
}

std::optional<size_t> MseStream::write_some(std::span<const uint8_t> bytes) {
    if (!send_kept()) return std::nullopt;
    if (kept() || bytes.empty()) return size_t{0};
    const size_t taken = std::min(bytes.size(), kMaxTakenPerWrite);
    out_.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    out_sent_ = 0;
    cipher_.encrypt(out_);
    if (!send_kept()) return std::nullopt;
    return taken;
}

// ---- Handshakes ----

Result<MseResult, SessionError> run_mse_initiator(PeerStream& stream,
                                                  const InfoHashBytes& info_hash,
                                                  uint32_t crypto_provide,
                                                  std::span<const uint8_t> initial_payload,
                                                  SteadyClock::time_point deadline,
                                                  const std::function<bool()>& stopped) {
    MseHandshake handshake = MseHandshake::initiator(
        info_hash, crypto_provide, {initial_payload.begin(), initial_payload.end()},
        mse_system_random());
    return drive(stream, handshake, {}, deadline, stopped);
}

Result<MseResult, SessionError> run_mse_responder(PeerStream& stream,
                                                  std::span<const uint8_t> first_bytes,
                                                  MseHandshake::TorrentFinder find_torrent,
                                                  uint32_t crypto_accept,
                                                  SteadyClock::time_point deadline) {
    MseHandshake handshake =
        MseHandshake::responder(std::move(find_torrent), crypto_accept, mse_system_random());
    return drive(stream, handshake, first_bytes, deadline, {});
}

MseStream mse_stream(PeerStream& inner, MseResult& result) {
    std::vector<uint8_t> already = std::move(result.initial_payload);
    already.insert(already.end(), result.payload.begin(), result.payload.end());
    return MseStream(inner, result.cipher, std::move(already));
}

}  // namespace velmora
