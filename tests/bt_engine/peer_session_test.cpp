#include "bt_engine/peer_session.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "bt_engine/piece_store.hpp"
#include "common/sha1.hpp"
#include "testing/scratch_dir.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using velmora::testing::ScratchDir;

constexpr uint64_t kPieceLength = 32768;  // two requests per piece
// That is 66536 bytes: pieces 0 and 1 take two requests of 16384 each, piece 2 takes one of 1000,
// five requests in all.
constexpr uint64_t kTotal = 2 * kPieceLength + 1000;

// A three-piece, one-file torrent with known payload, and its live runtime.
struct Swarm {
    // Declared first and so destroyed last, after the members that refer to paths inside it.
    ScratchDir dir;
    std::vector<uint8_t> payload;
    // What sessions are told about the torrent. Some values, such as save_dir and the piece
    // states, exist here and in the runtime; progress is read from the runtime.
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
        runtime->pieces = item.piece_states;
        runtime->piece_length = piece_length;
        runtime->total_bytes = total;
        runtime->info_hash = item.info_hash_bytes;
        runtime->status = TorrentStatus::Downloading;
    }

    // A view into payload, for an index below piece_count. The last piece is cut to what is left,
    // so piece 2 has 1000 bytes.
    std::span<const uint8_t> piece(uint64_t i) const {
        const uint64_t start = i * item.piece_length;
        return std::span(payload).subspan(start,
                                          std::min(item.piece_length, item.total_bytes - start));
    }
    // Marks a piece Verified and puts its bytes on disk.
    void hold(uint64_t i) {
        // The bytes go to disk before the piece is marked. A failed ASSERT leaves only this
        // helper, so the piece then stays unmarked while the test goes on. Takes no lock, so use
        // it before a session starts.
        ASSERT_TRUE(write_piece(item, i, piece(i)).has_value());
        runtime->pieces[i] = PieceState::Verified;
    }
    // Returns a copy made under the lock, so a test can compare it while a session in another
    // thread goes on changing the states. peers() works the same way.
    std::vector<PieceState> pieces() {
        RuntimeLock lock(*runtime);
        return runtime->pieces;
    }
    std::vector<PeerEntry> peers() {
        RuntimeLock lock(*runtime);
        return runtime->peers;
    }
    uint64_t downloaded() {
        RuntimeLock lock(*runtime);
        return runtime->downloaded_bytes;
    }
    // The way tests stop a session or a task that runs in another thread: both look at the status
    // again and again.
    void set_status(TorrentStatus status) {
        RuntimeLock lock(*runtime);
        runtime->status = status;
    }
};

// ---- Byte builders for scripted peers ----

void append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
    // The bytes must not lie inside out itself, since the insert may move its storage.
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> message(uint8_t id, std::vector<uint8_t> payload = {}) {
    std::vector<uint8_t> out;
    const auto length = static_cast<uint32_t>(payload.size() + 1);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(length >> (24 - 8 * i)));
    out.push_back(id);
    append(out, payload);
    return out;
}

std::vector<uint8_t> u32s(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> out;
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
    return out;
}

// A length of zero with no id behind it, which message() cannot make because it always adds one.
std::vector<uint8_t> keep_alive() {
    return {0, 0, 0, 0};
}
std::vector<uint8_t> unchoke() {
    return message(1);
}
std::vector<uint8_t> choke() {
    return message(0);
}
// Nothing is checked here, so tests can build requests that lie outside the piece or wrap around.
std::vector<uint8_t> request(uint32_t index, uint32_t begin, uint32_t length) {
    return message(6, u32s({index, begin, length}));
}

// The answers of a well-behaved seeder to our requests of piece `i`, in order.
std::vector<uint8_t> blocks_of(const Swarm& swarm, uint32_t i) {
    std::vector<uint8_t> out;
    const auto data = swarm.piece(i);
    // For piece 0 this gives blocks at 0 and 16384, for piece 2 a single one of 1000 bytes, the
    // same split that the session uses for its requests.
    for (uint32_t begin = 0; begin < data.size(); begin += kBlockSize) {
        const auto n = std::min<size_t>(kBlockSize, data.size() - begin);
        append(out, build_piece(i, begin, data.subspan(begin, n)));
    }
    return out;
}

// Stands for the remote in runs without a socket; its endpoint is what the peer row is found by.
const SessionPeer kPeer{"198.51.100.7:6881", "Transmission 3000"};

