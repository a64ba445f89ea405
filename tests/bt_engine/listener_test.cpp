#include "bt_engine/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "bt_engine/torrent/piece_store.hpp"
#include "common/sha1.hpp"
#include "testing/piece_states.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/wait.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using velmora::testing::ScratchDir;
using velmora::testing::wait_until;

constexpr uint64_t kPieceLength = 65536;
constexpr uint64_t kPieces = 10;
// Nine full pieces and a short one: 9 * 65536 + 5000 = 594824 bytes, so piece 9 has 5000 bytes.
constexpr uint64_t kTotal = kPieceLength * (kPieces - 1) + 5000;

// Filling the hash with one byte gives each torrent in a test an easily told apart identity; 0x13
// is never registered and stands for an unknown torrent.
InfoHashBytes hash_of(uint8_t fill) {
    InfoHashBytes h{};
    h.fill(fill);
    return h;
}

// A table with one seeding torrent whose pieces 0 and 9 are on disk and
// Verified, and a listener on a free port on the table's event loop, its
// disk work on the table's pool.
class ListenerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        payload_.resize(kTotal);
        for (size_t i = 0; i < payload_.size(); ++i)
            payload_[i] = static_cast<uint8_t>((i * 7) ^ (i >> 11));
        item_.save_dir = (dir_ / "save").string();
        item_.piece_length = kPieceLength;
        item_.total_bytes = kTotal;
        item_.piece_count = kPieces;
        TorrentFileEntry file;
        file.relative_path = "payload.bin";
        file.size_bytes = kTotal;
        item_.files.push_back(file);
        runtime_ = add_runtime("seed", hash_of(0x42), TorrentStatus::Seeding);
        for (uint64_t i : {0, 9}) {
            ASSERT_TRUE(write_piece(item_, i, piece(i)).has_value());
            runtime_->pieces.verify(i);
        }
        auto loop = EventLoop::create();
        ASSERT_TRUE(loop.has_value());
        table_->loop = std::move(*loop);
        table_->loop->start();
        // Served blocks are read on a pool, as in the client.
        table_->disk_pool = std::make_shared<DiskPool>();
        start_listener_on_loop(test_options());
    }

    void TearDown() override {
        EXPECT_TRUE(listener_->wait_idle(10s));
        listener_.reset();
        // Drops what is left on the loop (and its references to the table).
        table_->disk_pool->stop();
        table_->loop->stop();
    }

    static ListenerOptions test_options() {
        ListenerOptions options;
        options.io_timeout = 3s;
        options.handshake_timeout = 3s;
        // Sessions look at the torrent's status at this interval; keeping it short lets a pause
        // take effect quickly in the tests.
        options.exchange.status_poll = 50ms;
        return options;
    }

    void start_listener_on_loop(ListenerOptions options) {
        auto bound = SeedingListener::bind(0, table_, options);
        ASSERT_TRUE(bound.has_value());
        listener_ = std::move(*bound);
    }

    std::shared_ptr<TorrentRuntime> add_runtime(const std::string& id,
                                                const InfoHashBytes& info_hash,
                                                TorrentStatus status) {
        auto runtime = std::make_shared<TorrentRuntime>();
        runtime->save_dir = item_.save_dir;
        runtime->files = item_.files;
        testing::set_piece_states(*runtime, std::vector<PieceState>(kPieces, PieceState::Pending));
        runtime->piece_length = kPieceLength;
        runtime->total_bytes = kTotal;
        runtime->info_hash = info_hash;
        runtime->status = status;
        std::lock_guard lock(table_->mutex);
        table_->runtimes[id] = runtime;
        table_->order.push_back(id);
        return runtime;
    }

    // A view into payload_, cut short for the last piece: for i = 9 it takes min(65536, 594824 -
    // 589824) = 5000 bytes. i must be below kPieces, otherwise start lies past the end.
    std::span<const uint8_t> piece(uint64_t i) const {
        const uint64_t start = i * kPieceLength;
        return std::span(payload_).subspan(start, std::min(kPieceLength, kTotal - start));
    }

    // A client socket to the listener, optionally bound to another
    // loopback address as its own side.
    SocketStream connect(const char* from_ip = nullptr) {
        return connect_to(listener_->port(), from_ip);
    }

    static SocketStream connect_to(uint16_t port, const char* from_ip = nullptr) {
        SocketStream stream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int fd = stream.fd();
        if (from_ip != nullptr) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from_ip, &local.sin_addr);
            EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        }
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        remote.sin_port = htons(port);
        // Connects while the socket is still blocking, so the connection is established on return.
        // The socket becomes non-blocking only afterwards; doing it earlier could make connect
        // return EINPROGRESS.
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        return stream;
    }

    // Each connection a remote of its own (a new peer id), unless `same_id`.
    static Handshake handshake_for(const InfoHashBytes& info_hash, bool same_id = false) {
        static std::atomic<uint32_t> remotes{0};
        PeerId id{};
        std::memcpy(id.data(), "-DE2010-remoteremote", 20);
        if (!same_id) {
            const uint32_t n = remotes++;
            std::memcpy(id.data() + 16, &n, sizeof n);
        }
        Handshake h = build_handshake(info_hash, id);
        std::fill(h.begin() + 20, h.begin() + 28, 0);
        h[27] = 0x05;  // the remote's own reserved bits
        return h;
    }

    // Sends a handshake; returns the reply handshake, or nothing when closed.
    static std::optional<Handshake> greet(SocketStream& s, const Handshake& h) {
        EXPECT_TRUE(s.write_all(h, 2s));
        Handshake reply{};
        // A refused session sends no reply handshake, so a failed read is how the tests recognise
        // a refusal.
        if (!s.read_exact(reply.data(), reply.size(), 3s)) return std::nullopt;
        return reply;
    }

    // Reads the bitfield and the unchoke that follow the reply.
    static void read_greeting_messages(SocketStream& s) {
        auto bitfield = read_message(s, 3s);
        ASSERT_TRUE(bitfield.has_value());
        EXPECT_EQ(bitfield->id, 5);
        auto unchoke = read_message(s, 3s);
        ASSERT_TRUE(unchoke.has_value());
        EXPECT_EQ(unchoke->id, 1);
    }

    // Any failed read counts as closed, while a single arriving byte makes this false. Messages
    // that are still expected, such as the bitfield and unchoke, must therefore be read first.
    static bool closed_by_remote(SocketStream& s) {
        uint8_t byte = 0;
        return !s.read_exact(&byte, 1, 3s);
    }

    uint64_t uploaded() {
        // Sessions update the counter from their own threads, so it is read under the runtime's
        // lock.
        RuntimeLock lock(*runtime_);
        return runtime_->uploaded_bytes;
    }

    ScratchDir dir_;
    std::vector<uint8_t> payload_;
    TorrentItem item_;
    std::shared_ptr<TransferEngine::Table> table_ = std::make_shared<TransferEngine::Table>();
    std::shared_ptr<TorrentRuntime> runtime_;
    std::unique_ptr<SeedingListener> listener_;
};

