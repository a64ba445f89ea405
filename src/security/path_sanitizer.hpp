// Turns the path components a torrent names (hostile input) into one safe
// relative path joined with "/", with a safety state and an optional note.
// Pure function; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "security/file_safety.hpp"

namespace velmora {

struct PathSanitizeResult {
    std::string path;
    std::optional<std::string> note;
    FileSafetyState state = FileSafetyState::Safe;
};

PathSanitizeResult sanitize_relative_path(const std::vector<std::string>& components);

}  // namespace velmora
