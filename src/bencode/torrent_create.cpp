#include "bencode/torrent_create.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <new>
#include <ostream>
#include <thread>
#include <utility>

#include "common/sha1.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "platform/file_io.hpp"
#include "security/url_guard.hpp"

namespace velmora {

namespace {

constexpr std::string_view kFallbackName = "payload.bin";
constexpr std::string_view kEmptyHashInput = "empty";
constexpr unsigned kHashThreads = 2;
// Enough read-ahead to ride out scheduling delays, yet small enough (4 MiB,
// or 4 pieces when they are larger) that a piece is still in the cache when
// it is hashed: 16 MiB of 1 MiB pieces made folder creation 1.3x slower
// than mktorrent, 4 MiB 0.73x (bencode_bench).
constexpr size_t kMaxBufferCount = 32;
constexpr size_t kMinBufferCount = 4;
constexpr size_t kBufferBytes = size_t(4) << 20;
constexpr size_t kTargetPieces = 2000;

size_t buffer_count(size_t piece_bytes) {
    return std::clamp(kBufferBytes / piece_bytes, kMinBufferCount, kMaxBufferCount);
}

// The payload as one stream of bytes over its files in order, read with
// pread; the lengths are what was read, so the torrent describes exactly
// the bytes it hashed.
class SourceReader {
  public:
    explicit SourceReader(std::vector<std::filesystem::path> files)
        : files_(std::move(files)), lengths_(files_.size(), 0) {}

    // Fills `buffer` up to `size` bytes; fewer only at the end. errno on failure.
    std::expected<size_t, int> read(uint8_t* buffer, size_t size) {
        size_t got = 0;
        while (got < size && current_ < files_.size()) {
            if (!fd_.valid()) {
                // O_NONBLOCK keeps a FIFO from blocking the open; pread then refuses it.
                fd_ = UniqueFd(::open(files_[current_].c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
                if (!fd_.valid()) return std::unexpected(errno);
                ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
            }
            const ssize_t n =
                ::pread(fd_.get(), buffer + got, size - got, off_t(lengths_[current_]));
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(errno);
            }
            if (n == 0) {
                fd_.reset();
                ++current_;
                continue;
            }
            got += size_t(n);
            lengths_[current_] += uint64_t(n);
        }
        return got;
    }
    const std::vector<uint64_t>& lengths() const { return lengths_; }

  private:
    std::vector<std::filesystem::path> files_;
    std::vector<uint64_t> lengths_;
    size_t current_ = 0;
    UniqueFd fd_;
};

struct HashedSource {
    uint64_t length = 0;
    std::vector<uint64_t> file_lengths;
    Bytes pieces;
};

// One piece read and waiting for its digest.
struct PieceJob {
    // data points into the pool owned by read_all; holding a job means holding that buffer until
    // it goes back to the free list.
    uint64_t index = 0;
    uint8_t* data = nullptr;
    size_t size = 0;
};

// The calling thread reads pieces in order into a small fixed pool of
// buffers; helper threads hash them. Memory stays at buffer_count() pieces
// whatever the size of the source, and the digests land by piece index, so
// the result equals one sequential pass.
class HashPipeline {
  public:
    explicit HashPipeline(size_t piece_bytes)
        : piece_bytes_(piece_bytes), buffer_count_(buffer_count(piece_bytes)) {}

    // A worker leaves only when the queue is empty and reading has finished, so jobs queued before
    // the end are still hashed. The digest is computed outside the lock, which lets the reader and
    // the other helper go on meanwhile.
    void run_worker() {
        for (;;) {
            PieceJob job;
            {
                std::unique_lock lock(mutex_);
                work_ready_.wait(lock, [&] { return !work_.empty() || reading_done_; });
                if (work_.empty()) return;
                job = work_.front();
                work_.pop_front();
            }
            Sha1Digest digest = sha1(std::span<const uint8_t>(job.data, job.size));
            {
                std::lock_guard lock(mutex_);
                // Written under the lock because the reader appends to digests_ and may reallocate
                // it at the same time.
                digests_[job.index] = digest;
                free_.push_back(job.data);
            }
            buffer_free_.notify_one();
        }
    }

