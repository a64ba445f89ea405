#include "app/list_rules.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/client_app.hpp"
#include "app/detail_rules.hpp"
#include "app_test_env.hpp"
#include "shell/reveal_open.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::AppTestEnv;

// Sizes, speeds, files and pieces keep their defaults, so a test sets just the figures it
// measures. The id is padded on the left with zeros to 40 characters: "abcdef" becomes 34 zeros
// followed by the id. An id longer than 40 characters would wrap the unsigned subtraction and make
// the string constructor throw.
TorrentItem item_with(const std::string& id, TorrentStatus status,
                      TorrentCategory category = TorrentCategory::Other) {
    TorrentItem item;
    item.id = id;
    item.name = "task-" + id;
    item.info_hash = std::string(40 - id.size(), '0') + id;
    item.status = status;
    item.category = category;
    return item;
}

// ---- Table order ----

TEST(ListTable, SortOrderByEveryColumnIsStableBothWays) {
    // Four tasks in list order (newest first); a and c tie on every column
    // but the name, so ties keep the list order in both directions.
    std::vector<TorrentItem> list(4);
    const std::vector<std::string> names = {"b", "a", "C", "d"};
    const std::vector<std::string> added = {"2024-05-02 10:00:00", "2024-05-01 09:00:00",
                                            "2024-05-01 09:00:00", "2023-12-31 23:59:59"};
    for (size_t i = 0; i < list.size(); ++i) {
        list[i] = item_with(std::to_string(i), TorrentStatus::Downloading);
        list[i].name = names[i];
        list[i].added_at = added[i];
        list[i].total_bytes = 1000;
    }
    list[0].downloaded_bytes = 500;  // 50 %, 250 s left at 2 B/s
    list[0].download_speed_bps = 2;
    list[0].uploaded_bytes = 1000;  // ratio 2
    list[1].status = TorrentStatus::Paused;
    list[2].status = TorrentStatus::Paused;
    list[3].total_bytes = 5000;
    list[3].downloaded_bytes = 5000;
    list[3].status = TorrentStatus::Seeding;
    list[3].upload_speed_bps = 9;
    const std::vector<size_t> all = {0, 1, 2, 3};
    struct Case {
        ListSortColumn column;
        std::vector<size_t> ascending;
        std::vector<size_t> descending;
    };
    const std::vector<Case> cases = {
        {ListSortColumn::Name, {1, 0, 2, 3}, {3, 2, 0, 1}},  // case-blind
        {ListSortColumn::Size, {0, 1, 2, 3}, {3, 0, 1, 2}},
        {ListSortColumn::Progress, {1, 2, 0, 3}, {3, 0, 1, 2}},
        {ListSortColumn::Status, {0, 3, 1, 2}, {1, 2, 3, 0}},  // by the status's order
        {ListSortColumn::DownloadSpeed, {1, 2, 3, 0}, {0, 1, 2, 3}},
        {ListSortColumn::UploadSpeed, {0, 1, 2, 3}, {3, 0, 1, 2}},
        {ListSortColumn::Eta, {3, 0, 1, 2}, {1, 2, 0, 3}},  // done, 250 s, then endless
        {ListSortColumn::Ratio, {1, 2, 3, 0}, {0, 1, 2, 3}},
        {ListSortColumn::AddedAt, {3, 1, 2, 0}, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kListSortColumnNames[size_t(c.column)]);
        EXPECT_EQ(sorted_indices(list, all, c.column, false), c.ascending);
        EXPECT_EQ(sorted_indices(list, all, c.column, true), c.descending);
    }
    // Only the filtered indices are ordered.
    EXPECT_EQ(sorted_indices(list, {3, 0}, ListSortColumn::Name, false),
              (std::vector<size_t>{0, 3}));
    EXPECT_EQ(remaining_seconds(list[0]), 250u);
    EXPECT_EQ(remaining_seconds(list[1]), UINT64_MAX);
    EXPECT_EQ(remaining_seconds(list[3]), 0u);
}

