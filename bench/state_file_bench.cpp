// Saving and loading the state file for one task of 100,000 pieces (about
// 2.2 million lines), against writing the same number of bytes with a single
// write() call. The state goes to a scratch folder (XDG_CONFIG_HOME is set
// for this process), never the real home.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "model/state_file.hpp"
#include "run_recorder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora;

constexpr uint64_t kPieces = 100000;

// The state shared by all benchmarks here. file_bytes is its serialized size, used both as the
// length of the raw writes and as the byte count behind every throughput figure.
struct Fixture {
    fs::path dir;
    PersistedState state;
    size_t file_bytes = 0;
};

// Must run before any write_state or load_state call, because building the fixture is what points
// XDG_CONFIG_HOME at the scratch folder. Each benchmark therefore calls it first, outside its
// timed loop.
Fixture& fixture() {
    static Fixture f = [] {
        Fixture out;
        // The process id in the name keeps benches running at the same time out of each other's
        // folders.
        out.dir = fs::temp_directory_path() / ("velmora-state-bench-" + std::to_string(getpid()));
        fs::create_directories(out.dir);
        ::setenv("XDG_CONFIG_HOME", (out.dir / "config").c_str(), 1);
        ::setenv("XDG_DOWNLOAD_DIR", (out.dir / "dl").c_str(), 1);

        // A fixed seed gives the same hashes and piece states on each run, so timings of separate
        // runs stay comparable.
        std::mt19937 rng(7);
        TorrentItem item;
        item.id = "3f2a9c1e-7b4d-4e8a-9c0f-1d2e3f4a5b6c";
        item.name = "big.iso";
        item.info_hash = "00ff0102030405060708090a0b0c0d0e0f101112";
        item.piece_length = 262144;
        item.piece_count = kPieces;
        // 100,000 * 262,144 is 26,214,400,000, beyond 32 bits; the product is computed in 64 bits
        // because kPieces is uint64_t.
        item.total_bytes = kPieces * item.piece_length;
        item.piece_hashes.resize(kPieces);
        for (auto& hash : item.piece_hashes) {
            for (auto& b : hash) b = uint8_t(rng());
        }
        item.piece_states.resize(kPieces);
        // Spreads the pieces over the state values 0 to 4, so the list is not one repeated value.
        for (auto& s : item.piece_states) s = PieceState(rng() % 5);
        item.files = {{"big.iso", item.total_bytes, 0, FilePriority::Normal, FileSafetyState::Safe,
                       std::nullopt}};
        item.trackers = {{"udp://198.51.100.7:6969/announce", 0, "⏳ アナウンス待機中...", 0, 0, 0}};
        item.speed_history_down.assign(36, 1.25f);
        item.speed_history_up.assign(36, 0.5f);
        item.save_dir = (out.dir / "dl").string();
        out.state.settings.default_save_dir = (out.dir / "dl").string();
        out.state.torrents = {item};
        out.file_bytes = serialize_state(out.state).size();
        return out;
    }();
    return f;
}

// The reference: the same byte count, one write() call, no fsync.
void BM_RawWrite(benchmark::State& state) {
    auto& f = fixture();
    std::string bytes(f.file_bytes, 'x');
    fs::path path = f.dir / "raw.bin";
    for (auto _ : state) {
        // O_TRUNC empties the file on each pass, so every iteration writes it anew instead of
        // overwriting existing contents.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        benchmark::DoNotOptimize(n);
        ::close(fd);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.file_bytes));
}
BENCHMARK(BM_RawWrite)->Unit(benchmark::kMillisecond);

// A second reference that also pays for the flush the state file makes.
void BM_RawWriteFsync(benchmark::State& state) {
    // Uses the same raw.bin as BM_RawWrite; the truncating open makes the order of the two
    // irrelevant.
    auto& f = fixture();
    std::string bytes(f.file_bytes, 'x');
    fs::path path = f.dir / "raw.bin";
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        benchmark::DoNotOptimize(n);
        ::fsync(fd);
        ::close(fd);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.file_bytes));
}
BENCHMARK(BM_RawWriteFsync)->Unit(benchmark::kMillisecond);

// Touches no file, so set against BM_WriteState it shows how much of a save goes into producing
// the text.
void BM_SerializeState(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(serialize_state(f.state));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.file_bytes));
}
BENCHMARK(BM_SerializeState)->Unit(benchmark::kMillisecond);

void BM_WriteState(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        if (!write_state(f.state)) state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.file_bytes));
}
BENCHMARK(BM_WriteState)->Unit(benchmark::kMillisecond);

void BM_ParseState(benchmark::State& state) {
    auto& f = fixture();
    // Serialized once before the loop, so only parsing is timed, with no file read.
    std::string text = serialize_state(f.state);
    for (auto _ : state) {
        auto parsed = parse_state(text);
        // The recorder drops runs marked with an error, so a failed parse shows up as "not
        // measured" rather than as a fast time.
        if (!parsed) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.file_bytes));
}
BENCHMARK(BM_ParseState)->Unit(benchmark::kMillisecond);

void BM_LoadState(benchmark::State& state) {
    auto& f = fixture();
    if (!write_state(f.state)) state.SkipWithError("write failed");
    for (auto _ : state) {
        PersistedState loaded = load_state();
        if (loaded.torrents.size() != 1) state.SkipWithError("load fell back to defaults");
        benchmark::DoNotOptimize(loaded);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.file_bytes));
}
BENCHMARK(BM_LoadState)->Unit(benchmark::kMillisecond);

void print_ratios(const velmora::bench::RunRecorder& recorder) {
    // Compares wall time per iteration, so waiting for the disk in fsync counts, which CPU time
    // would miss. Here a larger ratio means slower: 10 ms against 2 ms prints 5.00x. Both figures
    // are in milliseconds because every benchmark in this file is registered with that unit. A
    // target of 0 prints no target, and a missed target is only visible in the output; it does not
    // change the exit code.
    auto show = [&](const char* label, const char* a, const char* b, double target) {
        const auto* ia = recorder.find(a);
        const auto* ib = recorder.find(b);
        if (ia == nullptr || ib == nullptr || ib->real_time <= 0) {
            std::printf("%s: not measured\n", label);
            return;
        }
        const double ratio = ia->real_time / ib->real_time;
        std::printf("%s: %.2f ms / %.2f ms = %.2fx", label, ia->real_time, ib->real_time, ratio);
        if (target > 0) std::printf(" (target %.0fx)", target);
        std::printf("\n");
    };
    // The cast matches %llu on platforms where uint64_t is unsigned long.
    std::printf("state file of %llu pieces: %zu bytes\n", (unsigned long long)kPieces,
                fixture().file_bytes);
    show("write_state / raw write()", "BM_WriteState", "BM_RawWrite", 5);
    show("load_state / raw write()", "BM_LoadState", "BM_RawWrite", 15);
    show("write_state / raw write()+fsync", "BM_WriteState", "BM_RawWriteFsync", 0);
    show("serialize_state / raw write()", "BM_SerializeState", "BM_RawWrite", 0);
    show("parse_state / raw write()", "BM_ParseState", "BM_RawWrite", 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (const int status = velmora::bench::run_and_print_ratios(argc, argv, print_ratios))
        return status;
    std::error_code ec;
    fs::remove_all(fixture().dir, ec);
    return 0;
}
