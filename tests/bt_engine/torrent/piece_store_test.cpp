#include "bt_engine/torrent/piece_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <thread>

#include "bt_engine/torrent/runtime.hpp"
#include "common/sha1.hpp"
#include "testing/piece_states.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/wait.hpp"

// Records the largest allocation made while tracking is on, so tests can
// prove that long pieces are never held in one buffer.
namespace {
std::atomic<bool> g_track_allocations{false};
std::atomic<size_t> g_largest_allocation{0};

void* tracked_allocate(std::size_t size) {
    if (g_track_allocations.load(std::memory_order_relaxed)) {
        size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
        while (size > seen && !g_largest_allocation.compare_exchange_weak(seen, size)) {
        }
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
}  // namespace

void* operator new(std::size_t size) {
    return tracked_allocate(size);
}
void* operator new[](std::size_t size) {
    return tracked_allocate(size);
}
// The nothrow forms must come from the same allocator as the plain ones
// (std::stable_sort's buffer uses them), or ASan reports a mismatch.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return tracked_allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return tracked_allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace velmora {
namespace {

using testing::ScratchDir;
namespace fs = std::filesystem;

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}
std::string text_of(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TorrentFileEntry file_entry(std::string path, uint64_t size,
                            FilePriority priority = FilePriority::Normal) {
    TorrentFileEntry f;
    f.relative_path = std::move(path);
    f.size_bytes = size;
    f.priority = priority;
    return f;
}

// A record over `payload` cut into pieces of `piece_length`, with correct digests.
TorrentItem make_item(const fs::path& save_dir, std::vector<TorrentFileEntry> files,
                      uint64_t piece_length, std::string_view payload) {
    TorrentItem item;
    item.id = "t";
    item.save_dir = save_dir.string();
    item.files = std::move(files);
    item.piece_length = piece_length;
    item.total_bytes = payload.size();
    item.piece_count = piece_length == 0 ? 0 : (payload.size() + piece_length - 1) / piece_length;
    for (uint64_t i = 0; i < item.piece_count; ++i) {
        item.piece_hashes.push_back(sha1(payload.substr(i * piece_length, piece_length)));
    }
    item.piece_states.assign(item.piece_count, PieceState::Pending);
    return item;
}

std::shared_ptr<TorrentRuntime> runtime_for(const TorrentItem& item, TorrentStatus status) {
    auto runtime = make_runtime(item);
    runtime->status = status;
    return runtime;
}

using testing::wait_until;

// ---- Mapping pieces onto files ----

TEST(PieceStoreTest, PieceSpanningThreeFilesIsWrittenAndReadInParts) {
    ScratchDir dir;
    // a: 5 bytes, an empty file in the middle, b: 4 bytes, c: 10 bytes; pieces of 12.
    std::string payload = "AAAAABBBBCCCCCCCCCC";
    auto item = make_item(dir / "save",
                          {file_entry("t/a", 5), file_entry("t/empty", 0), file_entry("t/b", 4),
                           file_entry("t/c", 10)},
                          12, payload);
    ASSERT_TRUE(write_piece(item, 1, bytes_of(payload.substr(12))));
    ASSERT_TRUE(write_piece(item, 0, bytes_of(payload.substr(0, 12))));

    EXPECT_EQ(testing::read_file(dir / "save/t/a"), "AAAAA");
    EXPECT_EQ(testing::read_file(dir / "save/t/b"), "BBBB");
    EXPECT_EQ(testing::read_file(dir / "save/t/c"), "CCCCCCCCCC");
    EXPECT_FALSE(fs::exists(dir / "save/t/empty"));

    auto piece0 = read_piece(item.save_dir, 12, item.files, 0, 12);
    ASSERT_TRUE(piece0) << int(piece0.error());
    EXPECT_EQ(text_of(*piece0), "AAAAABBBBCCC");
    auto piece1 = read_piece(item.save_dir, 12, item.files, 1, 7);
    ASSERT_TRUE(piece1) << int(piece1.error());
    EXPECT_EQ(text_of(*piece1), "CCCCCCC");
    EXPECT_FALSE(fs::exists(dir / "save/t/empty"));

    auto block = read_piece_range(item.save_dir, 12, item.files, 0, 3, 4);
    ASSERT_TRUE(block) << int(block.error());
    EXPECT_EQ(text_of(*block), "AABB");
}

// ---- Symbolic links below the save folder ----

TEST(PieceStoreTest, WritesNeverFollowALinkBelowTheSaveFolder) {
    struct Case {
        const char* label;
        std::string relative_path;
        std::string link;    // made below the save folder
        std::string target;  // relative to the outside folder; "" for a dangling link
        std::string refused;
    } cases[] = {
        {"file is a link", "pack/victim.bin", "pack/victim.bin", "victim.bin", "pack/victim.bin"},
        {"dangling file link", "pack/new.bin", "pack/new.bin", "", "pack/new.bin"},
        {"folder is a link", "pack/sub/f.bin", "pack/sub", "dir", "pack/sub"},
        {"top folder is a link", "pack/sub/f.bin", "pack", "dir", "pack"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        fs::create_directories(dir / "outside/dir");
        testing::write_file(dir / "outside/victim.bin", "precious");
        fs::create_directories((dir / "save" / c.link).parent_path());
        const fs::path target =
            c.target.empty() ? dir / "outside/nothing_here" : dir / "outside" / c.target;
        fs::create_symlink(target, dir / "save" / c.link);

        auto item = make_item(dir / "save", {file_entry(c.relative_path, 8)}, 8, "payload!");
        auto written = write_piece(item, 0, bytes_of("payload!"));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), (StoreFailure{StoreError::LinkRefused, c.refused, {}}));
        EXPECT_EQ(testing::read_file(dir / "outside/victim.bin"), "precious");
        EXPECT_FALSE(fs::exists(dir / "outside/nothing_here"));
        EXPECT_TRUE(fs::is_empty(dir / "outside/dir"));
        // Nor is the payload read back through the link.
        EXPECT_FALSE(read_piece(item.save_dir, 8, item.files, 0, 8));
    }
}

TEST(PieceStoreTest, SaveFolderItselfMayBeALink) {
    ScratchDir dir;
    fs::create_directories(dir / "real");
    fs::create_symlink(dir / "real", dir / "save");
    auto item = make_item(dir / "save", {file_entry("pack/f", 4)}, 4, "abcd");
    ASSERT_TRUE(write_piece(item, 0, bytes_of("abcd")));
    EXPECT_EQ(testing::read_file(dir / "real/pack/f"), "abcd");
}

TEST(PieceStoreTest, OtherOpenFailuresAreNoLinkRefusal) {
    ScratchDir dir;
    testing::write_file(dir / "save/pack", "a file where a folder should be");
    auto item = make_item(dir / "save", {file_entry("pack/f", 4)}, 4, "abcd");
    auto written = write_piece(item, 0, bytes_of("abcd"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, StoreError::OpenFailed);
    EXPECT_FALSE(written.error().reason.empty());
}

TEST(PieceStoreTest, StopInErrorAppliesToAnActiveTorrentOnly) {
    const StoreFailure failure{StoreError::LinkRefused, "a", {}};
    const std::pair<TorrentStatus, TorrentStatus> cases[] = {
        {TorrentStatus::Downloading, TorrentStatus::Error},
        {TorrentStatus::Seeding, TorrentStatus::Error},
        {TorrentStatus::Paused, TorrentStatus::Paused},
        {TorrentStatus::Checking, TorrentStatus::Checking},
    };
    for (const auto& [before, after] : cases) {
        auto item = make_item("/nowhere", {file_entry("a", 1)}, 1, "a");
        auto runtime = runtime_for(item, before);
        stop_task_in_error(*runtime, failure);
        RuntimeLock lock(*runtime);
        EXPECT_EQ(runtime->status, after);
        if (after == TorrentStatus::Error) {
            EXPECT_EQ(runtime->last_error, failure);
        }
    }
}

TEST(PieceStoreTest, WriteLeavesOtherBytesOfAnExistingFileAlone) {
    ScratchDir dir;
    testing::write_file(dir / "save/f", "0123456789");
    auto item = make_item(dir / "save", {file_entry("f", 10)}, 4, "0123456789");
    ASSERT_TRUE(write_piece(item, 1, bytes_of("xyzw")));
    EXPECT_EQ(testing::read_file(dir / "save/f"), "0123xyzw89");
}

TEST(PieceStoreTest, SkipFileIsNotWrittenButItsPieceIsReadFromIt) {
    ScratchDir dir;
    std::string payload = "AAAABBBBCCCC";
    auto item =
        make_item(dir / "save",
                  {file_entry("a", 4), file_entry("b", 4, FilePriority::Skip), file_entry("c", 4)},
                  12, payload);
    ASSERT_TRUE(write_piece(item, 0, bytes_of(payload)));
    EXPECT_EQ(testing::read_file(dir / "save/a"), "AAAA");
    EXPECT_FALSE(fs::exists(dir / "save/b"));
    EXPECT_EQ(testing::read_file(dir / "save/c"), "CCCC");

    auto read = read_piece(item.save_dir, 12, item.files, 0, 12);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), PieceReadError::FileMissing);
    EXPECT_FALSE(verify_piece_on_disk(item, 0, 12));

    testing::write_file(dir / "save/b", "BBBB");
    EXPECT_TRUE(verify_piece_on_disk(item, 0, 12));
}

// Pad files align the next file to a piece: zeros that are never written,
// read as zeros (to verify and to serve) and that need no file on disk.
TEST(PieceStoreTest, PadFilesAreZerosNeverWrittenAndNeedNoFile) {
    ScratchDir dir;
    const std::string payload = std::string("AAAA") + std::string(4, '\0') + "BBBBCC";
    TorrentFileEntry pad = file_entry("t/.pad/4", 4);
    pad.kind = FileKind::Pad;
    auto item =
        make_item(dir / "save", {file_entry("t/a", 4), pad, file_entry("t/b", 6)}, 8, payload);
    // A peer's piece holding something else where the pad lies is still
    // written only to the real files; the hash check is the caller's.
    ASSERT_TRUE(write_piece(item, 0, bytes_of("AAAAxxxx")));
    ASSERT_TRUE(write_piece(item, 1, bytes_of("BBBBCC")));
    EXPECT_EQ(testing::read_file(dir / "save/t/a"), "AAAA");
    EXPECT_EQ(testing::read_file(dir / "save/t/b"), "BBBBCC");
    EXPECT_FALSE(fs::exists(dir / "save/t/.pad"));

    auto piece0 = read_piece(item.save_dir, 8, item.files, 0, 8);
    ASSERT_TRUE(piece0) << int(piece0.error());
    EXPECT_EQ(text_of(*piece0), payload.substr(0, 8));
    auto block = read_piece_range(item.save_dir, 8, item.files, 0, 2, 4);
    ASSERT_TRUE(block) << int(block.error());
    EXPECT_EQ(text_of(*block), std::string("AA") + std::string(2, '\0'));
    EXPECT_TRUE(verify_piece_on_disk(item, 0, 8));

    auto runtime = runtime_for(item, TorrentStatus::Downloading);
    resume_scan(item, *runtime, 0);
    EXPECT_EQ(runtime->pieces.states(), std::vector<PieceState>(2, PieceState::Verified));
    EXPECT_EQ(runtime->status, TorrentStatus::Seeding);
    EXPECT_FALSE(fs::exists(dir / "save/t/.pad"));
}

TEST(PieceStoreTest, ShortFileListDropsSurplusOnWriteAndFailsRead) {
    ScratchDir dir;
    auto item = make_item(dir / "save", {file_entry("f", 10)}, 16, "0123456789abcdef");
    ASSERT_TRUE(write_piece(item, 0, bytes_of("0123456789abcdef")));
    EXPECT_EQ(testing::read_file(dir / "save/f"), "0123456789");
    auto read = read_piece(item.save_dir, 16, item.files, 0, 16);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), PieceReadError::Incomplete);
}

