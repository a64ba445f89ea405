/*
 * Builds a single-file .torrent: hashes the source in fixed-size pieces, assembles the metadata
 * dictionaries, encodes them and puts the result at the output path. HashPipeline does the hashing
 * with the calling thread as reader and up to two helpers as hashers, which exchange buffers
 * through a free list and a job queue under one mutex. Low-level steps report errno values, and
 * create_torrent_file turns them into messages. The output is touched only after the whole source
 * has been hashed.
 */
#include "bencode/torrent_create.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <utility>

#include "common/sha1.hpp"
#include "common/text.hpp"
#include "platform/file_io.hpp"

namespace velmora {

namespace {

constexpr std::string_view kReadError = "元ファイルの読み込みに失敗しました: ";
constexpr std::string_view kSaveError = ".torrent の保存に失敗しました: ";
constexpr std::string_view kFallbackName = "payload.bin";
constexpr std::string_view kEmptyHashInput = "empty";
constexpr size_t kPieceBytes = size_t(kCreatedPieceLength);
constexpr unsigned kHashThreads = 2;
constexpr size_t kBufferCount = 32;  // 8 MiB: rides out scheduling delays

struct HashedSource {
    uint64_t length = 0;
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
// buffers; helper threads hash them. Memory stays at kBufferCount pieces
// whatever the size of the source, and the digests land by piece index, so
// the result equals one sequential pass.
class HashPipeline {
  public:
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
    int read_all(int fd, HashedSource& out) {
        // Declared before the helpers, so the buffers outlive the threads that read them.
        std::unique_ptr<uint8_t[]> storage(new (std::nothrow) uint8_t[kBufferCount * kPieceBytes]);
        if (!storage) return ENOMEM;
        for (size_t i = 0; i < kBufferCount; ++i) free_.push_back(storage.get() + i * kPieceBytes);

        std::vector<std::jthread> helpers;
        try {
            helpers.reserve(kHashThreads);
            for (unsigned i = 0; i < kHashThreads; ++i)
                helpers.emplace_back([this] { run_worker(); });
        } catch (const std::exception&) {
            // Fewer helpers; with none, this thread hashes inline.
        }
        // Without helpers nobody would empty the queue or return buffers, so the reader has to
        // know whether any thread started.
        int error = read_pieces(fd, !helpers.empty(), out.length);
        {
            // Set under the mutex so a worker cannot test the flag, miss the notification and then
            // sleep for good. This also runs after a read error, as the joins below would
            // otherwise never return.
            std::lock_guard lock(mutex_);
            reading_done_ = true;
        }
        work_ready_.notify_all();
        for (auto& helper : helpers) helper.join();
        if (error) return error;

        // The helpers are joined by now, so digests_ can be read without the lock. A source with
        // no bytes produced no piece; it gets a single digest of a fixed text, so pieces is still
        // 20 bytes long.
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
    int read_pieces(int fd, bool have_helpers, uint64_t& length) {
        for (uint64_t index = 0;; ++index) {
            uint8_t* buffer;
            {
                // Waits while all buffers are queued or being hashed, which holds the reader back
                // to the pace of the hashers.
                std::unique_lock lock(mutex_);
                buffer_free_.wait(lock, [&] { return !free_.empty(); });
                buffer = free_.back();
                free_.pop_back();
            }
            size_t got = 0;
            const off_t offset = off_t(index * kPieceBytes);
            // pread may return less than asked, so the loop fills the piece until it is complete
            // or the file ends. A short piece in mid-file would shift all later piece boundaries.
            while (got < kPieceBytes) {
                ssize_t n = ::pread(fd, buffer + got, kPieceBytes - got, offset + off_t(got));
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return errno;
                }
                if (n == 0) break;
                got += size_t(n);
            }
            // Reached when the length is an exact multiple of the piece size, or zero: no empty
            // piece is added.
            if (got == 0) return 0;
            length += got;
            try {
                std::lock_guard lock(mutex_);
                // The digest slot must exist before the job is visible to a worker, which writes
                // to digests_[index]. One slot is added per piece, so the index always matches the
                // last slot.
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
            // A partly filled buffer means the end was reached. A source of 600000 bytes gives
            // pieces of 262144, 262144 and 75712 bytes, hence 60 bytes of digests.
            if (got < kPieceBytes) return 0;
        }
    }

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
std::expected<HashedSource, int> hash_source(const std::filesystem::path& source_path) {
    // O_NONBLOCK keeps a FIFO from blocking the open; pread then refuses it.
    UniqueFd fd(::open(source_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::unexpected(errno);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    HashedSource hashed;
    HashPipeline pipeline;
    if (int error = pipeline.read_all(fd.get(), hashed)) return std::unexpected(error);
    return hashed;
}

// Writes into a fresh file beside the target and renames it over, so an
// existing .torrent is either fully replaced or left as it was.
int write_replacing(const std::filesystem::path& output_path, const Bytes& bytes) {
    std::filesystem::path dir = output_path.parent_path();
    // A bare file name has no parent path. The temporary file has to sit in the target's
    // directory, since rename does not work across file systems.
    if (dir.empty()) dir = ".";
    std::random_device random;
    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        // Built with append: GCC 12 at -O3 misreports operator+ chains (-Wrestrict).
        std::string temp_name = ".";
        temp_name.append(output_path.filename().string()).append(".");
        temp_name.append(std::to_string(random())).append(".tmp");
        temp = dir / temp_name;
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // O_EXCL makes open fail if the name is taken. Only that case draws another random number,
        // up to 16 times; other errors end the call at once.
        if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return EEXIST;
    UniqueFd file(fd);
    size_t done = 0;
    int error = 0;
    // write may accept only part of the data, so it repeats from done; an interrupted call is
    // simply retried.
    while (done < bytes.size()) {
        ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        done += size_t(n);
    }
    // Flushed before the rename, so the new name does not come to refer to data that has yet to
    // reach storage.
    if (!error && ::fsync(file.get()) != 0) error = errno;
    // The file is closed even after a failure, but its result counts only when no earlier error is
    // held.
    if (const int closed = file.close(); !error) error = closed;
    if (!error && ::rename(temp.c_str(), output_path.c_str()) != 0) error = errno;
    // After any failure, including a failed rename, the temporary file is removed and the first
    // error is returned.
    if (error) ::unlink(temp.c_str());
    return error;
}

Bytes key(std::string_view text) {
    return Bytes(text.begin(), text.end());
}
BencodeValue text_value(std::string_view text) {
    return BencodeValue{Bytes(text.begin(), text.end())};
}

}  // namespace

Result<Bytes> create_torrent_file(const std::filesystem::path& source_path,
                                  const std::string& tracker_url, const std::string& comment,
                                  const std::filesystem::path& output_path) {
    auto hashed = hash_source(source_path);
    if (!hashed) return fail(std::string(kReadError) + std::strerror(hashed.error()));

    std::string name = lossy_utf8(std::string_view(source_path.filename().native()));
    // A path that ends in a separator has an empty file name.
    if (name.empty()) name = std::string(kFallbackName);

    BencodeDict info;
    // The insertion order here and in root has no effect on the output, since the map sorts its
    // keys.
    info.emplace(key("length"), BencodeValue{int64_t(hashed->length)});
    info.emplace(key("name"), text_value(name));
    info.emplace(key("piece length"), BencodeValue{int64_t(kCreatedPieceLength)});
    info.emplace(key("pieces"), BencodeValue{std::move(hashed->pieces)});

    BencodeDict root;
    root.emplace(key("announce"), text_value(trim_unicode(tracker_url)));
    root.emplace(key("comment"), text_value(trim_unicode(comment)));
    root.emplace(key("created by"), text_value(kCreatedBy));
    root.emplace(key("creation date"), BencodeValue{int64_t(std::time(nullptr))});
    root.emplace(key("info"), BencodeValue{std::move(info)});

    Bytes bytes = bencode_encode(BencodeValue{std::move(root)});
    // If saving fails, the encoded bytes are discarded and only the message is returned.
    if (int error = write_replacing(output_path, bytes))
        return fail(std::string(kSaveError) + std::strerror(error));
    return bytes;
}

}  // namespace velmora
