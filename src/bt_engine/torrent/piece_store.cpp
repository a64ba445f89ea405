#include "bt_engine/torrent/piece_store.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "bt_engine/storage/file_map.hpp"
#include "bt_engine/torrent/runtime.hpp"
#include "common/sha1.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

namespace velmora {

namespace {

// Chunk size for hashing pieces longer than the buffer bound.
constexpr uint64_t kVerifyChunk = 4ull * 1024 * 1024;
// Pieces between two progress publications of the recheck, and the pause after each.
constexpr uint64_t kRecheckPublishEvery = 16;
constexpr auto kRecheckYield = std::chrono::milliseconds(8);

constexpr uint64_t kMaxFileOffset = uint64_t(INT64_MAX);
constexpr size_t kMaxIoChunk = size_t(1) << 30;

std::string system_error_text(int error) {
    return std::system_category().message(error);
}

// Opens a payload file below `save_dir` without following any symbolic link
// on the way (openat2 with RESOLVE_NO_SYMLINKS, else one component at a time
// with O_NOFOLLOW, creating folders as it goes), so a link planted inside the
// save folder (the file or any folder on the way) never redirects a read or a
// write elsewhere. The save folder itself is the user's choice and may be a link.
struct PayloadOpen {
    UniqueFd fd;
    int error = 0;
    std::optional<std::string> link;  // the refused link, relative to save_dir
};

bool is_link_at(int dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The whole path below `dir` in one call, no link followed anywhere on it;
// -1 on any failure (or a kernel without openat2), and the walk decides.
int open_without_links(int dir, const std::string& relative, int flags) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) != 0 ? 0644 : 0;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
    return fd < 0 ? -1 : static_cast<int>(fd);
}

PayloadOpen open_below(const std::string& save_dir, std::string_view relative_path, bool write) {
    PayloadOpen result;
    std::vector<std::string> parts;
    for (size_t start = 0; start <= relative_path.size();) {
        size_t end = relative_path.find('/', start);
        if (end == std::string_view::npos) end = relative_path.size();
        std::string_view part = relative_path.substr(start, end - start);
        if (part == "..") {
            // Sanitised paths never hold one; a hand-edited state file might.
            result.error = EACCES;
            return result;
        }
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    if (parts.empty()) {
        result.error = EISDIR;
        return result;
    }
    UniqueFd dir(::open(save_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
        result.error = errno;
        return result;
    }
    const int flags = write ? O_RDWR | O_CREAT : O_RDONLY;
    {
        std::string joined;
        for (const std::string& part : parts) {
            if (!joined.empty()) joined += '/';
            joined += part;
        }
        // The common case (folders exist, no link): one call instead of the walk.
        result.fd.reset(open_without_links(dir.get(), joined, flags));
        if (result.fd.valid()) return result;
    }
    std::string walked;
    auto refuse_or_fail = [&](const std::string& name, int error) {
        if (is_link_at(dir.get(), name)) {
            result.link = walked;
        } else {
            result.error = error;
        }
        return std::move(result);
    };
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& name = parts[i];
        if (!walked.empty()) walked += '/';
        walked += name;
        if (i + 1 == parts.size()) break;
        if (write) (void)::mkdirat(dir.get(), name.c_str(), 0755);  // EEXIST is checked by the open
        UniqueFd next(
            ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) return refuse_or_fail(name, errno);
        dir = std::move(next);
    }
    result.fd.reset(
        ::openat(dir.get(), parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!result.fd.valid()) return refuse_or_fail(parts.back(), errno);
    return result;
}

std::string payload_path(const std::string& save_dir, const TorrentFileEntry& file) {
    // The relative path is sanitised on import; dropping any root keeps a
    // hand-edited state file from pointing outside the save directory's tree.
    return (std::filesystem::path(save_dir) /
            std::filesystem::path(file.relative_path).relative_path())
        .string();
}

// Reads out.size() bytes of the payload starting at absolute offset `x`.
// Files of size 0 are never opened.
Result<void, PieceReadError> read_payload(const std::string& save_dir,
                                          const std::vector<TorrentFileEntry>& files, uint64_t x,
                                          std::span<uint8_t> out) {
    size_t filled = 0;
    for (const FileSlice& slice : FileMap(files, 0).slices(x, out.size())) {
        const TorrentFileEntry& file = files[slice.file];
        if (file.kind == FileKind::Pad) {
            // Pad files are zeros by definition and never on disk.
            std::fill_n(out.begin() + ptrdiff_t(filled), size_t(slice.length), uint8_t{0});
            filled += size_t(slice.length);
            continue;
        }
        const UniqueFd fd = open_below(save_dir, file.relative_path, false).fd;
        if (!fd.valid()) return fail(PieceReadError::FileMissing);
        const uint64_t offset = slice.offset;
        const uint64_t n = slice.length;
        if (offset > kMaxFileOffset || n > kMaxFileOffset - offset)
            return fail(PieceReadError::SeekFailed);
        uint64_t done = 0;
        while (done < n) {
            size_t want = size_t(std::min<uint64_t>(n - done, kMaxIoChunk));
            ssize_t got = ::pread(fd.get(), out.data() + filled + done, want, off_t(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return fail(PieceReadError::ReadFailed);
            done += uint64_t(got);
        }
        filled += size_t(n);
    }
    if (filled == out.size()) return {};
    return fail(PieceReadError::Incomplete);
}

Result<Bytes, PieceReadError> read_bounded(const std::string& save_dir,
                                           const std::vector<TorrentFileEntry>& files,
                                           uint64_t start, uint64_t length) {
    if (length > kMaxPieceBuffer) return fail(PieceReadError::BufferRefused);
    try {
        Bytes buffer(length);
        auto read = read_payload(save_dir, files, start, buffer);
        if (!read) return fail(read.error());
        return buffer;
    } catch (const std::bad_alloc&) {
        return fail(PieceReadError::BufferRefused);
    }
}

// 0, or the system's error number of a failed seek or write.
int write_all(int fd, const uint8_t* data, uint64_t n, uint64_t offset) {
    if (offset > kMaxFileOffset || n > kMaxFileOffset - offset) return EOVERFLOW;
    uint64_t done = 0;
    while (done < n) {
        size_t want = size_t(std::min<uint64_t>(n - done, kMaxIoChunk));
        ssize_t put = ::pwrite(fd, data + done, want, off_t(offset + done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return put < 0 ? errno : EIO;
        done += uint64_t(put);
    }
    return 0;
}

std::optional<StoreFailure> write_payload(const TorrentItem& item, uint64_t index,
                                          std::span<const uint8_t> data) {
    std::error_code ec;
    std::filesystem::create_directories(item.save_dir, ec);
    if (ec) return StoreFailure{StoreError::FolderNotCreated, item.save_dir, ec.message()};

    size_t used = 0;
    for (const FileSlice& slice :
         FileMap(item.files, item.piece_length).piece_slices(index, 0, data.size())) {
        const TorrentFileEntry& file = item.files[slice.file];
        if (file.priority != FilePriority::Skip && file.kind != FileKind::Pad) {
            PayloadOpen opened = open_below(item.save_dir, file.relative_path, true);
            if (opened.link) {
                return StoreFailure{StoreError::LinkRefused, *opened.link, {}};
            }
            const UniqueFd fd = std::move(opened.fd);
            if (!fd.valid()) {
                return StoreFailure{StoreError::OpenFailed, payload_path(item.save_dir, file),
                                    system_error_text(opened.error)};
            }
            if (int error = write_all(fd.get(), data.data() + used, slice.length, slice.offset)) {
                return StoreFailure{
                    error == EOVERFLOW ? StoreError::SeekFailed : StoreError::WriteFailed,
                    payload_path(item.save_dir, file), system_error_text(error)};
            }
        }
        used += size_t(slice.length);
    }
    // Bytes past the end of the file list have nowhere to go and are dropped.
    return std::nullopt;
}

}  // namespace

Result<Bytes, PieceReadError> read_piece(const std::string& save_dir, uint64_t piece_length,
                                         const std::vector<TorrentFileEntry>& files, uint64_t index,
                                         uint64_t length) {
    return read_bounded(save_dir, files, saturating_mul(index, piece_length), length);
}

Result<Bytes, PieceReadError> read_piece_range(const std::string& save_dir, uint64_t piece_length,
                                               const std::vector<TorrentFileEntry>& files,
                                               uint64_t index, uint64_t offset, uint64_t length) {
    return read_bounded(save_dir, files,
                        saturating_add(saturating_mul(index, piece_length), offset), length);
}

Result<void, StoreFailure> write_piece(const TorrentItem& item, uint64_t index,
                                       std::span<const uint8_t> data) {
    if (auto failure = write_payload(item, index, data)) return fail(std::move(*failure));
    return {};
}

std::expected<void, WriteRefusal> write_live_piece(const TorrentItem& item, TorrentRuntime& runtime,
                                                   uint64_t index, std::span<const uint8_t> data) {
    {
        RuntimeLock lock(runtime);
        if (!lock.ok() || !accepts_writes(runtime))
            return std::unexpected(WriteRefusal::TaskStopped);
    }
    auto failure = write_payload(item, index, data);
    if (!failure) return {};
    // Neither a link in the way nor a full or failing disk is the fault of
    // whoever sent the piece: the task stops until the user sees to it.
    stop_task_in_error(runtime, *failure);
    return std::unexpected(WriteRefusal::TaskStopped);
}

std::string_view store_error_name(StoreError kind) {
    constexpr std::string_view kNames[] = {
        "FolderNotCreated", "LinkRefused", "OpenFailed", "SeekFailed", "WriteFailed",
    };
    const size_t index = size_t(kind);
    return index < std::size(kNames) ? kNames[index] : std::string_view("?");
}

void stop_task_in_error(TorrentRuntime& runtime, const StoreFailure& failure) {
    RuntimeLock lock(runtime);
    if (!lock.ok()) return;
    // A pause or a recheck that came first keeps its status.
    if (runtime.status != TorrentStatus::Downloading && runtime.status != TorrentStatus::Seeding)
        return;
    runtime.status = TorrentStatus::Error;
    runtime.last_error = failure;
    // Like a pause: every thread of the task ends and gives its claims back.
    revoke_claims(runtime);
}

bool piece_matches(std::span<const uint8_t> data, uint64_t index,
                   const std::vector<InfoHashBytes>& piece_hashes) {
    return index < piece_hashes.size() && sha1(data) == piece_hashes[index];
}

bool verify_piece_on_disk(const TorrentItem& item, uint64_t index, uint64_t length) {
    if (index >= item.piece_hashes.size()) return false;
    try {
        if (length <= kMaxPieceBuffer) {
            auto data = read_piece(item.save_dir, item.piece_length, item.files, index, length);
            return data && piece_matches(*data, index, item.piece_hashes);
        }
        // Too long to hold: hash it chunk by chunk.
        Bytes chunk(kVerifyChunk);
        Sha1Hasher hasher;
        uint64_t start = saturating_mul(index, item.piece_length);
        for (uint64_t done = 0; done < length;) {
            uint64_t n = std::min<uint64_t>(kVerifyChunk, length - done);
            std::span<uint8_t> part(chunk.data(), size_t(n));
            if (!read_payload(item.save_dir, item.files, saturating_add(start, done), part))
                return false;
            hasher.update(part);
            done += n;
        }
        return hasher.finish() == item.piece_hashes[index];
    } catch (const std::bad_alloc&) {
        return false;
    }
}

namespace {

// Which pieces have every file they touch on disk. A fresh download has
// none, and its scan then costs a few file checks instead of a zero-filled
// piece buffer and a failed open per piece.
std::vector<bool> pieces_with_files(const TorrentItem& item) {
    std::vector<bool> present;
    std::vector<bool> file_there;
    file_there.reserve(item.files.size());
    for (const auto& file : item.files) {
        std::error_code ec;
        file_there.push_back(file.size_bytes == 0 || file.kind == FileKind::Pad ||
                             std::filesystem::exists(payload_path(item.save_dir, file), ec));
    }
    present.assign(item.piece_count, true);
    const FileMap map(item.files, item.piece_length);
    for (size_t k = 0; k < item.files.size(); ++k) {
        if (file_there[k]) continue;
        // Pieces overlapping a missing file cannot be read.
        const auto [first, last] = map.pieces_of_file(k);
        for (uint64_t i = first; i < last && i < item.piece_count; ++i) present[i] = false;
    }
    return present;
}

}  // namespace

void resume_scan(const TorrentItem& item, TorrentRuntime& runtime, uint64_t epoch) {
    if (item.piece_count == 0 || item.total_bytes == 0) return;
    const std::vector<bool> readable = pieces_with_files(item);
    uint64_t sum = 0;
    for (uint64_t i = 0; i < item.piece_count; ++i) {
        uint64_t length = piece_size(item.piece_length, item.total_bytes, i);
        if (length == 0) continue;
        const bool verified = readable[i] && verify_piece_on_disk(item, i, length);
        {
            RuntimeLock lock(runtime);
            // Paused or removed: stop here. The bytes stay uncounted, so the
            // next worker scans again and counts every piece once.
            if (!lock.ok() || runtime.run_epoch != epoch) return;
            if (verified && i < runtime.pieces.size()) runtime.pieces.verify(i);
        }
        if (verified) sum = saturating_add(sum, length);
    }
    if (sum == 0) return;
    RuntimeLock lock(runtime);
    if (!lock.ok() || runtime.run_epoch != epoch) return;
    runtime.downloaded_bytes = sum;
    // Only a downloading torrent becomes a seed: a pause or a recheck that
    // arrived during the scan keeps its status. Skipped files need not be there.
    if ((sum >= item.total_bytes || wanted_pieces_complete(runtime)) &&
        runtime.status == TorrentStatus::Downloading) {
        runtime.status = TorrentStatus::Seeding;
    }
}

void recheck_task(const TorrentItem& item, std::shared_ptr<TorrentRuntime> runtime,
                  uint64_t generation) {
    std::vector<PieceState> checked(item.piece_count, PieceState::Pending);
    uint64_t sum = 0;
    for (uint64_t i = 0; i < item.piece_count; ++i) {
        {
            RuntimeLock lock(*runtime);
            // A newer owner (a later recheck) has taken over: leave everything to it.
            if (!lock.ok() || runtime->owner_generation != generation) return;
            if (runtime->status != TorrentStatus::Checking) break;
        }
        uint64_t length =
            item.total_bytes == 0 ? 0 : piece_size(item.piece_length, item.total_bytes, i);
        if (length != 0 && verify_piece_on_disk(item, i, length)) {
            checked[i] = PieceState::Verified;
            sum = saturating_add(sum, length);
        }
        if (length != 0 && (i + 1) % kRecheckPublishEvery == 0) {
            {
                RuntimeLock lock(*runtime);
                if (!lock.ok() || runtime->owner_generation != generation) return;
                load_piece_states(*runtime, checked);
                runtime->downloaded_bytes = sum;
            }
            std::this_thread::sleep_for(kRecheckYield);
        }
    }
    RuntimeLock lock(*runtime);
    if (!lock.ok() || runtime->owner_generation != generation) return;
    load_piece_states(*runtime, std::move(checked));
    runtime->downloaded_bytes = sum;
    if (runtime->status != TorrentStatus::Paused) {
        bool complete =
            item.total_bytes != 0 && (sum >= item.total_bytes || wanted_pieces_complete(*runtime));
        runtime->status = complete ? TorrentStatus::Seeding : TorrentStatus::Downloading;
    }
    runtime->worker_running = false;
}

}  // namespace velmora
