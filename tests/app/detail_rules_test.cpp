#include "app/detail_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/client_app.hpp"
#include "app_test_env.hpp"

#include "security/audit.hpp"

namespace velmora {
namespace {

using testing::AppTestEnv;

// Leaves the fields other than the URL and tier at their defaults, so a test compares only what it
// set.
TrackerEntry tracker_at(const std::string& url, uint64_t tier) {
    TrackerEntry tracker;
    tracker.url = url;
    tracker.tier = tier;
    return tracker;
}

// ---- Speed graph ----

TEST(GraphScale, FloorOfFiveAndNaNIgnored) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The scale is the largest number found in either series, but at least 5, so an idle graph
    // does not magnify tiny speeds and empty input gives no zero divisor. With {1, NaN, 7.5} and
    // {6} the result is 7.5.
    EXPECT_EQ(graph_scale({}, {}), 5.0f);
    EXPECT_EQ(graph_scale({1.0f, 2.5f}, {4.9f}), 5.0f);
    EXPECT_EQ(graph_scale({1.0f, nan, 7.5f}, {6.0f}), 7.5f);
    EXPECT_EQ(graph_scale({nan}, {nan, 12.0f}), 12.0f);
}

TEST(GraphPoints, FormulaAndEdgeCases) {
    EXPECT_TRUE(graph_points({3.0f}, 0, 0, 200, 135, 5).empty());  // one sample: no line
    EXPECT_TRUE(graph_points({}, 0, 0, 200, 135, 5).empty());

    // 2.5 of 5 runs at mid height of the inner span.
    const auto points = graph_points({2.5f, 0.0f, 10.0f}, 10, 20, 216, 135, 5);
    // An inset of 8 on both sides leaves 216 - 16 = 200 across and 135 - 16 = 119 upwards. Three
    // samples make two gaps of 100, so x runs 18, 118, 218.
    ASSERT_EQ(points.size(), 3u);
    const float bottom = 20 + 135;
    EXPECT_FLOAT_EQ(points[0].x, 10 + 8);
    EXPECT_FLOAT_EQ(points[1].x, 10 + 8 + 100);
    EXPECT_FLOAT_EQ(points[2].x, 10 + 8 + 200);
    // Screen y grows downwards, so values are subtracted from the bottom edge at 155: 2.5 of 5
    // gives 155 - 8 - 59.5 = 87.5, and zero sits at 147.
    EXPECT_FLOAT_EQ(points[0].y, bottom - 8 - 0.5f * 119);
    EXPECT_FLOAT_EQ(points[1].y, bottom - 8);
    EXPECT_FLOAT_EQ(points[2].y, bottom - 8 - 119);  // clamped at the top

    // Tiny rectangles keep a span of 10.
    const auto tiny = graph_points({0.0f, 5.0f}, 0, 0, 4, 4, 5);
    // A width of 4 minus the two insets would be -12, which would draw the line backwards. The
    // floor of 10 puts the second point at 18.
    EXPECT_FLOAT_EQ(tiny[1].x, 8 + 10);
    EXPECT_FLOAT_EQ(tiny[1].y, 4 - 8 - 10);
    // A NaN sample never reaches the painter.
    const auto with_nan = graph_points({std::nanf(""), 1.0f}, 0, 0, 100, 100, 5);
    // Only the y coordinate depends on the sample value, so that is where a NaN would show up.
    EXPECT_FALSE(std::isnan(with_nan[0].y));
}

// ---- Piece map ----

TorrentItem pieces_item(size_t count) {
    // Keeps piece_states as long as piece_count, which the index checks rely on, and leaves
    // piece_hashes empty so that tests can supply fewer hashes than pieces.
    TorrentItem item;
    item.id = "p";
    item.name = "pieces";
    item.piece_count = count;
    item.piece_states.assign(count, PieceState::Pending);
    return item;
}

TEST(PieceMap, TooltipWithHashOrNotAvailable) {
    TorrentItem item = pieces_item(3);
    InfoHashBytes hash{};
    // Twenty bytes counting up from 0xA0 to 0xB3 make a swapped or dropped byte visible in the hex
    // text.
    for (size_t i = 0; i < hash.size(); ++i) hash[i] = uint8_t(0xA0 + i);
    // One hash for three pieces: piece 0 has an expected value, while pieces 1 and 2 lie past the
    // end of the list and must read n/a instead of being indexed.
    item.piece_hashes = {hash};
    item.piece_states[1] = PieceState::CorruptedReset;
    EXPECT_EQ(piece_expected_hash(item, 0), "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3");
    EXPECT_EQ(piece_tooltip(item, 0),
              "ピース #0\n状態: Pending\n期待SHA-1: a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3");
    EXPECT_EQ(piece_tooltip(item, 1), "ピース #1\n状態: CorruptedReset\n期待SHA-1: n/a");
    EXPECT_EQ(piece_expected_hash(item, 2), "n/a");
}

TEST(PieceMap, ClickRules) {
    AppTestEnv env;
    ClientApp app({});
    TorrentItem item = pieces_item(5);
    // One piece in each of five states, with the Pending one at index 0, so the loop below can
    // start at 1 and cover the states a click must leave alone.
    item.piece_states = {PieceState::Pending, PieceState::Downloading, PieceState::Verified,
                         PieceState::HighPriority, PieceState::CorruptedReset};
    app.status_message = "kept";
    for (size_t i = 1; i < 5; ++i) {
        const PieceState before = item.piece_states[i];
        EXPECT_FALSE(piece_cell_clicked(app, item, i));
        EXPECT_EQ(item.piece_states[i], before);
    }
    // An index past the last piece is refused like a wrong state, with no change to the status
    // line.
    EXPECT_FALSE(piece_cell_clicked(app, item, 99));
    EXPECT_EQ(app.status_message, "kept");

    EXPECT_TRUE(piece_cell_clicked(app, item, 0));
    EXPECT_EQ(item.piece_states[0], PieceState::HighPriority);
    EXPECT_EQ(app.status_message, "★ ピース #0 を最優先取得に指定しました");

    // The click has already raised this piece, so it goes back to Pending before the menu path is
    // tried. The menu applies the same state rule but reports with its own wording, and it refuses
    // the Verified piece 2.
    item.piece_states[0] = PieceState::Pending;
    EXPECT_TRUE(piece_menu_prioritize(app, item, 0));
    EXPECT_EQ(app.status_message, "★ ピース #0 を最優先取得に予約しました");
    EXPECT_FALSE(piece_menu_prioritize(app, item, 2));
    EXPECT_EQ(piece_hash_copied_text(41), "✓ ピース #41 のSHA-1をコピーしました");
}

TEST(PieceMap, WholeTorrentInTheAreaWithSmallerSquaresThenGroups) {
    struct Case {
        size_t pieces;
        float width, height;
        int cell, spacing;
        size_t per_row, group;
    };
    // A 1,100 × 180 area: 55 × 9 squares of 16 hold 495 pieces.
    const std::vector<Case> cases = {
        {0, 1100, 180, 16, 4, 55, 1},      {495, 1100, 180, 16, 4, 55, 1},
        {496, 1100, 180, 15, 3, 61, 1},    {12800, 1100, 400, 4, 1, 220, 1},
        {12800, 1100, 180, 4, 1, 220, 2},  {100000, 1100, 180, 3, 1, 275, 9},
        {100000, 400, 100, 3, 1, 100, 40}, {10, 0, 0, 16, 4, 1, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pieces) + " in " + std::to_string(int(c.width)));
        const PieceMapLayout layout = piece_map_layout(c.pieces, c.width, c.height);
        EXPECT_EQ(layout.cell, c.cell);
        EXPECT_EQ(layout.spacing, c.spacing);
        EXPECT_EQ(layout.per_row, c.per_row);
        EXPECT_EQ(layout.group, c.group);
        EXPECT_EQ(layout.squares, (c.pieces + c.group - 1) / c.group);
        // Every square fits the area's width, and the rows its height.
        const size_t rows = (layout.squares + layout.per_row - 1) / layout.per_row;
        if (c.width > 0 && c.pieces > 0) {
            EXPECT_LE(float(layout.per_row * size_t(layout.pitch()) - size_t(layout.spacing)),
                      c.width);
            EXPECT_LE(float(rows * size_t(layout.pitch()) - size_t(layout.spacing)), c.height);
        }
    }
    // The last group is cut at the piece count.
    const PieceMapLayout layout = piece_map_layout(100000, 400, 100);
    EXPECT_EQ(square_pieces(layout, 0, 100000).last, 40u);
    EXPECT_EQ(square_pieces(layout, layout.squares - 1, 100000).last, 100000u);
}

