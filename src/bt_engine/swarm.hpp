// Registration of the swarm side of the engine: the peer task seam, the
// tracker task seam and the seeding listener. Called once at process start
// on the interface thread, before the TransferEngine is created (its
// constructor starts the listener through the installed starter).
#pragma once

namespace velmora {

void install_swarm();

}  // namespace velmora
