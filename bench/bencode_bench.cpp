// Bencode reading and .torrent creation.
//  - bencode_decode of a 16 MiB metainfo document (almost all of it one
//    `pieces` string) against memcpy of the same bytes: the reader should
//    cost little more than the one copy of the payload it must make.
//  - create_torrent_file on a 1 GiB file in the page cache against mktorrent
//    (both cores, and -t 1) and transmission-create on the same file.
//  - create_torrent on a 1 GiB folder of 20 files (automatic piece size,
//    1 MiB) against mktorrent with the same piece size on the same folder.
// Prints the ratios at the end. The 1 GiB file is removed on exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bencode/bencode.hpp"
#include "bencode/torrent_create.hpp"
#include "run_recorder.hpp"

namespace {

constexpr size_t kDocumentBytes = 16 * 1024 * 1024;
constexpr size_t kSourceBytes = size_t(1) << 30;

const std::vector<uint8_t>& metainfo_document() {
    static const std::vector<uint8_t> doc = [] {
        std::string head =
            "d8:announce32:udp://198.51.100.7:1337/announce4:infod6:lengthi1099511627776e"
            "4:name8:big.file12:piece lengthi262144e6:pieces";
        const std::string tail = "ee";
        // Leaves room for the length digits and the colon.
        size_t pieces = kDocumentBytes - head.size() - tail.size() - 9;
        pieces -= pieces % 20;
        head += std::to_string(pieces) + ":";
        std::vector<uint8_t> out(head.begin(), head.end());
        std::mt19937 gen(11);
        size_t at = out.size();
        out.resize(at + pieces);
        for (size_t i = at; i < out.size(); ++i) out[i] = uint8_t(gen());
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    }();
    return doc;
}

void BM_DecodeMetainfo16MiB(benchmark::State& state) {
    const auto& doc = metainfo_document();
    for (auto _ : state) {
        auto decoded = velmora::bencode_decode(doc);
        if (!decoded || !decoded->info_span_found) {
            state.SkipWithError("decode failed");
            return;
        }
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_DecodeMetainfo16MiB)->Unit(benchmark::kMillisecond);

// The reference: one copy of the same bytes into a fresh vector, as the
// reader makes for the payload.
void BM_Memcpy16MiB(benchmark::State& state) {
    const auto& doc = metainfo_document();
    for (auto _ : state) {
        std::vector<uint8_t> copy(doc.begin(), doc.end());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_Memcpy16MiB)->Unit(benchmark::kMillisecond);

// A 1 GiB scratch payload of random bytes in its own folder: one file, or
// `file_count` files of uneven sizes in a folder "payload" (some in a
// subfolder), read once before timing so every contender reads it from the
// page cache.
class SourceFile {
  public:
    explicit SourceFile(size_t file_count) {
        char name[] = "/tmp/velmora-create-bench-XXXXXX";
        if (!mkdtemp(name)) return;
        dir_ = name;
        std::vector<std::filesystem::path> files;
        std::vector<size_t> sizes;
        if (file_count <= 1) {
            path_ = dir_ / "source.bin";
            files.push_back(path_);
            sizes.push_back(kSourceBytes);
        } else {
            path_ = dir_ / "payload";
            std::filesystem::create_directories(path_ / "extras");
            size_t left = kSourceBytes;
            for (size_t i = 0; i < file_count; ++i) {
                // Sizes from about half to one and a half times the mean, none
                // a multiple of a piece; the last takes what is left.
                const size_t mean = kSourceBytes / file_count;
                size_t size =
                    i + 1 == file_count ? left : mean / 2 + (mean * i) / file_count + 4321;
                size = std::min(size, left);
                left -= size;
                files.push_back(path_ / (i % 4 == 3 ? "extras" : "") /
                                ("part" + std::to_string(i) + ".bin"));
                sizes.push_back(size);
            }
        }
        std::vector<uint8_t> chunk(1 << 20);
        std::mt19937_64 gen(5);
        bool ok = true;
        for (size_t f = 0; ok && f < files.size(); ++f) {
            int fd = ::open(files[f].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) return;
            for (size_t done = 0; ok && done < sizes[f]; done += chunk.size()) {
                for (size_t i = 0; i < chunk.size(); i += 8) {
                    uint64_t v = gen();
                    std::memcpy(chunk.data() + i, &v, 8);
                }
                const size_t n = std::min(chunk.size(), sizes[f] - done);
                ok = ::write(fd, chunk.data(), n) == ssize_t(n);
            }
            ::close(fd);
        }
        ok_ = ok &&
              std::system(("cat $(find " + path_.string() + " -type f) > /dev/null").c_str()) == 0;
    }
    ~SourceFile() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    bool ok() const { return ok_; }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path out(const char* name) const { return dir_ / name; }

  private:
    std::filesystem::path dir_;
    std::filesystem::path path_;
    bool ok_ = false;
};

// CPU seconds (user + system) used so far by this process or by its waited-for
// children: on a shared machine the wall time alone says little.
double cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

SourceFile& source() {
    static SourceFile file(1);
    return file;
}

SourceFile& folder_source() {
    static SourceFile folder(20);
    return folder;
}

void BM_CreateTorrent1GiB(benchmark::State& state) {
    if (!source().ok()) {
        state.SkipWithError("could not write the 1 GiB file");
        return;
    }
    double cpu_before = cpu_seconds(RUSAGE_SELF);
    for (auto _ : state) {
        auto bytes = velmora::create_torrent_file(source().path(), "http://198.51.100.7/announce",
                                                  "", source().out("velmora.torrent"));
        if (!bytes) {
            state.SkipWithError("create failed");
            return;
        }
        benchmark::DoNotOptimize(bytes->data());
    }
    state.counters["cpu_s"] = (cpu_seconds(RUSAGE_SELF) - cpu_before) / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSourceBytes));
}

void BM_CreateFolder1GiB(benchmark::State& state) {
    if (!folder_source().ok()) {
        state.SkipWithError("could not write the 1 GiB folder");
        return;
    }
    velmora::CreateOptions options;
    options.trackers = {"http://198.51.100.7/announce"};
    double cpu_before = cpu_seconds(RUSAGE_SELF);
    for (auto _ : state) {
        auto created = velmora::create_torrent(folder_source().path(), options,
                                               folder_source().out("velmora.torrent"));
        if (!created) {
            state.SkipWithError("create failed");
            return;
        }
        if (created->piece_length != (1u << 20) || created->file_count != 20) {
            state.SkipWithError("unexpected piece size or file count");
            return;
        }
        benchmark::DoNotOptimize(created->bytes.data());
    }
    state.counters["cpu_s"] = (cpu_seconds(RUSAGE_SELF) - cpu_before) / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSourceBytes));
}

