// torrent-get of 10 fields for 10,000 tasks: through the methods alone, and
// over HTTP to a RemoteControl on loopback (gate, server thread, inbox,
// interface thread), against the reference of dumping the same answer
// prebuilt as a JSON value (the least any server must spend to write it).
// The target: the HTTP answer within 1 s. The application lives in a
// scratch folder (XDG_CONFIG_HOME is set for this process).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/client_app.hpp"
#include "rpc/remote_control.hpp"
#include "run_recorder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora;

constexpr size_t kTasks = 10000;
const char* const kBody =
    R"({"method":"torrent-get","arguments":{"fields":["id","name","status","percentDone",)"
    R"("rateDownload","rateUpload","totalSize","eta","error","queuePosition"]}})";

struct Fixture {
    fs::path dir;
    std::unique_ptr<ClientApp> app;
    rpc::RpcMethods methods;
    size_t answer_bytes = 0;
};

Fixture& fixture() {
    static Fixture f = [] {
        Fixture out;
        out.dir = fs::temp_directory_path() / ("velmora-rpc-bench-" + std::to_string(getpid()));
        fs::create_directories(out.dir);
        ::setenv("XDG_CONFIG_HOME", (out.dir / "config").c_str(), 1);
        ::setenv("XDG_DOWNLOAD_DIR", (out.dir / "dl").c_str(), 1);
        ::setenv("HOME", out.dir.c_str(), 1);
        out.app = std::make_unique<ClientApp>(std::vector<std::string>{});
        for (size_t i = 0; i < kTasks; ++i) {
            TorrentItem item;
            item.id = "task-" + std::to_string(i);
            item.name = "Some.Linux.Distribution." + std::to_string(i) + ".iso";
            char hash[41];
            std::snprintf(hash, sizeof hash, "%040zx", i);
            item.info_hash = hash;
            item.status = TorrentStatus(i % 5);
            item.total_bytes = 4ull << 30;
            item.downloaded_bytes = (i * 7919) % item.total_bytes;
            item.download_speed_bps = i % 3 == 0 ? 1 << 20 : 0;
            item.piece_length = 1 << 20;
            item.piece_count = 4096;
            item.added_at = "2026-12-15 06:00:00";
            for (int k = 0; k < 3; ++k) {
                TorrentFileEntry file;
                file.relative_path = item.name + "/part" + std::to_string(k);
                file.size_bytes = item.total_bytes / 3;
                file.downloaded_bytes = item.downloaded_bytes / 3;
                item.files.push_back(std::move(file));
            }
            out.app->torrents.push_back(std::move(item));
        }
        return out;
    }();
    return f;
}

void BM_DumpPrebuilt(benchmark::State& state) {
    Fixture& f = fixture();
    nlohmann::json answer = nlohmann::json::parse(f.methods.handle(*f.app, kBody));
    for (auto _ : state) {
        std::string text = answer.dump();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_DumpPrebuilt)->Unit(benchmark::kMillisecond);

void BM_TorrentGetMethods(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        std::string text = f.methods.handle(*f.app, kBody);
        f.answer_bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_TorrentGetMethods)->Unit(benchmark::kMillisecond);

size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

void BM_TorrentGetOverHttp(benchmark::State& state) {
    Fixture& f = fixture();
    auto remote = rpc::RemoteControl::start(*f.app, {"127.0.0.1", 0, std::nullopt},
                                            [](const std::string&) {});
    if (!remote) {
        state.SkipWithError(remote.error().c_str());
        return;
    }
    // The interface thread of this run: it alone touches the application.
    std::atomic<bool> stop{false};
    std::thread interface([&] {
        while (!stop) {
            (*remote)->serve(*f.app, std::chrono::steady_clock::now());
            (*remote)->wait_for_request(std::chrono::milliseconds(50));
        }
    });
    const std::string url =
        "http://127.0.0.1:" + std::to_string((*remote)->port()) + "/transmission/rpc";
    const std::string session = "X-Transmission-Session-Id: " + (*remote)->session_id();
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, session.c_str());
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, kBody);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    for (auto _ : state) {
        body.clear();
        long status = 0;
        if (curl_easy_perform(curl) != CURLE_OK ||
            (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status), status != 200)) {
            state.SkipWithError("request failed");
            break;
        }
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    stop = true;
    interface.join();
}
BENCHMARK(BM_TorrentGetOverHttp)->Unit(benchmark::kMillisecond)->UseRealTime();

void print_ratios(const velmora::bench::RunRecorder& recorder) {
    const auto* reference = recorder.find("BM_DumpPrebuilt");
    std::printf("torrent-get of 10 fields for %zu tasks: %zu bytes\n", kTasks,
                fixture().answer_bytes);
    for (const char* name : {"BM_TorrentGetMethods", "BM_TorrentGetOverHttp"}) {
        const auto* run = recorder.find(name);
        if (run == nullptr || reference == nullptr || reference->real_time <= 0) {
            std::printf("%s: not measured\n", name);
            continue;
        }
        std::printf(
            "%s / dump of the prebuilt answer: %.1f ms / %.1f ms = %.2fx (target: under "
            "1000 ms)\n",
            name, run->real_time, reference->real_time, run->real_time / reference->real_time);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (const int status = velmora::bench::run_and_print_ratios(argc, argv, print_ratios))
        return status;
    fixture().app.reset();
    std::error_code ec;
    fs::remove_all(fixture().dir, ec);
    return 0;
}