// ---- A fake peer on loopback ----

class FakePeer {
  public:
    using Script = std::function<void(SocketStream&)>;
    // Binds and listens before it returns, so a session may connect right away. The thread accepts
    // one connection, runs the script and closes the socket when the script returns. Scripts
    // mostly hold references to locals of the test, so those must be declared before the peer,
    // whose destructor waits for the thread.
    explicit FakePeer(Script script, std::chrono::milliseconds accept_wait = 5s) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port was left at 0, so the kernel picks a free one, which is read back below. Fixed
        // ports could clash between tests that run at once.
        EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listen_fd_, 8), 0);
        socklen_t length = sizeof address;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, because the thread uses the listening socket set up above.
        thread_ = std::thread([this, script = std::move(script), accept_wait] {
            pollfd p{listen_fd_, POLLIN, 0};
            // If nobody connects in time the script is skipped and connections_ stays 0, which is
            // how a test shows that an address was left alone.
            if (::poll(&p, 1, static_cast<int>(accept_wait.count())) <= 0) return;
            SocketStream stream(
                ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            // A plain int is enough: readers join this thread first.
            connections_ = 1;
            script(stream);
        });
    }
    ~FakePeer() {
        // Join before closing, since the thread may still be waiting on the listening socket.
        if (thread_.joinable()) thread_.join();
        ::close(listen_fd_);
    }
    SocketAddress address() const { return SocketAddress::v4(127, 0, 0, 1, port_); }
    // Read after the peer's thread ended (join).
    int connections() {
        // Waits for the script to finish, so a call also tells the test that everything the script
        // wrote to its locals can be read. The check allows repeated calls and a later destructor.
        if (thread_.joinable()) thread_.join();
        return connections_;
    }

  private:
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    int connections_ = 0;
    std::thread thread_;
};

PeerId remote_id() {
    PeerId id{};
    // Exactly 20 bytes, without the terminating zero. The part between the dashes is what the
    // session turns into the client name Transmission 3000.
    std::memcpy(id.data(), "-TR3000-abcdefghijkl", 20);
    return id;
}

// Reads our handshake and answers with `info_hash` (and `reserved`).
bool answer_handshake(SocketStream& s, const InfoHashBytes& info_hash, uint8_t reserved_fill = 0) {
    Handshake theirs{};
    if (!s.read_exact(theirs.data(), theirs.size(), 3s)) return false;
    Handshake reply = build_handshake(info_hash, remote_id());
    // The reserved bytes come after one length byte and the 19 letters of the protocol name, so
    // they are bytes 20 to 27. A fill of 0 announces no extensions.
    std::fill(reply.begin() + 20, reply.begin() + 28, reserved_fill);
    return s.write_all(reply, 3s);
}

// Answers every request with the right block until the other side closes.
void serve_blocks(SocketStream& s, const Swarm& swarm) {
    // The limit keeps a broken session from holding the thread for good; a whole default swarm
    // needs five requests.
    for (int n = 0; n < 400; ++n) {
        auto m = read_message(s, 3s);
        if (!m) return;
        // Keep-alives are tested first because they carry no id. Other messages, such as
        // interested, get no answer.
        if (m->keep_alive || m->id != 6) continue;
        auto r = parse_request(m->payload);
        const auto data = swarm.piece(r->index).subspan(r->begin, r->length);
        if (!s.write_all(build_piece(r->index, r->begin, data), 3s)) return;
    }
}

class PeerSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        set_allow_loopback_peers(true);
        set_peer_session_timings({.connect_timeout = 2s, .io_timeout = 2s, .idle_sleep = 20ms});
    }
    void TearDown() override {
        set_allow_loopback_peers(false);
        set_peer_session_timings({});
    }
};

// ---- Handshake over a socket ----

TEST_F(PeerSessionTest, OtherInfoHashIsDroppedBeforeAnythingElseIsSent) {
    Swarm swarm;
    // Starts as true, so a script that never gets as far as its read fails the test.
    bool sent_more = true;
    InfoHashBytes other{};
    other.fill(0x11);
    FakePeer peer([&](SocketStream& s) {
        ASSERT_TRUE(answer_handshake(s, other));
        uint8_t byte = 0;
        // Gives false when the session closes the connection without another byte, which is the
        // wanted outcome.
        sent_more = s.read_exact(&byte, 1, 3s);
    });
    auto result = run_peer_session(swarm.item, *swarm.runtime, peer.address(), make_peer_id(), 0);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kTextInfoHashMismatch);
    // Joins the peer's thread, which must happen before sent_more is read.
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_FALSE(sent_more);
}

