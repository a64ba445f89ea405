// Engine costs the user feels:
//  1. A recheck of a 1 GiB single-file payload in 256 KiB pieces (page cache
//     warm), from start_recheck to the end state, against coreutils
//     `sha1sum` over the same file in the same run (wall time for both).
//     The same pieces verified back to back without the recheck's pauses
//     shows where the time goes.
//  2. One engine_tick over 1,000 torrents of 10,000 pieces each (no threads
//     doing work), as a share of the 400 ms frame budget, next to plainly
//     copying the same piece lists.
// The 1 GiB file lives under /tmp and is deleted at the end.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bt_engine/engine.hpp"
#include "bt_engine/torrent/piece_store.hpp"
#include "bt_engine/torrent/runtime.hpp"
#include "bt_engine/torrent/task_seams.hpp"
#include "common/sha1.hpp"
#include "run_recorder.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

// 1 GiB divided by 256 KiB gives exactly 4,096 pieces with no short last one. The back-to-back
// check relies on this when it passes kPieceBytes as the length of each piece.
constexpr uint64_t kPayloadBytes = 1ull << 30;
constexpr uint64_t kPieceBytes = 256 * 1024;

// Seconds per iteration. A zero means not measured: a benchmark that was filtered out or skipped
// leaves its fields at zero, and main tests for that before it prints a line or divides. The
// recheck, verify and sha1sum benchmarks fill their own fields; main fills the tick and copy
// fields from the recorder.
struct Results {
    double recheck_s = 0;
    double sha1sum_s = 0;
    double verify_only_s = 0;
    // CPU seconds per run: this process for the recheck and the back-to-back
    // verification, the child for sha1sum. Unlike wall time they hardly move
    // when other programs load the machine.
    double recheck_cpu_s = 0;
    double sha1sum_cpu_s = 0;
    double verify_only_cpu_s = 0;
    double tick_s = 0;
    double tick_cpu_s = 0;
    double copy_cpu_s = 0;
    double copy_s = 0;
} g_results;

// The payload with its record; written once, deleted by main.
class Payload {
  public:
    // The first call writes and hashes the whole gigabyte, so callers fetch the payload before
    // they start a clock. Later calls return the same object, even if writing failed; hence the
    // ok() test in each benchmark.
    static Payload& get() {
        static Payload payload;
        created_ = true;
        return payload;
    }
    // Deletes the payload if a benchmark made it.
    static void remove_if_made() {
        // Without the flag, get() would build the payload here just to delete it, for instance
        // when a filter ran only the tick benchmark.
        if (created_) get().remove();
    }
    bool ok() const { return ok_; }
    const TorrentItem& item() const { return item_; }
    std::string file_path() const { return (dir_ / "payload.bin").string(); }
    void remove() {
        std::error_code ec;
        // An empty dir_ means mkdtemp failed and there is nothing to delete. The error_code
        // overload reports a failure through ec instead of throwing.
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

  private:
    // Each piece is hashed from the same buffer that is written, so the record matches the file
    // without reading it back. An early return leaves ok_ false.
    Payload() {
        char name[] = "/tmp/velmora-engine-bench-XXXXXX";
        if (mkdtemp(name) == nullptr) return;
        dir_ = name;
        item_.id = "bench";
        item_.status = TorrentStatus::Completed;
        item_.save_dir = dir_.string();
        item_.piece_length = kPieceBytes;
        item_.total_bytes = kPayloadBytes;
        item_.piece_count = kPayloadBytes / kPieceBytes;
        item_.piece_states.assign(item_.piece_count, PieceState::Pending);
        TorrentFileEntry file;
        file.relative_path = "payload.bin";
        file.size_bytes = kPayloadBytes;
        item_.files = {file};

        std::ofstream out(file_path(), std::ios::binary);
        std::vector<uint8_t> piece(kPieceBytes);
        // The fixed seed gives the same payload, and so the same hashes, on each run.
        std::mt19937_64 gen(11);
        for (uint64_t i = 0; i < item_.piece_count; ++i) {
            // Filling eight bytes at a time needs a piece size divisible by 8: 262,144 / 8 =
            // 32,768 draws per piece.
            for (size_t k = 0; k < piece.size(); k += 8) {
                uint64_t v = gen();
                std::memcpy(piece.data() + k, &v, 8);
            }
            out.write(reinterpret_cast<const char*>(piece.data()), std::streamsize(piece.size()));
            item_.piece_hashes.push_back(sha1(piece));
        }
        // Stream error bits stay set, so a failed open or an earlier failed write still shows
        // after the loop.
        ok_ = bool(out);
    }

    std::filesystem::path dir_;
    TorrentItem item_;
    bool ok_ = false;
    // Static, so that remove_if_made can read it without constructing the payload.
    static inline bool created_ = false;
};

// RUSAGE_SELF adds up all threads of this process, so work done on an engine thread counts too.
// RUSAGE_CHILDREN covers only children that have ended and been waited for.
double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void warm_cache(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    // A short last read sets the fail bit but still has a count above zero; the read after it
    // yields zero and ends the loop.
    while (in.read(buffer.data(), std::streamsize(buffer.size())) || in.gcount() > 0) {
    }
}

// Runs the benchmark's iterations over the warmed payload: `iteration`
// returns the seconds it measured, or nullopt after SkipWithError. Keeps the
// mean wall-clock seconds in `wall` and the mean CPU seconds of `who`
// (RUSAGE_SELF or RUSAGE_CHILDREN) in `cpu`.
template <typename Iteration>
void time_payload_runs(benchmark::State& state, int who, double& wall, double& cpu,
                       Iteration iteration) {
    auto& payload = Payload::get();
    if (!payload.ok()) {
        state.SkipWithError("could not write the payload");
        return;
    }
    warm_cache(payload.file_path());
    double total = 0;
    const double cpu_before = cpu_seconds(who);
    for (auto _ : state) {
        const std::optional<double> seconds = iteration(payload);
        if (!seconds) return;
        state.SetIterationTime(*seconds);
        total += *seconds;
    }
    wall = total / double(state.iterations());
    cpu = (cpu_seconds(who) - cpu_before) / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayloadBytes));
}

