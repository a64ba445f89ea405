// Tracker wire formats as pure functions over bytes: the compact peer list,
// the HTTP tracker's bencoded answer and the announce query string, and the
// datagrams of the UDP tracker protocol (BEP 15). No I/O here; tracker tasks
// (tracker_task.hpp) do the talking. Any thread; every input is hostile.
//
// UDP datagrams, all integers big-endian:
//
// clang-format off
//   connect request (16)            connect response (>= 16)
//   0       8      12     16         0      4      8               16
//   +-------+------+------+          +------+------+---------------+
//   | proto | act  | txid |          | act  | txid | connection id |
//   | id    | =0   |      |          | =0   |      |               |
//   +-------+------+------+          +------+------+---------------+
//
//   announce request (98), in two rows
//   0        8     12     16          36         56
//   +--------+-----+------+-----------+----------+
//   | conn id| act | txid | info hash | peer id  |
//   |        | =1  |      | (20)      | (20)     |
//   +--------+-----+------+-----------+----------+
//   56     64     72     80      84   88    92        96     98
//   +------+------+------+-------+----+-----+---------+------+
//   | down | left | up   | event | ip | key | numwant | port |
//   |      |      |      |       | =0 |     |         |      |
//   +------+------+------+-------+----+-----+---------+------+
//
//   announce response (>= 20)
//   0      4      8          12         16        20
//   +------+------+----------+----------+---------+------------------------+
//   | act  | txid | interval | leechers | seeders | compact peers (6 each) |
//   | =1   |      |          |          |         | ...                    |
//   +------+------+----------+----------+---------+------------------------+
// clang-format on
//
// A compact peer is 4 bytes of IPv4 address and 2 bytes of port, both in
// network order; HTTP answers may add IPv6 peers under "peers6" (16 bytes
// of address and 2 of port each), which come after the IPv4 ones.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bencode/bencode.hpp"
#include "bt_engine/net/socket_address.hpp"
#include "common/result.hpp"
#include "model/records.hpp"

