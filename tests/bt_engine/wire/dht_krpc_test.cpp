#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "bt_engine/wire/dht_krpc.hpp"

namespace velmora {
namespace {

Bytes raw(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

NodeId id_of(char fill) {
    NodeId id;
    id.fill(uint8_t(fill));
    return id;
}

std::string twenty(char fill) {
    return std::string(20, fill);
}

// ---- Queries as other clients send them ----

TEST(DhtKrpc, ParsesTheFourQueriesOfTheProtocol) {
    auto ping = parse_krpc(raw("d1:ad2:id20:" + twenty('a') + "e1:q4:ping1:t2:aa1:y1:qe"));
    ASSERT_TRUE(ping) << ping.error();
    EXPECT_EQ(ping->kind, KrpcKind::Query);
    EXPECT_EQ(ping->method, KrpcMethod::Ping);
    EXPECT_EQ(ping->id, id_of('a'));
    EXPECT_EQ(ping->transaction_id, raw("aa"));

    auto find = parse_krpc(raw("d1:ad2:id20:" + twenty('a') + "6:target20:" + twenty('b') +
                               "e1:q9:find_node1:t2:aa1:y1:qe"));
    ASSERT_TRUE(find);
    EXPECT_EQ(find->method, KrpcMethod::FindNode);
    EXPECT_EQ(find->target, id_of('b'));

    auto get = parse_krpc(raw("d1:ad2:id20:" + twenty('a') + "9:info_hash20:" + twenty('c') +
                              "e1:q9:get_peers1:t2:aa1:y1:qe"));
    ASSERT_TRUE(get);
    EXPECT_EQ(get->method, KrpcMethod::GetPeers);
    EXPECT_EQ(get->info_hash, id_of('c'));

    auto announce = parse_krpc(
        raw("d1:ad2:id20:" + twenty('a') + "12:implied_porti1e9:info_hash20:" + twenty('c') +
            "4:porti6881e5:token8:abcdefghe1:q13:announce_peer1:t2:aa1:y1:qe"));
    ASSERT_TRUE(announce);
    EXPECT_EQ(announce->method, KrpcMethod::AnnouncePeer);
    EXPECT_EQ(announce->port, 6881);
    EXPECT_TRUE(announce->implied_port);
    EXPECT_EQ(announce->token, raw("abcdefgh"));
}

// ---- IPv6: nodes6, 18-byte values, want ----

TEST(DhtKrpc, CarriesIpv6NodesPeersAndTheFamiliesWanted) {
    auto peer6 = *SocketAddress::parse("2001:db8::7", 6882);
    auto node6 = CompactNode{id_of('n'), *SocketAddress::parse("2001:db8::5", 6881)};
    KrpcMessage reply;
    reply.transaction_id = raw("aa");
    reply.kind = KrpcKind::Response;
    reply.id = id_of('a');
    reply.nodes = {CompactNode{id_of('m'), SocketAddress::v4(198, 51, 100, 5, 6881)}};
    reply.nodes6 = {node6};
    reply.token = raw("tok");
    reply.values = {peer6, SocketAddress::v4(198, 51, 100, 9, 6881)};
    auto back = parse_krpc(encode_krpc(reply));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, reply);

    for (auto [n4, n6] : {std::pair{true, true}, {false, true}, {true, false}, {false, false}}) {
        KrpcMessage query;
        query.transaction_id = raw("bb");
        query.method = KrpcMethod::GetPeers;
        query.info_hash = id_of('c');
        query.want_n4 = n4;
        query.want_n6 = n6;
        auto q = parse_krpc(encode_krpc(query));
        ASSERT_TRUE(q);
        EXPECT_EQ(q->want_n4, n4);
        EXPECT_EQ(q->want_n6, n6);
    }
    // As another client writes it, with a name we do not know among them.
    auto find = parse_krpc(raw("d1:ad2:id20:" + twenty('a') + "6:target20:" + twenty('b') +
                               "4:wantl2:n62:n8i3eee1:q9:find_node1:t2:aa1:y1:qe"));
    ASSERT_TRUE(find);
    EXPECT_FALSE(find->want_n4);
    EXPECT_TRUE(find->want_n6);
}

TEST(DhtKrpc, Ipv6NodeGroupsSkipUnspecifiedAddressesAndPortZero) {
    std::string group = twenty('x') + std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') +
                        "\x05" + std::string("\x1a\xe1", 2);
    std::string zero_port = group.substr(0, 36) + std::string(2, '\0');
    std::string unspecified = twenty('y') + std::string(16, '\0') + "\x1a\xe1";
    Bytes bytes = raw(group + zero_port + unspecified + "tail");
    auto nodes = parse_compact_nodes6(bytes);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].address.to_string(), "[2001:db8::5]:6881");
    EXPECT_EQ(nodes[0].id, id_of('x'));
    // An 18-byte value next to 6-byte ones; other sizes are skipped.
    auto r = parse_krpc(raw("d1:rd2:id20:" + twenty('a') + "6:valuesl18:" + group.substr(20) +
                            "5:abcde6:" + std::string("\xc6\x33\x64\x09\x1a\xe1", 6) +
                            "ee1:t2:aa1:y1:re"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->values.size(), 2u);
    EXPECT_EQ(r->values[0].to_string(), "[2001:db8::5]:6881");
    EXPECT_EQ(r->values[1].to_string(), "198.51.100.9:6881");
}

TEST(DhtKrpc, UnknownMethodsDecodeSoTheyCanBeAnswered) {
    auto q = parse_krpc(raw("d1:ad2:id20:" + twenty('a') + "e1:q4:vote1:t1:x1:y1:qe"));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->method, KrpcMethod::Unknown);
}

