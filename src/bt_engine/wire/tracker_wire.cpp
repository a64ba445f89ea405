#include "bt_engine/wire/tracker_wire.hpp"

#include <algorithm>
#include <ostream>

#include "bencode/bencode.hpp"

namespace velmora {

namespace {

void put_u16(uint8_t* out, uint16_t v) {
    out[0] = static_cast<uint8_t>(v >> 8);
    out[1] = static_cast<uint8_t>(v);
}

void put_u32(uint8_t* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void put_u64(uint8_t* out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

uint32_t get_u32(const uint8_t* in) {
    return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) |
           uint32_t{in[3]};
}

uint64_t get_u64(const uint8_t* in) {
    return (uint64_t{get_u32(in)} << 32) | get_u32(in + 4);
}

// Seeders and leechers: negative gives 0, otherwise the low 32 bits.
uint32_t count_field(const BencodeDict& dict, std::string_view key) {
    const BencodeValue* value = dict_get(dict, key);
    if (value == nullptr || !value->is_integer()) return 0;
    int64_t n = value->as_integer();
    if (n < 0) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(n));
}

uint32_t interval_field(const BencodeDict& dict) {
    const BencodeValue* value = dict_get(dict, "interval");
    if (value == nullptr || !value->is_integer()) return kDefaultInterval;
    int64_t n = value->as_integer();
    if (n < 0) return kDefaultInterval;
    return clamp_interval(static_cast<uint32_t>(static_cast<uint64_t>(n)));
}

// A missing, negative or non-integer "min interval" is none (0).
uint32_t min_interval_field(const BencodeDict& dict) {
    const BencodeValue* value = dict_get(dict, "min interval");
    if (value == nullptr || !value->is_integer()) return 0;
    int64_t n = value->as_integer();
    if (n < 0) return 0;
    return n > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(n);
}

}  // namespace

std::string_view announce_event_name(AnnounceEvent event) {
    switch (event) {
        case AnnounceEvent::Started:
            return "started";
        case AnnounceEvent::Completed:
            return "completed";
        case AnnounceEvent::Stopped:
            return "stopped";
        case AnnounceEvent::None:
            break;
    }
    return {};
}

std::string_view tracker_error_name(TrackerError kind) {
    constexpr std::string_view kNames[] = {
        "UnsupportedScheme",
        "HttpConnectFailed",
        "HttpBodyReadFailed",
        "EmptyBody",
        "Malformed",
        "NotDictionary",
        "UdpBadUrl",
        "UdpResolveFailed",
        "UdpSocketFailed",
        "UdpConnectFailed",
        "UdpConnectSendFailed",
        "UdpConnectTimeout",
        "UdpConnectShort",
        "UdpConnectMismatch",
        "UdpAnnounceSendFailed",
        "UdpAnnounceTimeout",
        "UdpAnnounceShort",
        "UdpAnnounceError",
    };
    const size_t index = size_t(kind);
    return index < std::size(kNames) ? kNames[index] : std::string_view("?");
}

std::ostream& operator<<(std::ostream& out, const TrackerFailure& failure) {
    out << tracker_error_name(failure.kind);
    if (failure.kind == TrackerError::Malformed) out << ": " << failure.reader;
    return out;
}

std::vector<SocketAddress> parse_compact_peers(std::span<const uint8_t> bytes) {
    std::vector<SocketAddress> peers;
    const size_t groups = bytes.size() / 6;
    peers.reserve(groups);
    for (size_t g = 0; g < groups; ++g) {
        const uint8_t* p = bytes.data() + g * 6;
        const uint16_t port = static_cast<uint16_t>((p[4] << 8) | p[5]);
        const bool unspecified = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0;
        if (unspecified || p[0] == 127 || port == 0) continue;
        peers.push_back(SocketAddress::v4(p[0], p[1], p[2], p[3], port));
    }
    return peers;
}

std::vector<SocketAddress> parse_compact_peers6(std::span<const uint8_t> bytes) {
    std::vector<SocketAddress> peers;
    const size_t groups = bytes.size() / 18;
    peers.reserve(groups);
    for (size_t g = 0; g < groups; ++g) {
        const uint8_t* p = bytes.data() + g * 18;
        SocketAddress address;
        address.is_v6 = true;
        std::copy(p, p + 16, address.ip.begin());
        address.port = static_cast<uint16_t>((p[16] << 8) | p[17]);
        // ::, ::1 and the IPv4-mapped forms of what the IPv4 list drops.
        const bool zero_prefix = std::all_of(p, p + 10, [](uint8_t b) { return b == 0; });
        const bool mapped = zero_prefix && p[10] == 0xFF && p[11] == 0xFF;
        const bool compatible = zero_prefix && p[10] == 0 && p[11] == 0;
        const bool unspecified_or_loopback =
            compatible && p[12] == 0 && p[13] == 0 && p[14] == 0 && p[15] <= 1;
        const bool mapped_dropped =
            mapped && ((p[12] == 0 && p[13] == 0 && p[14] == 0 && p[15] == 0) || p[12] == 127);
        if (unspecified_or_loopback || mapped_dropped || address.port == 0) continue;
        peers.push_back(address);
    }
    return peers;
}

uint32_t clamp_interval(uint32_t interval) {
    return interval < 61 ? 60 : interval;
}

std::string build_http_announce_url(std::string_view trimmed_url, const AnnounceRequest& request) {
    std::string url(trimmed_url);
    url += trimmed_url.find('?') != std::string_view::npos ? '&' : '?';
    url += "info_hash=";
    url += percent_encode(std::span<const uint8_t>(request.info_hash));
    url += "&peer_id=";
    url += percent_encode(std::span<const uint8_t>(request.peer_id));
    url += "&port=" + std::to_string(request.port);
    url += "&uploaded=" + std::to_string(request.uploaded);
    url += "&downloaded=" + std::to_string(request.downloaded);
    url += "&left=" + std::to_string(request.left);
    url += "&compact=1&numwant=" + std::to_string(request.numwant);
    if (const std::string_view event = announce_event_name(request.event); !event.empty()) {
        url += "&event=";
        url += event;
    }
    return url;
}

Result<AnnounceResult, TrackerFailure> parse_http_tracker_body(std::span<const uint8_t> body) {
    if (body.empty()) return tracker_fail(TrackerError::EmptyBody);
    auto decoded = bencode_decode(body);
    if (!decoded) return tracker_fail(TrackerError::Malformed, decoded.error());
    if (!decoded->value.is_dict()) return tracker_fail(TrackerError::NotDictionary);
    const BencodeDict& dict = decoded->value.as_dict();

    AnnounceResult result;
    result.seeders = count_field(dict, "complete");
    result.leechers = count_field(dict, "incomplete");
    result.interval = interval_field(dict);
    result.min_interval = min_interval_field(dict);
    // Only the compact form is understood; the dictionary list form gives no peers.
    if (const BencodeValue* peers = dict_get(dict, "peers");
        peers != nullptr && peers->is_bytes()) {
        result.peers = parse_compact_peers(peers->as_bytes());
    }
    if (const BencodeValue* peers6 = dict_get(dict, "peers6");
        peers6 != nullptr && peers6->is_bytes()) {
        const auto more = parse_compact_peers6(peers6->as_bytes());
        result.peers.insert(result.peers.end(), more.begin(), more.end());
    }
    return result;
}

std::array<uint8_t, 16> build_udp_connect_request(uint32_t transaction_id) {
    std::array<uint8_t, 16> out{};
    put_u64(out.data(), kUdpProtocolId);
    put_u32(out.data() + 8, 0);
    put_u32(out.data() + 12, transaction_id);
    return out;
}

Result<uint64_t, TrackerFailure> parse_udp_connect_response(std::span<const uint8_t> datagram,
                                                            uint32_t transaction_id) {
    if (datagram.size() < 16) return tracker_fail(TrackerError::UdpConnectShort);
    if (get_u32(datagram.data()) != 0 || get_u32(datagram.data() + 4) != transaction_id) {
        return tracker_fail(TrackerError::UdpConnectMismatch);
    }
    return get_u64(datagram.data() + 8);
}

std::array<uint8_t, 98> build_udp_announce_request(uint64_t connection_id, uint32_t transaction_id,
                                                   uint32_t key, const AnnounceRequest& request) {
    std::array<uint8_t, 98> out{};
    uint8_t* p = out.data();
    put_u64(p, connection_id);
    put_u32(p + 8, 1);
    put_u32(p + 12, transaction_id);
    std::copy(request.info_hash.begin(), request.info_hash.end(), p + 16);
    std::copy(request.peer_id.begin(), request.peer_id.end(), p + 36);
    put_u64(p + 56, request.downloaded);
    put_u64(p + 64, request.left);
    put_u64(p + 72, request.uploaded);
    put_u32(p + 80, static_cast<uint32_t>(request.event));
    put_u32(p + 84, 0);  // IP: the sender's
    put_u32(p + 88, key);
    put_u32(p + 92, request.numwant);
    put_u16(p + 96, request.port);
    return out;
}

Result<AnnounceResult, TrackerFailure> parse_udp_announce_response(
    std::span<const uint8_t> datagram, bool over_ipv6) {
    if (datagram.size() < 20) return tracker_fail(TrackerError::UdpAnnounceShort);
    if (get_u32(datagram.data()) != 1) return tracker_fail(TrackerError::UdpAnnounceError);
    AnnounceResult result;
    result.interval = clamp_interval(get_u32(datagram.data() + 8));
    result.leechers = get_u32(datagram.data() + 12);
    result.seeders = get_u32(datagram.data() + 16);
    result.peers = over_ipv6 ? parse_compact_peers6(datagram.subspan(20))
                             : parse_compact_peers(datagram.subspan(20));
    return result;
}

}  // namespace velmora