    // Returns the errno of a failure, 0 on success.
    int read_all(SourceReader& reader, HashedSource& out) {
        std::unique_ptr<uint8_t[]> storage(new (std::nothrow)
                                               uint8_t[buffer_count_ * piece_bytes_]);
        if (!storage) return ENOMEM;
        for (size_t i = 0; i < buffer_count_; ++i)
            free_.push_back(storage.get() + i * piece_bytes_);

        std::vector<std::jthread> helpers;
        try {
            helpers.reserve(kHashThreads);
            for (unsigned i = 0; i < kHashThreads; ++i)
                helpers.emplace_back([this] { run_worker(); });
        } catch (const std::exception&) {
            // Fewer helpers; with none, this thread hashes inline.
        }
        int error = read_pieces(reader, !helpers.empty(), out.length);
        {
            std::lock_guard lock(mutex_);
            reading_done_ = true;
        }
        work_ready_.notify_all();
        for (auto& helper : helpers) helper.join();
        if (error) return error;

        if (digests_.empty()) {
            Sha1Digest empty = sha1(kEmptyHashInput);
            out.pieces.assign(empty.begin(), empty.end());
            return 0;
        }
        try {
            out.pieces.resize(digests_.size() * 20);
        } catch (const std::bad_alloc&) {
            return ENOMEM;
        }
        for (size_t i = 0; i < digests_.size(); ++i)
            std::memcpy(out.pieces.data() + i * 20, digests_[i].data(), 20);
        return 0;
    }

  private:
    int read_pieces(SourceReader& reader, bool have_helpers, uint64_t& length) {
        for (uint64_t index = 0;; ++index) {
            uint8_t* buffer;
            {
                std::unique_lock lock(mutex_);
                buffer_free_.wait(lock, [&] { return !free_.empty(); });
                buffer = free_.back();
                free_.pop_back();
            }
            auto read = reader.read(buffer, piece_bytes_);
            if (!read) return read.error();
            const size_t got = *read;
            if (got == 0) return 0;
            length += got;
            try {
                std::lock_guard lock(mutex_);
                digests_.emplace_back();
                if (have_helpers) {
                    work_.push_back({index, buffer, got});
                } else {
                    digests_.back() = sha1(std::span<const uint8_t>(buffer, got));
                    free_.push_back(buffer);
                }
            } catch (const std::bad_alloc&) {
                return ENOMEM;
            }
            if (have_helpers) work_ready_.notify_one();
            if (got < piece_bytes_) return 0;
        }
    }

    const size_t piece_bytes_;
    const size_t buffer_count_;
    // Guards free_, work_, digests_ and reading_done_ while helpers are running.
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable buffer_free_;
    std::vector<uint8_t*> free_;
    std::deque<PieceJob> work_;
    std::vector<Sha1Digest> digests_;
    bool reading_done_ = false;
};

// Returns the errno of a failure.
std::expected<HashedSource, int> hash_files(std::vector<std::filesystem::path> files,
                                            uint64_t piece_length) {
    SourceReader reader(std::move(files));
    HashedSource hashed;
    HashPipeline pipeline{size_t(piece_length)};
    if (int error = pipeline.read_all(reader, hashed)) return std::unexpected(error);
    hashed.file_lengths = reader.lengths();
    return hashed;
}

Bytes key(std::string_view text) {
    return Bytes(text.begin(), text.end());
}
BencodeValue text_value(std::string_view text) {
    return BencodeValue{Bytes(text.begin(), text.end())};
}

// A folder's files, relative to it, as the torrent lists them.
struct FolderFile {
    std::string relative;  // components joined with "/"
    std::filesystem::path full;
};

struct FolderListing {
    std::vector<FolderFile> files;
    std::vector<std::string> left_out;
};

// Walks `root` without following links: regular files are taken, anything
// hidden (name starting with "."), linked, special or not named in UTF-8 is
// left out (a left-out folder is listed once, not its contents).
std::expected<FolderListing, int> list_folder(const std::filesystem::path& root,
                                              const std::filesystem::path& output) {
    namespace fs = std::filesystem;
    FolderListing listing;
    std::error_code ec;
    // An earlier .torrent written into the folder is about to be replaced:
    // it cannot be part of the payload.
    struct stat output_stat {};
    const bool output_exists = ::stat(output.c_str(), &output_stat) == 0;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    if (ec) return std::unexpected(ec.value());
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(ec.value());
        const fs::path relative = it->path().lexically_relative(root);
        std::string text;
        for (const auto& part : relative) {
            if (!text.empty()) text += '/';
            text += part.native();
        }
        const bool utf8 = is_valid_utf8(text);
        const std::string name = it->path().filename().native();
        const fs::file_status status = it->symlink_status(ec);
        if (ec) return std::unexpected(ec.value());
        const bool hidden = name.starts_with('.');
        if (fs::is_directory(status)) {
            if (hidden || !utf8) {
                listing.left_out.push_back(lossy_utf8(text) + "/");
                it.disable_recursion_pending();
            }
            continue;
        }
        struct stat file_stat {};
        const bool is_output = output_exists && ::stat(it->path().c_str(), &file_stat) == 0 &&
                               file_stat.st_dev == output_stat.st_dev &&
                               file_stat.st_ino == output_stat.st_ino;
        if (hidden || !utf8 || !fs::is_regular_file(status) || is_output) {
            listing.left_out.push_back(lossy_utf8(text));
            continue;
        }
        listing.files.push_back({std::move(text), it->path()});
    }
    if (ec) return std::unexpected(ec.value());
    std::sort(listing.files.begin(), listing.files.end(),
              [](const FolderFile& a, const FolderFile& b) { return a.relative < b.relative; });
    std::sort(listing.left_out.begin(), listing.left_out.end());
    return listing;
}

uint64_t size_of(const std::filesystem::path& path) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : uint64_t(size);
}

bool is_power_of_two(uint64_t n) {
    return n != 0 && (n & (n - 1)) == 0;
}

// Judged as the import judges them, so that what we write imports whole.
bool url_allowed(std::string_view url, bool web_seed) {
    if (web_seed && !url.starts_with("http://") && !url.starts_with("https://")) return false;
    return check_remote_url(url) == UrlVerdict::Allowed;
}

}  // namespace