TEST(ListTable, AHeaderClickKeepsTheOrderInTheSettings) {
    AppTestEnv env;
    ClientApp app({});
    EXPECT_EQ(app.settings.list_sort_column, ListSortColumn::AddedAt);
    EXPECT_TRUE(app.settings.list_sort_descending);
    EXPECT_FALSE(choose_list_sort(app, ListSortColumn::AddedAt, true));  // no change, no save
    EXPECT_TRUE(choose_list_sort(app, ListSortColumn::Size, false));
    EXPECT_EQ(env.stored_state().settings.list_sort_column, ListSortColumn::Size);
    EXPECT_FALSE(env.stored_state().settings.list_sort_descending);
    ClientApp reopened({});
    EXPECT_EQ(reopened.settings.list_sort_column, ListSortColumn::Size);
}

TEST(LongNames, CutWithAnEllipsisAtCharacterBoundaries) {
    // One unit per byte: a Japanese character is three, "…" three.
    auto bytes = [](std::string_view text) { return float(text.size()); };
    EXPECT_EQ(ellipsized("short", 5, bytes), "short");
    EXPECT_EQ(ellipsized("longer name", 8, bytes), "longe…");
    EXPECT_EQ(ellipsized("映像ファイル", 10, bytes), "映像…");  // never half a character
    EXPECT_EQ(ellipsized("映像ファイル", 11, bytes), "映像…");
    EXPECT_EQ(ellipsized("abc", 1, bytes), "…");
    EXPECT_EQ(ellipsized("", 0, bytes), "");
}

// ---- Filter predicate ----

TEST(FilterText, MagnetTextNeverFilters) {
    // Trimming and lower-casing have to come before the prefix test, otherwise the blanks and
    // capitals here would turn a pasted link into an ordinary search. The empty result is the
    // filter that matches every name.
    EXPECT_EQ(list_filter_text("  MAGNET:?xt=urn:btih:ABC "), "");
    EXPECT_EQ(list_filter_text("magnet:?"), "");
    EXPECT_TRUE(search_is_magnet("\t Magnet:?xt=1"));
    // The question mark belongs to the prefix, so a half-typed "magnet:" still counts as search
    // text.
    EXPECT_FALSE(search_is_magnet("magnet:"));
    EXPECT_FALSE(search_is_magnet("ubuntu"));
    // Blanks and the newline go from both ends, but the space between the words stays because it
    // is part of what is searched.
    EXPECT_EQ(list_filter_text("  Ubuntu ISO\n"), "ubuntu iso");
    EXPECT_EQ(list_filter_text(""), "");
}

// Lowering must touch the letters A to Z and leave the bytes of multi-byte UTF-8 characters alone.
// The match is therefore case-sensitive for any other alphabet.
TEST(FilterText, LowerCasingIsAsciiOnly) {
    // Full-width Latin and Cyrillic capitals stay as they are.
    EXPECT_EQ(list_filter_text("ＡＢＣ Дом"), "ＡＢＣ Дом");
    EXPECT_EQ(list_filter_text("Ärger"), "Ärger");
}

// The caller lowers the query once with list_filter_text and the match lowers the item's side, so
// both must meet in lower case.
TEST(TorrentMatches, SearchesNameAndInfoHashCaseInsensitively) {
    TorrentItem item = item_with("abcdef", TorrentStatus::Downloading);
    item.name = "debian-12 netinst";
    item.info_hash = "0123456789abcdef0123456789abcdef01234567";
    const std::string filter = list_filter_text("NETINST");
    EXPECT_TRUE(torrent_matches(item, StatusFilter::All, kAllCategories, filter));
    // The query becomes "89abcdef", which occurs in the hash but not in the name, so this can pass
    // through the hash alone.
    EXPECT_TRUE(
        torrent_matches(item, StatusFilter::All, kAllCategories, list_filter_text("89ABCDEF")));
    // Passed without list_filter_text because the text is already trimmed and in lower case.
    EXPECT_FALSE(torrent_matches(item, StatusFilter::All, kAllCategories, "ubuntu"));
    // A magnet link being typed hides nothing.
    EXPECT_TRUE(torrent_matches(item, StatusFilter::All, kAllCategories,
                                list_filter_text("magnet:?xt=urn:btih:ffff")));
}

