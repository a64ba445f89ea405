// Idle cost of the desktop window with 1,000 tasks: CPU time per second of
// wall time while nothing moves (all tasks paused, no input), against the
// same window with no task measured in the same run; and the time to build
// one frame headlessly, against an empty list as the reference. The tasks
// carry piece hashes, so their state file is tens of megabytes, as a real
// list of that length would be. Runs under a scratch HOME; needs a display
// (Xvfb will do).
#include <imgui.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "app/client_app.hpp"
#include "app/ui/theme.hpp"
#include "app/ui/window.hpp"
#include "bench_support.hpp"
#include "desktop_window.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

constexpr size_t kBenchPieces = 128;

void fill_tasks(velmora::ClientApp& app, size_t count) {
    app.torrents.clear();
    for (size_t i = 0; i < count; ++i) {
        velmora::TorrentItem item;
        item.id = "bench-" + std::to_string(i);
        item.name = "ベンチマーク用タスク " + std::to_string(i) + ".iso";
        item.status = velmora::TorrentStatus::Paused;  // no worker, nothing moves
        item.total_bytes = 1ull << 30;
        item.downloaded_bytes = (i * 7919) % (1ull << 30);
        item.piece_count = kBenchPieces;
        item.piece_length = (1ull << 30) / kBenchPieces;
        item.piece_states.assign(kBenchPieces, velmora::PieceState::Pending);
        item.piece_hashes.assign(kBenchPieces, {});
        for (auto& hash : item.piece_hashes) hash.fill(uint8_t(i));
        item.save_dir = "/nonexistent";
        app.torrents.push_back(std::move(item));
    }
    app.selected_torrent_id.reset();
    if (!app.torrents.empty()) app.selected_torrent_id = app.torrents.front().id;
    app.mark_changed();
}

// Average microseconds to build one frame (no GPU work) with `count` tasks.
double frame_build_us(velmora::ClientApp& app, size_t count) {
    fill_tasks(app, count);
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGuiContext* context = velmora::bench::create_offscreen_context();
    ImGuiIO& io = ImGui::GetIO();
    velmora::ui::apply_theme(context, app.settings.theme);
    velmora::ui::UiState ui;
    constexpr int kWarmup = 20, kFrames = 300;
    Clock::time_point start;
    for (int i = 0; i < kWarmup + kFrames; ++i) {
        if (i == kWarmup) start = Clock::now();
        io.DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        velmora::ui::draw_frame(app, ui);
        ImGui::Render();
    }
    double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kFrames;
    ImGui::DestroyContext(context);
    ImGui::SetCurrentContext(previous);
    return us;
}

// One idle measurement: settle (the first saves and the histories filling
// up), then CPU time over a fixed wall time.
struct IdlePhase {
    const char* name;
    size_t tasks;
    double percent = -1;
    double frames_per_second = 0;
};

}  // namespace

int main() {
    const std::filesystem::path root =
        velmora::bench::make_scratch_home("/tmp/velmora-desktop-bench-XXXXXX");
    if (root.empty()) return 1;

    // Long enough for the 36 history samples (14.4 s) to fill and be saved.
    constexpr auto kSettle = std::chrono::seconds(21);
    constexpr auto kMeasure = std::chrono::seconds(15);
    IdlePhase phases[] = {{"no task (reference)", 0}, {"1000 paused tasks", 1000}};
    size_t phase = 0;
    Clock::time_point started;
    Clock::time_point measure_from;
    double cpu_from = 0;
    long frames = 0;
    double reference_us = 0, loaded_us = 0;

    velmora::DesktopOptions options;
    options.after_start = [&](velmora::ClientApp& app) {
        // Headless frame building first, then the live window.
        reference_us = frame_build_us(app, 0);
        loaded_us = frame_build_us(app, 1000);
        fill_tasks(app, phases[0].tasks);
        started = Clock::now();
    };
    options.after_frame = [&](velmora::ClientApp& app) {
        const Clock::time_point now = Clock::now();
        if (measure_from == Clock::time_point{} && now - started >= kSettle) {
            measure_from = now;
            cpu_from = cpu_seconds();
            frames = 0;
        }
        ++frames;
        if (measure_from != Clock::time_point{} && now - measure_from >= kMeasure) {
            const double wall = std::chrono::duration<double>(now - measure_from).count();
            IdlePhase& done = phases[phase];
            done.percent = 100.0 * (cpu_seconds() - cpu_from) / wall;
            done.frames_per_second = double(frames) / wall;
            std::printf("idle window, %s: %.2f%% of one core, %.2f frames/s over %.1f s\n",
                        done.name, done.percent, done.frames_per_second, wall);
            std::fflush(stdout);
            if (++phase == std::size(phases)) return false;
            fill_tasks(app, phases[phase].tasks);
            started = now;
            measure_from = {};
        }
        return true;
    };
    int rc = velmora::run_desktop({}, options);
    const double reference = phases[0].percent, loaded = phases[1].percent;
    if (reference > 0 && loaded >= 0)
        std::printf("idle CPU ratio, 1000 paused tasks / no task: %.2f\n", loaded / reference);
    std::printf("frame build: %.1f us with 1000 tasks, %.1f us with none (reference); ratio %.2f\n",
                loaded_us, reference_us, reference_us > 0 ? loaded_us / reference_us : 0.0);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return rc == 0 && loaded >= 0 ? 0 : 1;
}