TEST(PieceMap, AGroupShowsItsLeastAdvancedPieceAndNamesItsRange) {
    using P = PieceState;
    struct Case {
        std::vector<P> states;
        P shown;
    };
    const std::vector<Case> cases = {
        {{P::Verified, P::Verified}, P::Verified},
        {{P::Verified, P::Downloading}, P::Downloading},
        {{P::Downloading, P::HighPriority, P::Verified}, P::HighPriority},
        {{P::HighPriority, P::Pending}, P::Pending},
        {{P::Pending, P::CorruptedReset, P::Verified}, P::CorruptedReset},
        {{}, P::Pending},
    };
    for (const Case& c : cases) EXPECT_EQ(group_state(c.states, {0, c.states.size()}), c.shown);

    AppTestEnv env;
    ClientApp app({});
    TorrentItem item = pieces_item(6);
    item.piece_states = {P::Verified, P::Pending,  P::Pending,
                         P::Verified, P::Verified, P::Verified};
    EXPECT_EQ(piece_group_tooltip(item, {0, 3}),
              "ピース #0 – #2\n状態: Pending\nSHA-1検証済: 1 / 3");
    EXPECT_EQ(piece_group_tooltip(item, {1, 2}), piece_tooltip(item, 1));  // one piece
    // A click asks for the group's pending pieces first.
    EXPECT_FALSE(piece_group_clicked(app, item, {3, 6}));
    EXPECT_TRUE(piece_group_clicked(app, item, {0, 3}));
    EXPECT_EQ(item.piece_states, (std::vector<P>{P::Verified, P::HighPriority, P::HighPriority,
                                                 P::Verified, P::Verified, P::Verified}));
    EXPECT_EQ(app.status_message, "★ ピース #0 – #2 を最優先取得に指定しました");
}

