// Registration of the swarm side of the engine: the peer task seam, the
// tracker task seam, the seeding listener and the DHT node. Called once at
// process start on the interface thread, before the TransferEngine is
// created (its constructor starts the listener and the DHT node through the
// installed starters).
#pragma once

namespace velmora {

// Also raises the process's soft limit of open descriptors to its hard limit.
void install_swarm();

// Soft RLIMIT_NOFILE = hard; false when the system refuses.
bool raise_open_file_limit();

}  // namespace velmora
