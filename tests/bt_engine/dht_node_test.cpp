#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bt_engine/dht/dht_node.hpp"
#include "bt_engine/dht/dht_routing.hpp"
#include "bt_engine/engine.hpp"
#include "bt_engine/torrent/runtime.hpp"
#include "testing/env_guard.hpp"
#include "testing/scratch_dir.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::ScratchDir;
using testing::write_file;

// ---- Saved state ----

TEST(DhtState, RoundTripsNodeIdAndNodes) {
    DhtSavedState state;
    state.node_id = random_node_id();
    // The lists are compared element by element further down, so the document must keep the order
    // of the nodes as well as their ports.
    state.nodes = {SocketAddress::v4(198, 51, 100, 2, 6881), SocketAddress::v4(203, 0, 113, 9, 1)};
    auto back = parse_dht_state(serialize_dht_state(state));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->node_id, state.node_id);
    EXPECT_EQ(back->nodes, state.nodes);

    ScratchDir dir;
    ASSERT_TRUE(write_dht_state(dir / "dht_state.json", state));
    auto read = read_dht_state(dir / "dht_state.json");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->node_id, state.node_id);
    // Nothing but the file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(DhtState, KeepsTheIpv6TableBesideTheIpv4OneAndLoadsOlderFiles) {
    DhtSavedState state;
    state.node_id = random_node_id();
    state.node_id6 = random_node_id();
    state.nodes = {SocketAddress::v4(198, 51, 100, 2, 6881)};
    state.nodes6 = {*SocketAddress::parse("2001:db8::2", 6881)};
    std::string text = serialize_dht_state(state);
    EXPECT_NE(text.find("\"[2001:db8::2]:6881\""), std::string::npos) << text;
    auto back = parse_dht_state(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->node_id6, state.node_id6);
    EXPECT_EQ(back->nodes, state.nodes);
    EXPECT_EQ(back->nodes6, state.nodes6);

    // A file of an older version: no IPv6 keys.
    auto old = parse_dht_state(
        "{\"node_id\": \"00112233445566778899aabbccddeeff00112233\", \"nodes\": "
        "[\"198.51.100.1:6881\"]}");
    ASSERT_TRUE(old);
    EXPECT_FALSE(old->node_id6);
    EXPECT_EQ(old->nodes.size(), 1u);
    EXPECT_TRUE(old->nodes6.empty());
    // Each list takes its own family only; a bad IPv6 id refuses the file.
    auto mixed = parse_dht_state(
        "{\"node_id\": \"00112233445566778899aabbccddeeff00112233\", \"nodes6\": "
        "[\"198.51.100.1:6881\", \"[2001:db8::3]:1\", \"[2001:db8::4]:0\", \"2001:db8::5:7\"]}");
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->nodes6, std::vector<SocketAddress>{*SocketAddress::parse("2001:db8::3", 1)});
    EXPECT_FALSE(
        parse_dht_state("{\"node_id\": \"00112233445566778899aabbccddeeff00112233\", "
                        "\"node_id6\": \"zz\"}"));
}

TEST(DhtState, RefusesBadDocumentsAndSkipsBadNodes) {
    // None of these yields a node id: the first two are no JSON object, one lacks the key, and the
    // rest hold something other than 40 hex digits. Without an id the whole document is refused,
    // whereas a bad node entry, as below, costs only itself.
    const char* refused[] = {
        "",
        "[]",
        "{\"nodes\": []}",
        "{\"node_id\": \"xyz\"}",
        "{\"node_id\": \"00112233445566778899aabbccddeeff0011223\"}",  // 39 digits
        "{\"node_id\": 5}",
    };
    for (const char* text : refused) EXPECT_FALSE(parse_dht_state(text)) << text;
    auto state = parse_dht_state(
        "{\"node_id\": \"00112233445566778899AABBCCDDEEFF00112233\", \"nodes\": "
        "[\"198.51.100.1:6881\", \"[2001:db8::1]:1\", \"host:1\", \"198.51.100.2:0\", "
        "\"198.51.100.3:70000\", 7, \"198.51.100.4:6882\"]}");
    // Of the seven entries only the first and the last survive. The IPv6 address, the host name,
    // port 0, port 70000 (above 65535) and the bare number are skipped one by one, and the
    // upper-case id is accepted.
    ASSERT_TRUE(state);
    ASSERT_EQ(state->nodes.size(), 2u);
    EXPECT_EQ(state->nodes[1], SocketAddress::v4(198, 51, 100, 4, 6882));
}