// ---- Files ----

TEST(Files, PriorityCycleAndTexts) {
    const std::vector<std::pair<FilePriority, FilePriority>> cycle = {
        {FilePriority::Skip, FilePriority::Normal},
        {FilePriority::Normal, FilePriority::High},
        {FilePriority::High, FilePriority::Maximum},
        {FilePriority::Maximum, FilePriority::Skip},
    };
    for (const auto& [from, to] : cycle) EXPECT_EQ(next_priority(from), to);
    EXPECT_EQ(priority_button_text(FilePriority::Skip), "優先度: [スキップ]");
    EXPECT_EQ(priority_button_text(FilePriority::Maximum), "優先度: [最優先]");
    TorrentFileEntry file;
    file.size_bytes = 2048;
    file.downloaded_bytes = 1024;
    EXPECT_EQ(file_size_text(TorrentItem{}, file),
              "(" + format_bytes(1024) + " / " + format_bytes(2048) + ")");
}

// ---- Peers ----

// Pad files only align pieces: the file list never shows them, and the
// indices it uses stay those of the record (menus and opening use them).
TEST(Files, PadFilesAreNotShown) {
    TorrentItem item;
    for (FileKind kind : {FileKind::Payload, FileKind::Pad, FileKind::Payload, FileKind::Pad}) {
        TorrentFileEntry file;
        file.kind = kind;
        item.files.push_back(file);
    }
    EXPECT_EQ(shown_file_indices(item), (std::vector<size_t>{0, 2}));
    EXPECT_TRUE(shown_file_indices(TorrentItem{}).empty());
}

