// Why registering the client with the desktop failed: a kind and its detail.
// The interface makes the words (app/error_texts.hpp). Plain data.
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

enum class RegistrationError : uint8_t {
    HelperNotStarted,    // velmora-reg did not start; detail: the system's reason
    KeyWriteFailed,      // a registry key was not written; detail: the key
    DesktopEntryFailed,  // the desktop entry or mimeapps.list was not written; detail: the file
};
struct RegistrationFailure {
    RegistrationError kind = RegistrationError::KeyWriteFailed;
    std::string detail;
    bool operator==(const RegistrationFailure&) const = default;
};

}  // namespace velmora
