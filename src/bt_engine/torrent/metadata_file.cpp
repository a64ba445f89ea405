#include "bt_engine/torrent/metadata_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "bt_engine/wire/extension_wire.hpp"
#include "common/hex.hpp"
#include "common/sha1.hpp"
#include "common/unique_fd.hpp"
#include "platform/file_io.hpp"

namespace velmora {

namespace {

std::string system_error_text() {
    return std::string(std::strerror(errno));
}

}  // namespace

std::filesystem::path metadata_file_path(const std::filesystem::path& state_folder,
                                         const InfoHashBytes& info_hash) {
    return state_folder / "metadata" / (to_hex(info_hash) + ".info");
}

Result<std::vector<uint8_t>> read_metadata_file(const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) return fail(system_error_text());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(system_error_text());
    if (!S_ISREG(info.st_mode)) return fail(std::string("not a regular file"));
    if (info.st_size < 0 || static_cast<uint64_t>(info.st_size) > kMaxMetadataSize)
        return fail(std::string("too large"));
    std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(system_error_text());
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

std::optional<std::vector<uint8_t>> load_verified_metadata(const std::filesystem::path& file,
                                                           const InfoHashBytes& info_hash) {
    auto bytes = read_metadata_file(file);
    if (!bytes || bytes->empty() || sha1(*bytes) != info_hash) return std::nullopt;
    return std::move(*bytes);
}

Result<void> write_metadata_file(const std::filesystem::path& state_folder,
                                 const InfoHashBytes& info_hash, std::span<const uint8_t> info) {
    const std::filesystem::path target = metadata_file_path(state_folder, info_hash);
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    if (error) return fail(error.message());
    const ReplaceFailure written = replace_file_atomically(
        target, std::string_view(reinterpret_cast<const char*>(info.data()), info.size()));
    if (!replaced(written)) return fail(written.message());
    return {};
}

void remove_metadata_file(const std::filesystem::path& state_folder,
                          const InfoHashBytes& info_hash) {
    std::error_code ignored;
    std::filesystem::remove(metadata_file_path(state_folder, info_hash), ignored);
}

}  // namespace velmora
