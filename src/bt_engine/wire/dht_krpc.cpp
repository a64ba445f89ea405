#include "bt_engine/wire/dht_krpc.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "bt_engine/wire/tracker_wire.hpp"

namespace velmora {

namespace {

Bytes text_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

BencodeValue bytes_value(const Bytes& bytes) {
    return BencodeValue{bytes};
}
BencodeValue text_value(std::string_view text) {
    return BencodeValue{text_bytes(text)};
}
BencodeValue id_value(const NodeId& id) {
    return BencodeValue{Bytes(id.begin(), id.end())};
}

bool read_id(const BencodeDict& dict, std::string_view key, NodeId& out) {
    const BencodeValue* value = dict_get(dict, key);
    if (value == nullptr || !value->is_bytes() || value->as_bytes().size() != out.size())
        return false;
    std::copy(value->as_bytes().begin(), value->as_bytes().end(), out.begin());
    return true;
}

std::string_view method_name(KrpcMethod method) {
    switch (method) {
        case KrpcMethod::Ping:
            return "ping";
        case KrpcMethod::FindNode:
            return "find_node";
        case KrpcMethod::GetPeers:
            return "get_peers";
        case KrpcMethod::AnnouncePeer:
            return "announce_peer";
        case KrpcMethod::Unknown:
            break;
    }
    return "unknown";
}

KrpcMethod method_of(const Bytes& name) {
    std::string_view text(reinterpret_cast<const char*>(name.data()), name.size());
    if (text == "ping") return KrpcMethod::Ping;
    if (text == "find_node") return KrpcMethod::FindNode;
    if (text == "get_peers") return KrpcMethod::GetPeers;
    if (text == "announce_peer") return KrpcMethod::AnnouncePeer;
    return KrpcMethod::Unknown;
}

// "want": a list of family names; anything else in it is ignored.
void read_want(const BencodeDict& a, KrpcMessage& out) {
    const BencodeValue* want = dict_get(a, "want");
    if (want == nullptr || !want->is_list()) return;
    for (const BencodeValue& entry : want->as_list()) {
        if (!entry.is_bytes()) continue;
        const Bytes& name = entry.as_bytes();
        std::string_view text(reinterpret_cast<const char*>(name.data()), name.size());
        if (text == "n4") out.want_n4 = true;
        if (text == "n6") out.want_n6 = true;
    }
}

Result<void> parse_query(const BencodeDict& top, KrpcMessage& out) {
    auto name = dict_get_bytes(top, "q");
    const BencodeValue* args = dict_get(top, "a");
    if (!name || args == nullptr || !args->is_dict()) return fail("query without method");
    const BencodeDict& a = args->as_dict();
    if (!read_id(a, "id", out.id)) return fail("query without id");
    out.method = method_of(*name);
    switch (out.method) {
        case KrpcMethod::FindNode:
            if (!read_id(a, "target", out.target)) return fail("find_node without target");
            read_want(a, out);
            break;
        case KrpcMethod::GetPeers:
            if (!read_id(a, "info_hash", out.info_hash)) return fail("get_peers without hash");
            read_want(a, out);
            break;
        case KrpcMethod::AnnouncePeer: {
            if (!read_id(a, "info_hash", out.info_hash)) return fail("announce without hash");
            auto token = dict_get_bytes(a, "token");
            if (!token || token->empty() || token->size() > kMaxTokenLength)
                return fail("announce without token");
            out.token = std::move(*token);
            const BencodeValue* implied = dict_get(a, "implied_port");
            out.implied_port =
                implied != nullptr && implied->is_integer() && implied->as_integer() != 0;
            const BencodeValue* port = dict_get(a, "port");
            if (port != nullptr && port->is_integer() && port->as_integer() > 0 &&
                port->as_integer() <= 65535) {
                out.port = uint16_t(port->as_integer());
            } else if (!out.implied_port) {
                return fail("announce without port");
            }
            break;
        }
        case KrpcMethod::Ping:
        case KrpcMethod::Unknown:
            break;
    }
    return {};
}

Result<void> parse_response(const BencodeDict& top, KrpcMessage& out) {
    const BencodeValue* body = dict_get(top, "r");
    if (body == nullptr || !body->is_dict()) return fail("response without body");
    const BencodeDict& r = body->as_dict();
    if (!read_id(r, "id", out.id)) return fail("response without id");
    if (auto nodes = dict_get_bytes(r, "nodes")) out.nodes = parse_compact_nodes(*nodes);
    if (auto nodes = dict_get_bytes(r, "nodes6")) out.nodes6 = parse_compact_nodes6(*nodes);
    if (auto token = dict_get_bytes(r, "token")) {
        if (token->size() <= kMaxTokenLength) out.token = std::move(*token);
    }
    const BencodeValue* values = dict_get(r, "values");
    if (values != nullptr && values->is_list()) {
        for (const BencodeValue& entry : values->as_list()) {
            if (!entry.is_bytes()) continue;
            size_t size = entry.as_bytes().size();
            if (size != 6 && size != 18) continue;
            auto peers = size == 6 ? parse_compact_peers(entry.as_bytes())
                                   : parse_compact_peers6(entry.as_bytes());
            out.values.insert(out.values.end(), peers.begin(), peers.end());
        }
    }
    return {};
}

Result<void> parse_error(const BencodeDict& top, KrpcMessage& out) {
    const BencodeValue* body = dict_get(top, "e");
    if (body == nullptr || !body->is_list()) return fail("error without body");
    const BencodeList& e = body->as_list();
    if (!e.empty() && e[0].is_integer()) out.error_code = e[0].as_integer();
    if (e.size() > 1 && e[1].is_bytes()) {
        const Bytes& text = e[1].as_bytes();
        out.error_text.assign(text.begin(), text.begin() + std::min<size_t>(text.size(), 200));
    }
    return {};
}

}  // namespace

Result<KrpcMessage> parse_krpc(std::span<const uint8_t> datagram) {
    if (datagram.size() > kMaxKrpcDatagram) return fail("datagram too long");
    auto decoded = bencode_decode(datagram);
    if (!decoded) return fail("not bencode");
    if (!decoded->value.is_dict()) return fail("not a dictionary");
    const BencodeDict& top = decoded->value.as_dict();

    KrpcMessage out;
    auto tid = dict_get_bytes(top, "t");
    if (!tid || tid->empty() || tid->size() > kMaxTransactionId) return fail("bad transaction id");
    out.transaction_id = std::move(*tid);
    auto kind = dict_get_bytes(top, "y");
    if (!kind || kind->size() != 1) return fail("bad message kind");
    Result<void> parsed;
    switch ((*kind)[0]) {
        case 'q':
            out.kind = KrpcKind::Query;
            parsed = parse_query(top, out);
            break;
        case 'r':
            out.kind = KrpcKind::Response;
            parsed = parse_response(top, out);
            break;
        case 'e':
            out.kind = KrpcKind::Error;
            parsed = parse_error(top, out);
            break;
        default:
            return fail("bad message kind");
    }
    if (!parsed) return fail(parsed.error());
    return out;
}

Bytes encode_krpc(const KrpcMessage& message) {
    BencodeDict top;
    top.emplace(text_bytes("t"), bytes_value(message.transaction_id));
    switch (message.kind) {
        case KrpcKind::Query: {
            top.emplace(text_bytes("y"), text_value("q"));
            top.emplace(text_bytes("q"), text_value(method_name(message.method)));
            BencodeDict a;
            a.emplace(text_bytes("id"), id_value(message.id));
            if (message.method == KrpcMethod::FindNode) {
                a.emplace(text_bytes("target"), id_value(message.target));
            } else if (message.method == KrpcMethod::GetPeers) {
                a.emplace(text_bytes("info_hash"), id_value(message.info_hash));
            } else if (message.method == KrpcMethod::AnnouncePeer) {
                a.emplace(text_bytes("info_hash"), id_value(message.info_hash));
                a.emplace(text_bytes("port"), BencodeValue{int64_t(message.port)});
                a.emplace(text_bytes("token"), bytes_value(message.token));
                if (message.implied_port)
                    a.emplace(text_bytes("implied_port"), BencodeValue{int64_t(1)});
            }
            bool asks_nodes =
                message.method == KrpcMethod::FindNode || message.method == KrpcMethod::GetPeers;
            if (asks_nodes && (message.want_n4 || message.want_n6)) {
                BencodeList want;
                if (message.want_n4) want.push_back(text_value("n4"));
                if (message.want_n6) want.push_back(text_value("n6"));
                a.emplace(text_bytes("want"), BencodeValue{std::move(want)});
            }
            top.emplace(text_bytes("a"), BencodeValue{std::move(a)});
            break;
        }
        case KrpcKind::Response: {
            top.emplace(text_bytes("y"), text_value("r"));
            BencodeDict r;
            r.emplace(text_bytes("id"), id_value(message.id));
            if (!message.nodes.empty())
                r.emplace(text_bytes("nodes"), bytes_value(encode_compact_nodes(message.nodes)));
            if (!message.nodes6.empty())
                r.emplace(text_bytes("nodes6"), bytes_value(encode_compact_nodes6(message.nodes6)));
            if (!message.token.empty()) r.emplace(text_bytes("token"), bytes_value(message.token));
            if (!message.values.empty()) {
                BencodeList values(message.values.size());
                for (size_t i = 0; i < values.size(); ++i) {
                    const SocketAddress& peer = message.values[i];
                    Bytes compact(peer.ip.begin(), peer.ip.begin() + (peer.is_v6 ? 16 : 4));
                    compact.push_back(uint8_t(peer.port >> 8));
                    compact.push_back(uint8_t(peer.port & 0xff));
                    values[i].value = std::move(compact);
                }
                r.emplace(text_bytes("values"), BencodeValue{std::move(values)});
            }
            top.emplace(text_bytes("r"), BencodeValue{std::move(r)});
            break;
        }
        case KrpcKind::Error: {
            top.emplace(text_bytes("y"), text_value("e"));
            BencodeList e;
            e.push_back(BencodeValue{message.error_code});
            e.push_back(text_value(message.error_text));
            top.emplace(text_bytes("e"), BencodeValue{std::move(e)});
            break;
        }
    }
    return bencode_encode(BencodeValue{std::move(top)});
}

namespace {

// "nodes" and "nodes6" differ only in the address's size: 20 bytes of id,
// the address, 2 bytes of port (network order).
size_t entry_size(bool v6) {
    return v6 ? kCompactNode6Size : kCompactNodeSize;
}
size_t address_size(bool v6) {
    return entry_size(v6) - 20 - 2;
}

std::vector<CompactNode> parse_nodes(std::span<const uint8_t> bytes, bool v6) {
    const size_t ip_size = address_size(v6);
    const size_t size = entry_size(v6);
    std::vector<CompactNode> nodes;
    for (size_t at = 0; at + size <= bytes.size(); at += size) {
        const uint8_t* p = bytes.data() + at;
        CompactNode node;
        std::memcpy(node.id.data(), p, 20);
        node.address.is_v6 = v6;
        std::memcpy(node.address.ip.data(), p + 20, ip_size);
        node.address.port = uint16_t(p[20 + ip_size] << 8 | p[21 + ip_size]);
        // No node answers at 0.0.0.0/8 or ::.
        const bool unspecified = v6 ? std::all_of(node.address.ip.begin(), node.address.ip.end(),
                                                  [](uint8_t b) { return b == 0; })
                                    : p[20] == 0;
        if (unspecified || node.address.port == 0) continue;
        nodes.push_back(node);
    }
    return nodes;
}

Bytes encode_nodes(std::span<const CompactNode> nodes, bool v6) {
    const size_t ip_size = address_size(v6);
    Bytes out;
    out.reserve(nodes.size() * entry_size(v6));
    for (const CompactNode& node : nodes) {
        out.insert(out.end(), node.id.begin(), node.id.end());
        out.insert(out.end(), node.address.ip.begin(),
                   node.address.ip.begin() + ptrdiff_t(ip_size));
        out.push_back(uint8_t(node.address.port >> 8));
        out.push_back(uint8_t(node.address.port & 0xff));
    }
    return out;
}

}  // namespace

std::vector<CompactNode> parse_compact_nodes(std::span<const uint8_t> bytes) {
    return parse_nodes(bytes, false);
}

Bytes encode_compact_nodes(std::span<const CompactNode> nodes) {
    return encode_nodes(nodes, false);
}

std::vector<CompactNode> parse_compact_nodes6(std::span<const uint8_t> bytes) {
    return parse_nodes(bytes, true);
}

Bytes encode_compact_nodes6(std::span<const CompactNode> nodes) {
    return encode_nodes(nodes, true);
}

bool closer_to(const NodeId& target, const NodeId& a, const NodeId& b) {
    for (size_t i = 0; i < target.size(); ++i) {
        uint8_t da = uint8_t(a[i] ^ target[i]);
        uint8_t db = uint8_t(b[i] ^ target[i]);
        if (da != db) return da < db;
    }
    return false;
}

int common_prefix_bits(const NodeId& a, const NodeId& b) {
    for (size_t i = 0; i < a.size(); ++i) {
        uint8_t x = uint8_t(a[i] ^ b[i]);
        if (x != 0) return int(i * 8) + __builtin_clz(unsigned(x)) - 24;
    }
    return 160;
}

}  // namespace velmora
