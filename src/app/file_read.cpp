#include "app/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "bencode/torrent_import.hpp"
#include "common/unique_fd.hpp"

namespace velmora {

namespace {
std::string system_text(int error) {
    return std::system_category().message(error);
}
}  // namespace

Result<std::vector<uint8_t>> read_torrent_source(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO with no writer must not hang the interface.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return fail(system_text(errno));
    constexpr size_t kLimit = kMaxTorrentFileBytes + 1;
    std::vector<uint8_t> data;
    uint8_t buffer[65536];
    while (data.size() < kLimit) {
        size_t want = std::min(sizeof buffer, kLimit - data.size());
        ssize_t got = ::read(fd.get(), buffer, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(system_text(errno));
        }
        if (got == 0) break;
        data.insert(data.end(), buffer, buffer + got);
    }
    return data;
}

}  // namespace velmora
