// The one network interface every socket of the engine is tied to (the
// settings' bind_interface), or none. The owner names the interface; the
// engine looks at it again at every tick (refresh), and each place that
// opens a socket ties it here before it connects, binds or sends: with
// SO_BINDTODEVICE, or, where the system refuses that (EPERM: an old kernel
// without CAP_NET_RAW), by binding to the interface's own address. While the
// interface is missing or down nothing is opened at all: no socket ever
// goes out unbound in its place.
//
// Shared by the engine, every runtime, the listener and the DHT node; its
// mutex is a leaf (never held with another lock, nor across I/O).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace velmora {

// What the system says of one interface.
struct InterfaceState {
    bool present = false;
    bool up = false;  // administratively up and running (carrier)
    std::vector<in_addr> ipv4;
    std::vector<in6_addr> ipv6;  // link-local ones left out
};

// Reads an interface's state; the real one asks the kernel (getifaddrs,
// SIOCGIFFLAGS). Tests pass their own.
using InterfaceProbe = std::function<InterfaceState(const std::string& name)>;
InterfaceState probe_interface(const std::string& name);

// How a socket was tied.
enum class TieKind : uint8_t {
    Unbound,  // no interface is set: the socket goes wherever routes lead
    Device,   // SO_BINDTODEVICE
    Address,  // bound to `address` (the caller's port goes into it)
};

struct SocketTie {
    TieKind kind = TieKind::Unbound;
    sockaddr_storage address{};
    socklen_t length = 0;
};

class NetworkBinding {
  public:
    explicit NetworkBinding(std::string name = {}, InterfaceProbe probe = {});

    // The settings' name ("" for any); a new name is looked at at once.
    void set_interface(const std::string& name);
    // Looks at the interface again (the engine's tick).
    void refresh();

    std::string name() const;
    // An interface is set.
    bool bound() const;
    // Nothing may be sent: an interface is set and it is missing or down.
    bool missing() const;
    // Moves on whenever the name changes or the interface goes or comes
    // back: sockets tied under an older one are closed by their owners
    // (sessions end, listeners bind again).
    uint64_t generation() const { return generation_.load(); }

    // Ties a new socket of `family` to the interface before it connects or
    // binds. Address: the caller binds to `address` (with its own port)
    // instead of the wildcard. Error: the interface is missing or down, or
    // has no address of the family; nothing may be sent on the socket.
    Result<SocketTie> tie(int fd, int family) const;
    // tie() for an outgoing socket: the fallback's address bound with port 0.
    Result<void> tie_outgoing(int fd, int family) const;
    // The interface's addresses for listeners without SO_BINDTODEVICE: each
    // one bound on its own (IPv6 ones only with IPv6 set).
    std::vector<SocketTie> listen_addresses() const;

  private:
    void refresh_locked();

    InterfaceProbe probe_;
    mutable std::mutex mutex_;
    std::string name_;
    InterfaceState state_;
    std::atomic<bool> bound_{false};
    std::atomic<bool> missing_{false};
    std::atomic<uint64_t> generation_{0};
};

}  // namespace velmora
