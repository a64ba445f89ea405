// The TCP listening socket of incoming peer connections: dual stack (one
// IPv6 socket on :: that also takes IPv4 connections, reported as
// IPv4-mapped addresses), or IPv4 alone on 0.0.0.0 where the machine has no
// IPv6. Non-blocking, close-on-exec, SO_REUSEADDR.
#pragma once

#include <cstdint>

#include "common/result.hpp"

namespace velmora {

struct ListenSocket {
    int fd = -1;
    uint16_t port = 0;  // the bound port (port 0 asks the kernel for one)
    bool dual_stack = false;
};

// The caller owns the descriptor. Error: "socket", "bind" or "getsockname".
Result<ListenSocket> open_listen_socket(uint16_t port);

}  // namespace velmora
