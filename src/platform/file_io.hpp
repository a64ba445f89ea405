// Writing to a descriptor, and replacing a whole file atomically: the one
// place every module that writes a file of its own (the state file, the kept
// info dictionaries, a created .torrent, the desktop entry and
// mimeapps.list, the registry stand-in, the DHT's saved state) goes through,
// so they all keep the same guarantees. No state; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora {

// Writes all of `data` at the descriptor's position; 0 or the error number.
[[nodiscard]] int write_all(int fd, std::string_view data);

// Flushes a folder's entries (a rename into it) to the disk; best effort.
void sync_directory(const std::filesystem::path& dir);

struct ReplaceFailure {
    int error = 0;                // the system's error number
    bool folder_refused = false;  // the folder took no new file (as opposed to a failed write)
    std::string message() const;
};

// How a replacement's permissions come about: exactly the mode given (files
// private to the client), or the mode less the process's umask, as a file the
// user asked for gets from any tool.
enum class UmaskRule : uint8_t { Ignore = 0, Apply = 1 };

// Replaces `path` with `data`: a temporary with a unique name beside it
// (`<name>.tmp-XXXXXX`), written whole, given `mode` (less the umask under
// UmaskRule::Apply), flushed, renamed over the old file, then the folder
// flushed. A crash, a full disk or a second process writing the same file
// leaves the old file or a new one, never a truncated mix; a failure removes
// the temporary. A symbolic link at `path` is replaced, not followed
// (resolve it first to write through it). Returns 0 on success.
[[nodiscard]] ReplaceFailure replace_file_atomically(const std::filesystem::path& path,
                                                     std::string_view data, mode_t mode = 0600,
                                                     UmaskRule umask = UmaskRule::Ignore);
[[nodiscard]] inline bool replaced(const ReplaceFailure& result) {
    return result.error == 0;
}

// Removes the temporaries that a replacement of `path` killed midway left
// behind (regular files named as above, nothing else).
void remove_replace_leftovers(const std::filesystem::path& path);

}  // namespace velmora