// The host is the address the engine compares: an IPv6 one without its
// brackets and port, as inet_ntop writes it.
TEST(PeerBan, HostOfTheEndpointNoDuplicates) {
    const std::pair<std::string_view, std::string_view> hosts[] = {
        {"198.51.100.7:6881", "198.51.100.7"},
        {"peerhost", "peerhost"},
        {"198.51.100.7", "198.51.100.7"},
        {"[2001:db8::1]:6881", "2001:db8::1"},
        {"[2001:db8::1]", "2001:db8::1"},
        {"[::ffff:198.51.100.7]:6881", "::ffff:198.51.100.7"},
        {"2001:db8::1", "2001:db8::1"},  // an incoming peer's row: the address alone
        {"", ""},
    };
    for (const auto& [endpoint, host] : hosts) EXPECT_EQ(endpoint_host(endpoint), host) << endpoint;

    AppTestEnv env;
    ClientApp app({});
    TorrentItem item;
    for (const char* endpoint :
         {"198.51.100.7:6881", "198.51.100.7:7000", "198.51.100.7:6881", "nocolon"}) {
        PeerEntry peer;
        peer.endpoint = endpoint;
        item.peers.push_back(peer);
    }
    ban_peer(app, item, "198.51.100.7:6881");
    EXPECT_EQ(item.banned_peers, std::vector<std::string>{"198.51.100.7"});
    ASSERT_EQ(item.peers.size(), 2u);
    EXPECT_EQ(item.peers[0].endpoint, "198.51.100.7:7000");
    ban_peer(app, item, "198.51.100.7:7000");
    EXPECT_EQ(item.banned_peers.size(), 1u);  // same host once
    ban_peer(app, item, "nocolon");
    EXPECT_EQ(item.banned_peers, (std::vector<std::string>{"198.51.100.7", "nocolon"}));
    EXPECT_TRUE(item.peers.empty());
    ban_peer(app, item, "[2001:db8::1]:6881");
    EXPECT_EQ(item.banned_peers,
              (std::vector<std::string>{"198.51.100.7", "nocolon", "2001:db8::1"}));
}

// A ban is listed in every task, and the status line names it only after a
// tick at which no task lists a session of that address.
TEST(PeerBan, EveryTaskAndTheStatusLineOnlyOnceNoSessionRemains) {
    const auto tasks_with_rows = [](std::vector<std::vector<std::string>> rows) {
        std::vector<TorrentItem> tasks(rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            for (const std::string& endpoint : rows[i]) {
                PeerEntry peer;
                peer.endpoint = endpoint;
                tasks[i].peers.push_back(peer);
            }
        }
        return tasks;
    };
    struct Case {
        std::vector<std::vector<std::string>> rows;
        bool confirmed;
    };
    const Case cases[] = {
        {{}, true},
        {{{}, {}}, true},
        {{{"198.51.100.8:6881"}, {"198.51.100.70:6881"}}, true},  // other hosts
        {{{}, {"198.51.100.7:51413"}}, false},                    // another task's session
        {{{"198.51.100.7"}}, false},                              // an incoming one (no port)
    };
    for (const Case& c : cases)
        EXPECT_EQ(ban_confirmed(tasks_with_rows(c.rows), "198.51.100.7"), c.confirmed);

    AppTestEnv env;
    ClientApp app({});
    app.add_torrent_file(env.make_torrent("one.bin", "one payload"));
    app.add_torrent_file(env.make_torrent("two.bin", "two payload"));
    ASSERT_EQ(app.torrents.size(), 2u);
    app.status_message = "before";
    ban_peer(app, app.torrents[1], "198.51.100.7:6881");
    ban_peer(app, app.torrents[1], "198.51.100.7:6881");
    for (const TorrentItem& task : app.torrents)
        EXPECT_EQ(task.banned_peers, std::vector<std::string>{"198.51.100.7"});
    EXPECT_EQ(app.status_message, "before");  // the engine has not seen it yet
    // No engine session lists the address at this tick.
    app.tick_now();
    EXPECT_EQ(app.status_message, "× ピア '198.51.100.7' をBAN遮断しました");
    app.status_message = "after";
    app.tick_now();
    EXPECT_EQ(app.status_message, "after");  // said once
    EXPECT_EQ(ban_done_text("nocolon"), "× ピア 'nocolon' をBAN遮断しました");
}

// ---- Trackers ----