// Returns a vector so that built requests and hand-written raw bytes fit the same case tables. A
// request is 17 bytes: a 4-byte length, the id 6, and three 4-byte numbers.
std::vector<uint8_t> request(uint32_t index, uint32_t begin, uint32_t length) {
    const auto r = build_request(index, begin, length);
    return {r.begin(), r.end()};
}

TEST_F(ListenerTest, ReplyHandshakeThenBitfieldAndUnchoke) {
    SocketStream s = connect();
    Handshake h = handshake_for(hash_of(0x42));
    h[20] = 0x80;  // an extension this client does not speak is not claimed back
    auto reply = greet(s, h);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(handshake_info_hash(*reply), hash_of(0x42));
    const Handshake ours = build_handshake(hash_of(0x42), PeerId{});
    EXPECT_TRUE(std::equal(ours.begin(), ours.begin() + 48, reply->begin()));
    const PeerId id = handshake_peer_id(*reply);
    EXPECT_EQ(std::string(id.begin(), id.begin() + 8), "-QZ1100-");

    auto bitfield = read_message(s, 3s);
    ASSERT_TRUE(bitfield.has_value());
    EXPECT_EQ(bitfield->id, 5);
    EXPECT_EQ(bitfield->payload, (std::vector<uint8_t>{0x80, 0x40}));
    auto unchoke = read_message(s, 3s);
    ASSERT_TRUE(unchoke.has_value());
    EXPECT_EQ(unchoke->id, 1);
    EXPECT_TRUE(unchoke->payload.empty());
}

