// Fake servers for the engine tests: a TCP listener that hands each HTTP
// request head to a handler (under the fake trackers and the fake mirror), a
// tiny HTTP server with canned replies, and a scripted UDP server. Each runs
// on its own thread, bound to a loopback (or lab) address. All waits are
// bounded; the destructor stops and joins the thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmora::testing {

// `address`: an IPv4 or (with a colon) an IPv6 literal.
inline int bind_socket(int type, const char* address, uint16_t& port_out) {
    const bool v6 = std::string_view(address).find(':') != std::string_view::npos;
    int fd = socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage a{};
    socklen_t len = 0;
    if (v6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
        a6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, address, &a6->sin6_addr);
        len = sizeof(sockaddr_in6);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
        a4->sin_family = AF_INET;
        inet_pton(AF_INET, address, &a4->sin_addr);
        len = sizeof(sockaddr_in);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        close(fd);
        return -1;
    }
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_out = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    return fd;
}

// Sends all of `data`, or stops at the first error.
inline void send_all(int client, std::string_view data) {
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = send(client, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

// The request target of a request head ("GET /a?b HTTP/1.1" -> "/a?b").
inline std::string request_target(const std::string& head) {
    const size_t sp1 = head.find(' ');
    const size_t sp2 = head.find(' ', sp1 + 1);
    return head.substr(sp1 + 1, sp2 - sp1 - 1);
}

// The value of header `name` in a request head; "" when absent.
inline std::string header_value(const std::string& head, const std::string& name) {
    const size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const size_t start = at + name.size() + 4;
    return head.substr(start, head.find("\r\n", start) - start);
}

// Accepts one connection at a time, reads its request head (at most 64 KiB,
// 2 s per read) and hands the socket and the head to `serve`; the socket is
// closed after. A connection that ends before a whole head is dropped.
class FakeHttpListener {
  public:
    using Serve = std::function<void(int client, const std::string& head)>;

    explicit FakeHttpListener(Serve serve, const char* address = "127.0.0.1")
        : serve_(std::move(serve)) {
        fd_ = bind_socket(SOCK_STREAM, address, port_);
        if (fd_ >= 0 && listen(fd_, 16) == 0) thread_ = std::thread([this] { run(); });
    }
    ~FakeHttpListener() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return thread_.joinable(); }
    uint16_t port() const { return port_; }
    // True once the owner is being destroyed: a handler that waits on
    // purpose stops waiting.
    bool stopping() const { return stop_; }

  private:
    void run() {
        // Bounded: at most 10 minutes of polling even if never stopped.
        for (int tick = 0; tick < 6000 && !stop_; ++tick) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            timeval tv{2, 0};
            setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            if (const auto head = read_head(client)) serve_(client, *head);
            close(client);
        }
    }

    static std::optional<std::string> read_head(int client) {
        std::string raw;
        char buffer[4096];
        while (raw.find("\r\n\r\n") == std::string::npos && raw.size() < 65536) {
            const ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) return std::nullopt;
            raw.append(buffer, static_cast<size_t>(n));
        }
        return raw;
    }

    Serve serve_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Answers every request with whatever the handler returns (a complete raw
// HTTP response); the handler gets the request target and the number of the
// request (from 0). Every response closes its connection.
class FakeHttpServer {
  public:
    using Handler = std::function<std::string(const std::string& target, int index)>;

    explicit FakeHttpServer(Handler handler, const char* address = "127.0.0.1")
        : handler_(std::move(handler)),
          listener_([this](int client, const std::string& head) { serve(client, head); }, address) {
    }
    bool ok() const { return listener_.ok(); }
    uint16_t port() const { return listener_.port(); }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    static std::string response(int status, const std::string& body,
                                const std::string& extra_headers = "") {
        return "HTTP/1.1 " + std::to_string(status) +
               " X\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
    }

  private:
    void serve(int client, const std::string& head) {
        int index;
        {
            std::lock_guard lock(mutex_);
            index = static_cast<int>(requests_.size());
            requests_.push_back(head);
        }
        send_all(client, handler_(request_target(head), index));
        shutdown(client, SHUT_WR);
    }

    Handler handler_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    FakeHttpListener listener_;  // last: its thread stops before the rest goes
};

// Answers each received datagram with what the script returns (nothing when
// the script returns nullopt); the script gets the datagram and its number.
class FakeUdpTracker {
  public:
    using Datagram = std::vector<uint8_t>;
    using Script = std::function<std::optional<Datagram>(const Datagram& received, int index)>;

    explicit FakeUdpTracker(Script script, const char* address = "127.0.0.1")
        : script_(std::move(script)) {
        fd_ = bind_socket(SOCK_DGRAM, address, port_);
        if (fd_ >= 0) thread_ = std::thread([this] { run(); });
    }
    ~FakeUdpTracker() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    uint16_t port() const { return port_; }
    std::vector<Datagram> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

  private:
    void run() {
        for (int tick = 0; tick < 6000 && !stop_; ++tick) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            uint8_t buffer[2048];
            sockaddr_storage from{};
            socklen_t from_len = sizeof from;
            ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                                 &from_len);
            if (n < 0) continue;
            Datagram d(buffer, buffer + n);
            int index;
            {
                std::lock_guard lock(mutex_);
                index = static_cast<int>(received_.size());
                received_.push_back(d);
            }
            if (auto reply = script_(d, index)) {
                sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from),
                       from_len);
            }
        }
    }

    Script script_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Datagram> received_;
    std::thread thread_;
};

inline void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
}
inline uint32_t get_be32(const std::vector<uint8_t>& in, size_t at) {
    return (uint32_t{in[at]} << 24) | (uint32_t{in[at + 1]} << 16) | (uint32_t{in[at + 2]} << 8) |
           in[at + 3];
}
inline uint64_t get_be64(const std::vector<uint8_t>& in, size_t at) {
    return (uint64_t{get_be32(in, at)} << 32) | get_be32(in, at + 4);
}

}  // namespace velmora::testing