TEST_F(PeerSessionTest, NonBitTorrentReplyAndRefusedConnection) {
    Swarm swarm;
    {
        FakePeer peer([&](SocketStream& s) {
            Handshake theirs{};
            ASSERT_TRUE(s.read_exact(theirs.data(), theirs.size(), 3s));
            Handshake reply = build_handshake(swarm.item.info_hash_bytes, remote_id());
            // Byte 0 is the length 19 and the name starts at byte 1, so this spoils the t of
            // BitTorrent.
            reply[3] = 'X';
            s.write_all(reply, 3s);
        });
        auto result =
            run_peer_session(swarm.item, *swarm.runtime, peer.address(), make_peer_id(), 0);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), kTextNotBitTorrent);
    }
    {
        FakePeer peer([&](SocketStream& s) {
            Handshake theirs{};
            // Our handshake is read first, so the session has finished sending and the failure
            // falls in its receiving step.
            s.read_exact(theirs.data(), theirs.size(), 3s);  // then close without a reply
        });
        auto result =
            run_peer_session(swarm.item, *swarm.runtime, peer.address(), make_peer_id(), 0);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), kTextHandshakeReceiveFailed);
    }
    // Nothing listens on port 1 of loopback.
    auto result = run_peer_session(swarm.item, *swarm.runtime, SocketAddress::v4(127, 0, 0, 1, 1),
                                   make_peer_id(), 0);
    ASSERT_FALSE(result.has_value());
    // A refused connection is reported with the same text as one that timed out.
    EXPECT_EQ(result.error(), kTextConnectTimeout);
}

// Reserved bytes are not examined; unchoke and interested follow the
// handshake; after each verified piece the next is fetched at once although
// the seeder sends nothing but blocks.
TEST_F(PeerSessionTest, SilentSeederWithZeroReservedGivesEveryPieceInOneSession) {
    Swarm swarm;
    std::vector<uint8_t> first_messages;
    FakePeer peer([&](SocketStream& s) {
        ASSERT_TRUE(answer_handshake(s, swarm.item.info_hash_bytes, 0));
        std::array<uint8_t, 10> greeting{};
        ASSERT_TRUE(s.read_exact(greeting.data(), greeting.size(), 3s));
        first_messages.assign(greeting.begin(), greeting.end());
        ASSERT_TRUE(s.write_all(unchoke(), 3s));
        serve_blocks(s, swarm);
    });
    auto result = run_peer_session(swarm.item, *swarm.runtime, peer.address(), make_peer_id(), 0);
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(first_messages, (std::vector<uint8_t>{0, 0, 0, 1, 1, 0, 0, 0, 1, 2}));
    // The session ends only when the idle seeder runs into the read time-out.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kTextLengthReadFailed);
    EXPECT_EQ(swarm.pieces(), std::vector<PieceState>(3, PieceState::Verified));
    EXPECT_EQ(swarm.downloaded(), kTotal);
    auto read = read_piece(swarm.item.save_dir, kTotal, swarm.item.files, 0, kTotal);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, swarm.payload);
    const auto peers = swarm.peers();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].endpoint, peer.address().to_string());
    EXPECT_EQ(peers[0].client_name, "Transmission 3000");
    EXPECT_EQ(peers[0].encryption_label, kLabelSwarm);
    EXPECT_EQ(peers[0].country_code, "P2P");
    EXPECT_EQ(peers[0].hash_fail_strikes, 0);
}

// ---- The main loop over scripted input ----

struct ExchangeRun {
    Result<SessionEnd> result;
    std::vector<uint8_t> written;
};

ExchangeRun run_exchange(Swarm& swarm, const std::vector<uint8_t>& input) {
    MemoryStream stream(input);
    auto result = run_session_exchange(stream, swarm.item, *swarm.runtime, kPeer, 1s, 0);
    return {std::move(result), stream.written()};
}