TEST_F(ListenerTest, SessionsThatCloseRightAfterTheHandshake) {
    auto paused = add_runtime("paused", hash_of(0x77), TorrentStatus::Paused);
    {
        RuntimeLock lock(*runtime_);
        runtime_->banned_peers = {"127.0.0.2"};
    }
    struct Case {
        const char* what;
        Handshake handshake;
        const char* from_ip;
        bool served;
    };
    Handshake wrong_length = handshake_for(hash_of(0x42));
    // Only the length byte is wrong here. A changed protocol string behind a correct length is
    // still served, as the previous test shows.
    wrong_length[0] = 18;
    const Case cases[] = {
        {"unknown info hash", handshake_for(hash_of(0x13)), nullptr, false},
        {"paused torrent", handshake_for(hash_of(0x77)), nullptr, false},
        {"first byte not 19", wrong_length, nullptr, false},
        {"banned remote address", handshake_for(hash_of(0x42)), "127.0.0.2", false},
        {"another loopback address is not banned", handshake_for(hash_of(0x42)), "127.0.0.3", true},
    };
    for (const Case& c : cases) {
        SocketStream s = connect(c.from_ip);
        auto reply = greet(s, c.handshake);
        EXPECT_EQ(reply.has_value(), c.served) << c.what;
    }
}

TEST_F(ListenerTest, FirstMatchInTableOrderIsServed) {
    // A second, seeding torrent with the same info hash and piece 1 Verified
    // comes later in the order and is never picked.
    auto later = add_runtime("later", hash_of(0x42), TorrentStatus::Seeding);
    later->pieces.verify(1);
    SocketStream s = connect();
    ASSERT_TRUE(greet(s, handshake_for(hash_of(0x42))).has_value());
    auto bitfield = read_message(s, 3s);
    ASSERT_TRUE(bitfield.has_value());
    EXPECT_EQ(bitfield->payload, (std::vector<uint8_t>{0x80, 0x40}));

    // Pausing the first lets new sessions find the second.
    {
        RuntimeLock lock(*runtime_);
        runtime_->status = TorrentStatus::Paused;
    }
    SocketStream t = connect();
    ASSERT_TRUE(greet(t, handshake_for(hash_of(0x42))).has_value());
    auto second = read_message(t, 3s);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->payload, (std::vector<uint8_t>{0x40, 0x00}));
}

