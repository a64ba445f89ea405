// The DHT as the engine sees it: one node per process, started with the
// engine on UDP at the listen port (see dht_node.hpp), asked by engine_tick
// to look up active tasks. The node publishes what it finds into the task's
// runtime itself: peer addresses into its candidates by the same rules as
// tracker results, and its progress into TorrentRuntime::dht.
//
// Handshake hook: BEP 5 marks DHT support with bit 0x01 of reserved byte 7
// of the peer handshake. Setting it belongs with the session's own reserved
// bytes (the magnet metadata work); it should be set exactly when
// TransferEngine::dht_running() is true, and a remote's PORT message (id 9)
// may then hand its node to ping_node().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "bt_engine/net/network_binding.hpp"
#include "bt_engine/net/socket_address.hpp"
#include "model/records.hpp"

namespace velmora {

struct TorrentRuntime;

inline constexpr uint8_t kDhtReservedByte = 7;
inline constexpr uint8_t kDhtReservedBit = 0x01;

class DhtService {
  public:
    virtual ~DhtService() = default;
    // Asks for a get_peers lookup and announce of the task (non-blocking;
    // the node checks the task's metadata for private = 1 first).
    virtual void lookup(const InfoHashBytes& info_hash, std::weak_ptr<TorrentRuntime> runtime) = 0;
    // A node learnt elsewhere (a peer's PORT message): pinged, added if it answers.
    virtual void ping_node(const SocketAddress& node) = 0;
    // Nodes in the routing table now.
    virtual size_t node_count() const = 0;
    // Ends the node's thread (bounded) and saves its state.
    virtual void stop() = 0;
};

// Starts the process's DHT node on a UDP port, its socket tied to the
// binding's interface, or returns null (the engine is built with one:
// swarm_engine_options() gives the real node).
using DhtStarter = std::function<std::shared_ptr<DhtService>(
    uint16_t port, std::shared_ptr<const NetworkBinding> binding)>;

}  // namespace velmora
