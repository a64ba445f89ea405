// Outcome of the path and executable checks for one payload file. The task
// records carry it; the path sanitiser decides it.
#pragma once

#include <cstdint>

namespace velmora {

enum class FileSafetyState : uint8_t {
    Safe = 0,
    SanitizedPath = 1,
    ExecutableWarning = 2,
    BlockedTraversal = 3
};

}  // namespace velmora
