// The DHT node: its saved state, bootstrap list, the private-task check and
// the UDP sockets it answers on.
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
    ASSERT_TRUE(state);
    ASSERT_EQ(state->nodes.size(), 2u);
    EXPECT_EQ(state->nodes[1], SocketAddress::v4(198, 51, 100, 4, 6882));
}

TEST(DhtState, AFolderOrOversizedFileIsNotRead) {
    ScratchDir dir;
    std::filesystem::create_directory(dir / "dht_state.json");
    EXPECT_FALSE(read_dht_state(dir / "dht_state.json"));
    write_file(dir / "big.json", std::string(300 * 1024, ' '));
    EXPECT_FALSE(read_dht_state(dir / "big.json"));
}

// ---- Bootstrap list ----

TEST(DhtBootstrap, CommaSeparatedEntriesOverridableFromTheEnvironment) {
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
    EXPECT_EQ(metadata_privacy(dir.path(), hash), MetadataPrivacy::NoFile);
    std::filesystem::create_directories(dir / "metadata");
    auto file = metadata_file_path(dir.path(), hash);
    EXPECT_EQ(file.filename().string(), "ab00000000000000000000000000000000000000.info");
    struct Case {
        const char* what;
        std::string content;
        MetadataPrivacy expected;
    };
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
    std::filesystem::create_directory(file);
    EXPECT_EQ(metadata_privacy(dir.path(), hash), MetadataPrivacy::Unreadable);
}

// ---- The UDP node ----

Bytes wait_datagram(int fd, std::chrono::milliseconds limit) {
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
    options.port = 0;
    options.bind_ip = "127.0.0.1";
    options.state_folder = dir.path();
    auto node = DhtNode::start(options);
    ASSERT_NE(node, nullptr);
    NodeId first_id{};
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
    EXPECT_EQ(reply->id, first_id);
    // A loopback querier is answered but never enters the table.
    EXPECT_EQ(node->node_count(), 0u);

    // An oversized datagram is dropped unanswered.
    Bytes big(4000, 'x');
    sendto(fd, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    EXPECT_TRUE(wait_datagram(fd, 300ms).empty());
    close(fd);

    node->stop();
    node.reset();
    auto saved = read_dht_state(dir / "dht_state.json");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->node_id, first_id);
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
        RuntimeLock lock(*runtime);
        marked = runtime->dht.private_task;
    }
    EXPECT_TRUE(marked);
    RuntimeLock lock(*runtime);
    EXPECT_FALSE(runtime->dht.looked_up);
    EXPECT_FALSE(runtime->dht.searching);
}

}  // namespace
}  // namespace velmora