TEST(PeerSessionExchange, MessageLengthLimit) {
    struct Case {
        uint32_t length;
        bool downloads;
    };
    for (const Case c : {Case{262144, true}, Case{262145, false}}) {
        Swarm swarm;
        std::vector<uint8_t> input = u32s({c.length});
        input.push_back(4);  // a have with a long payload
        input.resize(4 + c.length, 0);
        append(input, unchoke());
        for (uint32_t i = 0; i < 3; ++i) append(input, blocks_of(swarm, i));
        auto run = run_exchange(swarm, input);
        ASSERT_FALSE(run.result.has_value());
        if (c.downloads) {
            EXPECT_EQ(run.result.error(), kTextLengthReadFailed) << c.length;  // input used up
            EXPECT_EQ(swarm.pieces(), std::vector<PieceState>(3, PieceState::Verified)) << c.length;
        } else {
            EXPECT_EQ(run.result.error(), kTextLengthTooLarge) << c.length;
            EXPECT_EQ(swarm.pieces(), std::vector<PieceState>(3, PieceState::Pending)) << c.length;
        }
    }
}

TEST(PeerSessionExchange, SixtyFourCountedMessagesEndTheSession) {
    for (int before_unchoke : {63, 64}) {
        Swarm swarm;
        std::vector<uint8_t> input;
        for (int i = 0; i < before_unchoke; ++i) append(input, i % 2 ? keep_alive() : message(2));
        append(input, unchoke());
        for (uint32_t i = 0; i < 3; ++i) append(input, blocks_of(swarm, i));
        auto run = run_exchange(swarm, input);
        if (before_unchoke == 64) {
            ASSERT_TRUE(run.result.has_value());
            EXPECT_EQ(*run.result, SessionEnd::MessageLimit);
            EXPECT_EQ(swarm.pieces(), std::vector<PieceState>(3, PieceState::Pending));
        } else {
            // Messages inside block waits are not counted: all three pieces
            // arrive after the 64th counted message.
            EXPECT_EQ(swarm.pieces(), std::vector<PieceState>(3, PieceState::Verified));
            ASSERT_TRUE(run.result.has_value());
            EXPECT_EQ(*run.result, SessionEnd::MessageLimit);
        }
    }
}

TEST(PeerSessionExchange, RequestsUpTo65536BytesAreServedOthersIgnored) {
    // Pieces of 65536 bytes with a last one of 5000; piece 1 is not held, so it serves as the
    // missing one below.
    Swarm swarm(65536, 2 * 65536 + 5000);
    swarm.hold(0);
    swarm.hold(2);
    struct Case {
        const char* what;
        std::vector<uint8_t> request;
        bool answered;
    };
    // The ranges sit right at the edges: 65000 + 1000 passes 65536, 4096 + 1000 passes 5000, while
    // 4000 + 1000 ends exactly at 5000. 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits, so a sum taken in
    // that width would look as if it lay inside the piece.
    const Case cases[] = {
        {"whole piece of 65536", request(0, 0, 65536), true},
        {"65537 bytes", request(0, 0, 65537), false},
        {"piece not held", request(1, 0, 16), false},
        {"index outside", request(9, 0, 16), false},
        {"range past the piece", request(0, 65000, 1000), false},
        {"range past the short last piece", request(2, 4096, 1000), false},
        {"begin + length wraps 32 bits", request(0, 0xFFFFFFF0u, 0x20), false},
        {"payload of 11 bytes", message(6, std::vector<uint8_t>(11, 0)), false},
        {"short last piece", request(2, 4000, 1000), true},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> input = c.request;
        append(input, request(0, 8, 16));  // always answered: marks the end
        // The swarm is shared by all cases, so the counter is compared with its value before the
        // run.
        const uint64_t uploaded_before = swarm.runtime->uploaded_bytes;
        auto run = run_exchange(swarm, input);
        // What the session wrote is read back as if it were the remote's input.
        MemoryStream written(run.written);
        if (c.answered) {
            auto first = read_message(written, 1s);
            ASSERT_TRUE(first.has_value()) << c.what;
            auto block = parse_piece(first->payload);
            // Drops the length and the id; the answered cases are well-formed requests.
            auto asked = parse_request(std::span(c.request).subspan(5));
            ASSERT_TRUE(block && asked) << c.what;
            EXPECT_EQ(block->index, asked->index) << c.what;
            EXPECT_EQ(block->begin, asked->begin) << c.what;
            const auto expected = swarm.piece(asked->index).subspan(asked->begin, asked->length);
            EXPECT_TRUE(std::ranges::equal(block->block, expected)) << c.what;
            // The counter takes the bytes of the blocks without their headers; 16 is the marker
            // request.
            EXPECT_EQ(swarm.runtime->uploaded_bytes, uploaded_before + asked->length + 16)
                << c.what;
        } else {
            EXPECT_EQ(swarm.runtime->uploaded_bytes, uploaded_before + 16) << c.what;
        }
        auto last = read_message(written, 1s);
        ASSERT_TRUE(last.has_value()) << c.what;
        EXPECT_EQ(parse_piece(last->payload)->begin, 8u) << c.what;
        // A refused request gets no answer at all, and it does not end the session, since the
        // marker behind it was served.
        EXPECT_FALSE(read_message(written, 1s).has_value()) << c.what;
    }
}