// The command lines hold only our own mkdtemp paths.
void run_tool(benchmark::State& state, const std::string& tool, const std::string& args,
              SourceFile& input = source()) {
    if (!input.ok()) {
        state.SkipWithError("could not write the 1 GiB file");
        return;
    }
    if (!std::filesystem::exists("/usr/bin/" + tool)) {
        state.SkipWithError((tool + " not installed").c_str());
        return;
    }
    std::filesystem::path out = input.out((tool + ".torrent").c_str());
    const std::string command = "timeout 600 /usr/bin/" + tool + " " + args + " -o " +
                                out.string() + " " + input.path().string() + " >/dev/null 2>&1";
    double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
    for (auto _ : state) {
        std::filesystem::remove(out);
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError((tool + " failed").c_str());
            return;
        }
    }
    state.counters["cpu_s"] =
        (cpu_seconds(RUSAGE_CHILDREN) - cpu_before) / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSourceBytes));
}

void BM_Mktorrent(benchmark::State& state) {
    run_tool(state, "mktorrent", "-l 18 -a http://198.51.100.7/announce");
}
void BM_MktorrentOneThread(benchmark::State& state) {
    run_tool(state, "mktorrent", "-t 1 -l 18 -a http://198.51.100.7/announce");
}
void BM_MktorrentFolder(benchmark::State& state) {
    run_tool(state, "mktorrent", "-l 20 -a http://198.51.100.7/announce", folder_source());
}
void BM_TransmissionCreate(benchmark::State& state) {
    run_tool(state, "transmission-create", "-s 256 -t http://198.51.100.7/announce");
}

BENCHMARK(BM_CreateTorrent1GiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Mktorrent)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MktorrentOneThread)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TransmissionCreate)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
// The folder case: the same 1 GiB in 20 files, 1 MiB pieces for both.
BENCHMARK(BM_CreateFolder1GiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MktorrentFolder)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void print_ratios(const velmora::bench::RunRecorder& recorder) {
    // Each ratio is "time of ours / time of the reference" (below 1: faster).
    auto show = [&](const char* label, const char* ours, const char* reference) {
        const double a = recorder.rate(ours), b = recorder.rate(reference);
        if (a <= 0 || b <= 0) {
            std::printf("%s: not measured\n", label);
            return;
        }
        std::printf("%s: %.0f MB/s vs %.0f MB/s, time ratio %.2f\n", label, a / 1e6, b / 1e6,
                    b / a);
    };
    show("bencode_decode / memcpy (16 MiB)", "BM_DecodeMetainfo16MiB", "BM_Memcpy16MiB");
    show("create_torrent_file / mktorrent", "BM_CreateTorrent1GiB", "BM_Mktorrent");
    show("create_torrent_file / mktorrent -t 1", "BM_CreateTorrent1GiB", "BM_MktorrentOneThread");
    show("create_torrent_file / transmission-create", "BM_CreateTorrent1GiB",
         "BM_TransmissionCreate");
    show("create_torrent (folder of 20) / mktorrent", "BM_CreateFolder1GiB", "BM_MktorrentFolder");
}

}  // namespace

int main(int argc, char** argv) {
    return velmora::bench::run_and_print_ratios(argc, argv, print_ratios);
}
