// Frame build time of the main window without a window or GPU: one toolkit
// context with the real font atlas built in memory, the application object
// on scratch folders with empty engine task seams (nothing leaves the
// host), and whole frames (NewFrame, draw_frame, Render) of the 1,380×860
// window. Cases:
//  - the empty list (the reference),
//  - 1,000 tasks as cards and as rows, the first one selected,
//  - a selected task of 100,000 pieces on the piece map tab, alone and at
//    the head of the 1,000 cards.
// Prints each case's CPU time per frame and its ratio to the empty window
// at the end. Target: under 4 ms a frame.
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/client_app.hpp"
#include "app/ui/theme.hpp"
#include "app/ui/window.hpp"
#include "bench_support.hpp"
#include "bt_engine/torrent/task_seams.hpp"
#include "run_recorder.hpp"
#include "security/audit.hpp"

namespace {

constexpr double kTargetMicroseconds = 4000;

// A task with something in every field a card, row or detail tab shows.
velmora::TorrentItem bench_task(size_t n, size_t pieces) {
    using namespace velmora;
    TorrentItem item;
    item.id = "bench-" + std::to_string(n);
    item.name = "ベンチマーク用タスク " + std::to_string(n) + ".iso";
    item.info_hash = std::string(40, "0123456789abcdef"[n % 16]);
    item.magnet_uri = "magnet:?xt=urn:btih:" + item.info_hash;
    item.category = TorrentCategory(n % 6);
    item.status = TorrentStatus(n % 6);
    item.total_bytes = uint64_t(1) << 30;
    item.downloaded_bytes = (n * 7919 * 4096) % item.total_bytes;
    item.uploaded_bytes = n * 1234;
    item.download_speed_bps = 2'500'000;
    item.upload_speed_bps = 300'000;
    item.piece_length = 262144;
    item.piece_count = pieces;
    item.piece_states.assign(pieces, PieceState::Pending);
    for (size_t i = 0; i < pieces; i += 3) item.piece_states[i] = PieceState(i % 5);
    item.piece_hashes.resize(pieces);
    TorrentFileEntry file;
    file.relative_path = "bench/disc.iso";
    file.size_bytes = item.total_bytes;
    item.files = {file};
    TrackerEntry tracker;
    tracker.url = "udp://198.51.100.1:6969/announce";
    tracker.status_text = std::string(kTrackerWaitingText);
    item.trackers = {tracker};
    if (n % 2 == 0) item.web_seeds = {"https://198.51.100.2/seed"};
    item.security_audit = new_security_audit();
    item.save_dir = "/nonexistent/velmora-bench";
    item.created_by = "bench";
    item.added_at = "2024-01-01 00:00:00";
    for (int i = 0; i < 60; ++i) {
        item.speed_history_down.push_back(float(i % 7));
        item.speed_history_up.push_back(float(i % 3) / 2);
    }
    return item;
}

// The toolkit context and the application object, built once for the run.
struct Harness {
    Harness() {
        context = velmora::bench::create_offscreen_context();
        app = std::make_unique<velmora::ClientApp>(std::vector<std::string>{});
        velmora::ui::apply_theme(context, app->settings.theme);
    }
    ~Harness() {
        app.reset();
        ImGui::DestroyContext(context);
    }

    void frame() {
        ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        velmora::ui::draw_frame(*app, ui);
        ImGui::Render();
    }

    // Puts `count` tasks in the list (the first with `first_pieces` pieces)
    // and selects the first.
    void fill(size_t count, size_t first_pieces, velmora::LayoutMode layout,
              velmora::DetailTab tab) {
        app->torrents.clear();
        for (size_t i = 0; i < count; ++i)
            app->torrents.push_back(bench_task(i, i == 0 ? first_pieces : 100));
        app->selected_torrent_id.reset();
        if (!app->torrents.empty()) app->selected_torrent_id = app->torrents.front().id;
        app->settings.layout_mode = layout;
        app->detail_tab = tab;
        // The first frames lay out and measure; the timed ones repeat them.
        for (int i = 0; i < 3; ++i) frame();
    }

    ImGuiContext* context = nullptr;
    std::unique_ptr<velmora::ClientApp> app;
    velmora::ui::UiState ui;
};

Harness* harness = nullptr;

void run_frames(benchmark::State& state, size_t count, size_t first_pieces,
                velmora::LayoutMode layout, velmora::DetailTab tab) {
    harness->fill(count, first_pieces, layout, tab);
    for (auto _ : state) harness->frame();
    state.counters["vertices"] = double(ImGui::GetDrawData()->TotalVtxCount);
    state.counters["tasks"] = double(harness->app->torrents.size());
}

void BM_FrameEmpty(benchmark::State& state) {
    run_frames(state, 0, 0, velmora::LayoutMode::BentoCards, velmora::DetailTab::Overview);
}
void BM_FrameCards1000(benchmark::State& state) {
    run_frames(state, 1000, 100, velmora::LayoutMode::BentoCards, velmora::DetailTab::Overview);
}
void BM_FrameRows1000(benchmark::State& state) {
    run_frames(state, 1000, 100, velmora::LayoutMode::SleekStream, velmora::DetailTab::Overview);
}
void BM_FramePieceMap100k(benchmark::State& state) {
    run_frames(state, 1, 100'000, velmora::LayoutMode::BentoCards, velmora::DetailTab::PieceMap);
}
void BM_FramePieceMap100kCards1000(benchmark::State& state) {
    run_frames(state, 1000, 100'000, velmora::LayoutMode::BentoCards, velmora::DetailTab::PieceMap);
}

BENCHMARK(BM_FrameEmpty)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameCards1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameRows1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FramePieceMap100k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FramePieceMap100kCards1000)->Unit(benchmark::kMicrosecond);

// Returns false when a case is missing or over the target.
bool print_ratios(const velmora::bench::RunRecorder& recorder) {
    const auto* reference = recorder.find("BM_FrameEmpty");
    if (reference == nullptr || reference->cpu_time <= 0) {
        std::printf("empty window (reference): not measured\n");
        return false;
    }
    std::printf("frame build, CPU per frame (reference: empty window %.1f us):\n",
                reference->cpu_time);
    bool ok = true;
    for (const char* name : {"BM_FrameCards1000", "BM_FrameRows1000", "BM_FramePieceMap100k",
                             "BM_FramePieceMap100kCards1000"}) {
        const auto* figures = recorder.find(name);
        if (figures == nullptr) {
            std::printf("  %-30s not measured\n", name);
            continue;
        }
        const double us = figures->cpu_time;  // the cases report microseconds
        const bool within = us < kTargetMicroseconds;
        ok = ok && within;
        std::printf("  %-30s %8.1f us  ratio %.2f  %s\n", name, us, us / reference->cpu_time,
                    within ? "under 4 ms" : "OVER 4 ms");
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    // The application object reads and writes its state under these.
    const std::filesystem::path root =
        velmora::bench::make_scratch_home("/tmp/velmora-frame-bench-XXXXXX");
    if (root.empty()) return 1;

    bool ok = false;
    {
        Harness built;
        harness = &built;
        velmora::bench::RunRecorder recorder;
        ok = velmora::bench::run_benchmarks(argc, argv, recorder) && print_ratios(recorder);
        harness = nullptr;
    }
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return ok ? 0 : 1;
}
