// Result<T>: how errors cross module boundaries. An operation that can fail
// returns either its value or the message text the caller shows or drops.
#pragma once

#include <expected>
#include <string>

namespace velmora {

template <typename T>
using Result = std::expected<T, std::string>;

// Failure with a message; `return fail("...")` converts to any Result<T>.
inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

}  // namespace velmora
