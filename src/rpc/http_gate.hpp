// The HTTP rules of the remote-control server, without sockets: which
// requests reach the RPC methods and which are answered at the door.
//
//   Host header     must name a whitelisted host or be an IP literal
//                   (DNS rebinding); 421 otherwise
//   blocked address more than kMaxAuthFailures wrong passwords within a
//                   minute block the address for kAuthBlockTime; 403
//   Basic auth      when a user name is set; 401 with WWW-Authenticate, and
//                   a wrong password is answered after kAuthFailureDelay
//   session id      POST /transmission/rpc without the current
//                   X-Transmission-Session-Id: 409 carrying the header
//   limits          headers above kMaxHeaderBytes: 431; a body above
//                   kMaxBodyBytes: 413
//
// GET / (and /transmission/web/) serve the page; POST /transmission/rpc is
// handed to the methods. The server's connection threads call check(); the
// gate guards its own state with a mutex and holds it over no I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora::rpc {

inline constexpr size_t kMaxBodyBytes = size_t(32) << 20;
inline constexpr size_t kMaxHeaderBytes = size_t(64) << 10;
inline constexpr size_t kMaxAuthFailures = 10;
inline constexpr std::chrono::seconds kAuthFailureWindow{60};
inline constexpr std::chrono::seconds kAuthBlockTime{60};
inline constexpr std::chrono::milliseconds kAuthFailureDelay{1000};
inline constexpr std::string_view kRpcPath = "/transmission/rpc";
inline constexpr std::string_view kSessionHeader = "X-Transmission-Session-Id";

struct HttpRequest {
    std::string method;  // "GET", "POST", ...
    std::string path;    // without the query
    // Names in lower case.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string peer;             // the client's address, as text
    size_t header_bytes = 0;      // names and values together
    bool body_too_large = false;  // the server stopped reading at kMaxBodyBytes

    const std::string* header(std::string_view lower_name) const;
};

struct HttpResponse {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // How long the server waits before answering (a wrong password).
    std::chrono::milliseconds delay{0};
};

struct GateSettings {
    std::string username;       // empty: no authentication
    std::string password_hash;  // rpc/password.hpp
    std::vector<std::string> host_whitelist;
    bool operator==(const GateSettings&) const = default;
};

enum class Route : uint8_t { Respond = 0, Rpc = 1, Page = 2 };

struct GateVerdict {
    Route route = Route::Respond;
    HttpResponse response;  // Respond only
};

class HttpGate {
  public:
    using Clock = std::chrono::steady_clock;

    HttpGate(GateSettings settings, std::string session_id);

    GateVerdict check(const HttpRequest& request, Clock::time_point now);
    // A finished RPC answer: JSON with the session id header.
    HttpResponse rpc_response(std::string json) const;

    void update(const GateSettings& settings);
    const std::string& session_id() const { return session_id_; }

  private:
    bool host_allowed(const HttpRequest& request) const;
    // True when the credentials are right; counts a failure otherwise.
    bool authorised(const HttpRequest& request, Clock::time_point now);
    bool blocked(const std::string& peer, Clock::time_point now);

    struct Failures {
        std::vector<Clock::time_point> times;  // within the last window
        Clock::time_point blocked_until{};
    };

    mutable std::mutex mutex_;
    GateSettings settings_;
    const std::string session_id_;
    std::unordered_map<std::string, Failures> failures_;
    // The last Authorization value that verified: PBKDF2 runs once per
    // change of credentials, not at every request of a remote that polls.
    std::string verified_authorization_;
};

// "host", "host:port", "[v6]:port" → the host part, lower case.
std::string host_of(std::string_view host_header);
bool is_ip_literal(std::string_view host);

}  // namespace velmora::rpc
