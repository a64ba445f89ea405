// What the symlink-safe walk below the save folder costs per call: serving a
// 16 KiB block (read_piece_range) and storing a 16 KiB piece (write_piece)
// of a file three folders deep, against what the store did before the walk:
// the same buffer, the same folder creation calls, and one open() of the
// full path (which follows links) around the same pread/pwrite.
// Page cache warm; the files live in a scratch folder under /tmp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bt_engine/torrent/piece_store.hpp"
#include "run_recorder.hpp"

namespace {

using namespace velmora;

// Serves as both the piece length and the size of each read or write, so piece index n maps to one
// block at file offset n * 16384.
constexpr uint64_t kBlock = 16 * 1024;
constexpr uint64_t kFileBytes = 64 * kBlock;

// Owns a temporary folder and describes one file in it in two ways: as a TorrentItem for the
// store's functions, and as full_path for the plain open() loops. Both must name the same file, or
// the ratios would compare different work.
struct Scratch {
    std::filesystem::path dir;
    TorrentItem item;
    std::string full_path;

    Scratch() {
        char name[] = "/tmp/velmora-piece-bench-XXXXXX";
        dir = ::mkdtemp(name);
        item.save_dir = (dir / "save").string();
        item.piece_length = kBlock;
        item.total_bytes = kFileBytes;
        item.piece_count = kFileBytes / kBlock;
        TorrentFileEntry file;
        file.relative_path = "Album/CD1/disc/track.bin";
        file.size_bytes = kFileBytes;
        item.files.push_back(file);
        full_path = item.save_dir + "/" + file.relative_path;
        // Filling the file before any timing gives the read loops data at all 64 block offsets,
        // even when a filter selects a single benchmark.
        const Bytes zeros(kFileBytes, 0);
        (void)write_piece(item, 0, zeros);  // one long "piece" fills the file
    }
    ~Scratch() {
        // With an error_code, remove_all reports a filesystem failure without throwing, which
        // matters in a destructor because it is implicitly noexcept.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

// Built on the first call and shared by the four benchmarks; the folder goes when statics are
// destroyed at normal exit.
Scratch& scratch() {
    static Scratch s;
    return s;
}

void BM_ServeBlockNoFollow(benchmark::State& state) {
    Scratch& s = scratch();
    uint64_t i = 0;
    for (auto _ : state) {
        auto block = read_piece_range(s.item.save_dir, s.item.piece_length, s.item.files,
                                      i++ % s.item.piece_count, 0, kBlock);
        benchmark::DoNotOptimize(block);
    }
    // This yields the bytes_per_second counter; without it rate() returns 0 and print_ratios
    // reports "not measured".
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
}
BENCHMARK(BM_ServeBlockNoFollow);

void BM_ServeBlockPlainOpen(benchmark::State& state) {
    Scratch& s = scratch();
    uint64_t i = 0;
    for (auto _ : state) {
        // Allocated and zeroed inside the timed loop, so the reference pays for a fresh buffer on
        // each call too.
        Bytes block(kBlock);
        const int fd = ::open(s.full_path.c_str(), O_RDONLY | O_CLOEXEC);
        // The index wraps after 64 pieces: i = 65 gives piece 1, offset 16384.
        const off_t at = off_t((i++ % s.item.piece_count) * kBlock);
        benchmark::DoNotOptimize(::pread(fd, block.data(), kBlock, at));
        ::close(fd);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
}
BENCHMARK(BM_ServeBlockPlainOpen);

void BM_StorePieceNoFollow(benchmark::State& state) {
    Scratch& s = scratch();
    uint64_t i = 0;
    const Bytes data(kBlock, 7);
    for (auto _ : state) {
        auto written = write_piece(s.item, i++ % s.item.piece_count, data);
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
}
BENCHMARK(BM_StorePieceNoFollow);

void BM_StorePiecePlainOpen(benchmark::State& state) {
    Scratch& s = scratch();
    uint64_t i = 0;
    const Bytes data(kBlock, 7);
    const std::filesystem::path parent = std::filesystem::path(s.full_path).parent_path();
    for (auto _ : state) {
        std::error_code ignored;
        // The folders already exist, so these two calls time the repeated existence checks, not
        // real creation.
        std::filesystem::create_directories(s.item.save_dir, ignored);
        std::filesystem::create_directories(parent, ignored);
        // There is no O_TRUNC, so each write replaces one block in place and the file keeps its 1
        // MiB size.
        const int fd = ::open(s.full_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        const off_t at = off_t((i++ % s.item.piece_count) * kBlock);
        benchmark::DoNotOptimize(::pwrite(fd, data.data(), kBlock, at));
        ::close(fd);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
}
BENCHMARK(BM_StorePiecePlainOpen);

void print_ratios(const velmora::bench::RunRecorder& recorder) {
    // The names must equal the registered function names, since results are looked up by them. A
    // ratio above 1 means the walk moved more bytes per second than the plain open.
    auto show = [&](const char* label, const char* a, const char* b) {
        velmora::bench::print_rate_ratio(recorder, label, a, b);
    };
    show("serve 16 KiB block, no-follow walk / former plain open", "BM_ServeBlockNoFollow",
         "BM_ServeBlockPlainOpen");
    show("store 16 KiB piece, no-follow walk / former plain open", "BM_StorePieceNoFollow",
         "BM_StorePiecePlainOpen");
}

}  // namespace

int main(int argc, char** argv) {
    return velmora::bench::run_and_print_ratios(argc, argv, print_ratios);
}