TEST(DhtState, AFolderOrOversizedFileIsNotRead) {
    ScratchDir dir;
    // The path exists but is a directory, so a check for existence alone would not be enough
    // before reading.
    std::filesystem::create_directory(dir / "dht_state.json");
    EXPECT_FALSE(read_dht_state(dir / "dht_state.json"));
    write_file(dir / "big.json", std::string(300 * 1024, ' '));
    EXPECT_FALSE(read_dht_state(dir / "big.json"));
}

// ---- Bootstrap list ----

TEST(DhtBootstrap, CommaSeparatedEntriesOverridableFromTheEnvironment) {
    // The text splits into four parts at its commas. Blanks are trimmed, the two parts left empty
    // are dropped, and "a:1" and "b:2" remain in order.
    EXPECT_EQ(split_bootstrap_list(" a:1, ,b:2 ,"), (std::vector<std::string>{"a:1", "b:2"}));
    EXPECT_TRUE(split_bootstrap_list("").empty());
    testing::EnvGuard env;
    env.set("VELMORA_DHT_BOOTSTRAP", "198.51.100.5:6881,198.51.100.6:6881");
    EXPECT_EQ(dht_bootstrap_entries(),
              (std::vector<std::string>{"198.51.100.5:6881", "198.51.100.6:6881"}));
    env.set("VELMORA_DHT_BOOTSTRAP", "");
    EXPECT_TRUE(dht_bootstrap_entries().empty()) << "set but empty: no bootstrap at all";
}

// ---- Private tasks (BEP 27) ----

TEST(DhtPrivacy, TheMetadataFileDecidesWhetherATaskMayBeLookedUp) {
    ScratchDir dir;
    InfoHashBytes hash{};
    hash[0] = 0xab;
    // The metadata folder does not exist yet. That counts as having no file, which is a different
    // verdict from a file that cannot be used.
    EXPECT_EQ(metadata_privacy(dir.path(), hash), MetadataPrivacy::NoFile);
    std::filesystem::create_directories(dir / "metadata");
    auto file = metadata_file_path(dir.path(), hash);
    // The name is the hash in lower-case hex, two digits a byte, so the single byte set above
    // shows up as the leading "ab".
    EXPECT_EQ(file.filename().string(), "ab00000000000000000000000000000000000000.info");
    struct Case {
        const char* what;
        std::string content;
        MetadataPrivacy expected;
    };
    // Here only the integer 1 under "private" makes a task private; the integer 0 and the text "1"
    // leave it public. Content that does not parse, or parses to a list, is Unreadable and not
    // Public, so a damaged file is never taken as leave to look the task up.
    const Case cases[] = {
        {"public", "d4:name1:a12:piece lengthi16384ee", MetadataPrivacy::Public},
        {"private", "d4:name1:a7:privatei1ee", MetadataPrivacy::Private},
        {"private 0", "d4:name1:a7:privatei0ee", MetadataPrivacy::Public},
        {"private as text", "d7:private1:1e", MetadataPrivacy::Public},
        {"not bencode", "garbage", MetadataPrivacy::Unreadable},
        {"not a dictionary", "li1ee", MetadataPrivacy::Unreadable},
    };
    for (const Case& c : cases) {
        write_file(file, c.content);
        EXPECT_EQ(metadata_privacy(dir.path(), hash), c.expected) << c.what;
    }
    std::filesystem::remove(file);
    // A directory under the expected name is present but not readable as a file, so the verdict is
    // Unreadable, not NoFile.
    std::filesystem::create_directory(file);
    EXPECT_EQ(metadata_privacy(dir.path(), hash), MetadataPrivacy::Unreadable);
}