TEST(PeerSessionExchange, ServeRequestErrors) {
    // Calls serve_request directly, because the loop ignores a refused request and would not show
    // which reason applied.
    Swarm swarm;
    swarm.hold(0);
    MemoryStream stream({});
    auto not_held = serve_request(stream, swarm.item, *swarm.runtime, 1, 0, 16, 1s);
    ASSERT_FALSE(not_held.has_value());
    EXPECT_EQ(not_held.error(), kTextPieceNotHeld);
    // Starts 8 bytes before the end of piece 0 and asks for 16, so it runs 8 bytes over.
    auto outside = serve_request(stream, swarm.item, *swarm.runtime, 0, kPieceLength - 8, 16, 1s);
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error(), kTextRequestOutOfRange);
    // The runtime still has the piece as Verified, so the state check passes and the error comes
    // from the disk.
    std::filesystem::remove(swarm.dir / "save" / "data.bin");
    auto missing = serve_request(stream, swarm.item, *swarm.runtime, 0, 0, 16, 1s);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "ファイル未作成");
    // The block is read before any header goes out. A header without its block would leave the
    // remote reading the next message as data.
    EXPECT_TRUE(stream.written().empty());
    EXPECT_EQ(swarm.runtime->uploaded_bytes, 0u);
}

// ---- Block waits ----

TEST(PeerSessionBlockWait, WrongOffsetsCountTowardEight) {
    Swarm swarm;
    const auto data = swarm.piece(0);
    for (int wrong : {7, 8}) {
        std::vector<uint8_t> input;
        for (int i = 0; i < wrong; ++i) {
            if (i % 3 == 0)
                append(input, build_piece(0, 16384, data.subspan(16384, 16384)));  // wrong begin
            if (i % 3 == 1)
                append(input, build_piece(1, 0, data.subspan(0, 16384)));  // wrong index
            if (i % 3 == 2) append(input, keep_alive());
        }
        append(input, blocks_of(swarm, 0));
        MemoryStream stream(input);
        auto piece = download_piece(stream, 0, data.size(), 1s);
        if (wrong == 7) {
            ASSERT_TRUE(piece.has_value());
            EXPECT_TRUE(std::ranges::equal(*piece, data));
        } else {
            ASSERT_FALSE(piece.has_value());
            EXPECT_EQ(piece.error(), kTextBlockTimeout);
        }
    }
}

TEST(PeerSessionBlockWait, BlocksAreAcceptedOnlyWhenTheyFit) {
    Swarm swarm;
    const auto data = swarm.piece(2);  // 1000 bytes: one short request
    struct Case {
        const char* what;
        std::vector<uint8_t> input;
        std::string error;  // empty: the piece arrives
    };
    const Case cases[] = {
        {"exact block", build_piece(2, 0, data), ""},
        {"block of a shorter size is taken; the rest asked next",
         [&] {
             auto v = build_piece(2, 0, data.first(600));
             append(v, build_piece(2, 600, data.subspan(600)));
             return v;
         }(),
         ""},
        {"block running past the piece", build_piece(2, 0, std::vector<uint8_t>(1001, 0)),
         std::string(kTextLengthReadFailed)},
        {"empty block", build_piece(2, 0, {}), std::string(kTextLengthReadFailed)},
        {"piece payload of 7 bytes", message(7, std::vector<uint8_t>(7, 0)),
         std::string(kTextLengthReadFailed)},
        {"choke", choke(), std::string(kTextChokedByPeer)},
        {"too long a message", u32s({262145}), std::string(kTextLengthTooLarge)},
    };
    for (const Case& c : cases) {
        MemoryStream stream(c.input);
        auto piece = download_piece(stream, 2, data.size(), 1s);
        if (c.error.empty()) {
            ASSERT_TRUE(piece.has_value()) << c.what;
            EXPECT_TRUE(std::ranges::equal(*piece, data)) << c.what;
        } else {
            ASSERT_FALSE(piece.has_value()) << c.what;
            EXPECT_EQ(piece.error(), c.error) << c.what;
        }
    }
}

