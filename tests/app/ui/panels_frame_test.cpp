// The panels' content in whole frames without a window: every detail tab,
// both list layouts, all six themes, with empty, small and huge states, so
// a crash or a toolkit assertion in any panel fails here. The menus are
// drawn open too.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "headless_frame.hpp"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ui/fonts.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/theme.hpp"
#include "app/ui/window.hpp"
#include "bt_engine/torrent/task_seams.hpp"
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
    // A magnet task awaiting its metadata: sizes and pieces drawn as "—".
    TorrentItem magnet = sample_task("m", 1);
    magnet.piece_hashes = {InfoHashBytes{}};
    ASSERT_TRUE(awaiting_metadata(magnet));
    app->torrents.push_back(magnet);
    app->selected_torrent_id = "m";
    every_combination();
    EXPECT_EQ(app->torrents.size(), 3u);  // drawing changes nothing by itself
}

// A click on the "名前" header sorts the table by name and keeps the order
// in the settings; a second click reverses it.
TEST_F(PanelFrames, AHeaderClickSortsTheTableAndIsKept) {
    app->torrents = {sample_task("b", 4), sample_task("a", 4)};
    app->settings.layout_mode = LayoutMode::SleekStream;
    frame();
    frame();
    EXPECT_EQ(app->settings.list_sort_column, ListSortColumn::AddedAt);  // drawing alone keeps it
    ImGuiWindow* panel = ImGui::FindWindowByName("##central_panel");
    ASSERT_NE(panel, nullptr);
    ImGuiTable* table = ImGui::TableFindByID(panel->GetID("##torrent_table"));
    ASSERT_NE(table, nullptr);
    const ImVec2 header(table->Columns[0].MinX + 12, table->OuterRect.Min.y + 6);
    for (bool descending : {false, true}) {
        ImGui::GetIO().MousePos = header;
        frame();
        ImGui::GetIO().MouseDown[0] = true;
        frame();
        ImGui::GetIO().MouseDown[0] = false;
        frame();
        frame();
        EXPECT_EQ(app->settings.list_sort_column, ListSortColumn::Name);
        EXPECT_EQ(app->settings.list_sort_descending, descending);
    }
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
    EXPECT_GT(ImGui::GetDrawData()->TotalVtxCount, 0);
    EXPECT_EQ(app->selected_torrent_id, "gone");  // drawing never rewrites the selection

    // A tab value beyond the known ones draws the overview: of the five
    // tabs, the overview's frame is the nearest to it in size (no tab label
    // is highlighted, so it cannot be equal).
    app->selected_torrent_id = "a";
    auto vertices_with = [&](DetailTab tab) {
        app->detail_tab = tab;
        frame();
        frame();
        return ImGui::GetDrawData()->TotalVtxCount;
    };
    const int unknown = vertices_with(DetailTab(9));
    int nearest = -1;
    int nearest_distance = 0;
    for (int tab = 0; tab < 5; ++tab) {
        const int distance = std::abs(vertices_with(DetailTab(tab)) - unknown);
        if (nearest < 0 || distance < nearest_distance) {
            nearest = tab;
            nearest_distance = distance;
        }
    }
    EXPECT_EQ(DetailTab(nearest), DetailTab::Overview);
    app->detail_tab = DetailTab(9);
    frame();
    EXPECT_EQ(app->detail_tab, DetailTab(9));
}

// Each menu on its own (opening one closes another at the same level):
// opened in one frame, it is still open and drawn in the next, and opening
// and drawing chose nothing.
TEST_F(PanelFrames, EveryMenuDrawsOpen) {
    TorrentItem item = sample_task("m", 8);
    const ThemePalette palette = palette_for(app->settings.theme);
    const ThemeLook look = theme_look(app->settings.theme);
    DrawContext dc{*app, ui, palette, look};
    PendingListWork work;
    std::optional<std::string> ban;
    std::optional<TorrentAction> pending;
    std::optional<size_t> removal;
    struct Menu {
        const char* name;
        std::function<void()> open;
        std::function<void()> draw;
    };
    const std::vector<Menu> menus = {
        {"torrent", [] { open_torrent_menu(); }, [&] { torrent_menu(dc, item, work); }},
        {"file", [] { open_file_menu(); }, [&] { file_menu(dc, item, item.files[0]); }},
        {"peer", [] { open_peer_menu(); }, [&] { peer_menu(item.peers[0], ban); }},
        {"tracker", [] { open_tracker_menu(); },
         [&] { tracker_menu(dc, item, item.trackers[0], 0, pending, removal); }},
        {"piece", [] { open_piece_menu(3); }, [&] { piece_menu(dc, item); }},
    };
    for (const Menu& menu : menus) {
        SCOPED_TRACE(menu.name);
        bool drawn_open = false;
        for (int pass = 0; pass < 2; ++pass) {
            ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
            ImGui::NewFrame();
            ImGui::Begin("menus");
            ImGui::PushID(menu.name);
            if (pass == 0) menu.open();
            menu.draw();
            ImGui::PopID();
            ImGui::End();
            const ImGuiContext& g = *ImGui::GetCurrentContext();
            drawn_open = g.OpenPopupStack.Size == 1 && g.OpenPopupStack[0].Window != nullptr &&
                         g.OpenPopupStack[0].Window->Active;
            ImGui::Render();
        }
        EXPECT_TRUE(drawn_open);
        ImGui::NewFrame();
        ImGui::ClosePopupsExceptModals();
        ImGui::Render();
    }
    EXPECT_FALSE(work.action);
    EXPECT_FALSE(work.synchronise);
    EXPECT_FALSE(ban);
    EXPECT_FALSE(pending);
    EXPECT_FALSE(removal);
}

}  // namespace
}  // namespace velmora::ui