// ---- The UDP node ----

Bytes wait_datagram(int fd, std::chrono::milliseconds limit) {
    // An empty result stands for a timeout, a failed poll, a failed recv or an empty datagram
    // alike; callers read it as no answer.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(limit.count())) <= 0) return {};
    Bytes buffer(2048);
    ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    buffer.resize(got > 0 ? size_t(got) : 0);
    return buffer;
}

TEST(DhtNodeSocket, AnswersAPingAndKeepsItsIdAcrossARestart) {
    ScratchDir dir;
    DhtNodeOptions options;
    // Port 0 lets the system pick a free port, which node->port() reports for the sends below.
    options.port = 0;
    options.bind_ip = "127.0.0.1";
    options.state_folder = dir.path();
    auto node = DhtNode::start(options);
    ASSERT_NE(node, nullptr);
    NodeId first_id{};
    // An all-zero id means the node has not published its own yet. The loop gives it 100 rounds of
    // 10 ms, about one second.
    for (int n = 0; n < 100 && first_id == NodeId{}; ++n) {
        first_id = node->node_id();
        std::this_thread::sleep_for(10ms);
    }

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(node->port());
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    KrpcMessage ping;
    ping.transaction_id = {'p', 'p'};
    ping.id = random_node_id();
    Bytes bytes = encode_krpc(ping);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    auto reply = parse_krpc(wait_datagram(fd, 3000ms));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, KrpcKind::Response);
    // The reply must carry the responder's id, not the one sent in the ping.
    EXPECT_EQ(reply->id, first_id);
    // A loopback querier is answered but never enters the table.
    EXPECT_EQ(node->node_count(), 0u);

    // An oversized datagram is dropped unanswered.
    Bytes big(4000, 'x');
    sendto(fd, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Silence can only be shown by letting the wait run out, so this line costs the full 300 ms
    // when the test passes.
    EXPECT_TRUE(wait_datagram(fd, 300ms).empty());
    close(fd);

    // The state file is read only after the node has been stopped and released, when its id must
    // have reached the disk.
    node->stop();
    node.reset();
    auto saved = read_dht_state(dir / "dht_state.json");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->node_id, first_id);
    // The same options name the same state folder, and that folder is all the second node shares
    // with the first.
    auto again = DhtNode::start(options);
    ASSERT_NE(again, nullptr);
    NodeId second_id{};
    for (int n = 0; n < 100 && second_id == NodeId{}; ++n) {
        second_id = again->node_id();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(second_id, first_id);
}

TEST(DhtNodeSocket, AnswersOverIpv6AtTheSamePort) {
    DhtNodeOptions options;
    options.bind_ip = "127.0.0.1";
    options.bind_ip6 = "::1";
    auto node = DhtNode::start(options);
    ASSERT_NE(node, nullptr);
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(node->port());
    to.sin6_addr = in6addr_loopback;
    KrpcMessage ping;
    ping.transaction_id = {'p', '6'};
    ping.id = random_node_id();
    Bytes bytes = encode_krpc(ping);
    if (sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) <
        0) {
        close(fd);
        GTEST_SKIP() << "no IPv6 loopback";
    }
    auto reply = parse_krpc(wait_datagram(fd, 3000ms));
    close(fd);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, KrpcKind::Response);
    EXPECT_EQ(reply->transaction_id, Bytes({'p', '6'}));
}