TEST(PeerSessionBlockWait, RequestsAreSentOneAtATime) {
    Swarm swarm;
    const auto input = blocks_of(swarm, 1);
    MemoryStream stream(input);
    ASSERT_TRUE(download_piece(stream, 1, kPieceLength, 1s).has_value());
    std::vector<uint8_t> expected;
    append(expected, build_request(1, 0, 16384));
    append(expected, build_request(1, 16384, 16384));
    EXPECT_EQ(stream.written(), expected);
}

TEST(PeerSessionExchange, ChokeInsideBlockWaitReleasesThePiece) {
    Swarm swarm;
    std::vector<uint8_t> input = unchoke();
    append(input, blocks_of(swarm, 0));
    append(input, choke());  // while piece 1 is awaited
    auto run = run_exchange(swarm, input);
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(), kTextChokedByPeer);
    EXPECT_EQ(swarm.pieces(), (std::vector<PieceState>{PieceState::Verified, PieceState::Pending,
                                                       PieceState::Pending}));
}

TEST(PeerSessionExchange, ChokeBeforeUnchokeHoldsDownloads) {
    Swarm quiet;
    // Interested and a have message follow the choke; neither of them is a permission to ask.
    std::vector<uint8_t> choked_input = choke();
    append(choked_input, message(2));
    append(choked_input, message(4, u32s({0})));
    auto quiet_run = run_exchange(quiet, choked_input);
    EXPECT_TRUE(quiet_run.written.empty());  // never requested anything
    EXPECT_EQ(quiet.pieces(), std::vector<PieceState>(3, PieceState::Pending));
}

// ---- Failed pieces and peer rows ----

TEST(PeerSessionExchange, BadPieceStrikesOnlyAnExistingRow) {
    struct Case {
        const char* what;
        bool row_exists;
        // The expected count afterwards. A peer without a row gets one with the mismatch label and
        // no strike; a peer with a row gets the strike and keeps its label.
        uint8_t strikes;
        std::string_view label;
    };
    const Case cases[] = {
        {"first piece from this peer", false, 0, kLabelHashMismatch},
        {"known peer", true, 1, kLabelSwarm},
    };
    for (const Case& c : cases) {
        Swarm swarm;
        if (c.row_exists) {
            PeerEntry row;
            row.endpoint = kPeer.endpoint;
            row.client_name = kPeer.client_name;
            row.country_code = "P2P";
            row.encryption_label = std::string(kLabelSwarm);
            row.progress_ratio = 1.0f;
            // Not zero, so the check below shows that a bad piece resets the speed.
            row.down_speed_bps = 999;
            swarm.runtime->peers.push_back(row);
        }
        std::vector<uint8_t> input = unchoke();
        auto blocks = blocks_of(swarm, 0);
        blocks.back() ^= 0xFF;  // one wrong byte
        append(input, blocks);
        append(input, blocks_of(swarm, 1));  // never asked for
        auto run = run_exchange(swarm, input);
        ASSERT_TRUE(run.result.has_value()) << c.what;
        EXPECT_EQ(*run.result, SessionEnd::BadPiece) << c.what;
        // Tells a piece that failed from one merely given back, which is Pending like piece 1
        // below.
        EXPECT_EQ(swarm.pieces()[0], PieceState::CorruptedReset) << c.what;
        EXPECT_EQ(swarm.pieces()[1], PieceState::Pending) << c.what;
        // The digest is checked in memory before writing, so not even the file is created.
        EXPECT_FALSE(std::filesystem::exists(swarm.dir / "save" / "data.bin")) << c.what;
        const auto peers = swarm.peers();
        ASSERT_EQ(peers.size(), 1u) << c.what;
        EXPECT_EQ(peers[0].hash_fail_strikes, c.strikes) << c.what;
        EXPECT_EQ(peers[0].encryption_label, c.label) << c.what;
        EXPECT_EQ(peers[0].down_speed_bps, 0u) << c.what;
        EXPECT_EQ(swarm.downloaded(), 0u) << c.what;
    }
}