TEST(AddTracker, GuardVerdictsAndTheirTexts) {
    AppTestEnv env;
    ClientApp app({});
    TorrentItem item;
    item.id = "t";
    // One tracker at tier 0 is the starting point, so a successful add is expected to land at tier
    // 1.
    item.trackers = {tracker_at("udp://198.51.100.1:6969/announce", 0)};
    std::optional<TorrentAction> pending;

    struct Case {
        std::string input;
        AddTrackerOutcome outcome;
        std::string status;
    };
    const std::vector<Case> rejected = {
        {"http://127.0.0.1:8080/announce", AddTrackerOutcome::Blocked,
         std::string(kTrackerBlockedText)},
        {"http://192.168.1.5/announce", AddTrackerOutcome::Blocked,
         std::string(kTrackerBlockedText)},
        {"ftp://198.51.100.7/announce", AddTrackerOutcome::BadScheme,
         std::string(kTrackerBadSchemeText)},
    };
    // A refusal keeps the typed text so the user can correct it, adds no tracker and queues no
    // announce.
    for (const Case& c : rejected) {
        app.tracker_input = c.input;
        EXPECT_EQ(add_tracker_from_input(app, item, pending), c.outcome) << c.input;
        EXPECT_EQ(app.status_message, c.status);
        EXPECT_EQ(app.tracker_input, c.input);  // kept
        EXPECT_EQ(item.trackers.size(), 1u);
        EXPECT_FALSE(pending);
    }

    app.status_message = "kept";
    app.tracker_input = "  \t ";
    // Blank input, tabs included, is a silent no-op, so the earlier message must remain.
    EXPECT_EQ(add_tracker_from_input(app, item, pending), AddTrackerOutcome::Blank);
    EXPECT_EQ(app.status_message, "kept");

    app.tracker_input = "  https://198.51.100.9/announce ";
    EXPECT_EQ(add_tracker_from_input(app, item, pending), AddTrackerOutcome::Added);
    ASSERT_EQ(item.trackers.size(), 2u);
    const TrackerEntry& added = item.trackers[1];
    EXPECT_EQ(added.url, "https://198.51.100.9/announce");
    EXPECT_EQ(added.tier, 1u);
    EXPECT_EQ(added.status_text, "アナウンス待機中...");
    EXPECT_EQ(added.seeders, 0u);
    EXPECT_EQ(added.leechers, 0u);
    EXPECT_EQ(added.next_announce_sec, 60u);
    EXPECT_EQ(app.tracker_input, "");
    EXPECT_EQ(app.status_message, "✓ 安全なトラッカーを追加し再アナウンスしました");
    // The announce is handed back as an action instead of being run here. It carries the torrent's
    // id, not a reference to the item.
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->kind, TorrentActionKind::ReAnnounce);
    EXPECT_EQ(pending->id, "t");
}

// The queued re-announce runs after drawing; the message the user sees is
// still the one of the tracker just added.
TEST(AddTracker, ItsMessageOutlastsTheQueuedReAnnounce) {
    AppTestEnv env;
    ClientApp app({});
    // This torrent must be listed in the app, because finish_detail_frame receives only the app
    // and an action that names it by id.
    app.add_torrent_file(env.make_torrent("a.bin", "a"));
    std::optional<TorrentAction> pending;
    app.tracker_input = "udp://198.51.100.9:6969/announce";
    ASSERT_EQ(add_tracker_from_input(app, app.torrents[0], pending), AddTrackerOutcome::Added);
    ASSERT_TRUE(pending);
    // The last argument says a tracker was added in this frame. With true its message is kept
    // after the announce runs, with false the announce's own text is shown.
    finish_detail_frame(app, pending, true);
    EXPECT_EQ(app.status_message, kTrackerAddedText);
    // The menu's own re-announce keeps its message.
    finish_detail_frame(
        app, TorrentAction{TorrentActionKind::ReAnnounce, app.torrents[0].id, false}, false);
    EXPECT_EQ(app.status_message, "✓ 全トラッカーへ即時アナウンス要求を送信しました");
}