TEST(DhtNodeSocket, APrivateTaskIsNeverLookedUp) {
    ScratchDir dir;
    InfoHashBytes hash{};
    hash[3] = 7;
    std::filesystem::create_directories(dir / "metadata");
    // Written before the node starts, because the verdict on the task comes from this file at the
    // time of the lookup.
    write_file(metadata_file_path(dir.path(), hash), "d4:name1:a7:privatei1ee");
    DhtNodeOptions options;
    options.bind_ip = "127.0.0.1";
    options.state_folder = dir.path();
    auto node = DhtNode::start(options);
    ASSERT_NE(node, nullptr);
    auto runtime = std::make_shared<TorrentRuntime>();
    node->lookup(hash, runtime);
    bool marked = false;
    for (int n = 0; n < 200 && !marked; ++n) {
        std::this_thread::sleep_for(10ms);
        // Taken after the sleep and released at the end of each round, so the node can get the
        // lock in between to set the mark.
        RuntimeLock lock(*runtime);
        marked = runtime->dht.private_task;
    }
    EXPECT_TRUE(marked);
    RuntimeLock lock(*runtime);
    EXPECT_FALSE(runtime->dht.looked_up);
    EXPECT_FALSE(runtime->dht.searching);
}

// ---- The engine asks the DHT for active tasks ----

struct FakeDht : DhtService {
    std::mutex mutex;
    std::vector<InfoHashBytes> asked;
    void lookup(const InfoHashBytes& hash, std::weak_ptr<TorrentRuntime> runtime) override {
        std::lock_guard lock(mutex);
        asked.push_back(hash);
        // The lookup is reported as finished while the caller is still inside it. If the runtime
        // is already gone, only the request is recorded.
        if (auto r = runtime.lock()) {
            RuntimeLock l(*r);
            r->dht.looked_up = true;
            r->dht.searching = false;
            r->dht.peers_found = 3;
        }
    }
    void ping_node(const SocketAddress&) override {}
    // A fixed count that comes back as the 12 in the expected DhtRowStatus.
    size_t node_count() const override { return 12; }
    void stop() override {}
};

// Builds a bare record. The single hash byte identifies the task in FakeDht::asked, and the save
// folder is a path that should not exist.
TorrentItem task(const std::string& id, uint8_t hash, TorrentStatus status) {
    TorrentItem item;
    item.id = id;
    item.info_hash_bytes[0] = hash;
    item.status = status;
    item.save_dir = "/nonexistent-velmora-test";
    return item;
}

TEST(DhtEngine, ActiveTasksAreLookedUpOncePerIntervalAndShowTheDhtRow) {
    auto fake = std::make_shared<FakeDht>();
    EngineOptions options;
    options.start_dht = [fake](uint16_t, auto) { return fake; };
    {
        TransferEngine engine(0, options);
        EXPECT_TRUE(engine.dht_running());
        std::vector<TorrentItem> items = {task("a", 1, TorrentStatus::Paused),
                                          task("b", 2, TorrentStatus::Completed)};
        engine.engine_tick(items, 0);
        engine.engine_tick(items, 0);
        EXPECT_TRUE(fake->asked.empty()) << "paused and completed tasks are not looked up";
        EXPECT_FALSE(items[0].dht_status);

        items[0].status = TorrentStatus::Downloading;
        engine.engine_tick(items, 0);
        ASSERT_EQ(fake->asked.size(), 1u);
        EXPECT_EQ(fake->asked[0][0], 1);
        engine.engine_tick(items, 0);
        EXPECT_EQ(fake->asked.size(), 1u) << "not again within the interval";
        ASSERT_TRUE(items[0].dht_status);
        EXPECT_EQ(*items[0].dht_status, (DhtRowStatus{false, 12, 3}));

        engine.request_reannounce("a");
        engine.engine_tick(items, 0);
        EXPECT_EQ(fake->asked.size(), 2u) << "a re-announce looks up again at once";
        items[0].status = TorrentStatus::Paused;
        engine.engine_tick(items, 0);
    }
    TransferEngine plain(0);
    EXPECT_FALSE(plain.dht_running());
}