uint64_t auto_piece_length(uint64_t total_bytes) {
    uint64_t length = kMinCreatedPieceLength;
    while (length < kMaxCreatedPieceLength && total_bytes / length >= kTargetPieces) length *= 2;
    return length;
}

std::ostream& operator<<(std::ostream& out, const CreateFailure& failure) {
    constexpr std::string_view kNames[] = {"SourceUnreadable", "NoFilesInFolder", "BadPieceLength",
                                           "SaveFailed"};
    const size_t kind = size_t(failure.kind);
    out << (kind < std::size(kNames) ? kNames[kind] : std::string_view("?"));
    if (!failure.reason.empty()) out << ": " << failure.reason;
    return out;
}

Result<CreatedTorrent, CreateFailure> create_torrent(const std::filesystem::path& source_path,
                                                     const CreateOptions& options,
                                                     const std::filesystem::path& output_path) {
    CreatedTorrent created;
    std::error_code ec;
    const bool folder = std::filesystem::is_directory(source_path, ec);
    std::vector<std::filesystem::path> paths;
    std::vector<std::string> relatives;
    uint64_t expected_total = 0;
    if (folder) {
        auto listing = list_folder(source_path, output_path);
        if (!listing)
            return fail(
                CreateFailure{CreateError::SourceUnreadable, std::strerror(listing.error())});
        if (listing->files.empty()) return fail(CreateFailure{CreateError::NoFilesInFolder, {}});
        for (auto& file : listing->files) {
            expected_total = saturating_add(expected_total, size_of(file.full));
            paths.push_back(std::move(file.full));
            relatives.push_back(std::move(file.relative));
        }
        created.left_out = std::move(listing->left_out);
    } else {
        paths.push_back(source_path);
        expected_total = size_of(source_path);
    }

    if (options.piece_length != 0 &&
        (!is_power_of_two(options.piece_length) || options.piece_length < kMinCreatedPieceLength ||
         options.piece_length > kMaxCreatedPieceLength)) {
        return fail(CreateFailure{CreateError::BadPieceLength, {}});
    }
    created.piece_length =
        options.piece_length != 0 ? options.piece_length : auto_piece_length(expected_total);

    auto hashed = hash_files(paths, created.piece_length);
    if (!hashed)
        return fail(CreateFailure{CreateError::SourceUnreadable, std::strerror(hashed.error())});
    created.total_bytes = hashed->length;
    created.file_count = paths.size();

    // A folder's own name, even when the path ends in "/" or is ".".
    std::filesystem::path named = source_path;
    if (folder) named = std::filesystem::absolute(source_path, ec).lexically_normal();
    if (named.filename().empty()) named = named.parent_path();
    std::string name = lossy_utf8(std::string_view(named.filename().native()));
    if (name.empty() || name == "." || name == "/") name = std::string(kFallbackName);

    BencodeDict info;
    if (folder) {
        // Filled in place: GCC 12 misreads moving fresh values into a list
        // (-Warray-bounds, -Wmaybe-uninitialized).
        BencodeList files(relatives.size());
        for (size_t i = 0; i < relatives.size(); ++i) {
            BencodeList path;
            for (size_t start = 0; start <= relatives[i].size();) {
                size_t slash = relatives[i].find('/', start);
                if (slash == std::string::npos) slash = relatives[i].size();
                path.push_back(
                    text_value(std::string_view(relatives[i]).substr(start, slash - start)));
                start = slash + 1;
            }
            BencodeDict entry;
            entry.emplace(key("length"), BencodeValue{int64_t(hashed->file_lengths[i])});
            entry.emplace(key("path"), BencodeValue{std::move(path)});
            files[i].value = std::move(entry);
        }
        info.emplace(key("files"), BencodeValue{std::move(files)});
    } else {
        info.emplace(key("length"), BencodeValue{int64_t(hashed->length)});
    }
    info.emplace(key("name"), text_value(name));
    info.emplace(key("piece length"), BencodeValue{int64_t(created.piece_length)});
    info.emplace(key("pieces"), BencodeValue{std::move(hashed->pieces)});
    if (options.private_torrent) info.emplace(key("private"), BencodeValue{int64_t(1)});
    if (const std::string_view tag = trim_unicode(options.source_tag); !tag.empty())
        info.emplace(key("source"), text_value(tag));

    std::vector<std::string> trackers;
    for (const std::string& raw : options.trackers) {
        std::string url(trim_unicode(raw));
        if (url.empty() || std::find(trackers.begin(), trackers.end(), url) != trackers.end())
            continue;
        if (url_allowed(url, false)) {
            trackers.push_back(std::move(url));
        } else {
            created.refused_urls.push_back(std::move(url));
        }
    }
    BencodeList web_seeds;
    std::vector<std::string> seen_seeds;
    for (const std::string& raw : options.web_seeds) {
        std::string url(trim_unicode(raw));
        if (url.empty() || std::find(seen_seeds.begin(), seen_seeds.end(), url) != seen_seeds.end())
            continue;
        if (url_allowed(url, true)) {
            web_seeds.push_back(text_value(url));
            seen_seeds.push_back(std::move(url));
        } else {
            created.refused_urls.push_back(std::move(url));
        }
    }

    BencodeDict root;
    root.emplace(key("announce"), text_value(trackers.empty() ? "" : trackers.front()));
    if (trackers.size() > 1) {
        BencodeList tiers(trackers.size());
        for (size_t i = 0; i < trackers.size(); ++i) {
            BencodeList tier(1);
            tier[0] = text_value(trackers[i]);
            tiers[i].value = std::move(tier);
        }
        root.emplace(key("announce-list"), BencodeValue{std::move(tiers)});
    }
    root.emplace(key("comment"), text_value(trim_unicode(options.comment)));
    root.emplace(key("created by"), text_value(kCreatedBy));
    root.emplace(key("creation date"), BencodeValue{int64_t(std::time(nullptr))});
    root.emplace(key("info"), BencodeValue{std::move(info)});
    if (!web_seeds.empty()) root.emplace(key("url-list"), BencodeValue{std::move(web_seeds)});

    created.bytes = bencode_encode(BencodeValue{std::move(root)});
    // Replaced whole or left as it was; a file the user asked for, so its
    // permissions follow the umask as any tool's would.
    const std::string_view text(reinterpret_cast<const char*>(created.bytes.data()),
                                created.bytes.size());
    if (const ReplaceFailure failure =
            replace_file_atomically(output_path, text, 0666, UmaskRule::Apply);
        !replaced(failure))
        return fail(CreateFailure{CreateError::SaveFailed, failure.message()});
    return created;
}

Result<Bytes, CreateFailure> create_torrent_file(const std::filesystem::path& source_path,
                                                 const std::string& tracker_url,
                                                 const std::string& comment,
                                                 const std::filesystem::path& output_path) {
    CreateOptions options;
    options.trackers = {tracker_url};
    options.comment = comment;
    options.piece_length = kCreatedPieceLength;
    auto created = create_torrent(source_path, options, output_path);
    if (!created) return fail(std::move(created.error()));
    return std::move(created->bytes);
}

}  // namespace velmora
