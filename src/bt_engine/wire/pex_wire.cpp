#include "bt_engine/wire/pex_wire.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "bencode/bencode.hpp"

namespace velmora {
namespace {

constexpr uint8_t kExtendedMessageId = 20;
constexpr size_t kCompactV4 = 6;
constexpr size_t kCompactV6 = 18;

const Bytes* bytes_at(const BencodeDict& dict, std::string_view key) {
    const BencodeValue* value = dict_get(dict, key);
    if (value == nullptr || !value->is_bytes()) return nullptr;
    return &value->as_bytes();
}

// Compact entries of `entry_size` bytes (address then big-endian port);
// nothing when the length is not a whole number of entries.
std::vector<SocketAddress> compact_entries(const Bytes* bytes, size_t entry_size) {
    std::vector<SocketAddress> out;
    if (bytes == nullptr || bytes->size() % entry_size != 0) return out;
    const size_t ip_size = entry_size - 2;
    for (size_t at = 0; at < bytes->size(); at += entry_size) {
        SocketAddress address;
        address.is_v6 = ip_size == 16;
        std::memcpy(address.ip.data(), bytes->data() + at, ip_size);
        address.port = static_cast<uint16_t>((static_cast<uint8_t>((*bytes)[at + ip_size]) << 8) |
                                             static_cast<uint8_t>((*bytes)[at + ip_size + 1]));
        out.push_back(address);
    }
    return out;
}

void append_peers(std::vector<PexPeer>& out, const std::vector<SocketAddress>& addresses,
                  const Bytes* flags) {
    for (size_t i = 0; i < addresses.size(); ++i) {
        if (addresses[i].port == 0) continue;
        const bool has_flag = flags != nullptr && flags->size() == addresses.size();
        out.push_back({addresses[i], has_flag ? static_cast<uint8_t>((*flags)[i]) : uint8_t{0}});
    }
}

void put_compact(std::string& out, const SocketAddress& address) {
    out.append(reinterpret_cast<const char*>(address.ip.data()), address.is_v6 ? 16 : 4);
    out.push_back(static_cast<char>(address.port >> 8));
    out.push_back(static_cast<char>(address.port & 0xFF));
}

void put_key(std::string& body, std::string_view key, const std::string& value) {
    body += std::to_string(key.size()) + ":" + std::string(key) + std::to_string(value.size()) +
            ":" + value;
}

}  // namespace

std::optional<PexMessage> parse_pex_message(std::span<const uint8_t> payload) {
    auto decoded = bencode_decode(payload);
    if (!decoded || !decoded->value.is_dict()) return std::nullopt;
    const BencodeDict& root = decoded->value.as_dict();
    const std::vector<SocketAddress> added4 = compact_entries(bytes_at(root, "added"), kCompactV4);
    const std::vector<SocketAddress> added6 = compact_entries(bytes_at(root, "added6"), kCompactV6);
    if (added4.size() + added6.size() > kMaxPexAddedTaken) return std::nullopt;
    PexMessage out;
    append_peers(out.added, added4, bytes_at(root, "added.f"));
    append_peers(out.added, added6, bytes_at(root, "added6.f"));
    for (size_t entry : {kCompactV4, kCompactV6}) {
        const auto dropped =
            compact_entries(bytes_at(root, entry == kCompactV4 ? "dropped" : "dropped6"), entry);
        out.dropped.insert(out.dropped.end(), dropped.begin(), dropped.end());
    }
    return out;
}

std::vector<uint8_t> build_pex_message(uint8_t remote_id, std::span<const PexPeer> added,
                                       std::span<const SocketAddress> dropped) {
    std::string added4, flags4, added6, flags6, dropped4, dropped6;
    for (const PexPeer& peer : added.first(std::min(added.size(), kMaxPexAddedSent))) {
        put_compact(peer.address.is_v6 ? added6 : added4, peer.address);
        (peer.address.is_v6 ? flags6 : flags4).push_back(static_cast<char>(peer.flags));
    }
    for (const SocketAddress& address : dropped)
        put_compact(address.is_v6 ? dropped6 : dropped4, address);

    // Keys in sorted order, as bencode requires.
    std::string body = "d";
    put_key(body, "added", added4);
    put_key(body, "added.f", flags4);
    put_key(body, "added6", added6);
    put_key(body, "added6.f", flags6);
    put_key(body, "dropped", dropped4);
    put_key(body, "dropped6", dropped6);
    body += "e";

    std::vector<uint8_t> out(6 + body.size());
    const auto length = static_cast<uint32_t>(2 + body.size());
    out[0] = static_cast<uint8_t>(length >> 24);
    out[1] = static_cast<uint8_t>(length >> 16);
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    out[4] = kExtendedMessageId;
    out[5] = remote_id;
    std::memcpy(out.data() + 6, body.data(), body.size());
    return out;
}

}  // namespace velmora
