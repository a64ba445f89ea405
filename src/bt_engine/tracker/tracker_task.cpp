#include "bt_engine/tracker/tracker_task.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "bt_engine/net/http_client.hpp"
#include "bt_engine/torrent/runtime.hpp"
#include "bt_engine/torrent/task_settings.hpp"
#include "bt_engine/tracker/announce_schedule.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "security/url_guard.hpp"

namespace velmora {

namespace {

uint32_t random_u32() {
    uint32_t value = 0;
    if (getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
    // The kernel always has entropy after boot; this path is a last resort.
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    return static_cast<uint32_t>(ticks) ^ static_cast<uint32_t>(static_cast<uint64_t>(ticks) >> 32);
}

// One key for the life of the process: trackers may use it to tell our
// announces apart when our address changes.
uint32_t process_key() {
    static const uint32_t key = random_u32();
    return key;
}

// "host:port" or "[v6]:port", split at the last colon. The port is 1 to 5
// decimal digits whose value is checked before it is narrowed.
bool split_host_port(std::string_view text, std::string& host, uint16_t& port) {
    std::string_view host_part;
    std::string_view port_part;
    if (text.starts_with('[')) {
        const size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host_part = text.substr(1, close - 1);
        port_part = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return false;
        host_part = text.substr(0, colon);
        port_part = text.substr(colon + 1);
    }
    if (host_part.empty() || host_part.find('\0') != std::string_view::npos) return false;
    if (port_part.empty() || port_part.size() > 5) return false;
    uint32_t value = 0;
    for (char c : port_part) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');  // at most 99999: no overflow
    }
    if (value > 65535) return false;
    host.assign(host_part);
    port = static_cast<uint16_t>(value);
    return true;
}

// Receives one datagram; retries only on signal interruption (bounded).
ssize_t receive_datagram(int fd, uint8_t* buffer, size_t size) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t n = recv(fd, buffer, size, 0);
        if (n >= 0 || errno != EINTR) return n;
    }
    return -1;
}

bool send_all(int fd, std::span<const uint8_t> datagram) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t n = send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<size_t>(n) == datagram.size();
        if (errno != EINTR) return false;
    }
    return false;
}

}  // namespace

Result<AnnounceResult, TrackerFailure> announce(const AnnounceRequest& request,
                                                const AddressGuards& guards,
                                                const NetworkBinding* binding) {
    const std::string lower = ascii_lower(trim_unicode(request.url));
    if (lower.starts_with("udp://")) return udp_announce(request, guards, binding);
    if (lower.starts_with("http://") || lower.starts_with("https://"))
        return http_announce(request, guards, binding);
    return tracker_fail(TrackerError::UnsupportedScheme);
}