namespace velmora {

// The announce's event, numbered as the UDP protocol numbers it.
enum class AnnounceEvent : uint8_t { None = 0, Completed = 1, Started = 2, Stopped = 3 };

// "started", "completed", "stopped"; empty for None.
std::string_view announce_event_name(AnnounceEvent event);

inline constexpr uint32_t kNumWant = 50;

// One announce: what is sent to one tracker of a torrent.
struct AnnounceRequest {
    std::string url;
    InfoHashBytes info_hash{};
    std::array<uint8_t, 20> peer_id{};
    uint16_t port = 0;
    uint64_t uploaded = 0;
    uint64_t downloaded = 0;
    uint64_t left = 0;
    size_t tracker_index = 0;
    AnnounceEvent event = AnnounceEvent::None;
    uint32_t numwant = kNumWant;
    // How long the torrent waits after this announce fails before it asks
    // the tracker again (shown in the tracker row).
    uint32_t retry_after_failure_sec = 300;
};

// What a tracker answered, by either protocol.
struct AnnounceResult {
    uint32_t seeders = 0;
    uint32_t leechers = 0;
    uint32_t interval = 0;
    // The tracker's "min interval" in seconds, 0 when it gave none (the UDP
    // protocol has none).
    uint32_t min_interval = 0;
    std::vector<SocketAddress> peers;
    // Our own listening address as the tracker would list it (the local end
    // of the announce and the announced port), when known. Trackers list
    // the announcing client among the peers; a session with ourselves would
    // hold a claimed piece that can never arrive.
    std::optional<SocketAddress> self_address;
};

// Why an announce failed, by the step that failed. The words shown in the
// tracker row are made by the application (the engine's RecordTexts).
enum class TrackerError : uint8_t {
    UnsupportedScheme,      // neither http(s):// nor udp://
    HttpConnectFailed,      // no HTTP answer (refused address, time-out, error status)
    HttpBodyReadFailed,     // the answer's body could not be read
    EmptyBody,              // the answer has no body
    Malformed,              // the body is no bencode; `reader` holds the reader's failure
    NotDictionary,          // the body is bencode but no dictionary
    UdpBadUrl,              // the scheme is neither "udp://" nor "UDP://"
    UdpResolveFailed,       // no host and port, or the name gives no address
    UdpSocketFailed,        // no socket
    UdpConnectFailed,       // the address is refused, the interface is missing or connect failed
    UdpConnectSendFailed,   // the connect request was not sent
    UdpConnectTimeout,      // no connect response
    UdpConnectShort,        // a connect response under 16 bytes
    UdpConnectMismatch,     // a connect response of another action or transaction
    UdpAnnounceSendFailed,  // the announce request was not sent
    UdpAnnounceTimeout,     // no announce response
    UdpAnnounceShort,       // an announce response under 20 bytes
    UdpAnnounceError,       // the tracker answered with its error action
};
struct TrackerFailure {
    TrackerError kind = TrackerError::HttpConnectFailed;
    BencodeFailure reader;  // Malformed: the bencode reader's failure
    bool operator==(const TrackerFailure&) const = default;
};
inline std::unexpected<TrackerFailure> tracker_fail(TrackerError kind, BencodeFailure reader = {}) {
    return std::unexpected<TrackerFailure>(TrackerFailure{kind, std::move(reader)});
}
// "UnsupportedScheme", "UdpConnectTimeout", ...: the kind's name, for
// neutral texts, logs and test output.
std::string_view tracker_error_name(TrackerError kind);
std::ostream& operator<<(std::ostream& out, const TrackerFailure& failure);

// What one announce leaves in the tracker's row: the counts the tracker
// gave, or why the announce failed (the counts are 0 then).
struct TrackerReport {
    std::optional<TrackerFailure> failure;
    uint32_t seeders = 0;
    uint32_t leechers = 0;
    bool operator==(const TrackerReport&) const = default;
};

inline constexpr size_t kMaxTrackerBody = 262144;  // HTTP body bytes read at most
inline constexpr size_t kUdpReceiveBuffer = 1500;  // longer datagrams are cut
inline constexpr uint64_t kUdpProtocolId = 0x41727101980ull;
inline constexpr uint32_t kDefaultInterval = 1800;

// Whole 6-byte groups in input order; drops 0.0.0.0, 127.x.x.x and port 0.
// Trailing bytes that do not fill a group are ignored; duplicates stay.
std::vector<SocketAddress> parse_compact_peers(std::span<const uint8_t> bytes);

// The IPv6 form (BEP 7): 16 bytes of address and 2 of port per peer; drops
// ::, ::1, the IPv4-mapped forms of 0.0.0.0 and 127.x.x.x, and port 0.
std::vector<SocketAddress> parse_compact_peers6(std::span<const uint8_t> bytes);

// Interval as shown: values below 61 become 60.
uint32_t clamp_interval(uint32_t interval);

// The announce URL: the trimmed tracker URL, "?" or "&", then the query.
std::string build_http_announce_url(std::string_view trimmed_url, const AnnounceRequest& request);

// The body of an HTTP tracker answer (already cut to kMaxTrackerBody): an
// AnnounceResult or why it is none.
Result<AnnounceResult, TrackerFailure> parse_http_tracker_body(std::span<const uint8_t> body);

std::array<uint8_t, 16> build_udp_connect_request(uint32_t transaction_id);
// The connection id, or UdpConnectShort / UdpConnectMismatch.
Result<uint64_t, TrackerFailure> parse_udp_connect_response(std::span<const uint8_t> datagram,
                                                            uint32_t transaction_id);
std::array<uint8_t, 98> build_udp_announce_request(uint64_t connection_id, uint32_t transaction_id,
                                                   uint32_t key, const AnnounceRequest& request);
// The transaction id of the answer is not examined.
// A tracker reached over IPv6 lists its peers in the 18-byte form.
Result<AnnounceResult, TrackerFailure> parse_udp_announce_response(
    std::span<const uint8_t> datagram, bool over_ipv6 = false);

}  // namespace velmora