// What peers named by other peers are compared with (peer exchange).
TEST(EngineSelfAddresses, EveryVisitedRuntimeKnowsOurListeningAddresses) {
    TransferEngine engine(0, EngineOptions{});
    std::vector<TorrentItem> items = {task("a", 1, TorrentStatus::Paused)};
    engine.engine_tick(items, 51413);
    auto runtime = engine.runtime_of("a");
    ASSERT_NE(runtime, nullptr);
    RuntimeLock lock(*runtime);
    const auto& own = runtime->self_addresses;
    EXPECT_NE(std::find(own.begin(), own.end(), SocketAddress::v4(127, 0, 0, 1, 51413)), own.end());
    for (const SocketAddress& address : own) EXPECT_EQ(address.port, 51413);
}

// On the engine's clock: a running task is looked up again once the
// interval has passed, not a moment before.
TEST(DhtEngine, ActiveTasksAreLookedUpAgainWhenTheIntervalHasPassed) {
    auto fake = std::make_shared<FakeDht>();
    auto now = std::make_shared<SteadyClock::time_point>(SteadyClock::time_point{} + 1h);
    EngineOptions options;
    options.start_dht = [fake](uint16_t, auto) { return fake; };
    options.clock = [now] { return *now; };
    TransferEngine engine(0, options);
    std::vector<TorrentItem> items = {task("a", 1, TorrentStatus::Downloading)};
    engine.engine_tick(items, 0);
    ASSERT_EQ(fake->asked.size(), 1u);
    *now += dht_lookup_interval(false, 0) - std::chrono::milliseconds(1);
    engine.engine_tick(items, 0);
    EXPECT_EQ(fake->asked.size(), 1u);
    *now += std::chrono::milliseconds(1);
    engine.engine_tick(items, 0);
    EXPECT_EQ(fake->asked.size(), 2u);
    items[0].status = TorrentStatus::Paused;
    engine.engine_tick(items, 0);
}

// Lookups that run until the test ends them: the engine hands the node at
// most four at a time, and the task that waited longest goes next.
struct SlowDht : FakeDht {
    void lookup(const InfoHashBytes& hash, std::weak_ptr<TorrentRuntime>) override {
        std::lock_guard lock(mutex);
        asked.push_back(hash);
    }
};

TEST(DhtEngine, AtMostFourLookupsRunAndTasksTakeTurns) {
    auto fake = std::make_shared<SlowDht>();
    auto now = std::make_shared<SteadyClock::time_point>(SteadyClock::time_point{} + 1h);
    EngineOptions options;
    options.start_dht = [fake](uint16_t, auto) { return fake; };
    options.clock = [now] { return *now; };
    TransferEngine engine(0, options);
    std::vector<TorrentItem> items;
    for (uint8_t n = 1; n <= 6; ++n)
        items.push_back(task(std::string(1, char('a' + n - 1)), n, TorrentStatus::Downloading));
    auto asked = [&] {
        std::vector<int> hashes;
        for (const auto& hash : fake->asked) hashes.push_back(hash[0]);
        return hashes;
    };
    auto end_lookup = [&](const char* id) {
        auto runtime = engine.runtime_of(id);
        RuntimeLock lock(*runtime);
        runtime->dht.searching = false;
    };

    engine.engine_tick(items, 0);
    engine.engine_tick(items, 0);
    EXPECT_EQ(asked(), (std::vector<int>{1, 2, 3, 4}));
    end_lookup("b");
    *now += std::chrono::seconds(1);
    engine.engine_tick(items, 0);
    EXPECT_EQ(asked(), (std::vector<int>{1, 2, 3, 4, 5}));
    // "a" ends too; a minute later it is due again, but "f" has not had
    // its first turn yet.
    end_lookup("a");
    *now += dht_lookup_interval(false, 0);
    engine.engine_tick(items, 0);
    EXPECT_EQ(asked(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    for (auto& item : items) item.status = TorrentStatus::Paused;
    engine.engine_tick(items, 0);
}

}  // namespace
}  // namespace velmora