TEST(PeerSessionExchange, FailedDiskWriteIsTreatedAsABadPiece) {
    Swarm swarm;
    // A plain file in the middle of the path makes creating the folder fail whatever rights the
    // test runs with.
    velmora::testing::write_file(swarm.dir / "blocker", "a file where a folder should be");
    // Only the item is changed, so the write has to take its folder from there.
    swarm.item.save_dir = (swarm.dir / "blocker" / "save").string();
    std::vector<uint8_t> input = unchoke();
    append(input, blocks_of(swarm, 0));
    auto run = run_exchange(swarm, input);
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(*run.result, SessionEnd::BadPiece);
    EXPECT_EQ(swarm.pieces()[0], PieceState::CorruptedReset);
    ASSERT_EQ(swarm.peers().size(), 1u);
    EXPECT_EQ(swarm.peers()[0].encryption_label, kLabelHashMismatch);
}

TEST(PeerSessionExchange, LinkInTheSaveFolderStopsTheTorrentWithoutAStrike) {
    Swarm swarm;
    // Made here because the link must be in place before the first piece is written.
    std::filesystem::create_directories(swarm.dir / "save");
    velmora::testing::write_file(swarm.dir / "victim", "precious");
    std::filesystem::create_symlink(swarm.dir / "victim", swarm.dir / "save" / "data.bin");
    std::vector<uint8_t> input = unchoke();
    append(input, blocks_of(swarm, 0));
    append(input, blocks_of(swarm, 1));
    auto run = run_exchange(swarm, input);
    ASSERT_TRUE(run.result.has_value());
    // Not BadPiece: the cause is on this machine, so the peer gets no row and no strike, and the
    // whole torrent stops with an error.
    EXPECT_EQ(*run.result, SessionEnd::TorrentStopped);
    EXPECT_EQ(velmora::testing::read_file(swarm.dir / "victim"), "precious");
    // The claims are given back even though the torrent has stopped, so nothing is left in
    // Downloading.
    EXPECT_EQ(swarm.pieces(), std::vector<PieceState>(3, PieceState::Pending));
    EXPECT_TRUE(swarm.peers().empty());
    // Taken after the last use of pieces() and peers(), which lock for themselves.
    RuntimeLock lock(*swarm.runtime);
    EXPECT_EQ(swarm.runtime->status, TorrentStatus::Error);
    EXPECT_EQ(swarm.runtime->last_error,
              "保存先のシンボリックリンクへの書き込みを拒否しました: data.bin");
}

TEST(PeerSessionExchange, MissingDigestIsTreatedAsABadPiece) {
    Swarm swarm;
    // Leaves a digest for piece 0 only. A piece that cannot be checked must not be taken as good,
    // so piece 1 ends the session.
    swarm.item.piece_hashes.resize(1);
    std::vector<uint8_t> input = unchoke();
    for (uint32_t i = 0; i < 2; ++i) append(input, blocks_of(swarm, i));
    auto run = run_exchange(swarm, input);
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(*run.result, SessionEnd::BadPiece);
    EXPECT_EQ(swarm.pieces(),
              (std::vector<PieceState>{PieceState::Verified, PieceState::CorruptedReset,
                                       PieceState::Pending}));
}

TEST(PeerSessionExchange, FullPeerTableStillCountsPieces) {
    Swarm swarm;
    // 24 rows, told apart by their port, fill the table. The session can add none for its own
    // peer, but its pieces must still be verified and counted.
    for (int i = 0; i < 24; ++i) {
        PeerEntry row;
        row.endpoint = "198.51.100.1:" + std::to_string(i);
        swarm.runtime->peers.push_back(row);
    }
    std::vector<uint8_t> input = unchoke();
    for (uint32_t i = 0; i < 3; ++i) append(input, blocks_of(swarm, i));
    run_exchange(swarm, input);
    EXPECT_EQ(swarm.pieces(), std::vector<PieceState>(3, PieceState::Verified));
    EXPECT_EQ(swarm.downloaded(), kTotal);
    const auto peers = swarm.peers();
    EXPECT_EQ(peers.size(), 24u);
    EXPECT_TRUE(std::none_of(peers.begin(), peers.end(),
                             [](const PeerEntry& p) { return p.endpoint == kPeer.endpoint; }));
}