// ---- Error kinds ----

TEST(PieceStoreTest, ReadErrorKinds) {
    ScratchDir dir;
    testing::write_file(dir / "short", "abc");
    testing::write_file(dir / "empty", "");
    constexpr uint64_t kHuge = uint64_t(1) << 62;
    struct Case {
        const char* what;
        std::vector<TorrentFileEntry> files;
        uint64_t piece_length;
        uint64_t index;
        uint64_t length;
        PieceReadError kind;
    };
    const Case cases[] = {
        {"missing file", {file_entry("absent", 8)}, 8, 0, 8, PieceReadError::FileMissing},
        {"file ends early", {file_entry("short", 8)}, 8, 0, 8, PieceReadError::ReadFailed},
        {"list ends early", {file_entry("short", 3)}, 8, 0, 8, PieceReadError::Incomplete},
        {"offset past the file system's range",
         {file_entry("empty", UINT64_MAX)},
         kHuge,
         2,
         8,
         PieceReadError::SeekFailed},
        {"longer than the buffer bound",
         {file_entry("short", 3)},
         kMaxPieceBuffer + 1,
         0,
         kMaxPieceBuffer + 1,
         PieceReadError::BufferRefused},
    };
    for (const auto& c : cases) {
        auto read = read_piece(dir.path().string(), c.piece_length, c.files, c.index, c.length);
        ASSERT_FALSE(read) << c.what;
        EXPECT_EQ(read.error(), c.kind) << c.what;
    }
}

