// SHA-1 throughput: the SHA-extension path and the portable path against
// OpenSSL's SHA1() on 256 KiB buffers (one piece of a typical torrent), and
// against coreutils `sha1sum` hashing a 256 MiB file from the page cache.
// Prints the ratios fast/OpenSSL and portable/sha1sum at the end.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/sha1.hpp"
#include "run_recorder.hpp"

namespace {

constexpr size_t kPieceBytes = 256 * 1024;
constexpr size_t kFileBytes = 256 * 1024 * 1024;

const std::vector<uint8_t>& piece() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> out(kPieceBytes);
        std::mt19937 gen(42);
        for (auto& b : out) b = uint8_t(gen());
        return out;
    }();
    return data;
}

void BM_Sha1Fast(benchmark::State& state) {
    auto fast = velmora::sha1_detail::compress_fast();
    if (!fast) {
        state.SkipWithError("CPU lacks the SHA extensions");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(velmora::sha1_detail::sha1_with(fast, piece()));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPieceBytes));
}
BENCHMARK(BM_Sha1Fast);

void BM_Sha1Portable(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            velmora::sha1_detail::sha1_with(&velmora::sha1_detail::compress_portable, piece()));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPieceBytes));
}
BENCHMARK(BM_Sha1Portable);

void BM_Sha1OpenSsl(benchmark::State& state) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    for (auto _ : state) {
        SHA1(piece().data(), piece().size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPieceBytes));
}
BENCHMARK(BM_Sha1OpenSsl);

// A 256 MiB scratch file, written once and read once before timing so that
// `sha1sum` reads it from the page cache.
class ScratchFile {
  public:
    ScratchFile() {
        char name[] = "/tmp/velmora-sha1-bench-XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0) return;
        path_ = name;
        std::vector<uint8_t> chunk(1 << 20);
        std::mt19937 gen(7);
        for (size_t done = 0; done < kFileBytes; done += chunk.size()) {
            for (auto& b : chunk) b = uint8_t(gen());
            if (write(fd, chunk.data(), chunk.size()) != ssize_t(chunk.size())) path_.clear();
        }
        close(fd);
    }
    ~ScratchFile() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// CPU seconds (user + system) of waited-for children so far.
double children_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Timed by the CPU time of the child, like the in-process paths are timed by
// their CPU time, so that load from other programs skews neither side.
void BM_Sha1sumCoreutils(benchmark::State& state) {
    static ScratchFile file;
    if (file.path().empty()) {
        state.SkipWithError("could not write the scratch file");
        return;
    }
    // The path is our own mkstemp name: nothing outside shapes the command.
    const std::string command = "exec sha1sum " + file.path() + " > /dev/null";
    if (std::system(command.c_str()) != 0) {  // warms the page cache
        state.SkipWithError("sha1sum failed");
        return;
    }
    for (auto _ : state) {
        double before = children_cpu_seconds();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("sha1sum failed");
            return;
        }
        state.SetIterationTime(children_cpu_seconds() - before);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
}
BENCHMARK(BM_Sha1sumCoreutils)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

void print_ratios(const velmora::bench::RunRecorder& recorder) {
    auto show = [&](const char* label, const char* a, const char* b) {
        velmora::bench::print_rate_ratio(recorder, label, a, b);
    };
    show("fast / OpenSSL SHA1()", "BM_Sha1Fast", "BM_Sha1OpenSsl");
    show("portable / coreutils sha1sum", "BM_Sha1Portable", "BM_Sha1sumCoreutils");
    show("portable / OpenSSL SHA1()", "BM_Sha1Portable", "BM_Sha1OpenSsl");
}

}  // namespace

int main(int argc, char** argv) {
    return velmora::bench::run_and_print_ratios(argc, argv, print_ratios);
}
