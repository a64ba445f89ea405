// HTTP(S) GET over libcurl for tracker announces and web seeds: TLS
// certificates verified, at most 5 redirects, the client's User-Agent, and
// the address guard applied to every address actually connected to (after
// name resolution and after every redirect). One HttpAgent per thread; it
// keeps its connections for reuse across requests. Not shared between
// threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bt_engine/net/address_guards.hpp"
#include "bt_engine/net/network_binding.hpp"
#include "common/result.hpp"

namespace velmora {

inline constexpr std::string_view kHttpUserAgent = "VelmoraBitTorrent/1.1.0";

struct HttpOptions {
    long connect_timeout_ms = 5000;
    long total_timeout_ms = 0;         // 0: none (the read time-out still applies)
    long read_timeout_ms = 0;          // no bytes for this long ends the request; 0: none
    std::vector<std::string> headers;  // "Range: bytes=0-99"
    // Receive buffer of the transfer; 0 keeps libcurl's 16 KiB. Bulk bodies
    // take fewer reads and callbacks with a larger one.
    long receive_buffer_bytes = 0;
    // Asked about every 200 ms, also while nothing arrives; false ends the
    // request at once (an HttpErrorKind::Stopped failure). Empty: never.
    std::function<bool()> keep_going;
};

enum class HttpErrorKind : uint8_t {
    Connect,
    BlockedAddress,
    Timeout,
    Status,
    Body,
    Other,
    Stopped
};

struct HttpResponse {
    long status = 0;
    bool stopped_by_sink = false;  // the sink returned false: it had all it wanted
    std::string local_ip;          // our end of the last connection used ("198.51.100.1")
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Other;
    long status = 0;
    std::string detail;
};

// Receives body bytes as they arrive; return false to stop the transfer
// once the sink has all it wants (the request then succeeds with
// stopped_by_sink set). A transfer that breaks off inside the body is an
// HttpErrorKind::Body failure.
using HttpBodySink = std::function<bool(std::span<const uint8_t>)>;

class HttpAgent {
  public:
    // `guards`: whether the connect-time address guard applies (it does by
    // default). `binding` (kept, not owned): every connection is tied to its
    // interface, and none is made while the interface is missing.
    explicit HttpAgent(AddressGuards guards = {}, const NetworkBinding* binding = nullptr);
    ~HttpAgent();
    HttpAgent(const HttpAgent&) = delete;
    HttpAgent& operator=(const HttpAgent&) = delete;

    // Streams the body of a GET into `sink`. Statuses of 400 and above are an
    // HttpErrorKind::Status failure.
    std::expected<HttpResponse, HttpError> get(const std::string& url, const HttpOptions& options,
                                               const HttpBodySink& sink);

    // Status of the response whose body is arriving: callable from inside
    // the sink, so a caller can refuse a body before using any of it.
    long response_status() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