void BM_RecheckOneGiB(benchmark::State& state) {
    time_payload_runs(
        state, RUSAGE_SELF, g_results.recheck_s, g_results.recheck_cpu_s,
        [&](Payload& payload) -> std::optional<double> {
            TransferEngine engine(0);
            std::vector<TorrentItem> list = {payload.item()};
            engine.engine_tick(list, 0);  // Completed: a runtime, no worker
            auto runtime = engine.runtime_of(list[0].id);
            auto start = Clock::now();
            engine.start_recheck(list[0]);
            engine.engine_tick(list, 0);
            bool done = false;
            uint64_t verified = 0;
            for (int polls = 0; polls < 600'000 && !done; ++polls) {
                {
                    RuntimeLock lock(*runtime);
                    done = !runtime->worker_running && runtime->status != TorrentStatus::Checking;
                    verified = runtime->downloaded_bytes;
                }
                if (!done) std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (!done || verified != kPayloadBytes) {
                state.SkipWithError("recheck did not verify the payload");
                return std::nullopt;
            }
            return seconds;
        });
}
BENCHMARK(BM_RecheckOneGiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The recheck's own reading and hashing, without its pauses and publishing.
void BM_VerifyPiecesBackToBack(benchmark::State& state) {
    time_payload_runs(state, RUSAGE_SELF, g_results.verify_only_s, g_results.verify_only_cpu_s,
                      [&](Payload& payload) -> std::optional<double> {
                          auto start = Clock::now();
                          const auto& item = payload.item();
                          for (uint64_t i = 0; i < item.piece_count; ++i) {
                              if (!verify_piece_on_disk(item, i, kPieceBytes)) {
                                  state.SkipWithError("a piece failed");
                                  return std::nullopt;
                              }
                          }
                          return std::chrono::duration<double>(Clock::now() - start).count();
                      });
}
BENCHMARK(BM_VerifyPiecesBackToBack)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Sha1sumOneGiB(benchmark::State& state) {
    time_payload_runs(state, RUSAGE_CHILDREN, g_results.sha1sum_s, g_results.sha1sum_cpu_s,
                      [&](Payload& payload) -> std::optional<double> {
                          // The path is our own mkdtemp name: nothing outside
                          // shapes the command.
                          const std::string command =
                              "exec sha1sum " + payload.file_path() + " > /dev/null";
                          auto start = Clock::now();
                          if (std::system(command.c_str()) != 0) {
                              state.SkipWithError("sha1sum failed");
                              return std::nullopt;
                          }
                          return std::chrono::duration<double>(Clock::now() - start).count();
                      });
}
BENCHMARK(BM_Sha1sumOneGiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// 1,000 torrents of 10,000 pieces in three files each; half Completed, half
// Paused, so no thread works while the tick is measured.
std::vector<TorrentItem> many_torrents() {
    std::vector<TorrentItem> list;
    // The fixed seed gives the tick and the copy benchmark identical piece lists, which makes
    // their ratio meaningful.
    std::mt19937 gen(3);
    for (int t = 0; t < 1000; ++t) {
        TorrentItem item;
        item.id = "t" + std::to_string(t);
        item.status = t % 2 ? TorrentStatus::Completed : TorrentStatus::Paused;
        item.piece_length = 64 * 1024;
        item.piece_count = 10'000;
        // The 1,000 bytes taken off make the last piece short: 655,360,000 - 1,000 = 655,359,000,
        // so it holds 64,536 bytes instead of 65,536.
        item.total_bytes = item.piece_length * item.piece_count - 1000;
        item.piece_states.resize(item.piece_count);
        for (auto& s : item.piece_states)
            s = gen() % 2 ? PieceState::Verified : PieceState::Pending;
        uint64_t third = item.total_bytes / 3;
        // The last size takes whatever the division leaves over, so the three always add up to
        // total_bytes.
        for (uint64_t size : {third, third, item.total_bytes - 2 * third}) {
            TorrentFileEntry file;
            file.relative_path = "f" + std::to_string(size);
            file.size_bytes = size;
            item.files.push_back(file);
        }
        item.trackers.resize(3);
        item.save_dir = "/nonexistent/velmora-bench";
        list.push_back(std::move(item));
    }
    return list;
}

void BM_EngineTick1000x10000(benchmark::State& state) {
    TransferEngine engine(0);
    auto list = many_torrents();
    // The first tick over a new list runs untimed, so the loop measures repeated ticks rather than
    // first-time set-up.
    engine.engine_tick(list, 0);
    for (auto _ : state) {
        engine.engine_tick(list, 0);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_EngineTick1000x10000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Reference: copying the same 1,000 piece lists, the floor of any tick that
// hands piece maps to the interface.
void BM_CopyPieceLists(benchmark::State& state) {
    auto list = many_torrents();
    // Kept outside the loop so that, after the first pass, each assignment reuses its vector's
    // storage and the figure is copying, not allocation.
    std::vector<std::vector<PieceState>> copies(list.size());
    for (auto _ : state) {
        for (size_t i = 0; i < list.size(); ++i) copies[i] = list[i].piece_states;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CopyPieceLists)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    velmora::bench::RunRecorder recorder;
    if (!velmora::bench::run_benchmarks(argc, argv, recorder)) return 1;
    Payload::remove_if_made();
    // Reported in milliseconds.
    if (const auto* tick = recorder.find("BM_EngineTick1000x10000")) {
        g_results.tick_s = tick->real_time / 1e3;
        g_results.tick_cpu_s = tick->cpu_time / 1e3;
    }
    if (const auto* copy = recorder.find("BM_CopyPieceLists")) {
        g_results.copy_s = copy->real_time / 1e3;
        g_results.copy_cpu_s = copy->cpu_time / 1e3;
    }

    const auto& r = g_results;
    // One pause per 16 pieces: 4,096 / 16 = 256 pauses, or 2.05 s at 8 ms each. The 16 and the 8
    // ms are literals here, not read from the engine, so they must be kept in step with its
    // recheck.
    const double yields = double(kPayloadBytes) / double(kPieceBytes) / 16;
    if (r.recheck_s > 0 && r.sha1sum_s > 0) {
        std::printf("recheck 1 GiB / sha1sum: %.2f s / %.2f s = %.2f\n", r.recheck_s, r.sha1sum_s,
                    r.recheck_s / r.sha1sum_s);
    }
    if (r.recheck_cpu_s > 0 && r.sha1sum_cpu_s > 0) {
        std::printf(
            "CPU: recheck %.2f s, pieces back to back %.2f s, sha1sum %.2f s; recheck / sha1sum = "
            "%.2f\n",
            r.recheck_cpu_s, r.verify_only_cpu_s, r.sha1sum_cpu_s,
            r.recheck_cpu_s / r.sha1sum_cpu_s);
    }
    // The rest is what the other two parts do not explain: 4.00 s in all, 1.50 s of hashing and
    // 2.05 s of pauses would leave 0.45 s. The parts come from separate runs, so noise can push it
    // below zero.
    if (r.recheck_s > 0 && r.verify_only_s > 0) {
        std::printf(
            "recheck: %.2f s = pieces read+hashed %.2f s + %.0f pauses of 8 ms (%.2f s floor) + "
            "rest %.2f s\n",
            r.recheck_s, r.verify_only_s, yields, yields * 0.008,
            r.recheck_s - r.verify_only_s - yields * 0.008);
    }
    // The budget is 0.4 s, so a tick of 10 ms prints as 2.5%.
    if (r.tick_s > 0) {
        std::printf("engine_tick 1000 x 10000 pieces: %.2f ms = %.1f%% of the 400 ms budget",
                    r.tick_s * 1e3, 100.0 * r.tick_s / 0.4);
        if (r.copy_s > 0) std::printf("; %.2f x copying the piece lists", r.tick_s / r.copy_s);
        std::printf("\n");
        // A CPU ratio of 0.00 means the copy benchmark was not measured; the wall-time line above
        // leaves its ratio out instead.
        std::printf(
            "engine_tick CPU: %.2f ms = %.1f%% of the budget; %.2f x copying the piece lists\n",
            r.tick_cpu_s * 1e3, 100.0 * r.tick_cpu_s / 0.4,
            r.copy_cpu_s > 0 ? r.tick_cpu_s / r.copy_cpu_s : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}