// Names are compared character by character with no kana or width folding: the same word in
// hiragana does not find the katakana name.
TEST(TorrentMatches, JapaneseNamesMatchOnlyTheirExactCharacters) {
    TorrentItem item = item_with("j", TorrentStatus::Downloading);
    item.name = "映画コレクション Ａ";
    EXPECT_TRUE(torrent_matches(item, StatusFilter::All, kAllCategories, "コレクション"));
    EXPECT_FALSE(torrent_matches(item, StatusFilter::All, kAllCategories, "これくしょん"));
    // The name ends in a full-width capital and the query is its full-width small form. Neither
    // side is folded, so they differ.
    EXPECT_FALSE(torrent_matches(item, StatusFilter::All, kAllCategories, list_filter_text("ａ")));
}

// The statuses behind each filter overlap: a seeding task passes both Seeding and Finished, while
// a completed one passes Finished but not Seeding. Checking is not counted as Downloading.
TEST(TorrentMatches, StatusFilterTable) {
    struct Case {
        StatusFilter filter;
        TorrentStatus status;
        bool passes;
    };
    const std::vector<Case> cases = {
        {StatusFilter::All, TorrentStatus::Error, true},
        {StatusFilter::Downloading, TorrentStatus::Downloading, true},
        {StatusFilter::Downloading, TorrentStatus::Checking, false},
        {StatusFilter::Seeding, TorrentStatus::Seeding, true},
        {StatusFilter::Seeding, TorrentStatus::Completed, false},
        {StatusFilter::Finished, TorrentStatus::Seeding, true},
        {StatusFilter::Finished, TorrentStatus::Completed, true},
        {StatusFilter::Finished, TorrentStatus::Paused, false},
        {StatusFilter::Paused, TorrentStatus::Paused, true},
        {StatusFilter::Paused, TorrentStatus::Downloading, false},
        {StatusFilter(9), TorrentStatus::Error, true},  // unknown value passes all
    };
    // All rows share one expectation, so the two numbers streamed after it tell which row failed.
    for (const Case& c : cases) {
        EXPECT_EQ(torrent_matches(item_with("x", c.status), c.filter, kAllCategories, ""), c.passes)
            << int(c.filter) << " " << int(c.status);
    }
}

// A task in category Other is reachable through kAllCategories alone, because no entry of
// kCategoryFilterOrder stands for it. Adding Other to that order would break the loop below.
TEST(TorrentMatches, OtherCategoryShowsOnlyUnderAllCategories) {
    const TorrentItem other = item_with("o", TorrentStatus::Seeding, TorrentCategory::Other);
    EXPECT_TRUE(torrent_matches(other, StatusFilter::All, kAllCategories, ""));
    for (TorrentCategory category : kCategoryFilterOrder)
        EXPECT_FALSE(torrent_matches(other, StatusFilter::All, uint8_t(category), ""));
    const TorrentItem iso = item_with("i", TorrentStatus::Seeding, TorrentCategory::OsIso);
    EXPECT_TRUE(torrent_matches(iso, StatusFilter::All, uint8_t(TorrentCategory::OsIso), ""));
    EXPECT_FALSE(torrent_matches(iso, StatusFilter::All, uint8_t(TorrentCategory::Media), ""));
}

TEST(FilteredIndices, KeepsListOrderAndCombinesAllThreeFilters) {
    AppTestEnv env;
    ClientApp app({});
    app.torrents = {item_with("1", TorrentStatus::Seeding, TorrentCategory::Media),
                    item_with("2", TorrentStatus::Completed, TorrentCategory::Media),
                    item_with("3", TorrentStatus::Seeding, TorrentCategory::Archive),
                    item_with("4", TorrentStatus::Paused, TorrentCategory::Media)};
    app.status_filter = StatusFilter::Finished;
    EXPECT_EQ(filtered_indices(app), (std::vector<size_t>{0, 1, 2}));
    app.category_filter = uint8_t(TorrentCategory::Media);
    EXPECT_EQ(filtered_indices(app), (std::vector<size_t>{0, 1}));
    app.search_query = " TASK-2 ";
    EXPECT_EQ(filtered_indices(app), (std::vector<size_t>{1}));
    app.search_query = "nothing";
    EXPECT_TRUE(filtered_indices(app).empty());
    // Hidden by the filters is not "no task yet": no add hint then.
    EXPECT_EQ(empty_list_kind(app), EmptyListKind::NoMatch);
    EXPECT_EQ(kListNoMatchMessage, "条件に一致するタスクはありません");
    app.torrents.clear();
    EXPECT_EQ(empty_list_kind(app), EmptyListKind::NoTasks);
}

