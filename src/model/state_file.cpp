// The state file's handling on disk: where it lives, reading it whole,
// replacing it atomically, setting an unreadable one aside and repairing
// what a load finds. The format itself is state_file_writer.cpp and
// state_file_reader.cpp over the tables of state_file_schema.cpp.
#include "model/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <span>

#include "common/hex.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "common/uuid.hpp"
#include "model/state_file_schema.hpp"
#include "platform/file_io.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

void ignore_create_directories(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
}

enum class ReadOutcome : uint8_t { Ok, Missing, Unreadable };

ReadOutcome read_whole_file(const fs::path& path, std::string& out) {
    // Non-blocking open so that a FIFO planted at the path cannot hang start-up.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Unreadable;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return ReadOutcome::Unreadable;
    // Read straight into the result; the size is only a hint (the file may
    // still change), so read until end of file. The spare byte lets the
    // usual case see the end without growing.
    out.clear();
    size_t filled = 0;
    size_t capacity = size_t(info.st_size) + 1;
    bool done = false;
    ReadOutcome outcome = ReadOutcome::Ok;
    while (!done) {
        if (filled == capacity) capacity *= 2;
        out.resize_and_overwrite(capacity, [&](char* data, size_t size) {
            ssize_t n = ::read(fd.get(), data + filled, size - filled);
            if (n > 0) {
                filled += size_t(n);
            } else if (n == 0) {
                done = true;
            } else if (errno != EINTR) {
                outcome = ReadOutcome::Unreadable;
                done = true;
            }
            return filled;
        });
    }
    return outcome;
}

std::string timestamp_suffix() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32];
    size_t n = std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &local);
    return std::string(buffer, n);
}

// Moves an unreadable state file out of the way under a name that no other
// file holds, so the default state written next cannot destroy it.
bool preserve_unreadable(const fs::path& path) {
    std::string base = path.native() + ".corrupt-" + timestamp_suffix();
    for (int attempt = 1; attempt <= 1000; ++attempt) {
        std::string candidate = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) ==
            0) {
            return true;
        }
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) return false;
        // The file system cannot refuse to replace; check by hand instead.
        std::error_code ec;
        if (fs::exists(candidate, ec) || ec) continue;
        return ::rename(path.c_str(), candidate.c_str()) == 0;
    }
    return false;
}

// Rewrites an existing file where it stands, for a folder that refuses new
// files: written from the start, cut to the new length, flushed. Not atomic,
// so only the fallback.
Result<void> rewrite_in_place(const fs::path& path, std::string_view data) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) return fail(std::strerror(errno));
    struct stat info {};
    // Space first, so a full disk fails before a byte of the old content goes.
    bool ok = ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
              (data.empty() || ::posix_fallocate(fd.get(), 0, off_t(data.size())) == 0);
    if (ok) {
        size_t done = 0;
        while (ok && done < data.size()) {
            ssize_t n = ::pwrite(fd.get(), data.data() + done, data.size() - done, off_t(done));
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) done += size_t(n);
        }
        ok = ok && ::ftruncate(fd.get(), off_t(data.size())) == 0 && ::fsync(fd.get()) == 0;
    }
    const int error = ok ? 0 : (errno != 0 ? errno : EINVAL);
    const int closed = fd.close();
    if (!ok || closed != 0) return fail(std::strerror(error != 0 ? error : closed));
    return {};
}

// Where a save goes: through a symbolic link to its target, so a linked
// state file keeps pointing where it pointed.
fs::path write_target(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    fs::path target = fs::weakly_canonical(path, ec);
    return ec ? path : target;
}

// The file that the last load found but could not read or set aside: it is
// the user's data and no fallback may write over it. Set by the load, read
// by saves on any thread.
struct KeptPath {
    std::mutex mutex;
    fs::path path;
};
KeptPath& unreadable_kept() {
    static KeptPath kept;
    return kept;
}
void set_unreadable_kept_path(fs::path path) {
    std::lock_guard lock(unreadable_kept().mutex);
    unreadable_kept().path = std::move(path);
}
fs::path unreadable_kept_path() {
    std::lock_guard lock(unreadable_kept().mutex);
    return unreadable_kept().path;
}

Result<void> write_state_with(const PersistedState& state, std::span<const SharedDigests> digests);

bool is_sample_task(const TorrentItem& item) {
    return (item.name == "ubuntu-24.04.1-desktop-amd64.iso" && item.piece_count == 64) ||
           item.name == "Blender_4.3_OpenMovie_SpriteFright_4K_Master.zip";
}

