#include "bencode/torrent_create.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <random>
#include <thread>
#include <utility>

#include "common/sha1.hpp"
#include "common/text.hpp"

namespace velmora {

namespace {

constexpr std::string_view kReadError = "元ファイルの読み込みに失敗しました: ";
constexpr std::string_view kSaveError = ".torrent の保存に失敗しました: ";
constexpr std::string_view kFallbackName = "payload.bin";
constexpr std::string_view kEmptyHashInput = "empty";
constexpr size_t kPieceBytes = size_t(kCreatedPieceLength);
constexpr unsigned kHashThreads = 2;

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// What one hashing lane found. Lane t owns pieces t, t + kHashThreads, ...
struct Lane {
    std::vector<Sha1Digest> digests;  // in the lane's own order
    uint64_t short_index = UINT64_MAX;
    size_t short_bytes = 0;
    int error = 0;
};

// Shared between the lanes: the lowest piece index known to end the file.
// A lane stops once its next piece lies beyond it, so neither lane reads
// more than one piece past the end.
struct HashShared {
    int fd;
    std::atomic<uint64_t> end_index{UINT64_MAX};
    std::atomic<bool> failed{false};
};

void lower_end_index(HashShared& shared, uint64_t index) {
    uint64_t current = shared.end_index.load();
    while (index < current && !shared.end_index.compare_exchange_weak(current, index)) {
    }
}

// Reads and hashes the lane's pieces with pread, one piece buffer per lane,
// so memory use does not grow with the source.
void hash_lane(HashShared& shared, unsigned first, Lane& lane) {
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kPieceBytes]);
    if (!buffer) {
        lane.error = ENOMEM;
        shared.failed = true;
        return;
    }
    for (uint64_t index = first;; index += kHashThreads) {
        if (shared.failed || index > shared.end_index.load()) return;
        size_t got = 0;
        const off_t offset = off_t(index * kPieceBytes);
        while (got < kPieceBytes) {
            ssize_t n =
                ::pread(shared.fd, buffer.get() + got, kPieceBytes - got, offset + off_t(got));
            if (n < 0) {
                if (errno == EINTR) continue;
                lane.error = errno;
                shared.failed = true;
                return;
            }
            if (n == 0) break;
            got += size_t(n);
        }
        if (got > 0) {
            try {
                lane.digests.push_back(sha1(std::span<const uint8_t>(buffer.get(), got)));
            } catch (const std::bad_alloc&) {
                lane.error = ENOMEM;
                shared.failed = true;
                return;
            }
        }
        if (got < kPieceBytes) {
            lane.short_index = index;
            lane.short_bytes = got;
            lower_end_index(shared, index);
            return;
        }
    }
}

struct HashedSource {
    uint64_t length = 0;
    Bytes pieces;
};

// Hashes the file in 262144-byte pieces on two lanes (this thread and one
// helper) over alternate pieces; the result is the same as one sequential
// pass. Returns the errno of a failure.
std::expected<HashedSource, int> hash_source(const std::filesystem::path& source_path) {
    // O_NONBLOCK keeps a FIFO from blocking the open; pread then refuses it.
    FileDescriptor fd(::open(source_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::unexpected(errno);

    HashShared shared{fd.get()};
    Lane lanes[kHashThreads];
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0 && info.st_size > 0) {
        uint64_t expected_pieces = (uint64_t(info.st_size) + kPieceBytes - 1) / kPieceBytes;
        try {
            for (auto& lane : lanes) lane.digests.reserve(expected_pieces / kHashThreads + 1);
        } catch (const std::bad_alloc&) {
            return std::unexpected(ENOMEM);
        }
    }
    {
        std::jthread helper;
        try {
            helper = std::jthread([&] { hash_lane(shared, 1, lanes[1]); });
        } catch (const std::system_error&) {
            // No second thread available: this thread takes every piece.
        }
        if (helper.joinable()) {
            hash_lane(shared, 0, lanes[0]);
        } else {
            for (unsigned t = 0; t < kHashThreads; ++t) hash_lane(shared, t, lanes[t]);
        }
    }
    for (const auto& lane : lanes)
        if (lane.error) return std::unexpected(lane.error);

    // Pieces before the first short one are whole; later ones (a file that
    // grew meanwhile) are not part of this snapshot.
    uint64_t end_index = shared.end_index.load();
    const Lane& end_lane = lanes[end_index % kHashThreads];
    size_t last_bytes = end_lane.short_bytes;
    uint64_t count = end_index + (last_bytes > 0 ? 1 : 0);

    HashedSource hashed;
    hashed.length = end_index * kPieceBytes + last_bytes;
    if (count == 0) {
        Sha1Digest empty = sha1(kEmptyHashInput);
        hashed.pieces.assign(empty.begin(), empty.end());
        return hashed;
    }
    try {
        hashed.pieces.resize(count * 20);
    } catch (const std::bad_alloc&) {
        return std::unexpected(ENOMEM);
    }
    for (uint64_t i = 0; i < count; ++i) {
        const Sha1Digest& d = lanes[i % kHashThreads].digests[i / kHashThreads];
        std::memcpy(hashed.pieces.data() + i * 20, d.data(), 20);
    }
    return hashed;
}

// Writes into a fresh file beside the target and renames it over, so an
// existing .torrent is either fully replaced or left as it was.
int write_replacing(const std::filesystem::path& output_path, const Bytes& bytes) {
    std::filesystem::path dir = output_path.parent_path();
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
        if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return EEXIST;
    FileDescriptor file(fd);
    size_t done = 0;
    int error = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        done += size_t(n);
    }
    if (!error && ::fsync(file.get()) != 0) error = errno;
    if (!error && ::close(file.release()) != 0) error = errno;
    if (!error && ::rename(temp.c_str(), output_path.c_str()) != 0) error = errno;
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
    if (name.empty()) name = std::string(kFallbackName);

    BencodeDict info;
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
    if (int error = write_replacing(output_path, bytes))
        return fail(std::string(kSaveError) + std::strerror(error));
    return bytes;
}

}  // namespace velmora
