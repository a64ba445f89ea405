// The swarm side of the engine: the peer, tracker and web seed task seams,
// the seeding listener and the DHT node, as the options a front end builds
// its engine with (both front ends hand them to ClientApp). Tests build
// engines with fakes instead.
#pragma once

#include "bt_engine/engine.hpp"

namespace velmora {

// Options with the real task seams, listener and DHT node; the other
// fields keep their defaults.
EngineOptions swarm_engine_options();

// Soft RLIMIT_NOFILE = hard; false when the system refuses. Sessions,
// announces, web seeds and payload files all take descriptors; the usual
// soft limit of 1,024 is far below what the system allows.
bool raise_open_file_limit();

}  // namespace velmora