// Records the engine cannot run safely are kept (they are the user's data)
// but loaded as Error: a second record with an id already taken gets a new
// one; one whose info hash an earlier record holds would write the same
// files; one whose counts disagree would make the engine allocate from a
// number the file does not back.
void mark_unrunnable_records(std::vector<TorrentItem>& torrents) {
    std::vector<std::string_view> ids;
    std::vector<InfoHashBytes> hashes;
    ids.reserve(torrents.size());
    hashes.reserve(torrents.size());
    for (auto& item : torrents) {
        if (std::find(ids.begin(), ids.end(), item.id) != ids.end()) item.id = new_uuid_v4();
        ids.push_back(item.id);
        const bool zero_hash = item.info_hash_bytes == InfoHashBytes{};
        const bool duplicate = !zero_hash && std::find(hashes.begin(), hashes.end(),
                                                       item.info_hash_bytes) != hashes.end();
        if (!zero_hash) hashes.push_back(item.info_hash_bytes);
        if (duplicate) {
            item.status = TorrentStatus::Error;
            item.error_detail = std::string(kTextDuplicateInfoHash);
        } else if (auto problem = record_inconsistency(item)) {
            item.status = TorrentStatus::Error;
            item.error_detail = std::string(kTextInconsistentRecord) + *problem;
        }
    }
}

void repair_loaded(std::vector<TorrentItem>& torrents) {
    std::erase_if(torrents, is_sample_task);
    for (auto& item : torrents) {
        bool all_zero = true;
        for (uint8_t b : item.info_hash_bytes) all_zero = all_zero && b == 0;
        if (all_zero) {
            if (auto digest = parse_hex_digest(trim_unicode(item.info_hash))) {
                std::copy(digest->begin(), digest->end(), item.info_hash_bytes.begin());
            }
        }
        item.download_speed_bps = 0;
        item.upload_speed_bps = 0;
    }
    mark_unrunnable_records(torrents);
}

PersistedState default_state(const fs::path& path, bool preserve_existing) {
    PersistedState state;
    state.settings = default_settings();
    ignore_create_directories(fs::path(state.settings.default_save_dir));
    // Writing over a file that could not be kept aside would destroy it.
    if (!preserve_existing || preserve_unreadable(path)) {
        (void)write_state(state);
    } else {
        set_unreadable_kept_path(write_target(path));
    }
    return state;
}

}  // namespace

fs::path state_file_path() {
    fs::path path = state_file_location();
    ignore_create_directories(path.parent_path());
    return path;
}

Result<void> write_state(const PersistedState& state) {
    return write_state_with(state, {});
}

Result<void> write_state(const StateSnapshot& snapshot) {
    return write_state_with(snapshot.state, snapshot.digests);
}

namespace {

Result<void> write_state_with(const PersistedState& state, std::span<const SharedDigests> digests) {
    const fs::path path = write_target(state_file_path());
    // The buffer is kept between saves (of this thread): the file is
    // rewritten every few seconds, and touching tens of fresh megabytes each
    // time costs more than writing them.
    thread_local std::string buffer;
    try {
        state_schema::serialize_into(buffer, state, digests);
    } catch (const std::bad_alloc&) {
        std::string().swap(buffer);
        return fail(std::strerror(ENOMEM));
    }
    const ReplaceFailure replace = replace_file_atomically(path, buffer);
    Result<void> saved;
    if (!replaced(replace)) saved = fail(replace.message());
    // A folder that takes no new file (read-only, or not ours) may still hold
    // a writable state file: rewrite that one in place, unless it is the
    // unreadable file the last load kept as it was.
    std::error_code ec;
    if (!saved && replace.folder_refused && path != unreadable_kept_path() &&
        fs::exists(path, ec)) {
        saved = rewrite_in_place(path, buffer);
    }
    // Give memory back after a big task has been removed.
    if (buffer.capacity() > 4 * state_schema::estimated_size(state.torrents))
        std::string().swap(buffer);
    return saved;
}

}  // namespace

Result<std::string> read_state_file(const fs::path& path) {
    std::string bytes;
    switch (read_whole_file(path, bytes)) {
        case ReadOutcome::Ok:
            return bytes;
        case ReadOutcome::Missing:
            return fail(std::strerror(ENOENT));
        case ReadOutcome::Unreadable:
            break;
    }
    return fail("unreadable");
}

PersistedState load_state() {
    fs::path path = state_file_path();
    set_unreadable_kept_path({});
    // Temporaries a killed save left behind ("client_state.json.tmp-Ab12Cd").
    remove_replace_leftovers(write_target(path));
    std::string bytes;
    switch (read_whole_file(path, bytes)) {
        case ReadOutcome::Missing:
            return default_state(path, false);
        case ReadOutcome::Unreadable:
            return default_state(path, true);
        case ReadOutcome::Ok:
            break;
    }
    auto parsed = parse_state(bytes);
    if (!parsed) return default_state(path, true);
    PersistedState state = std::move(*parsed);
    repair_loaded(state.torrents);
    ignore_create_directories(fs::path(state.settings.default_save_dir));
    return state;
}

}  // namespace velmora