Result<AnnounceResult, TrackerFailure> http_announce(const AnnounceRequest& request,
                                                     const AddressGuards& guards,
                                                     const NetworkBinding* binding) {
    const std::string url = build_http_announce_url(trim_unicode(request.url), request);

    HttpOptions options;
    options.connect_timeout_ms = kHttpTrackerConnectTimeoutMs;
    options.total_timeout_ms = kHttpTrackerTimeoutMs;

    std::vector<uint8_t> body;
    const HttpBodySink sink = [&body](std::span<const uint8_t> chunk) {
        const size_t room = kMaxTrackerBody - body.size();
        const size_t take = std::min(room, chunk.size());
        body.insert(body.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
        return take == chunk.size();  // the rest of an oversized body is never read
    };

    HttpAgent agent(guards, binding);
    auto response = agent.get(url, options, sink);
    if (!response) {
        if (response.error().kind == HttpErrorKind::Body)
            return tracker_fail(TrackerError::HttpBodyReadFailed);
        return tracker_fail(TrackerError::HttpConnectFailed);
    }
    auto result = parse_http_tracker_body(body);
    if (result) result->self_address = SocketAddress::parse(response->local_ip, request.port);
    return result;
}

std::optional<SocketAddress> udp_tracker_address(std::span<const SocketAddress> resolved,
                                                 uint16_t port) {
    // IPv4 when the name has it (as before IPv6 was spoken), else IPv6.
    for (bool v6 : {false, true}) {
        for (SocketAddress address : resolved) {
            if (address.is_v6 != v6) continue;
            address.port = port;
            return address;
        }
    }
    return std::nullopt;
}

Result<AnnounceResult, TrackerFailure> udp_announce(const AnnounceRequest& request,
                                                    const AddressGuards& guards,
                                                    const NetworkBinding* binding) {
    // Not even the name is looked up while the interface is gone.
    if (binding != nullptr && binding->missing())
        return tracker_fail(TrackerError::UdpConnectFailed);
    const std::string_view url = trim_unicode(request.url);
    if (!url.starts_with("udp://") && !url.starts_with("UDP://"))
        return tracker_fail(TrackerError::UdpBadUrl);
    std::string_view authority = url.substr(6);
    authority = authority.substr(0, authority.find('/'));

    std::string host;
    uint16_t port = 0;
    if (!split_host_port(authority, host, port))
        return tracker_fail(TrackerError::UdpResolveFailed);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* resolved = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &resolved) != 0 || resolved == nullptr) {
        return tracker_fail(TrackerError::UdpResolveFailed);
    }
    std::vector<SocketAddress> addresses;
    for (addrinfo* ai = resolved; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        sockaddr_storage storage{};
        std::memcpy(&storage, ai->ai_addr, ai->ai_addrlen);
        if (auto address = SocketAddress::from_sockaddr(storage)) addresses.push_back(*address);
    }
    freeaddrinfo(resolved);
    auto chosen = udp_tracker_address(addresses, port);
    if (!chosen) return tracker_fail(TrackerError::UdpResolveFailed);
    sockaddr_storage tracker{};
    const socklen_t tracker_length = chosen->to_sockaddr(tracker);
    const bool over_ipv6 = chosen->is_v6;

    UniqueFd fd(socket(tracker.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return tracker_fail(TrackerError::UdpSocketFailed);
    if (binding != nullptr && !binding->tie_outgoing(fd.get(), tracker.ss_family))
        return tracker_fail(TrackerError::UdpConnectFailed);
    timeval timeout{};
    timeout.tv_sec = kUdpTrackerTimeoutMs / 1000;
    timeout.tv_usec = (kUdpTrackerTimeoutMs % 1000) * 1000;
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    // The name may resolve to this machine or the local network although the
    // URL passed the textual guard.
    if (guards.connect_guard() &&
        is_blocked_socket_address(reinterpret_cast<const sockaddr*>(&tracker))) {
        return tracker_fail(TrackerError::UdpConnectFailed);
    }
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&tracker), tracker_length) != 0) {
        return tracker_fail(TrackerError::UdpConnectFailed);
    }

    // A fresh transaction id per exchange, so a forged answer cannot guess it.
    const uint32_t transaction_id = random_u32();
    if (!send_all(fd.get(), build_udp_connect_request(transaction_id)))
        return tracker_fail(TrackerError::UdpConnectSendFailed);

    std::array<uint8_t, 16> connect_buffer{};
    const ssize_t connect_len =
        receive_datagram(fd.get(), connect_buffer.data(), connect_buffer.size());
    if (connect_len < 0) return tracker_fail(TrackerError::UdpConnectTimeout);
    auto connection_id = parse_udp_connect_response(
        std::span<const uint8_t>(connect_buffer.data(), static_cast<size_t>(connect_len)),
        transaction_id);
    if (!connection_id) return std::unexpected(connection_id.error());

    if (!send_all(fd.get(), build_udp_announce_request(*connection_id, transaction_id,
                                                       process_key(), request))) {
        return tracker_fail(TrackerError::UdpAnnounceSendFailed);
    }
    std::array<uint8_t, kUdpReceiveBuffer> announce_buffer{};
    const ssize_t announce_len =
        receive_datagram(fd.get(), announce_buffer.data(), announce_buffer.size());
    if (announce_len < 0) return tracker_fail(TrackerError::UdpAnnounceTimeout);
    // Over IPv6 the tracker lists its peers in the 18-byte form.
    auto result = parse_udp_announce_response(
        std::span<const uint8_t>(announce_buffer.data(), static_cast<size_t>(announce_len)),
        over_ipv6);
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (result && getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &local_len) == 0) {
        result->self_address = SocketAddress::from_sockaddr(local);
        if (result->self_address) result->self_address->port = request.port;
    }
    return result;
}

void publish_announce(TorrentRuntime& runtime, size_t tracker_index,
                      const Result<AnnounceResult, TrackerFailure>& outcome,
                      uint32_t retry_after_failure_sec) {
    RuntimeLock lock(runtime);
    if (!lock.ok()) return;
    if (!outcome) {
        lock->tracker_updates.push_back(
            TrackerUpdate{{outcome.error(), 0, 0}, tracker_index, retry_after_failure_sec});
        return;
    }
    const AnnounceResult& result = *outcome;
    // The wait the torrent's schedule will keep (announce_schedule.hpp).
    const auto next = regular_announce_wait(result.interval, result.min_interval);
    lock->tracker_updates.push_back(TrackerUpdate{
        {std::nullopt, result.seeders, result.leechers}, tracker_index, uint32_t(next.count())});

    queue_peer_candidates(*lock, result.peers, result.self_address);
}

Result<AnnounceResult, TrackerFailure> tracker_task(const AnnounceRequest& request,
                                                    std::shared_ptr<TorrentRuntime> runtime) {
    const AddressGuards guards = runtime != nullptr ? runtime->settings->guards : AddressGuards{};
    Result<AnnounceResult, TrackerFailure> outcome =
        announce(request, guards, runtime != nullptr ? runtime->binding.get() : nullptr);
    if (runtime != nullptr)
        publish_announce(*runtime, request.tracker_index, outcome, request.retry_after_failure_sec);
    return outcome;
}

}  // namespace velmora