// ---- Side panel ----

TEST(SidePanel, CountsAndTotals) {
    // One task for each of five statuses, so every count below can be read off this list.
    std::vector<TorrentItem> list = {
        item_with("1", TorrentStatus::Downloading), item_with("2", TorrentStatus::Seeding),
        item_with("3", TorrentStatus::Completed),   item_with("4", TorrentStatus::Paused),
        item_with("5", TorrentStatus::Error),
    };
    list[0].download_speed_bps = 1000;
    // Adding this to the 1000 of the first task would wrap round to 999 in 64 bits. The total must
    // stop at the maximum instead.
    list[1].download_speed_bps = UINT64_MAX;
    list[1].upload_speed_bps = 7;
    // The 5 is the whole list and the 2 is seeding plus completed. The Error task shows up in the
    // 5 alone, and the seeding one is counted twice, so the parts need not add up to the total.
    EXPECT_EQ(status_filter_counts(list), (std::array<size_t, 5>{5, 1, 1, 2, 1}));
    const SpeedTotals totals = speed_totals(list);
    EXPECT_EQ(totals.down_bps, UINT64_MAX);  // saturates
    EXPECT_EQ(totals.up_bps, 7u);

    // An empty list has to give zeros, and the speed text must still be printable from them.
    EXPECT_EQ(status_filter_counts({}), (std::array<size_t, 5>{}));
    EXPECT_EQ(format_speed(speed_totals({}).down_bps), "0.0 KB/s");
}

// ---- Cards and rows ----

TEST(ProgressBar, RatioFillAndCompleteColour) {
    // The total is still 0, so the ratio must be settled without dividing by it.
    TorrentItem item = item_with("p", TorrentStatus::Downloading);
    EXPECT_EQ(progress_ratio(item), 0.0);  // no size
    item.total_bytes = 1000;
    item.downloaded_bytes = 2000;
    EXPECT_EQ(progress_ratio(item), 1.0);  // clamped
    // 999 of 1000 is already drawn as complete and 998 is not, so the threshold lies above 0.998
    // and no higher than 0.999.
    item.downloaded_bytes = 999;
    EXPECT_GE(progress_ratio(item), kProgressCompleteRatio);
    item.downloaded_bytes = 998;
    EXPECT_LT(progress_ratio(item), kProgressCompleteRatio);

    // The width is ratio times track width, and a fill of one point or less is dropped: 0.001 of
    // 1000 gives 1 and draws nothing, 0.0011 gives 1.1 and is drawn.
    EXPECT_EQ(progress_fill_width(0.001, 1000.0f), 0.0f);  // exactly 1 point: nothing
    EXPECT_EQ(progress_fill_width(0.0005, 1000.0f), 0.0f);
    EXPECT_FLOAT_EQ(progress_fill_width(0.0011, 1000.0f), 1.1f);
    EXPECT_EQ(progress_fill_width(0.5, 0.0f), 0.0f);
}