TEST(PeerSessionExchange, PieceLongerThanTheBufferBoundIsReleased) {
    Swarm swarm;
    swarm.item.piece_length = kMaxPieceBuffer + 1;
    // Kept above piece_length so that piece 0 has its full length, one byte over the bound. No
    // payload of that size is needed, because the session gives up before it asks for a block.
    swarm.item.total_bytes = kMaxPieceBuffer + 10;
    swarm.item.piece_count = 1;
    swarm.runtime->pieces = {PieceState::Pending};
    auto run = run_exchange(swarm, unchoke());
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(*run.result, SessionEnd::PieceTooLong);
    // The piece had been claimed before its length was found too great, so the claim has to go
    // back.
    EXPECT_EQ(swarm.pieces(), std::vector<PieceState>{PieceState::Pending});
    EXPECT_TRUE(run.written.empty());
}

TEST(PeerSessionExchange, StatusChangeEndsTheSession) {
    Swarm swarm;
    swarm.set_status(TorrentStatus::Paused);
    auto run = run_exchange(swarm, unchoke());
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(*run.result, SessionEnd::TorrentStopped);

    // A seeding torrent still serves but claims nothing.
    Swarm seeding;
    // Set before the run, so the unchoke below finds nothing it may claim although two pieces are
    // missing.
    seeding.set_status(TorrentStatus::Seeding);
    seeding.hold(0);
    std::vector<uint8_t> input = unchoke();
    append(input, request(0, 0, 16));
    auto served = run_exchange(seeding, input);
    // One answer and nothing else: 4 bytes of length, 1 of id, 4 of index, 4 of begin and 16 of
    // data. A single request of our own would add 17 bytes.
    EXPECT_EQ(served.written.size(), 13u + 16u);
    EXPECT_EQ(seeding.pieces()[1], PieceState::Pending);
}

// ---- The task ----

TEST_F(PeerSessionTest, TaskSkipsLoopbackUnlessAllowed) {
    for (bool allowed : {false, true}) {
        set_allow_loopback_peers(allowed);
        Swarm swarm;
        FakePeer peer(
            [&](SocketStream& s) {
                if (!answer_handshake(s, swarm.item.info_hash_bytes)) return;
                s.write_all(unchoke(), 3s);
                serve_blocks(s, swarm);
            },
            allowed ? 5s : 1500ms);
        swarm.runtime->peer_candidates.push_back(peer.address());
        std::thread task([&] { peer_task(swarm.item, swarm.runtime, 0, 0); });
        if (allowed) {
            for (int i = 0; i < 500 && swarm.downloaded() < kTotal; ++i)
                std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(peer.connections(), allowed ? 1 : 0);
        swarm.set_status(TorrentStatus::Paused);
        task.join();
        EXPECT_TRUE(swarm.runtime->peer_candidates.empty());
        EXPECT_EQ(swarm.downloaded(), allowed ? kTotal : 0u);
    }
}

TEST_F(PeerSessionTest, TaskTakesAddressesInOrderAndEndsWhenStopped) {
    Swarm swarm;
    std::vector<int> order;
    std::mutex order_mutex;
    auto peer_that_hands_over = [&](int n) {
        // n is captured by value because it is a parameter of the outer lambda and is gone when
        // the script runs; the other names refer to locals of the test.
        return [&, n](SocketStream& s) {
            {
                // Each fake peer has its own thread, so the list needs a lock.
                std::lock_guard lock(order_mutex);
                order.push_back(n);
            }
            // Returning closes the connection, which ends the session and sends the task on to the
            // next address.
            answer_handshake(s, swarm.item.info_hash_bytes);
        };
    };
    FakePeer first(peer_that_hands_over(1));
    FakePeer second(peer_that_hands_over(2));
    swarm.runtime->peer_candidates.push_back(first.address());
    swarm.runtime->peer_candidates.push_back(second.address());
    std::thread task([&] { peer_task(swarm.item, swarm.runtime, 3, 0); });
    EXPECT_EQ(first.connections(), 1);
    // Waits for the second script, so the status changes only after both addresses have been
    // tried.
    EXPECT_EQ(second.connections(), 1);
    swarm.set_status(TorrentStatus::Completed);
    task.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace velmora