TEST(PieceStoreTest, WriteErrorKinds) {
    ScratchDir dir;
    testing::write_file(dir / "plain", "x");

    auto under_file = make_item(dir / "plain/sub", {file_entry("f", 4)}, 4, "abcd");
    auto made = write_piece(under_file, 0, bytes_of("abcd"));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, StoreError::FolderNotCreated);
    EXPECT_FALSE(made.error().reason.empty());

    // The file's parent is a regular file: the open names the full path.
    auto blocked = make_item(dir.path(), {file_entry("plain/f", 4)}, 4, "abcd");
    auto opened = write_piece(blocked, 0, bytes_of("abcd"));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, StoreError::OpenFailed);
    EXPECT_EQ(opened.error().path, (dir / "plain/f").string());

    TorrentItem far = make_item(dir.path(), {file_entry("far", UINT64_MAX)}, uint64_t(1) << 62, "");
    auto sought = write_piece(far, 2, bytes_of("abcd"));
    ASSERT_FALSE(sought);
    EXPECT_EQ(sought.error().kind, StoreError::SeekFailed);
}

TEST(PieceStoreTest, WriteFailureIsReportedWhenTheDiskIsFull) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // The device itself as the payload file: a link to it would be refused.
    auto item = make_item("/dev", {file_entry("full", 4)}, 4, "abcd");
    auto written = write_piece(item, 0, bytes_of("abcd"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, StoreError::WriteFailed);
    EXPECT_FALSE(written.error().reason.empty());
}

