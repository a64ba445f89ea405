// The state file of a large list: 1,000 tasks of 2,000 pieces each. Prints
// the file's size, the time to write it in the background and to load it,
// against writing and reading the same bytes with plain calls (write() +
// fsync(), read()), and the longest time the interface thread spent in a
// save or a tick while the list kept changing. Runs under a scratch HOME
// and XDG folders; nothing leaves the folder. A plain program (no
// benchmark loop): each figure is one run's, so run it a few times.
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/client_app.hpp"
#include "model/state_file.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmora::TorrentItem;

constexpr size_t kTasks = 1000;
constexpr size_t kPieces = 2000;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of the calling thread, in ms: the machine may be shared, and
// wall times then say more about the neighbours than about the code.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

std::vector<TorrentItem> make_tasks(const fs::path& save_dir) {
    std::mt19937 rng(11);
    std::vector<TorrentItem> tasks(kTasks);
    for (size_t i = 0; i < kTasks; ++i) {
        TorrentItem& item = tasks[i];
        item.id = "bench-task-" + std::to_string(i);
        item.name = "ベンチマーク " + std::to_string(i) + ".iso";
        item.info_hash = std::string(40, 'a');
        item.status = velmora::TorrentStatus::Paused;
        item.piece_length = 262144;
        item.piece_count = kPieces;
        item.total_bytes = kPieces * item.piece_length;
        item.piece_hashes.resize(kPieces);
        for (auto& hash : item.piece_hashes)
            for (auto& b : hash) b = uint8_t(rng());
        item.piece_states.resize(kPieces);
        for (auto& s : item.piece_states) s = velmora::PieceState(rng() % 3);
        item.files = {{"big.iso", item.total_bytes, 0, velmora::FilePriority::Normal,
                       velmora::FileSafetyState::Safe, std::nullopt}};
        item.trackers = {{"udp://198.51.100.7:6969/announce", 0, "⏳", 0, 0, 0}};
        item.speed_history_down.assign(36, 0.0f);
        item.speed_history_up.assign(36, 0.0f);
        item.save_dir = save_dir.string();
        item.added_at = "2026-01-01 00:00:00";
    }
    return tasks;
}

// The reference: the same number of bytes written and flushed with plain
// calls, then read back whole.
void raw_reference(const fs::path& path, size_t bytes, double& write_ms, double& read_ms) {
    std::string data(bytes, 'x');
    auto start = Clock::now();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (size_t done = 0; done < data.size();) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    ::fsync(fd);
    ::close(fd);
    write_ms = ms_since(start);
    start = Clock::now();
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    for (ssize_t n = 1; n > 0;) n = ::read(fd, data.data(), data.size());
    ::close(fd);
    read_ms = ms_since(start);
}

}  // namespace

int main() {
    char pattern[] = "/tmp/velmora-state-save-bench-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) return 1;
    const fs::path root(made);
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_DOWNLOAD_DIR", (root / "downloads").c_str(), 1);

    double longest_save_ms = 0, longest_tick_ms = 0, write_ms = 0;
    int saves = 0;
    {
        velmora::ClientApp app({}, {}, velmora::SaveOptions{.in_background = true, .writer = {}});
        app.torrents = make_tasks(root / "downloads");
        app.flush_saves();
        auto now = Clock::now();
        app.tick_if_due(now += std::chrono::milliseconds(400));  // runtimes made: not measured

        // The snapshot a save takes on the interface thread: the first one
        // copies every digest, later ones share them.
        {
            velmora::StateSaver saver(velmora::SaveOptions{});
            for (int round = 0; round < 3; ++round) {
                const auto wall = Clock::now();
                const double cpu = thread_cpu_ms();
                auto snapshot = saver.snapshot(app.settings, app.torrents);
                std::printf("snapshot %d: %.2f ms (%.2f ms CPU)\n", round + 1, ms_since(wall),
                            thread_cpu_ms() - cpu);
            }
        }
        auto start = Clock::now();
        app.save_state();
        start = Clock::now();
        app.flush_saves();
        write_ms = ms_since(start);

        // 30 s of ticks in which one task changes every tick: the periodic
        // save runs every 5 s, in the background.
        for (int i = 0; i < 75; ++i) {
            app.torrents[size_t(i) % kTasks].uploaded_bytes += 1;
            app.mark_changed();
            now += std::chrono::milliseconds(400);
            start = Clock::now();
            app.tick_if_due(now);
            longest_tick_ms = std::max(longest_tick_ms, ms_since(start));
            if (i % 10 == 0) {
                start = Clock::now();
                app.save_state();
                longest_save_ms = std::max(longest_save_ms, ms_since(start));
                ++saves;
            }
        }
        app.flush_saves();
    }

    const fs::path path = velmora::state_file_location();
    const size_t size = fs::file_size(path);
    auto start = Clock::now();
    const double load_cpu_from = thread_cpu_ms();
    velmora::PersistedState loaded = velmora::load_state();
    const double load_ms = ms_since(start);
    const double load_cpu_ms = thread_cpu_ms() - load_cpu_from;
    if (loaded.torrents.size() != kTasks) {
        std::printf("load fell back to the default state\n");
        return 1;
    }
    double raw_write_ms = 0, raw_read_ms = 0;
    raw_reference(root / "raw.bin", size, raw_write_ms, raw_read_ms);

    std::printf("state file of %zu tasks x %zu pieces: %zu bytes (%.1f per piece)\n", kTasks,
                kPieces, size, double(size) / double(kTasks * kPieces));
    std::printf(
        "background write: %.1f ms; raw write()+fsync of as many bytes: %.1f ms; ratio %.2f\n",
        write_ms, raw_write_ms, write_ms / raw_write_ms);
    std::printf(
        "load_state: %.1f ms (%.1f ms CPU); raw read() of as many bytes: %.1f ms; ratio %.2f\n",
        load_ms, load_cpu_ms, raw_read_ms, load_ms / raw_read_ms);
    std::printf("longest save_state call: %.2f ms (%d calls); longest tick: %.2f ms\n",
                longest_save_ms, saves, longest_tick_ms);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
