// The remote-control HTTP server (libmicrohttpd): a listening thread and one
// thread per connection (at most kMaxConnections, kMaxConnectionsPerAddress
// from one address), so a request waiting on the interface thread or a
// wrong password's delay holds up only its own connection. Each connection
// thread reads one request, asks the gate (rpc/http_gate.hpp), and either
// answers at once, serves the page, or hands the body to the inbox and
// waits for the interface thread's answer.
//
// Deadlines: a connection idle for kIdleTimeout is closed; a request whose
// headers and body have not arrived within kRequestDeadline is closed; an
// answer not made within kAnswerDeadline is a 503.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "rpc/http_gate.hpp"
#include "rpc/inbox.hpp"

namespace velmora::rpc {

inline constexpr unsigned kMaxConnections = 64;
inline constexpr unsigned kMaxConnectionsPerAddress = 16;
inline constexpr std::chrono::seconds kIdleTimeout{15};
inline constexpr std::chrono::seconds kRequestDeadline{60};
inline constexpr std::chrono::seconds kAnswerDeadline{30};

struct ServerOptions {
    std::string bind_address = "127.0.0.1";
    uint16_t port = 9091;
};

class RpcServer {
  public:
    // Starts listening; an error text when the address does not parse or
    // the port cannot be bound.
    static Result<std::unique_ptr<RpcServer>> start(const ServerOptions& options,
                                                    std::shared_ptr<HttpGate> gate,
                                                    std::shared_ptr<RpcInbox> inbox);
    ~RpcServer();
    RpcServer(const RpcServer&) = delete;
    RpcServer& operator=(const RpcServer&) = delete;

    // The port actually bound (options.port 0 picks a free one).
    uint16_t port() const { return port_; }

    struct Impl;

  private:
    RpcServer() = default;
    std::unique_ptr<Impl> impl_;
    uint16_t port_ = 0;
};

// True for 127.0.0.0/8 and ::1 (and "localhost").
bool is_loopback_address(const std::string& address);

}  // namespace velmora::rpc