// ---- Verification ----

TEST(PieceStoreTest, PieceMatches) {
    std::vector<InfoHashBytes> hashes = {sha1(std::string_view("first")),
                                         sha1(std::string_view("second"))};
    EXPECT_TRUE(piece_matches(bytes_of("first"), 0, hashes));
    EXPECT_TRUE(piece_matches(bytes_of("second"), 1, hashes));
    EXPECT_FALSE(piece_matches(bytes_of("second"), 0, hashes));
    EXPECT_FALSE(piece_matches(bytes_of("first"), 2, hashes));  // no digest for the index
}

// ---- Resume scan: what a scan of the files on disk makes of a task. Each
// case is a task of one file "f" (none when the payload is empty), scanned
// once per step on the same runtime, with the file's content of that step.

struct ResumeStep {
    std::optional<std::string> on_disk;  // content of "f"; nullopt: no file
    std::vector<PieceState> pieces;
    uint64_t downloaded;
    TorrentStatus status;
};

struct ResumeCase {
    const char* name;
    std::string payload;
    TorrentStatus start;
    std::vector<ResumeStep> steps;
};

TEST(PieceStoreTest, ResumeScanCases) {
    constexpr auto V = PieceState::Verified;
    constexpr auto P = PieceState::Pending;
    using enum TorrentStatus;
    const std::vector<ResumeCase> cases = {
        {"good pieces are marked and counted; a repaired file makes a seed",
         "aaaabbbbcc",
         Downloading,
         {{"aaaaXbbbcc", {V, P, V}, 6, Downloading}, {"aaaabbbbcc", {V, V, V}, 10, Seeding}}},
        {"a task with nothing to scan is left alone",
         "",
         Downloading,
         {{std::nullopt, {}, 0, Downloading}}},
        {"a paused task stays paused", "abcd", Paused, {{"abcd", {V}, 4, Paused}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        std::vector<TorrentFileEntry> files;
        if (!c.payload.empty()) files.push_back(file_entry("f", c.payload.size()));
        auto item = make_item(dir / "save", files, 4, c.payload);
        auto runtime = runtime_for(item, c.start);
        for (const auto& step : c.steps) {
            if (step.on_disk) testing::write_file(dir / "save/f", *step.on_disk);
            resume_scan(item, *runtime, 0);
            EXPECT_EQ(runtime->pieces.states(), step.pieces);
            EXPECT_EQ(runtime->downloaded_bytes, step.downloaded);
            EXPECT_EQ(runtime->status, step.status);
            EXPECT_EQ(runtime->window_down_bytes, 0u);  // found, not downloaded
        }
    }
}

// A fresh download has no files: the scan must not fill a piece buffer per
// piece to find that out. With only the second file present, the pieces
// inside it are still found.
TEST(PieceStoreTest, ResumeScanSkipsPiecesWhoseFilesAreMissing) {
    ScratchDir dir;
    const uint64_t piece = 256 * 1024;
    std::string payload(4 * piece, 'x');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 7 + i / 4099);
    const uint64_t first = piece + 1000;  // ends inside piece 1
    auto item = make_item(dir / "save",
                          {file_entry("p/one", first), file_entry("p/empty", 0),
                           file_entry("p/two", payload.size() - first)},
                          piece, payload);
    auto runtime = runtime_for(item, TorrentStatus::Downloading);
    g_largest_allocation = 0;
    g_track_allocations = true;
    resume_scan(item, *runtime, 0);
    g_track_allocations = false;
    EXPECT_LT(g_largest_allocation.load(), piece);
    EXPECT_EQ(runtime->pieces.states(), std::vector<PieceState>(4, PieceState::Pending));

    testing::write_file(dir / "save/p/two", payload.substr(first));
    resume_scan(item, *runtime, 0);
    EXPECT_EQ(runtime->pieces.states(),
              (std::vector<PieceState>{PieceState::Pending, PieceState::Pending,
                                       PieceState::Verified, PieceState::Verified}));
    EXPECT_EQ(runtime->downloaded_bytes, 2 * piece);
}

// ---- Recheck ----

TEST(PieceStoreTest, RecheckRebuildsThePieceListAndReleasesOwnership) {
    ScratchDir dir;
    std::string payload(40 * 3 + 1, 'p');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = char('a' + i % 26);
    auto item =
        make_item(dir / "save", {file_entry("d/one", 50), file_entry("d/two", 71)}, 3, payload);
    std::string on_disk = payload;
    on_disk[4] = '!';  // piece 1
    testing::write_file(dir / "save/d/one", on_disk.substr(0, 50));
    testing::write_file(dir / "save/d/two", on_disk.substr(50));

    auto runtime = runtime_for(item, TorrentStatus::Checking);
    testing::set_piece_states(*runtime,
                              std::vector<PieceState>(item.piece_count, PieceState::Verified));
    runtime->worker_running = true;
    runtime->owner_generation = 7;
    recheck_task(item, runtime, 7);

    ASSERT_EQ(runtime->pieces.size(), item.piece_count);
    for (size_t i = 0; i < runtime->pieces.size(); ++i) {
        EXPECT_EQ(runtime->pieces[i], i == 1 ? PieceState::Pending : PieceState::Verified) << i;
    }
    EXPECT_EQ(runtime->downloaded_bytes, payload.size() - 3);
    EXPECT_EQ(runtime->status, TorrentStatus::Downloading);
    EXPECT_FALSE(runtime->worker_running);

    testing::write_file(dir / "save/d/one", payload.substr(0, 50));
    runtime->status = TorrentStatus::Checking;
    runtime->worker_running = true;
    recheck_task(item, runtime, 7);
    EXPECT_EQ(runtime->downloaded_bytes, payload.size());
    EXPECT_EQ(runtime->status, TorrentStatus::Seeding);
}

TEST(PieceStoreTest, RecheckOfAnEmptyTorrentEndsDownloading) {
    ScratchDir dir;
    auto item = make_item(dir / "save", {}, 16, "");
    item.piece_count = 2;  // digests and states of a torrent whose bytes are 0
    item.piece_hashes.resize(2);
    auto runtime = runtime_for(item, TorrentStatus::Checking);
    runtime->worker_running = true;
    recheck_task(item, runtime, 0);
    EXPECT_EQ(runtime->pieces.states(), std::vector<PieceState>(2, PieceState::Pending));
    EXPECT_EQ(runtime->downloaded_bytes, 0u);
    EXPECT_EQ(runtime->status, TorrentStatus::Downloading);
    EXPECT_FALSE(runtime->worker_running);
}

TEST(PieceStoreTest, RecheckReplacedByANewerOwnerPublishesNothing) {
    ScratchDir dir;
    auto item = make_item(dir / "save", {file_entry("f", 4)}, 4, "abcd");
    testing::write_file(dir / "save/f", "abcd");
    auto runtime = runtime_for(item, TorrentStatus::Checking);
    runtime->worker_running = true;
    runtime->owner_generation = 2;
    recheck_task(item, runtime, 1);
    EXPECT_EQ(runtime->pieces.states(), std::vector<PieceState>(1, PieceState::Pending));
    EXPECT_EQ(runtime->status, TorrentStatus::Checking);
    EXPECT_TRUE(runtime->worker_running);
}

TEST(PieceStoreTest, PauseDuringRecheckKeepsExaminedPiecesAndStopsAtTheNext) {
    ScratchDir dir;
    // Pieces of 4: 0..15 in "a", piece 16 in a pipe, 17 and 18 in "c". The
    // recheck cannot get past the pipe until the test opens its other end
    // (and then fails to read it), so the pause lands at a known place.
    std::string payload(76, 'x');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = char('A' + i % 23);
    auto item = make_item(
        dir / "save", {file_entry("a", 64), file_entry("pipe", 4), file_entry("c", 8)}, 4, payload);
    testing::write_file(dir / "save/a", payload.substr(0, 64));
    testing::write_file(dir / "save/c", payload.substr(68));
    ASSERT_EQ(::mkfifo((dir / "save/pipe").c_str(), 0600), 0);

    auto runtime = runtime_for(item, TorrentStatus::Checking);
    runtime->worker_running = true;
    std::atomic<bool> done{false};
    std::thread recheck([&] {
        recheck_task(item, runtime, 0);
        done = true;
    });
    bool published = wait_until([&] {
        RuntimeLock lock(*runtime);
        return runtime->downloaded_bytes == 64;
    });
    {
        RuntimeLock lock(*runtime);
        runtime->status = TorrentStatus::Paused;
    }
    bool finished = wait_until([&] {
        int fd = ::open((dir / "save/pipe").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        return done.load();
    });
    recheck.join();
    ASSERT_TRUE(published);
    ASSERT_TRUE(finished);

    ASSERT_EQ(runtime->pieces.size(), 19u);
    for (size_t i = 0; i < 19; ++i) {
        EXPECT_EQ(runtime->pieces[i], i < 16 ? PieceState::Verified : PieceState::Pending) << i;
    }
    EXPECT_EQ(runtime->downloaded_bytes, 64u);
    EXPECT_EQ(runtime->status, TorrentStatus::Paused);
    EXPECT_FALSE(runtime->worker_running);
}

// ---- Pieces longer than the buffer bound ----

TEST(PieceStoreTest, LongPiecesAreHashedInChunksWithoutALargeBuffer) {
    ScratchDir dir;
    const uint64_t piece_length = kMaxPieceBuffer + 1024 * 1024 + 5;
    const uint64_t total = piece_length + 1000;
    fs::create_directories(dir / "save");
    std::string path = (dir / "save/big").string();
    {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(total)), 0);  // sparse: zeros except what we write
        ASSERT_EQ(::pwrite(fd, "middle", 6, off_t(piece_length / 2)), 6);
        ASSERT_EQ(::pwrite(fd, "tail", 4, off_t(total - 4)), 4);
        ::close(fd);
    }
    // Expected digests, hashed here in the test's own small chunks.
    Bytes chunk(1024 * 1024);
    Sha1Hasher hasher;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (uint64_t done = 0; done < piece_length;) {
        size_t n = size_t(std::min<uint64_t>(chunk.size(), piece_length - done));
        ASSERT_EQ(::pread(fd, chunk.data(), n, off_t(done)), ssize_t(n));
        hasher.update(std::span<const uint8_t>(chunk.data(), n));
        done += n;
    }
    Bytes last(1000);
    ASSERT_EQ(::pread(fd, last.data(), 1000, off_t(piece_length)), 1000);
    ::close(fd);

    TorrentItem item;
    item.save_dir = (dir / "save").string();
    item.files = {file_entry("big", total)};
    item.piece_length = piece_length;
    item.total_bytes = total;
    item.piece_count = 2;
    item.piece_hashes = {hasher.finish(), sha1(last)};
    item.piece_states.assign(2, PieceState::Pending);

    auto runtime = runtime_for(item, TorrentStatus::Downloading);
    g_largest_allocation = 0;
    g_track_allocations = true;
    resume_scan(item, *runtime, 0);
    auto whole = read_piece(item.save_dir, piece_length, item.files, 0, piece_length);
    g_track_allocations = false;

    EXPECT_LE(g_largest_allocation.load(), kMaxPieceBuffer);
    EXPECT_EQ(runtime->pieces.states(), std::vector<PieceState>(2, PieceState::Verified));
    EXPECT_EQ(runtime->downloaded_bytes, total);
    EXPECT_EQ(runtime->status, TorrentStatus::Seeding);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error(), PieceReadError::BufferRefused);

    // Serving reads only the requested block of such a piece.
    auto block = read_piece_range(item.save_dir, piece_length, item.files, 0, piece_length / 2, 6);
    ASSERT_TRUE(block) << int(block.error());
    EXPECT_EQ(text_of(*block), "middle");

    // One changed byte in the middle of the long piece is caught.
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "M", 1, off_t(piece_length / 2)), 1);
    ::close(fd);
    EXPECT_FALSE(verify_piece_on_disk(item, 0, piece_length));
    EXPECT_TRUE(verify_piece_on_disk(item, 1, 1000));
}

}  // namespace
}  // namespace velmora