// A magnet task awaiting its metadata knows no size and no piece: its texts
// say "—", and it carries no verified mark; once the metadata is in, the
// ordinary texts and badge come back.
TEST(StatisticsTexts, AwaitingMetadataShowsDashesAndNoVerifiedMark) {
    TorrentItem item = item_with("m", TorrentStatus::Downloading);
    item.total_bytes = item.piece_length = 262144;
    item.piece_count = 1;
    item.piece_hashes = {InfoHashBytes{}};
    item.piece_states = {PieceState::Pending};
    ASSERT_TRUE(awaiting_metadata(item));
    EXPECT_EQ(progress_text(item), "0.0%  (— / —)");
    EXPECT_EQ(verified_pieces_text(item), "ピース検証済: —");
    EXPECT_EQ(piece_layout_text(item), "—");
    EXPECT_EQ(total_size_text(item), "—");
    TorrentFileEntry file;
    file.size_bytes = 262144;
    EXPECT_EQ(file_size_text(item, file), "(— / —)");
    EXPECT_EQ(shown_risk_badge(item), "");
    item.security_audit.risk_level = RiskLevel::CautionNotice;  // a warning still shows
    EXPECT_EQ(shown_risk_badge(item), "※ 実行ファイル注意");

    item.piece_hashes[0].fill(7);
    item.security_audit.risk_level = RiskLevel::SafeVerified;
    EXPECT_EQ(shown_risk_badge(item), "✓ SHA-1 & Path 安全検証済");
    EXPECT_EQ(piece_layout_text(item), "1 個 × 256.0 KB (SHA-1検証済: 0 個)");
    EXPECT_EQ(verified_pieces_text(item), "ピース検証済: 0 / 1");
    EXPECT_EQ(total_size_text(item), format_bytes(262144));
    EXPECT_EQ(file_size_text(item, file),
              "(" + format_bytes(0) + " / " + format_bytes(262144) + ")");
}

// Progress divides downloaded by total, 1000 / 3000 or 33.3%, while the share ratio divides
// uploaded by downloaded, 500 / 1000 or 0.50.
TEST(StatisticsTexts, PercentOneDecimalShareRatioTwo) {
    TorrentItem item = item_with("s", TorrentStatus::Downloading);
    item.total_bytes = 3000;
    item.downloaded_bytes = 1000;
    item.uploaded_bytes = 500;
    EXPECT_EQ(percent_text(progress_ratio(item)), "33.3%");
    EXPECT_EQ(percent_text(1.0), "100.0%");
    EXPECT_EQ(progress_text(item),
              "33.3%  (" + format_bytes(1000) + " / " + format_bytes(3000) + ")");
    EXPECT_EQ(share_ratio_text(item), "共有比: 0.50");
    // With nothing downloaded the divisor becomes 1, so 500 uploaded bytes read as 500.00 rather
    // than infinity.
    item.downloaded_bytes = 0;
    EXPECT_EQ(share_ratio_text(item), "共有比: 500.00");  // divided by at least 1
    EXPECT_EQ(down_speed_text(item), "↓ 0.0 KB/s");
    EXPECT_EQ(up_speed_text(item), "↑ 0.0 KB/s");

    item.piece_count = 10;
    // Verified pieces are counted from the states, not derived from the byte figures: two of the
    // ten are marked.
    item.piece_states.assign(10, PieceState::Pending);
    item.piece_states[2] = item.piece_states[7] = PieceState::Verified;
    EXPECT_EQ(verified_pieces_text(item), "ピース検証済: 2 / 10");
    // Without mirrors the text is empty, so no line with a zero count appears.
    EXPECT_EQ(web_seeds_text(item), "");
    item.web_seeds = {"https://198.51.100.1/a", "https://198.51.100.2/a"};
    EXPECT_EQ(web_seeds_text(item), "WebSeedミラー: 2 箇所");
}

// ---- Toolbar ----

TEST(Toolbar, CloseButtonModeCyclesAndSaves) {
    // Three calls visit three behaviours, each starting from the one the previous call left. The
    // order of this table is therefore the order of the cycle.
    AppTestEnv env;
    ClientApp app({});
    const std::vector<std::pair<CloseButtonBehavior, std::string>> expected = {
        {CloseButtonBehavior::MinimizeToTaskbarOnClose,
         "✓ 閉じるボタン設定を変更: 自動終了しない (×ボタン押下時は即座に最小化して通信を継続)"},
        {CloseButtonBehavior::ExitImmediately,
         "✓ 閉じるボタン設定を変更: 通常終了 (×ボタン押下時にそのままアプリを終了)"},
        {CloseButtonBehavior::PreventAutoExitWithDialog,
         "✓ 閉じるボタン設定を変更: 自動終了しない (確認ダイアログを表示・最小化または継続を選択)"},
    };
    for (const auto& [behavior, status] : expected) {
        // Without removing the file, a state saved by an earlier round could still be there when
        // this call is checked.
        fs::remove(env.state_file());
        cycle_close_behavior(app);
        EXPECT_EQ(app.settings.close_button_behavior, behavior);
        EXPECT_EQ(app.status_message, status);
        EXPECT_EQ(env.stored_state().settings.close_button_behavior, behavior);
    }
}

