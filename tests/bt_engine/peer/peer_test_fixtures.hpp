// Fixtures of the peer session and exchange tests: a three-piece swarm
// with its live runtime, byte builders for scripted peers, and a fake peer
// on loopback.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bt_engine/peer/peer_session.hpp"
#include "bt_engine/torrent/piece_store.hpp"
#include "common/sha1.hpp"
#include "common/unique_fd.hpp"
#include "testing/engine_settings.hpp"
#include "testing/piece_states.hpp"
#include "testing/scratch_dir.hpp"

namespace velmora::peer_test {

using namespace std::chrono_literals;
using velmora::testing::ScratchDir;

constexpr uint64_t kPieceLength = 32768;  // two requests per piece
constexpr uint64_t kTotal = 2 * kPieceLength + 1000;

// A three-piece, one-file torrent with known payload, and its live runtime.
struct Swarm {
    ScratchDir dir;
    std::vector<uint8_t> payload;
    TorrentItem item;
    std::shared_ptr<TorrentRuntime> runtime = std::make_shared<TorrentRuntime>();

    explicit Swarm(uint64_t piece_length = kPieceLength, uint64_t total = kTotal) {
        payload.resize(total);
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9));
        item.id = "t1";
        item.info_hash_bytes.fill(0x5A);
        item.piece_length = piece_length;
        item.total_bytes = total;
        item.piece_count = (total + piece_length - 1) / piece_length;
        for (uint64_t i = 0; i < item.piece_count; ++i) item.piece_hashes.push_back(sha1(piece(i)));
        item.piece_states.assign(item.piece_count, PieceState::Pending);
        TorrentFileEntry file;
        file.relative_path = "data.bin";
        file.size_bytes = total;
        item.files.push_back(file);
        item.save_dir = (dir / "save").string();

        runtime->save_dir = item.save_dir;
        runtime->files = item.files;
        runtime->piece_length = piece_length;
        runtime->total_bytes = total;
        testing::set_piece_states(*runtime, item.piece_states);
        runtime->info_hash = item.info_hash_bytes;
        runtime->status = TorrentStatus::Downloading;
        // The fake peers listen on loopback.
        runtime->settings = testing::loopback_settings();
    }
    // The peer session waits of this swarm's runtime.
    void use_timings(const PeerSessionTimings& timings) {
        TaskSettings settings = *runtime->settings;
        settings.peer = timings;
        runtime->settings = std::make_shared<const TaskSettings>(settings);
    }

    std::span<const uint8_t> piece(uint64_t i) const {
        const uint64_t start = i * item.piece_length;
        return std::span(payload).subspan(start,
                                          std::min(item.piece_length, item.total_bytes - start));
    }
    // Marks a piece Verified and puts its bytes on disk.
    void hold(uint64_t i) {
        ASSERT_TRUE(write_piece(item, i, piece(i)).has_value());
        runtime->pieces.verify(i);
    }
    std::vector<PieceState> pieces() {
        RuntimeLock lock(*runtime);
        return runtime->pieces.states();
    }
    std::vector<PeerEntry> peers() {
        RuntimeLock lock(*runtime);
        return runtime->peers;
    }
    uint64_t downloaded() {
        RuntimeLock lock(*runtime);
        return runtime->downloaded_bytes;
    }
    void set_status(TorrentStatus status) {
        RuntimeLock lock(*runtime);
        runtime->status = status;
    }
};

// ---- Byte builders for scripted peers ----

inline void append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

inline std::vector<uint8_t> message(uint8_t id, std::vector<uint8_t> payload = {}) {
    std::vector<uint8_t> out;
    out.reserve(5 + payload.size());
    const auto length = static_cast<uint32_t>(payload.size() + 1);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(length >> (24 - 8 * i)));
    out.push_back(id);
    append(out, payload);
    return out;
}

inline std::vector<uint8_t> u32s(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> out;
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
    return out;
}

inline std::vector<uint8_t> keep_alive() {
    return {0, 0, 0, 0};
}
inline std::vector<uint8_t> bare_unchoke() {
    return message(1);
}
// The bitfield of a remote holding `held` of the three-piece swarm, then
// its unchoke: a remote that sends no bitfield holds nothing.
inline std::vector<uint8_t> holding(std::initializer_list<uint32_t> held) {
    uint8_t bits = 0;
    for (uint32_t i : held) bits = static_cast<uint8_t>(bits | (0x80u >> i));
    std::vector<uint8_t> out = message(5, {bits});
    append(out, bare_unchoke());
    return out;
}
// A seeder's greeting: every piece, unchoked.
inline std::vector<uint8_t> unchoke() {
    return holding({0, 1, 2});
}
inline std::vector<uint8_t> choke() {
    return message(0);
}
inline std::vector<uint8_t> request(uint32_t index, uint32_t begin, uint32_t length) {
    return message(6, u32s({index, begin, length}));
}

