#include "platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "common/unique_fd.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempInfix = ".tmp-";
constexpr size_t kTempRandomLength = 6;  // the XXXXXX of `<name>.tmp-XXXXXX`
constexpr int kTempNameAttempts = 64;

// Errors that mean no file may be created or renamed here, unlike a full disk, for example.
bool refused_by_folder(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

// Creates the temporary under a fresh name, as mkostemp does, but with
// `mode`, so that the kernel applies the umask to it; `temp` gets its name.
UniqueFd create_temporary(const fs::path& path, mode_t mode, std::string& temp, int& error) {
    static constexpr std::string_view kLetters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::uniform_int_distribution<size_t> pick(0, kLetters.size() - 1);
    error = EEXIST;
    for (int attempt = 0; attempt < kTempNameAttempts && error == EEXIST; ++attempt) {
        temp = path.native() + std::string(kTempInfix);
        for (size_t i = 0; i < kTempRandomLength; ++i) temp += kLetters[pick(random)];
        UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (fd.valid()) return fd;
        error = errno;
    }
    return UniqueFd();
}

}  // namespace

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            // A signal interrupted the call before anything was written, so the same bytes are
            // tried again.
            if (errno == EINTR) continue;
            return errno;
        }
        // Without progress the loop would never end.
        if (n == 0) return EIO;
        data.remove_prefix(size_t(n));
    }
    return 0;
}

void sync_directory(const fs::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) ::fsync(fd.get());
}

std::string ReplaceFailure::message() const {
    return std::strerror(error);
}

ReplaceFailure replace_file_atomically(const fs::path& path, std::string_view data, mode_t mode,
                                       UmaskRule umask) {
    std::string temp;
    int error = 0;
    UniqueFd fd = create_temporary(path, mode, temp, error);
    if (!fd.valid()) return {error, refused_by_folder(error)};
    error = write_all(fd.get(), data);
    if (error == 0 && umask == UmaskRule::Ignore && ::fchmod(fd.get(), mode) != 0) error = errno;
    if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
    const int closed = fd.close();
    if (error == 0) error = closed;
    if (error != 0) {
        ::unlink(temp.c_str());
        return {error, false};
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        error = errno;
        ::unlink(temp.c_str());
        return {error, refused_by_folder(error)};
    }
    sync_directory(path.parent_path());
    return {};
}

void remove_replace_leftovers(const fs::path& path) {
    const std::string prefix = path.filename().native() + std::string(kTempInfix);
    std::error_code ec;
    // If the folder cannot be opened, `ec` takes the error and the loop has no entries.
    for (const auto& entry : fs::directory_iterator(path.parent_path(), ec)) {
        const std::string name = entry.path().filename().native();
        if (name.size() != prefix.size() + kTempRandomLength || !name.starts_with(prefix)) continue;
        const bool random_part = std::all_of(name.begin() + ptrdiff_t(prefix.size()), name.end(),
                                             [](char c) { return std::isalnum(uint8_t(c)) != 0; });
        std::error_code type_ec;
        // is_regular_file follows links, hence the separate symlink test.
        if (random_part && entry.is_regular_file(type_ec) && !entry.is_symlink(type_ec)) {
            ::unlink(entry.path().c_str());
        }
    }
}

}  // namespace velmora
