// Registration of the swarm side of the engine: the peer task seam, the
// tracker task seam, the seeding listener and the DHT node. Called once at
// process start on the interface thread, before the TransferEngine is
// created (its constructor starts the listener and the DHT node through the
// installed starters).
#pragma once

namespace velmora {

void install_swarm();

}  // namespace velmora