TEST(RemoveTracker, OthersKeepOrderAndTiers) {
    TorrentItem item;
    item.trackers = {tracker_at("a", 0), tracker_at("b", 1), tracker_at("c", 2)};
    // Three trackers have indexes 0 to 2, so 3 is the first invalid one and leaves the list alone.
    EXPECT_FALSE(remove_tracker(item, 3));
    EXPECT_TRUE(remove_tracker(item, 1));
    ASSERT_EQ(item.trackers.size(), 2u);
    EXPECT_EQ(item.trackers[0].url, "a");
    EXPECT_EQ(item.trackers[1].url, "c");
    // Tiers are not renumbered after a removal, so the list now holds tiers 0 and 2 with a gap.
    EXPECT_EQ(item.trackers[1].tier, 2u);
}

// ---- Metadata and report ----

TEST(Metadata, PieceLayoutAndReportLines) {
    TorrentItem item = pieces_item(10);
    item.piece_length = 262144;
    // Marks pieces 0, 2, 4 and 6, so the count of 4 has to come from scanning states, not from a
    // leading run.
    for (size_t i = 0; i < 4; ++i) item.piece_states[i * 2] = PieceState::Verified;
    EXPECT_EQ(piece_layout_text(item), "10 個 × " + format_bytes(262144) + " (SHA-1検証済: 4 個)");

    const auto lines = audit_report_lines(new_security_audit(), 4, 10);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "1. Bencodeパーサー爆弾防御: 合格 (深さ制限・サイズ制限内)");
    // The verified and total counts passed in, 4 and 10, appear in the third line of the report.
    EXPECT_NE(lines[2].find(" (4/10 実ファイル検証済)"), std::string::npos);
    EXPECT_EQ(lines[4], "   • Bencode構文解析ガード: 正常");
}

// ---- The DHT row of the trackers tab ----

TEST(DhtRow, DrawnFromTheLiveStatusAndNeverFromTrackers) {
    TorrentItem item;
    EXPECT_FALSE(dht_row_status_text(item)) << "no row while the DHT has not looked the task up";
    struct Case {
        DhtRowStatus status;
        const char* text;
    };
    // The first field means a lookup is still running. It hides the counts, so 40 and 3 do not
    // show in the second case, while a finished lookup shows them even when both are zero.
    const Case cases[] = {
        {{true, 0, 0}, "⏳ DHT 検索中..."},
        {{true, 40, 3}, "⏳ DHT 検索中..."},
        {{false, 0, 0}, "✓ DHT: ノード 0 / ピア 0"},
        {{false, 137, 12}, "✓ DHT: ノード 137 / ピア 12"},
    };
    for (const Case& c : cases) {
        item.dht_status = c.status;
        EXPECT_EQ(dht_row_status_text(item), std::optional<std::string>(c.text));
        EXPECT_TRUE(item.trackers.empty());
    }
}

// ---- The port mapping line under the trackers ----

TEST(PortMappingRow, SaysWhatTheRouterAnswered) {
    using State = PortMappingStatus::State;
    struct Case {
        PortMappingStatus status;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {{State::Off, "", 0, "", MappingFailure::None, 0}, std::nullopt},
        {{State::Working, "", 0, "", MappingFailure::None, 0}, std::nullopt},
        {{State::Mapped, "UPnP", 6881, "203.0.113.1", MappingFailure::None, 0},
         "ポート開放: UPnP ✓ 外部ポート 6881"},
        {{State::Mapped, "NAT-PMP", 40123, "", MappingFailure::None, 0},
         "ポート開放: NAT-PMP ✓ 外部ポート 40123"},
        {{State::Failed, "", 0, "", MappingFailure::NoGateway, 0},
         "ポート開放: 失敗 (ルーターが見つかりません)"},
        {{State::Failed, "", 0, "", MappingFailure::Refused, 718},
         "ポート開放: 失敗 (ルーターが拒否しました コード 718)"},
        {{State::Failed, "", 0, "", MappingFailure::NoAnswer, -3},
         "ポート開放: 失敗 (ルーターの応答がありません)"},
    };
    for (const Case& c : cases) EXPECT_EQ(port_mapping_row_text(c.status), c.text);
}

}  // namespace
}  // namespace velmora
