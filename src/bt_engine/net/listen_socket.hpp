// The TCP listening socket of incoming peer connections: dual stack (one
// IPv6 socket on :: that also takes IPv4 connections, reported as
// IPv4-mapped addresses), or IPv4 alone on 0.0.0.0 where the machine has no
// IPv6. Non-blocking, close-on-exec, SO_REUSEADDR.
#pragma once

#include <cstdint>
#include <vector>

#include "bt_engine/net/network_binding.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace velmora {

struct ListenSocket {
    UniqueFd fd;
    uint16_t port = 0;  // the bound port (port 0 asks the kernel for one)
    bool dual_stack = false;
};

// Error: "socket", "bind" or "getsockname".
Result<ListenSocket> open_listen_socket(uint16_t port);

// The listening sockets of a port tied to the binding's interface: one
// dual-stack socket with SO_BINDTODEVICE, or, where that is refused, one
// per address of the interface (IPv6 ones IPv6-only). Without an interface
// named, open_listen_socket's one. Error: the interface is missing or no
// socket could be bound.
Result<std::vector<ListenSocket>> open_tied_listen_sockets(uint16_t port,
                                                           const NetworkBinding* binding);

}  // namespace velmora