// ---- Refused input ----

struct Refused {
    const char* what;
    std::string datagram;
};

TEST(DhtKrpc, RefusesMalformedMessages) {
    const std::string id = "2:id20:" + twenty('a');
    const Refused cases[] = {
        {"not bencode", "hello"},
        {"not a dictionary", "li1ee"},
        {"no transaction id", "d1:ad" + id + "e1:q4:ping1:y1:qe"},
        {"empty transaction id", "d1:ad" + id + "e1:q4:ping1:t0:1:y1:qe"},
        {"transaction id too long",
         "d1:ad" + id + "e1:q4:ping1:t17:" + std::string(17, 't') + "1:y1:qe"},
        {"unknown kind", "d1:ad" + id + "e1:q4:ping1:t2:aa1:y1:xe"},
        {"query without arguments", "d1:q4:ping1:t2:aa1:y1:qe"},
        {"short id", "d1:ad2:id19:" + std::string(19, 'a') + "e1:q4:ping1:t2:aa1:y1:qe"},
        {"find_node without target", "d1:ad" + id + "e1:q9:find_node1:t2:aa1:y1:qe"},
        {"get_peers with a short hash",
         "d1:ad" + id + "9:info_hash3:abce1:q9:get_peers1:t2:aa1:y1:qe"},
        {"announce without token", "d1:ad" + id + "9:info_hash20:" + twenty('c') +
                                       "4:porti1ee1:q13:announce_peer1:t2:aa1:y1:qe"},
        {"announce with port 0", "d1:ad" + id + "9:info_hash20:" + twenty('c') +
                                     "4:porti0e5:token1:xe1:q13:announce_peer1:t2:aa1:y1:qe"},
        {"announce with port 70000",
         "d1:ad" + id + "9:info_hash20:" + twenty('c') +
             "4:porti70000e5:token1:xe1:q13:announce_peer1:t2:aa1:y1:qe"},
        {"response without id", "d1:rd5:nodes0:e1:t2:aa1:y1:re"},
        {"error without body", "d1:t2:aa1:y1:ee"},
        {"too deep", "d1:t2:aa1:y1:r1:r" + std::string(40, 'l') + std::string(40, 'e') + "e"},
        {"too long",
         "d1:t2:aa1:y1:r1:r" + std::to_string(1500) + ":" + std::string(1500, 'x') + "e"},
    };
    for (const Refused& c : cases) {
        EXPECT_FALSE(parse_krpc(raw(c.datagram))) << c.what;
    }
}

// ---- Responses ----