// Each click must reach the state file by itself, since nothing here calls synchronise. Two layout
// toggles lead back to the cards.
TEST(Toolbar, LayoutAndThemeAreSavedAtOnce) {
    AppTestEnv env;
    ClientApp app({});
    toggle_layout(app);
    EXPECT_EQ(app.settings.layout_mode, LayoutMode::SleekStream);
    EXPECT_EQ(env.stored_state().settings.layout_mode, LayoutMode::SleekStream);
    toggle_layout(app);
    EXPECT_EQ(env.stored_state().settings.layout_mode, LayoutMode::BentoCards);
    choose_theme(app, ThemeKind::SakuraLight);
    EXPECT_EQ(env.stored_state().settings.theme, ThemeKind::SakuraLight);
}

// A refused start must leave the search text and the list as they were, because the same field
// also serves as the filter.
TEST(Toolbar, MagnetStartTakesTheFieldOnlyForMagnetText) {
    AppTestEnv env;
    ClientApp app({});
    app.search_query = "ubuntu";
    EXPECT_FALSE(start_magnet_from_search(app));
    EXPECT_EQ(app.search_query, "ubuntu");
    EXPECT_TRUE(app.torrents.empty());

    // The leading blank is accepted, and success clears the field, which would otherwise go on
    // holding the link. The new task also becomes the selected one.
    app.search_query = " magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=x";
    EXPECT_TRUE(start_magnet_from_search(app));
    EXPECT_EQ(app.search_query, "");
    ASSERT_EQ(app.torrents.size(), 1u);
    EXPECT_EQ(app.selected_torrent_id, app.torrents[0].id);
}

// The folder is made, parents included, before the file manager is launched, and the status line
// stays untouched.
TEST(ListHeader, OpenSaveFolderCreatesItSilently) {
    AppTestEnv env;
    ClientApp app({});
    std::vector<std::vector<std::string>> launched;
    app.shell_services.launch = [&](const std::vector<std::string>& argv) {
        launched.push_back(argv);
        return true;
    };
    app.settings.default_save_dir = (env.root() / "made" / "here").string();
    app.status_message = "before";
    open_default_save_folder(app);
    EXPECT_TRUE(fs::is_directory(env.root() / "made" / "here"));
    EXPECT_EQ(app.status_message, "before");
    ASSERT_EQ(launched.size(), 1u);
    // The folder is compared as the last argument, which leaves the program and any options before
    // it open.
    EXPECT_EQ(launched[0].back(), app.settings.default_save_dir);
}

// ---- Pending work of the list ----

TEST(PendingWork, SynchronisationRunsBeforeTheAction) {
    AppTestEnv env;
    ClientApp app({});
    app.torrents = {item_with("a", TorrentStatus::Downloading),
                    item_with("b", TorrentStatus::Downloading)};
    // A save folder inside the test environment keeps whatever the engine does for these tasks out
    // of real directories.
    for (TorrentItem& item : app.torrents) item.save_dir = env.save_dir().string();
    app.selected_torrent_id = "a";

    PendingListWork work;
    // The click changes the list record and the message at once but leaves the engine's share to
    // the synchronise flag.
    menu_toggle_pause(app, "b", work);
    EXPECT_TRUE(work.synchronise);
    EXPECT_EQ(app.status_message, "■ 一時停止しました: task-b");
    // There is one slot for an action per frame, so the Recheck of "b" is overwritten by the
    // Remove of "a" and must leave no trace.
    work.action = TorrentAction{TorrentActionKind::Recheck, "b", false};
    work.action = TorrentAction{TorrentActionKind::Remove, "a", false};  // a later click wins
    finish_list_frame(app, work);
    ASSERT_EQ(app.torrents.size(), 1u);
    EXPECT_EQ(app.torrents[0].id, "b");
    // The removed task was the selected one, so the selection passes to the task that remains.
    EXPECT_EQ(app.selected_torrent_id, "b");
    EXPECT_EQ(app.status_message, "✓ トレントタスクをリストから削除しました");
    // Both requests are cleared once done; otherwise the next frame would repeat the removal.
    EXPECT_FALSE(work.synchronise);
    EXPECT_FALSE(work.action);
    EXPECT_EQ(env.stored_state().torrents.size(), 1u);
}

