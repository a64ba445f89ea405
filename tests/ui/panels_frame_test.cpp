// The panels' content in whole frames without a window: every detail tab,
// both list layouts, all six themes, with empty, small and huge states, so
// a crash or a toolkit assertion in any panel fails here. The menus are
// drawn open too.
#include <gtest/gtest.h>
#include <imgui.h>

#include "headless_frame.hpp"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "app/ui/fonts.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/theme.hpp"
#include "app/ui/window.hpp"
#include "bt_engine/task_seams.hpp"
#include "security/audit.hpp"
#include "testing/scratch_dir.hpp"

namespace velmora::ui {
namespace {

class PanelFrames : public HeadlessFrameTest {
  protected:
    // Every tab, both layouts, every theme: two frames each (the first
    // lays out, the second draws with measured sizes).
    void every_combination() {
        for (int theme = 0; theme < 6; ++theme) {
            app->settings.theme = ThemeKind(theme);
            apply_theme(context, app->settings.theme);
            for (LayoutMode layout : {LayoutMode::BentoCards, LayoutMode::SleekStream}) {
                app->settings.layout_mode = layout;
                for (int tab = 0; tab < 5; ++tab) {
                    app->detail_tab = DetailTab(tab);
                    frame();
                    frame();
                    EXPECT_GT(ImGui::GetDrawData()->TotalVtxCount, 0);
                }
            }
        }
    }
};

TorrentItem sample_task(const std::string& id, size_t pieces) {
    TorrentItem item;
    item.id = id;
    item.name = "サンプル sample-" + id;
    item.info_hash = std::string(40 - id.size(), 'a') + id;
    item.magnet_uri = "magnet:?xt=urn:btih:" + item.info_hash;
    item.category = TorrentCategory::Media;
    item.total_bytes = 10'000'000;
    item.downloaded_bytes = 9'995'000;
    item.uploaded_bytes = 1234;
    item.download_speed_bps = 2'500'000;
    item.piece_length = 262144;
    item.piece_count = pieces;
    item.piece_states.assign(pieces, PieceState::Pending);
    for (size_t i = 0; i < pieces; i += 3) item.piece_states[i] = PieceState(i % 5);
    item.piece_hashes.resize(pieces / 2);
    TorrentFileEntry file;
    file.relative_path = "sample/movie.mkv";
    file.size_bytes = 9'000'000;
    item.files = {file, file};
    item.files[1].relative_path = "sample/setup.exe";
    item.files[1].safety_state = FileSafetyState::ExecutableWarning;
    TrackerEntry tracker;
    tracker.url = "udp://198.51.100.1:6969/announce";
    tracker.status_text = "アナウンス待機中...";
    item.trackers = {tracker};
    PeerEntry peer;
    peer.endpoint = "198.51.100.7:6881";
    peer.client_name = "peer";
    peer.country_code = "JP";
    peer.encryption_label = "MSE/PE";
    item.peers = {peer};
    item.web_seeds = {"https://198.51.100.2/seed"};
    item.security_audit = new_security_audit();
    item.security_audit.risk_level = RiskLevel::CautionNotice;
    item.save_dir = "/nonexistent/velmora";
    item.created_by = "test";
    item.comment = "コメント";
    item.added_at = "2024-01-01 00:00:00";
    item.speed_history_down = {0.5f, std::nanf(""), 2.5f, 9.0f};
    item.speed_history_up = {1.0f};
    return item;
}

TEST_F(PanelFrames, EmptyListEveryTabLayoutAndTheme) {
    every_combination();
    EXPECT_FALSE(app->selected_torrent_id);
}

TEST_F(PanelFrames, SmallListEveryTabLayoutAndTheme) {
    app->torrents = {sample_task("a", 40), sample_task("b", 0)};
    app->torrents[0].dht_status = DhtRowStatus{false, 137, 12};  // the DHT row
    app->torrents[1].dht_status = DhtRowStatus{true, 0, 0};
    app->torrents[1].status = TorrentStatus::Paused;
    app->torrents[1].files.clear();
    app->torrents[1].peers.clear();
    app->selected_torrent_id = "a";
    app->status_message = "✓ 状態";
    every_combination();
    app->selected_torrent_id = "b";  // no pieces, files or peers
    every_combination();
    EXPECT_EQ(app->torrents.size(), 2u);  // drawing changes nothing by itself
}

TEST_F(PanelFrames, HugeListAndPieceMap) {
    for (int i = 0; i < 1000; ++i) app->torrents.push_back(sample_task(std::to_string(i), 4));
    app->torrents[0] = sample_task("0", 100'000);
    app->selected_torrent_id = "0";
    app->detail_tab = DetailTab::PieceMap;
    for (LayoutMode layout : {LayoutMode::BentoCards, LayoutMode::SleekStream}) {
        app->settings.layout_mode = layout;
        frame();
        frame();
        // Only what is in view was submitted.
        EXPECT_LT(ImGui::GetDrawData()->TotalVtxCount, 400'000);
    }
}

TEST_F(PanelFrames, FiltersThatHideEverythingShowTheEmptyState) {
    app->torrents = {sample_task("a", 4)};
    app->status_filter = StatusFilter::Paused;
    app->search_query = "MAGNET:?xt=urn:btih:";  // never filters, shows the start button
    frame();
    app->status_filter = StatusFilter::All;
    app->category_filter = uint8_t(TorrentCategory::Software);
    frame();
    EXPECT_EQ(app->torrents.size(), 1u);
}

TEST_F(PanelFrames, SelectionOfARemovedTaskAndAnUnknownTab) {
    app->torrents = {sample_task("a", 4)};
    app->selected_torrent_id = "gone";
    frame();
    app->selected_torrent_id = "a";
    app->detail_tab = DetailTab(9);  // shows the overview
    frame();
    frame();
}

TEST_F(PanelFrames, EveryMenuDrawsOpen) {
    TorrentItem item = sample_task("m", 8);
    const ThemePalette palette = palette_for(app->settings.theme);
    const ThemeLook look = theme_look(app->settings.theme);
    DrawContext dc{*app, ui, palette, look};
    PendingListWork work;
    std::optional<std::string> ban;
    std::optional<TorrentAction> pending;
    std::optional<size_t> removal;
    for (int pass = 0; pass < 2; ++pass) {
        ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        ImGui::Begin("menus");
        if (pass == 0) open_torrent_menu();
        torrent_menu(dc, item, work);
        ImGui::PushID("file");
        if (pass == 0) open_file_menu();
        file_menu(dc, item, item.files[0]);
        ImGui::PopID();
        ImGui::PushID("peer");
        if (pass == 0) open_peer_menu();
        peer_menu(item.peers[0], ban);
        ImGui::PopID();
        ImGui::PushID("tracker");
        if (pass == 0) open_tracker_menu();
        tracker_menu(dc, item, item.trackers[0], 0, pending, removal);
        ImGui::PopID();
        if (pass == 0) open_piece_menu(3);
        piece_menu(dc, item);
        ImGui::End();
        ImGui::Render();
    }
    // Opening and drawing chose nothing.
    EXPECT_FALSE(work.action);
    EXPECT_FALSE(work.synchronise);
    EXPECT_FALSE(ban);
    EXPECT_FALSE(pending);
    EXPECT_FALSE(removal);
}

}  // namespace
}  // namespace velmora::ui