TEST(DhtKrpc, ResponsesCarryNodesValuesAndToken) {
    std::string nodes =
        twenty('n') + std::string("\xC6\x33\x64\x07\x1A\xE1", 6) +             // 198.51.100.7:6881
        twenty('z') + std::string("\x00\x00\x00\x00\x1A\xE1", 6) +             // 0.0.0.0: skipped
        "tail";                                                                // trailing bytes
    std::string values = "l6:" + std::string("\xC6\x33\x64\x08\x1A\xE2", 6) +  // 198.51.100.8:6882
                         "6:" + std::string("\x7F\x00\x00\x01\x1A\xE2", 6) +   // loopback: dropped
                         "3:abce";                                             // wrong length
    std::string text = "d1:rd2:id20:" + twenty('r') + "5:nodes" + std::to_string(nodes.size()) +
                       ":" + nodes + "5:token4:tokn6:values" + values + "e1:t2:aa1:y1:re";
    auto r = parse_krpc(raw(text));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->kind, KrpcKind::Response);
    ASSERT_EQ(r->nodes.size(), 1u);
    EXPECT_EQ(r->nodes[0].id, id_of('n'));
    EXPECT_EQ(r->nodes[0].address, SocketAddress::v4(198, 51, 100, 7, 6881));
    ASSERT_EQ(r->values.size(), 1u);
    EXPECT_EQ(r->values[0], SocketAddress::v4(198, 51, 100, 8, 6882));
    EXPECT_EQ(r->token, raw("tokn"));
}

TEST(DhtKrpc, ErrorsKeepCodeAndText) {
    auto e = parse_krpc(raw("d1:eli203e9:Bad tokene1:t2:aa1:y1:ee"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, KrpcKind::Error);
    EXPECT_EQ(e->error_code, 203);
    EXPECT_EQ(e->error_text, "Bad token");
}

// ---- Round trips of what we send ----

TEST(DhtKrpc, EveryMessageWeEncodeReadsBackEqual) {
    std::vector<KrpcMessage> messages;
    KrpcMessage m;
    m.transaction_id = raw("t1");
    m.id = id_of('a');
    for (KrpcMethod method : {KrpcMethod::Ping, KrpcMethod::FindNode, KrpcMethod::GetPeers}) {
        m.method = method;
        m.target = method == KrpcMethod::FindNode ? id_of('b') : NodeId{};
        m.info_hash = method == KrpcMethod::GetPeers ? id_of('c') : NodeId{};
        messages.push_back(m);
    }
    KrpcMessage announce = m;
    announce.method = KrpcMethod::AnnouncePeer;
    announce.info_hash = id_of('c');
    announce.port = 51413;
    announce.token = raw("tok");
    messages.push_back(announce);
    announce.implied_port = true;
    messages.push_back(announce);

    KrpcMessage response;
    response.kind = KrpcKind::Response;
    response.method = KrpcMethod::Ping;
    response.transaction_id = raw("t2");
    response.id = id_of('r');
    response.nodes = {CompactNode{id_of('n'), SocketAddress::v4(198, 51, 100, 9, 1)}};
    response.values = {SocketAddress::v4(198, 51, 100, 10, 2)};
    response.token = raw("xyz");
    messages.push_back(response);

    KrpcMessage error;
    error.kind = KrpcKind::Error;
    error.method = KrpcMethod::Ping;
    error.transaction_id = raw("t3");
    error.error_code = 204;
    error.error_text = "Method Unknown";
    messages.push_back(error);

    for (const KrpcMessage& message : messages) {
        auto back = parse_krpc(encode_krpc(message));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, message);
    }
}

// ---- Distance ----

TEST(DhtKrpc, DistanceIsXor) {
    NodeId target{};
    NodeId a{};
    NodeId b{};
    a[19] = 1;
    b[0] = 1;
    EXPECT_TRUE(closer_to(target, a, b));
    EXPECT_FALSE(closer_to(target, b, a));
    EXPECT_FALSE(closer_to(target, a, a));
    EXPECT_EQ(common_prefix_bits(target, target), 160);
    EXPECT_EQ(common_prefix_bits(target, a), 159);
    EXPECT_EQ(common_prefix_bits(target, b), 7);
    NodeId high{};
    high[0] = 0x80;
    EXPECT_EQ(common_prefix_bits(target, high), 0);
}

}  // namespace
}  // namespace velmora