// The requests, pieces and cancels among framed messages, sorted: which
// blocks a session asked for, whatever order its picker chose and whatever
// else (unchoke, bitfield, interest) it said.
inline std::vector<std::vector<uint8_t>> asked(std::span<const uint8_t> bytes) {
    std::vector<std::vector<uint8_t>> out;
    size_t at = 0;
    while (bytes.size() - at >= 4) {
        const uint32_t length = uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 |
                                uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
        if (bytes.size() - at - 4 < length) break;
        const auto body = bytes.subspan(at + 4, length);
        if (!body.empty() && (body[0] == 6 || body[0] == 7 || body[0] == 8))
            out.emplace_back(body.begin(), body.end());
        at += 4 + length;
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The next piece message a session wrote, past its greeting.
inline std::optional<PeerMessage> next_block(ByteSource& written) {
    for (int n = 0; n < 8; ++n) {
        auto m = read_message(written, 1s);
        if (!m) return std::nullopt;
        if (!m->keep_alive && m->id == 7) return std::move(*m);
    }
    return std::nullopt;
}

// The answers of a well-behaved seeder to our requests of piece `i`, in order.
inline std::vector<uint8_t> blocks_of(const Swarm& swarm, uint32_t i) {
    std::vector<uint8_t> out;
    const auto data = swarm.piece(i);
    for (uint32_t begin = 0; begin < data.size(); begin += kBlockSize) {
        const auto n = std::min<size_t>(kBlockSize, data.size() - begin);
        append(out, build_piece(i, begin, data.subspan(begin, n)));
    }
    return out;
}

inline const SessionPeer kPeer{"198.51.100.7:6881", "Transmission 3000"};

// ---- A fake peer on loopback ----

// Runs `script` on each connection it accepts: the first within
// `accept_wait`, then, up to `accepts` in all, each next one within
// `next_wait`.
class FakePeer {
  public:
    using Script = std::function<void(SocketStream&)>;
    explicit FakePeer(Script script, std::chrono::milliseconds accept_wait = 5s, int accepts = 1,
                      std::chrono::milliseconds next_wait = 500ms) {
        listen_fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address),
                  0);
        EXPECT_EQ(::listen(listen_fd_.get(), 8), 0);
        socklen_t length = sizeof address;
        ::getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, script = std::move(script), accept_wait, accepts, next_wait] {
            for (int n = 0; n < accepts; ++n) {
                pollfd p{listen_fd_.get(), POLLIN, 0};
                const auto wait = n == 0 ? accept_wait : next_wait;
                if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
                SocketStream stream(
                    ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
                ++connections_;
                script(stream);
            }
        });
    }
    ~FakePeer() {
        if (thread_.joinable()) thread_.join();
    }
    SocketAddress address() const { return SocketAddress::v4(127, 0, 0, 1, port_); }
    // Read after the peer's thread ended (join).
    int connections() {
        if (thread_.joinable()) thread_.join();
        return connections_;
    }

  private:
    UniqueFd listen_fd_;
    uint16_t port_ = 0;
    int connections_ = 0;
    std::thread thread_;
};

inline PeerId remote_id() {
    PeerId id{};
    std::memcpy(id.data(), "-TR3000-abcdefghijkl", 20);
    return id;
}

// Reads our handshake and answers with `info_hash` (and `reserved`).
inline bool answer_handshake(SocketStream& s, const InfoHashBytes& info_hash,
                             uint8_t reserved_fill = 0) {
    Handshake theirs{};
    if (!s.read_exact(theirs.data(), theirs.size(), 3s)) return false;
    Handshake reply = build_handshake(info_hash, remote_id());
    std::fill(reply.begin() + 20, reply.begin() + 28, reserved_fill);
    return s.write_all(reply, 3s);
}

// Answers every request with the right block until the other side closes.
inline void serve_blocks(PeerStream& s, const Swarm& swarm) {
    for (int n = 0; n < 400; ++n) {
        auto m = read_message(s, 3s);
        if (!m) return;
        if (m->keep_alive || m->id != 6) continue;
        auto r = parse_request(m->payload);
        const auto data = swarm.piece(r->index).subspan(r->begin, r->length);
        if (!s.write_all(build_piece(r->index, r->begin, data), 3s)) return;
    }
}

inline PeerSessionTimings short_timings() {
    PeerSessionTimings t;
    t.connect_timeout = 2s;
    t.io_timeout = 2s;
    t.idle_sleep = 20ms;
    t.return_delay = 1h;
    t.exchange.nothing_wanted = 300ms;
    t.exchange.status_poll = 50ms;
    return t;
}

class PeerSessionTest : public ::testing::Test {
  protected:
    // The swarms of these tests wait short_timings() (or what a test sets).
    struct Swarm : peer_test::Swarm {
        Swarm() { use_timings(short_timings()); }
    };
};

}  // namespace velmora::peer_test