TEST_F(ListenerTest, OnlyVerifiedPiecesInsideTheirRangeAreServed) {
    {
        RuntimeLock lock(*runtime_);
        runtime_->pieces.claim(1);  // on disk but not Verified
    }
    ASSERT_TRUE(write_piece(item_, 1, piece(1)).has_value());
    struct Case {
        const char* what;
        std::vector<uint8_t> request;
        bool answered;
    };
    const Case cases[] = {
        {"verified piece, 65536 bytes", request(0, 0, 65536), true},
        {"short last piece", request(9, 1000, 4000), true},
        {"not verified", request(1, 0, 16), false},
        {"index outside", request(10, 0, 16), false},
        {"past the short last piece", request(9, 1000, 4001), false},
        {"begin + length wraps 32 bits", request(0, 0xFFFFFFF0u, 0x100), false},
        {"other message", {0, 0, 0, 1, 2}, false},
        {"request payload of 11 bytes", {0, 0, 0, 12, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
    };
    SocketStream s = connect();
    ASSERT_TRUE(greet(s, handshake_for(hash_of(0x42))).has_value());
    read_greeting_messages(s);
    uint64_t expected_upload = 0;
    for (const Case& c : cases) {
        ASSERT_TRUE(s.write_all(c.request, 2s)) << c.what;
        ASSERT_TRUE(s.write_all(request(0, 100, 8), 2s)) << c.what;  // marks the end
        if (c.answered) {
            auto answer = read_message(s, 3s);
            ASSERT_TRUE(answer.has_value()) << c.what;
            auto block = parse_piece(answer->payload);
            auto asked = parse_request(std::span(c.request).subspan(5));
            ASSERT_TRUE(block && asked) << c.what;
            EXPECT_EQ(block->index, asked->index) << c.what;
            EXPECT_EQ(block->begin, asked->begin) << c.what;
            EXPECT_TRUE(std::ranges::equal(
                block->block, piece(asked->index).subspan(asked->begin, asked->length)))
                << c.what;
            expected_upload += asked->length;
        }
        auto marker = read_message(s, 3s);
        ASSERT_TRUE(marker.has_value()) << c.what;
        EXPECT_EQ(parse_piece(marker->payload)->begin, 100u) << c.what;
        expected_upload += 8;
    }
    // The count is added after the block is written: let the session end first.
    s.close();
    ASSERT_TRUE(listener_->wait_idle(10s));
    EXPECT_EQ(uploaded(), expected_upload);
}

TEST_F(ListenerTest, SessionEnders) {
    struct Case {
        const char* what;
        std::vector<uint8_t> message;
        bool ends;
    };
    // The limits are tested one step beyond: a block of 65536 bytes is served elsewhere, 65537
    // ends the session. The bytes 0, 4, 0, 1 are the length 262145, and too few bytes follow to
    // complete such a message, so the session has to end on the length alone.
    const Case cases[] = {
        {"keep-alive (standard peers send them while idle)", {0, 0, 0, 0}, false},
        {"request of 65537 bytes", request(0, 0, 65537), true},
        {"length above 262144", {0, 4, 0, 1}, true},
    };
    for (const Case& c : cases) {
        // Each case gets its own connection, since some of them end the session.
        SocketStream s = connect();
        ASSERT_TRUE(greet(s, handshake_for(hash_of(0x42))).has_value()) << c.what;
        read_greeting_messages(s);
        ASSERT_TRUE(s.write_all(c.message, 2s)) << c.what;
        (void)s.write_all(request(0, 0, 8), 2s);  // answered if the session goes on
        if (c.ends) {
            EXPECT_TRUE(closed_by_remote(s)) << c.what;
        } else {
            auto answer = read_message(s, 3s);
            ASSERT_TRUE(answer.has_value()) << c.what;
            EXPECT_EQ(answer->id, 7) << c.what;
        }
    }
}

// A remote peer id already connected to the torrent, or a torrent whose
// connections are all taken: closed after the remote's handshake.
TEST_F(ListenerTest, ASecondSessionOfOnePeerAndOneBeyondTheTorrentsLimitAreClosed) {
    SocketStream first = connect();
    ASSERT_TRUE(greet(first, handshake_for(hash_of(0x42), true)).has_value());
    read_greeting_messages(first);
    SocketStream again = connect();
    EXPECT_FALSE(greet(again, handshake_for(hash_of(0x42), true)).has_value());
    {
        RuntimeLock lock(*runtime_);
        EXPECT_EQ(runtime_->connections, 1u);
        runtime_->connections = kMaxTorrentConnections;
    }
    SocketStream beyond = connect();
    EXPECT_FALSE(greet(beyond, handshake_for(hash_of(0x42))).has_value());
    {
        RuntimeLock lock(*runtime_);
        runtime_->connections = 1;
    }
    SocketStream other = connect();
    EXPECT_TRUE(greet(other, handshake_for(hash_of(0x42))).has_value());
}

// Far more requests than the pending queue holds, sent at once without
// reading the answers: none is dropped, all come back in order (the session
// stops reading while its queue is full).
TEST_F(ListenerTest, PipelinedRequestsBeyondTheQueueAreAllAnsweredInOrder) {
    SocketStream s = connect();
    ASSERT_TRUE(greet(s, handshake_for(hash_of(0x42))).has_value());
    read_greeting_messages(s);
    constexpr int kRequests = 1200;  // 1200 blocks of up to 16 KiB: more than socket buffers hold
    // Alternately a full block of piece 0 and a part of the short piece 9.
    auto asked = [](int i) {
        // Odd i asks for piece 9 from 1000 or 0, even i for piece 0 from 0 or 2000. Neighbouring
        // answers thus differ in index, and a swapped or missing one is caught; 1000 + 4000 ends
        // exactly at the end of piece 9.
        return i % 2 ? BlockRequest{9, static_cast<uint32_t>(i % 4 == 1 ? 1000 : 0), 4000}
                     : BlockRequest{0, static_cast<uint32_t>((i % 4) * 1000), 16384};
    };
    std::vector<uint8_t> input;
    for (int i = 0; i < kRequests; ++i) {
        const auto r = request(asked(i).index, asked(i).begin, asked(i).length);
        input.insert(input.end(), r.begin(), r.end());
    }
    // Writing needs its own thread. The answers come to about 12 MB, so the listener stops reading
    // once nobody takes them, and a single thread that wrote everything first could block with the
    // listener waiting on it.
    std::thread writer([&] { EXPECT_TRUE(s.write_all(input, 20s)); });
    int answered = 0;
    for (int i = 0; i < kRequests; ++i) {
        auto answer = read_message(s, 5s);
        if (!answer) break;
        auto block = parse_piece(answer->payload);
        ASSERT_TRUE(block.has_value());
        ASSERT_EQ(block->index, asked(i).index) << i;
        ASSERT_EQ(block->begin, asked(i).begin) << i;
        ASSERT_EQ(block->block.size(), asked(i).length) << i;
        ++answered;
    }
    writer.join();
    EXPECT_EQ(answered, kRequests);
}

// Requests already read are answered at once, all of them, even when the
// remote then sends nothing more (its next requests wait for these answers).
TEST_F(ListenerTest, ReadRequestsAreAnsweredWithoutWaitingForMoreInput) {
    listener_.reset();
    ListenerOptions options = test_options();
    options.exchange.status_poll = 60s;  // the only other wake-up of an idle session
    start_listener_on_loop(options);
    SocketStream s = connect();
    ASSERT_TRUE(greet(s, handshake_for(hash_of(0x42))).has_value());
    read_greeting_messages(s);
    std::vector<uint8_t> input;
    for (uint32_t i = 0; i < 40; ++i) {  // 640 KiB of answers
        const auto r = request(0, (i % 4) * 16384, 16384);
        input.insert(input.end(), r.begin(), r.end());
    }
    ASSERT_TRUE(s.write_all(input, 2s));
    for (int i = 0; i < 40; ++i) {
        auto answer = read_message(s, 5s);
        ASSERT_TRUE(answer.has_value()) << i;
        EXPECT_EQ(answer->id, 7) << i;
    }
    s.close();
}

TEST_F(ListenerTest, IdleRemoteAndPausedTorrentEndTheSession) {
    listener_.reset();
    ListenerOptions options = test_options();
    options.exchange.idle_timeout = 300ms;
    start_listener_on_loop(options);

    SocketStream idle = connect();
    ASSERT_TRUE(greet(idle, handshake_for(hash_of(0x42))).has_value());
    read_greeting_messages(idle);
    EXPECT_TRUE(closed_by_remote(idle));

    // Busy with requests, but the torrent is paused: the session ends.
    SocketStream busy = connect();
    ASSERT_TRUE(greet(busy, handshake_for(hash_of(0x42))).has_value());
    read_greeting_messages(busy);
    {
        RuntimeLock lock(*runtime_);
        runtime_->status = TorrentStatus::Paused;
    }
    bool closed = false;
    for (int i = 0; i < 200 && !closed; ++i) {
        std::this_thread::sleep_for(20ms);
        if (!busy.write_all(request(0, 0, 8), 1s)) {
            closed = true;
            break;
        }
        auto answer = read_message(busy, 1s);
        closed = !answer.has_value();
    }
    EXPECT_TRUE(closed);
}

// A remote that sends its handshake one byte at a time loses its session
// slot at the handshake deadline, long before the handshake is complete.
TEST_F(ListenerTest, TrickledHandshakeFreesItsSlot) {
    listener_.reset();
    ListenerOptions options = test_options();
    options.handshake_timeout = 500ms;
    options.max_sessions = 1;
    start_listener_on_loop(options);

    SocketStream slow = connect();
    const Handshake h = handshake_for(hash_of(0x42));
    bool cut_off = false;
    for (size_t i = 0; i < h.size(); ++i) {  // 68 bytes at 100 ms: 6.8 s
        if (!slow.write_all(std::span(h).subspan(i, 1), 1s)) {
            cut_off = true;
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    if (!cut_off) cut_off = closed_by_remote(slow);
    EXPECT_TRUE(cut_off);
    EXPECT_TRUE(listener_->wait_idle(5s));
    // The one slot is free again for a real peer.
    SocketStream next = connect();
    EXPECT_TRUE(greet(next, handshake_for(hash_of(0x42))).has_value());
}

TEST_F(ListenerTest, SixtyFifthConcurrentConnectionIsClosedAndTheListenerGoesOn) {
    ListenerOptions options = test_options();
    options.handshake_timeout = 20s;
    auto bound = SeedingListener::bind(0, table_, options);
    ASSERT_TRUE(bound.has_value());
    std::unique_ptr<SeedingListener> busy = std::move(*bound);

    std::vector<SocketStream> held;
    for (size_t i = 0; i < kMaxIncomingSessions; ++i) held.push_back(connect_to(busy->port()));
    for (int i = 0; i < 1000 && busy->active_sessions() < kMaxIncomingSessions; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(busy->active_sessions(), kMaxIncomingSessions);
    // They are all on the loop: no thread of their own.
    const auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                       std::filesystem::directory_iterator{});
    EXPECT_LT(threads, 32);

    SocketStream extra = connect_to(busy->port());
    EXPECT_FALSE(greet(extra, handshake_for(hash_of(0x42))).has_value());

    held.front().close();
    for (int i = 0; i < 1000 && busy->active_sessions() >= kMaxIncomingSessions; ++i)
        std::this_thread::sleep_for(10ms);
    SocketStream next = connect_to(busy->port());
    EXPECT_TRUE(greet(next, handshake_for(hash_of(0x42))).has_value());

    held.clear();
    next.close();
    EXPECT_TRUE(busy->wait_idle(10s));
}

// One dual-stack socket: IPv6 and IPv4 remotes are both served, and an
// IPv4 remote (seen as ::ffff:a.b.c.d) is banned by its IPv4 text.
TEST_F(ListenerTest, ServesIpv6AndIpv4RemotesAndBansByTheIpv4Text) {
    for (const char* ip : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(ip);
        auto s = SocketStream::connect(*SocketAddress::parse(ip, listener_->port()), 2s);
        ASSERT_TRUE(s.has_value());
        ASSERT_TRUE(greet(*s, handshake_for(hash_of(0x42))).has_value());
        read_greeting_messages(*s);
    }
    {
        RuntimeLock lock(*runtime_);
        runtime_->banned_peers = {"127.0.0.1"};
    }
    auto banned = SocketStream::connect(*SocketAddress::parse("127.0.0.1", listener_->port()), 2s);
    ASSERT_TRUE(banned.has_value());
    EXPECT_FALSE(greet(*banned, handshake_for(hash_of(0x42))).has_value());
}

TEST(ListenerBind, PortInUseFailsAndTheStarterReturnsSilently) {
    auto table = std::make_shared<TransferEngine::Table>();
    // No loop: nothing can listen.
    EXPECT_FALSE(SeedingListener::bind(0, table).has_value());
    auto loop = EventLoop::create();
    ASSERT_TRUE(loop.has_value());
    table->loop = std::move(*loop);
    table->loop->start();
    auto first = SeedingListener::bind(0, table);
    ASSERT_TRUE(first.has_value());
    // SO_REUSEADDR does not allow two listeners on one port.
    EXPECT_FALSE(SeedingListener::bind((*first)->port(), table).has_value());
    start_listener((*first)->port(), table);  // returns at once
    first->reset();
    table->loop->stop();
}

TEST_F(ListenerTest, ARemoteConnectingToATaskStillDownloadingIsDownloadedFrom) {
    // A task that lacks piece 3, with the digests to check it against.
    TorrentItem layout = item_;
    for (uint64_t i = 0; i < kPieces; ++i) layout.piece_hashes.push_back(sha1(piece(i)));
    layout.piece_states.assign(kPieces, PieceState::Verified);
    layout.piece_states[3] = PieceState::Pending;
    auto leeching = add_runtime("leech", hash_of(0x66), TorrentStatus::Downloading);
    {
        RuntimeLock lock(*leeching);
        testing::set_piece_states(*leeching, layout.piece_states);
        leeching->layout = std::make_shared<const TorrentItem>(layout);
    }
    SocketStream s = connect();
    ASSERT_TRUE(greet(s, handshake_for(hash_of(0x66))).has_value());
    // The remote holds piece 3 (a remote that sends no bitfield holds nothing).
    std::vector<PieceState> held(kPieces, PieceState::Pending);
    held[3] = PieceState::Verified;
    ASSERT_TRUE(s.write_all(build_bitfield(held), 2s));
    ASSERT_TRUE(s.write_all(build_unchoke(), 2s));
    // The remote answers the requests for piece 3 (and sees our interest).
    bool interested = false;
    uint32_t answered = 0;
    for (int n = 0; n < 40 && answered < kPieceLength; ++n) {
        auto m = read_message(s, 3s);
        if (!m) break;
        if (m->keep_alive) continue;
        if (m->id == 2) interested = true;
        if (m->id != 6) continue;
        auto r = parse_request(m->payload);
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->index, 3u);
        ASSERT_TRUE(
            s.write_all(build_piece(3, r->begin, piece(3).subspan(r->begin, r->length)), 2s));
        answered += r->length;
    }
    EXPECT_TRUE(interested);
    ASSERT_TRUE(wait_until([&] {
        RuntimeLock lock(*leeching);
        return leeching->pieces[3] == PieceState::Verified;
    }));
    {
        // Counted while the session runs (its disk work on the pool counts too).
        RuntimeLock lock(*leeching);
        EXPECT_GE(leeching->writer_threads, 1u);
    }
    s.close();
    EXPECT_TRUE(wait_until([&] {
        RuntimeLock lock(*leeching);
        return leeching->writer_threads == 0;
    }));
}

}  // namespace
}  // namespace velmora