// Two parts of the window can each queue an action on the same task in one frame, so the second
// must cope with an id that is already gone.
TEST(PendingWork, RecheckOfATaskRemovedInTheSameFrameOnlyTicksAndSaves) {
    AppTestEnv env;
    ClientApp app({});
    app.torrents = {item_with("a", TorrentStatus::Downloading)};
    app.torrents[0].save_dir = env.save_dir().string();
    PendingListWork detail;  // the detail panel's own action
    detail.action = TorrentAction{TorrentActionKind::Remove, "a", false};
    finish_list_frame(app, detail);
    // The removal has just saved, so its file is deleted to show that the second call saves again.
    fs::remove(env.state_file());

    PendingListWork list;
    list.action = TorrentAction{TorrentActionKind::Recheck, "a", false};
    finish_list_frame(app, list);
    EXPECT_EQ(app.status_message, "✓ トレントタスクをリストから削除しました");  // unchanged
    EXPECT_TRUE(fs::exists(env.state_file()));                                  // saved
    EXPECT_TRUE(app.torrents.empty());
}

TEST(TorrentMenu, PauseResumeAndOpenFirstFile) {
    AppTestEnv env;
    ClientApp app({});
    // A total of 0 bytes cannot count as complete, so resuming leads to Downloading and not to
    // Seeding.
    app.torrents = {item_with("a", TorrentStatus::Paused)};
    app.torrents[0].save_dir = env.save_dir().string();
    PendingListWork work;
    menu_toggle_pause(app, "a", work);
    EXPECT_EQ(app.torrents[0].status, TorrentStatus::Downloading);  // total 0: not complete
    EXPECT_EQ(app.status_message, "▶ 再開しました: task-a");
    EXPECT_TRUE(work.synchronise);

    app.status_message = "kept";
    EXPECT_FALSE(menu_open_first_file(app, "a"));  // no files: nothing happens
    EXPECT_EQ(app.status_message, "kept");
    TorrentFileEntry first;
    first.relative_path = "dir/first.bin";
    TorrentFileEntry second;
    second.relative_path = "dir/second.bin";
    app.torrents[0].files = {first, second};
    // The files are listed now but not on disk, which gives a message instead of the silence for
    // an empty file list.
    EXPECT_FALSE(menu_open_first_file(app, "a"));
    EXPECT_EQ(app.status_message, "※ 対象ファイルがまだ保存先に存在しません");

    std::vector<std::vector<std::string>> launched;
    app.shell_services.launch = [&](const std::vector<std::string>& argv) {
        launched.push_back(argv);
        return true;
    };
    testing::write_file(env.save_dir() / "dir" / "first.bin", "x");
    // The result is false here although the file opens, just as it was for no files and for a
    // missing file. It must not be read as success or failure.
    EXPECT_FALSE(menu_open_first_file(app, "a"));
    const std::string path = (env.save_dir() / "dir" / "first.bin").string();
    EXPECT_EQ(app.status_message, "▶ ファイルを開きました: " + path);
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0].back(), path);
}

// The texts name the task for a magnet link and show the hash itself for an InfoHash.
TEST(TorrentMenu, CopyTexts) {
    TorrentItem item = item_with("c", TorrentStatus::Seeding);
    EXPECT_EQ(magnet_copied_text(item), "✓ Magnetリンクをコピーしました: task-c");
    EXPECT_EQ(info_hash_copied_text(item), "✓ InfoHash をコピーしました: " + item.info_hash);
}

}  // namespace
}  // namespace velmora
