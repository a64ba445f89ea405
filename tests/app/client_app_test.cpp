#include "app/client_app.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/detail_rules.hpp"
#include "app/list_rules.hpp"
#include "app_test_env.hpp"
#include "bencode/torrent_import.hpp"
#include "bt_engine/torrent/runtime.hpp"
#include "common/hex.hpp"
#include "common/sha1.hpp"
#include "common/text.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::AppTestEnv;
using testing::write_file;

// Forty lower-case hex digits, the length of a SHA-1 info hash. Some tests pass it in upper case
// to check that spelling does not matter.
constexpr std::string_view kHexHash = "0123456789abcdef0123456789abcdef01234567";

// ---- Construction ----

TEST(ClientAppConstruction, StartsWithDefaultsAndAnEmptyStateFile) {
    // Construction alone must create both the state file and the download folder; nothing is added
    // or saved explicitly here.
    AppTestEnv env;
    ClientApp app({});
    EXPECT_EQ(app.status_message, kDefaultStatusMessage);
    EXPECT_EQ(app.wizard_comment, kDefaultWizardComment);
    EXPECT_EQ(app.wizard_tracker_url, default_tracker_url());
    EXPECT_FALSE(app.selected_torrent_id.has_value());
    EXPECT_EQ(app.category_filter, 255);
    EXPECT_EQ(app.active_dialog, ActiveDialog::None);
    EXPECT_EQ(app.settings.default_save_dir, env.save_dir().string());
    EXPECT_TRUE(fs::exists(env.state_file()));
    EXPECT_TRUE(fs::is_directory(env.save_dir()));
}

// Selection after a restart falls on the top of the stored list, which is the torrent added last.
TEST(ClientAppConstruction, SelectsTheFirstLoadedTorrent) {
    AppTestEnv env;
    std::string first_id;
    {
        // The inner scope ends the first application before the second one reads the same state
        // file.
        ClientApp app({});
        app.add_torrent_file(env.make_torrent("older.bin", "older payload"));
        app.add_torrent_file(env.make_torrent("newer.bin", "newer payload"));
        first_id = app.torrents.front().id;
    }
    ClientApp reloaded({});
    ASSERT_EQ(reloaded.torrents.size(), 2u);
    EXPECT_EQ(reloaded.selected_torrent_id, first_id);
    EXPECT_EQ(reloaded.torrents.front().name, "newer.bin");
}

// ---- add_torrent_file ----

TEST(AddTorrentFile, InsertsAtTopSelectsStartsAndSaves) {
    AppTestEnv env;
    ClientApp app({});
    app.add_torrent_file(env.make_torrent("first.bin", "one"));
    app.add_torrent_file(env.make_torrent("second.bin", "two"));

    ASSERT_EQ(app.torrents.size(), 2u);
    const TorrentItem& top = app.torrents.front();
    EXPECT_EQ(top.name, "second.bin");
    EXPECT_EQ(app.selected_torrent_id, top.id);
    // Compares addresses: selected_torrent() must point at the element in the list, not at a copy,
    // so that edits through it reach the stored task.
    EXPECT_EQ(app.selected_torrent(), &app.torrents.front());
    EXPECT_EQ(top.save_dir, app.settings.default_save_dir);
    EXPECT_EQ(app.status_message, "✓ .torrent を追加し実ファイル転送を開始しました: second.bin");
    EXPECT_NE(app.engine().runtime_of(top.id), nullptr);  // the add ticked the engine

    // Read back from disk without an explicit save, so the add itself must have written the file,
    // in the same order as the list.
    PersistedState stored = env.stored_state();
    ASSERT_EQ(stored.torrents.size(), 2u);
    EXPECT_EQ(stored.torrents[0].id, top.id);
}

TEST(AddTorrentFile, UnreadableFileReportsTheSystemText) {
    AppTestEnv env;
    ClientApp app({});
    struct Case {
        fs::path path;
        std::string expected;
    };
    // A folder exists but cannot be read as a file, so it reaches a different system error from
    // the missing path.
    fs::create_directories(env.root() / "a-folder");
    const std::vector<Case> cases = {
        {env.root() / "missing.torrent", "※ ファイル読み込みエラー: No such file or directory"},
        {env.root() / "a-folder", "※ ファイル読み込みエラー: Is a directory"},
    };
    for (const Case& c : cases) {
        app.add_torrent_file(c.path);
        EXPECT_EQ(app.status_message, c.expected) << c.path;
    }
    EXPECT_TRUE(app.torrents.empty());
}

TEST(AddTorrentFile, BadTorrentReportsTheImportMessage) {
    AppTestEnv env;
    ClientApp app({});
    struct Case {
        std::string content;
        std::string expected;
    };
    // Each input gets one step further into the import: nothing at all, a root that is an integer,
    // a dictionary without info, and an info whose pieces string has 3 bytes, fewer than the 20 of
    // one SHA-1 hash.
    const std::vector<Case> cases = {
        {"", "※ トレント解析エラー: 空の .torrent ファイルです"},
        {"i42e", "※ トレント解析エラー: 不正なBencode形式: ルート要素が辞書ではありません"},
        {"d8:announce3:abce", "※ トレント解析エラー: 不正な .torrent: info 辞書が見つかりません"},
        {"d4:infod4:name1:a6:pieces3:abcee",
         "※ トレント解析エラー: 不正な .torrent: pieces ハッシュが空です"},
    };
    for (const Case& c : cases) {
        auto path = env.root() / "bad.torrent";
        write_file(path, c.content);
        app.add_torrent_file(path);
        EXPECT_EQ(app.status_message, c.expected) << c.content;
    }
    EXPECT_TRUE(app.torrents.empty());
    // A rejected import must leave no trace on disk either.
    EXPECT_TRUE(env.stored_state().torrents.empty());
}

TEST(AddTorrentFile, HugeFileIsRefusedBySizeWithoutReadingItAll) {
    AppTestEnv env;
    ClientApp app({});
    auto path = env.root() / "huge.torrent";
    {
        write_file(path, "d");
        // Extends the one-byte file to 64 MiB, four times the limit. The contents are not valid
        // Bencode either, so the size message shows that the size check comes first.
        fs::resize_file(path, 64ull * 1024 * 1024);  // sparse
    }
    app.add_torrent_file(path);
    EXPECT_EQ(
        app.status_message,
        "※ トレント解析エラー: セキュリティ保護: .torrent サイズが上限 (16 MB) を超えています");
}

TEST(AddTorrentFile, DuplicateSelectsTheExistingTask) {
    AppTestEnv env;
    ClientApp app({});
    auto first = env.make_torrent("album.flac", "same payload");
    app.add_torrent_file(first);
    app.add_torrent_file(env.make_torrent("other.bin", "other payload"));
    // New tasks go in at the top, so the back of the list is the album added first.
    const std::string first_id = app.torrents.back().id;
    // The other task has to be selected beforehand; otherwise the later check of the selection
    // would pass even if the duplicate changed nothing.
    ASSERT_NE(app.selected_torrent_id, first_id);
    // A full copy, so the comparison below catches any changed field as well as an added or
    // reordered task.
    auto before = app.torrents;

    // Same info hash from a second copy of the file.
    auto copy = env.root() / "copy.torrent";
    fs::copy_file(first, copy);
    app.add_torrent_file(copy);

    EXPECT_EQ(app.torrents, before);
    EXPECT_EQ(app.selected_torrent_id, first_id);
    EXPECT_EQ(app.status_message, "既に同じInfoHashのトレントが登録されています: album.flac");
}

// ---- add_magnet_link ----

TEST(AddMagnetLink, AddsThenRefusesTheSameHash) {
    AppTestEnv env;
    ClientApp app({});
    // The '+' in dn is decoded as a blank, which gives the name "Test Movie" in the status text.
    app.add_magnet_link("magnet:?xt=urn:btih:" + std::string(kHexHash) + "&dn=Test+Movie");
    ASSERT_EQ(app.torrents.size(), 1u);
    EXPECT_EQ(app.status_message, "✓ マグネットリンクを起動しました: Test Movie");
    EXPECT_EQ(app.selected_torrent_id, app.torrents.front().id);
    EXPECT_EQ(env.stored_state().torrents.size(), 1u);

    // Adding another torrent moves the selection away from the magnet task, so the duplicate link
    // below has to move it back.
    app.add_torrent_file(env.make_torrent("x.bin", "x"));
    // This link has the hash in upper case and no dn. It must still match the first task, and the
    // message takes its name from that task.
    app.add_magnet_link("magnet:?xt=urn:btih:" + ascii_upper(kHexHash));
    EXPECT_EQ(app.torrents.size(), 2u);
    EXPECT_EQ(app.selected_torrent_id, app.torrents.back().id);
    EXPECT_EQ(app.status_message, "既に登録済みのマグネットタスクです: Test Movie");
}

TEST(AddMagnetLink, ImportErrorsArePrefixed) {
    AppTestEnv env;
    ClientApp app({});
    // A valid prefix without an xt parameter fails on the hash; the next link already fails on the
    // prefix.
    app.add_magnet_link("magnet:?dn=x");
    EXPECT_EQ(
        app.status_message,
        "※ マグネットリンクエラー: マグネットリンク内に有効な xt=urn:btih: ハッシュがありません");
    app.add_magnet_link("http://example.invalid/");
    EXPECT_EQ(app.status_message,
              "※ マグネットリンクエラー: マグネットリンクは 'magnet:?' で始まる必要があります");
    EXPECT_TRUE(app.torrents.empty());
}

// ---- Command-line arguments ----

TEST(ArgumentRules, TrimWhiteSpaceThenQuotes) {
    struct Case {
        std::string argument;
        std::string expected;
    };
    // White space goes first and quotes second, and the result is not trimmed again, so blanks
    // inside the quotes survive. Runs of quotes are removed whole: three before and two after the
    // letter leave just "a".
    const std::vector<Case> cases = {
        {"  \"/tmp/with blanks/a.torrent\"  ", "/tmp/with blanks/a.torrent"},
        {"\xE3\x80\x80/tmp/x.torrent\t", "/tmp/x.torrent"},  // ideographic space
        {"\"\"", ""},
        {"   ", ""},
        {"", ""},
        {"\"\"\"a\"\"", "a"},
        {"\" spaced inside \"", " spaced inside "},
    };
    for (const Case& c : cases) EXPECT_EQ(trim_argument(c.argument), c.expected) << c.argument;

    // The prefix check ignores case and needs the '?'. It does not trim, so a leading blank makes
    // it fail and callers have to trim first.
    EXPECT_TRUE(looks_like_magnet("MAGNET:?xt=urn:btih:abc"));
    EXPECT_TRUE(looks_like_magnet("magnet:?"));
    EXPECT_FALSE(looks_like_magnet("magnet:xt"));
    EXPECT_FALSE(looks_like_magnet(" magnet:?"));
}

TEST(ArgumentRules, AddedInOrderAsMagnetOrExistingPath) {
    AppTestEnv env;
    auto spaced =
        env.make_torrent("spaced.bin", "spaced", env.root() / "with blanks" / "my file.torrent");
    auto plain = env.make_torrent("plain.bin", "plain");
    // The scheme, parameter names and hash are all in upper case; the link must still be
    // recognised and parsed.
    const std::string magnet = "MAGNET:?XT=URN:BTIH:" + ascii_upper(kHexHash) + "&DN=Upper";
    const std::vector<std::string> arguments = {
        "  \"" + spaced.string() + "\"  ",
        "",
        "\"\"",
        (env.root() / "does-not-exist.torrent").string(),
        magnet,
        "not a path",
        plain.string(),
    };
    ClientApp app(arguments);

    // Three of the seven arguments are usable. The empty ones, the missing path and the plain
    // words are skipped without stopping the rest.
    ASSERT_EQ(app.torrents.size(), 3u);
    // Each add goes to the top, so the list is in the reverse of the argument order and the last
    // argument ends up selected.
    EXPECT_EQ(app.torrents[2].name, "spaced.bin");
    EXPECT_EQ(app.torrents[1].name, "Upper");
    EXPECT_EQ(app.torrents[1].magnet_uri, magnet);  // case unchanged
    EXPECT_EQ(app.torrents[1].info_hash, kHexHash);
    EXPECT_EQ(app.torrents[0].name, "plain.bin");
    EXPECT_EQ(app.status_message, "✓ .torrent を追加し実ファイル転送を開始しました: plain.bin");
    EXPECT_EQ(app.selected_torrent_id, app.torrents[0].id);
}

// The idle status line names the close protection only while it is on, and
// follows the setting; a status line saying something else stays.
TEST(ClientAppConstruction, IdleStatusFollowsTheCloseProtection) {
    AppTestEnv env;
    ClientApp app({});
    const struct {
        CloseButtonBehavior behavior;
        std::string_view shown;
    } cases[] = {
        {CloseButtonBehavior::ExitImmediately,
         "Velmora BitTorrent 稼働中 (実ネットワークP2P & WebSeed対応)"},
        {CloseButtonBehavior::MinimizeToTaskbarOnClose, kDefaultStatusMessage},
        {CloseButtonBehavior::ExitImmediately, kDefaultStatusMessageUnprotected},
        {CloseButtonBehavior::PreventAutoExitWithDialog, kDefaultStatusMessage},
    };
    auto now = ClientApp::Clock::now();
    for (const auto& c : cases) {
        app.settings.close_button_behavior = c.behavior;
        now += kTickInterval;
        ASSERT_TRUE(app.tick_if_due(now));
        EXPECT_EQ(app.status_message, c.shown);
    }
    app.status_message = "✓ 何か別の報告";
    app.settings.close_button_behavior = CloseButtonBehavior::ExitImmediately;
    app.tick_if_due(now + kTickInterval);
    EXPECT_EQ(app.status_message, "✓ 何か別の報告");
}

// Ignored arguments are silent: a path that does not exist produces no error text, unlike the same
// path given to add_torrent_file.
TEST(ArgumentRules, IgnoredArgumentsLeaveTheDefaultStatus) {
    AppTestEnv env;
    ClientApp app({"", "\"\"", "   ", (env.root() / "nothing-here").string(), "plain words"});
    EXPECT_TRUE(app.torrents.empty());
    EXPECT_EQ(app.status_message, kDefaultStatusMessage);
}

TEST(ArgumentRules, ExistingNonTorrentPathIsTriedAndReported) {
    AppTestEnv env;
    write_file(env.root() / "notes.txt", "hello");
    ClientApp app({(env.root() / "notes.txt").string()});
    EXPECT_TRUE(app.torrents.empty());
    // Only the prefix is compared, which shows that the file went to the importer without tying
    // the test to one particular parse error.
    EXPECT_TRUE(app.status_message.starts_with("※ トレント解析エラー: ")) << app.status_message;
}

// ---- Frame loop cadence ----

TEST(TickCadence, NoTickBefore400Milliseconds) {
    AppTestEnv env;
    ClientApp app({});
    app.add_torrent_file(env.make_torrent("a.bin", "a"));
    // The add has already ticked the engine, so the reference point is read after it. The history
    // is still empty at 399 ms, which shows that this tick took no speed sample.
    const auto t0 = app.last_tick;
    EXPECT_FALSE(app.tick_if_due(t0 + std::chrono::milliseconds(399)));
    EXPECT_TRUE(app.torrents[0].speed_history_down.empty());
    EXPECT_TRUE(app.tick_if_due(t0 + std::chrono::milliseconds(400)));
    EXPECT_EQ(app.last_tick, t0 + std::chrono::milliseconds(400));
    EXPECT_EQ(app.torrents[0].speed_history_down.size(), 1u);
    EXPECT_EQ(app.torrents[0].speed_history_up.size(), 1u);
    // The interval counts from the tick at 400 ms, so 799 ms is 399 ms later and too early, while
    // 800 ms is due.
    EXPECT_FALSE(app.tick_if_due(t0 + std::chrono::milliseconds(799)));
    EXPECT_TRUE(app.tick_if_due(t0 + std::chrono::milliseconds(800)));
}

// ---- Speed caps ----

TEST(SpeedCaps, FollowTheSettingsFromStartAndAtEveryTick) {
    AppTestEnv env;
    constexpr uint64_t kMiB = 1024 * 1024;
    ClientApp app({});
    // The defaults: no download cap, 50 MB/s up.
    EXPECT_EQ(app.rate_limits().download.rate(), 0u);
    // The settings are in MB/s and the limiter in bytes per second: 50 becomes 50 * 1048576. A
    // rate of 0 means no cap.
    EXPECT_EQ(app.rate_limits().upload.rate(), 50 * kMiB);
    app.add_torrent_file(env.make_torrent("a.bin", "a"));
    // A runtime made by the engine shares the application's caps.
    auto runtime = app.engine().runtime_of(app.torrents[0].id);
    ASSERT_NE(runtime, nullptr);
    // Same object, not equal values: every runtime that holds this pointer sees a cap change
    // without being told.
    EXPECT_EQ(runtime->rate_limits.get(), &app.rate_limits());

    app.settings.max_download_mbps = 2;  // as the settings dialog does
    app.settings.max_upload_mbps = 0;
    EXPECT_EQ(app.rate_limits().download.rate(), 0u);  // not before the tick
    ASSERT_TRUE(app.tick_if_due(app.last_tick + kTickInterval));
    EXPECT_EQ(app.rate_limits().download.rate(), 2 * kMiB);
    EXPECT_EQ(app.rate_limits().upload.rate(), 0u);

    app.settings.max_download_mbps = 0;
    // synchronise() applies the settings too, without waiting for a tick to be due.
    app.synchronise();
    EXPECT_EQ(app.rate_limits().download.rate(), 0u);
}

// ---- Encryption policy ----

TEST(EncryptionPolicySetting, ReachesTheSessionsAtEveryTick) {
    AppTestEnv env;
    ClientApp app({});
    EXPECT_EQ(app.encryption().policy(), EncryptionPolicy::PreferMsePe);
    app.add_torrent_file(env.make_torrent("a.bin", "a"));
    auto runtime = app.engine().runtime_of(app.torrents[0].id);
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(runtime->encryption.get(), &app.encryption());

    app.settings.encryption_policy = EncryptionPolicy::RequireMsePe;      // the settings dialog
    EXPECT_EQ(app.encryption().policy(), EncryptionPolicy::PreferMsePe);  // not before the tick
    ASSERT_TRUE(app.tick_if_due(app.last_tick + kTickInterval));
    EXPECT_EQ(app.encryption().policy(), EncryptionPolicy::RequireMsePe);
}

TEST(BindInterfaceSetting, AMissingInterfaceIsReportedOncePerStreak) {
    AppTestEnv env;
    ClientApp app({});
    app.add_torrent_file(env.make_torrent("a.bin", "a"));
    auto runtime = app.engine().runtime_of(app.torrents[0].id);
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(runtime->binding.get(), &app.network_binding());
    EXPECT_FALSE(app.network_binding().bound());

    // Each step: the interface named before a tick, whether the status line
    // names it after the tick (the line is reset before each step).
    struct Step {
        std::string name;
        bool reported;
    };
    const Step steps[] = {
        {"vl-absent0", true},   // missing: said once
        {"vl-absent0", false},  // still missing: not again
        {"lo", false},          // present: the streak ends
        {"vl-absent0", true},   // missing again: said again
        {"", false},            // any interface
    };
    for (const Step& step : steps) {
        app.settings.bind_interface = step.name;
        app.status_message = "-";
        ASSERT_TRUE(app.tick_if_due(app.last_tick + kTickInterval));
        EXPECT_EQ(app.status_message,
                  step.reported ? std::string(kInterfaceMissingPrefix) + step.name : "-")
            << step.name;
        EXPECT_EQ(app.network_binding().missing(), step.name == "vl-absent0") << step.name;
    }
}

// The caps must already hold right after construction, before any tick has run.
TEST(SpeedCaps, ComeFromTheStateFileAtStart) {
    AppTestEnv env;
    {
        ClientApp app({});
        app.settings.max_download_mbps = 3;
        app.settings.max_upload_mbps = 1;
        app.save_state();
    }
    ClientApp reloaded({});
    EXPECT_EQ(reloaded.rate_limits().download.rate(), 3u * 1024 * 1024);
    EXPECT_EQ(reloaded.rate_limits().upload.rate(), 1u * 1024 * 1024);
}

TEST(TickCadence, HistoryKeepsTheLatest36Samples) {
    AppTestEnv env;
    ClientApp app({});
    app.add_torrent_file(env.make_torrent("a.bin", "a"));
    app.torrents[0].speed_history_down = {7.0f};  // the oldest, to be dropped
    auto now = app.last_tick;
    // One seeded sample plus 36 ticks makes 37, so exactly one has to go, and it must be the
    // seeded 7.0. The upload history starts empty and ends at exactly 36.
    for (int i = 0; i < 36; ++i) {
        now += std::chrono::milliseconds(400);
        ASSERT_TRUE(app.tick_if_due(now));
    }
    const auto& history = app.torrents[0].speed_history_down;
    ASSERT_EQ(history.size(), 36u);
    EXPECT_EQ(std::count(history.begin(), history.end(), 7.0f), 0);
    EXPECT_EQ(app.torrents[0].speed_history_up.size(), 36u);
}

TEST(TickCadence, PeriodicSaveOnlyInsideATickAfterFiveSeconds) {
    AppTestEnv env;
    ClientApp app({});
    app.add_torrent_file(env.make_torrent("a.bin", "a"));
    const auto t0 = app.last_save;
    // With the file removed, its return is the sign that a save took place.
    fs::remove(env.state_file());

    // This tick is 1 ms short of the save interval. It also moves last_tick to 4999 ms, so the
    // next tick is not due before 5399 ms, although the save interval ends at 5000 ms.
    EXPECT_TRUE(app.tick_if_due(t0 + std::chrono::milliseconds(4999)));
    EXPECT_FALSE(fs::exists(env.state_file()));
    // 5 s since the last save, but no tick is due: still nothing written.
    EXPECT_FALSE(app.tick_if_due(t0 + std::chrono::milliseconds(5000)));
    EXPECT_FALSE(fs::exists(env.state_file()));
    EXPECT_TRUE(app.tick_if_due(t0 + std::chrono::milliseconds(5399)));
    ASSERT_TRUE(fs::exists(env.state_file()));
    EXPECT_EQ(app.last_save, t0 + std::chrono::milliseconds(5399));
    EXPECT_EQ(env.stored_state().torrents.size(), 1u);
    // Two samples, from the ticks at 4999 and 5399 ms: the periodic save includes the sample of
    // its own tick.
    EXPECT_EQ(env.stored_state().torrents[0].speed_history_down.size(), 2u);
}

// A save that cannot be made says why on the status line, once per streak of
// failures; a success ends the streak.
TEST(SaveState, FailureIsReportedOncePerStreak) {
    AppTestEnv env;
    ClientApp app({});
    const std::filesystem::path folder = env.state_file().parent_path();
    std::filesystem::remove_all(folder);
    // A regular file where the folder belongs makes any path below it fail with "Not a directory".
    testing::write_file(folder, "a file where the folder was");

    app.save_state();
    EXPECT_EQ(app.status_message, "※ 状態ファイルを保存できません: Not a directory");
    // Serves as a marker: if the second failure were reported too, it would overwrite this text.
    app.status_message = "later";
    app.save_state();
    EXPECT_EQ(app.status_message, "later");

    // Removing the blocking file lets the next save recreate the folder and succeed. That ends the
    // streak, so the failure after it is reported again.
    std::filesystem::remove(folder);
    app.save_state();
    EXPECT_TRUE(std::filesystem::exists(env.state_file()));
    std::filesystem::remove_all(folder);
    testing::write_file(folder, "again");
    app.save_state();
    EXPECT_EQ(app.status_message, "※ 状態ファイルを保存できません: Not a directory");
    std::filesystem::remove(folder);
}

// ---- Saving only what changed ----

// Ticks every 400 ms for `ticks` ticks after `now`; returns the last instant.
ClientApp::Clock::time_point run_ticks(ClientApp& app, ClientApp::Clock::time_point now,
                                       int ticks) {
    // Each step is exactly one tick interval, so every call must be due. This holds only if the
    // starting instant is the application's last tick or later.
    for (int i = 0; i < ticks; ++i) {
        now += std::chrono::milliseconds(400);
        EXPECT_TRUE(app.tick_if_due(now));
    }
    return now;
}

// A paused task whose histories are full of zeros: saved once, then idle.
ClientApp::Clock::time_point settle_idle(ClientApp& app, const AppTestEnv& env) {
    app.add_torrent_file(env.make_torrent("idle.bin", "idle payload"));
    // Pausing keeps the speeds at zero. Once the history holds nothing but zeros, adding one and
    // dropping the oldest leaves it unchanged, so ticks stop producing anything to save.
    EXPECT_TRUE(app.pause_torrent(app.torrents[0].id));
    // 36 zero samples fill the histories; a save within 5 s after that.
    auto now = run_ticks(app, app.last_tick, 60);
    // The 60 ticks span 24 s. The histories are full after 36 of them, or 14.4 s, and the
    // remaining 9.6 s leave room for a periodic save.
    EXPECT_FALSE(app.has_unsaved_changes());
    EXPECT_EQ(env.stored_state().torrents[0].speed_history_down.size(), kSpeedHistoryLength);
    // Callers continue from this instant; an earlier one would not be due.
    return now;
}

TEST(SaveOnChange, IdleTasksAreNotRewritten) {
    AppTestEnv env;
    ClientApp app({});
    auto now = settle_idle(app, env);
    // 50 ticks cover four save intervals, so a save that ignored whether anything had changed
    // would recreate the file.
    fs::remove(env.state_file());
    run_ticks(app, now, 50);  // 20 s of ticks that change nothing
    EXPECT_FALSE(fs::exists(env.state_file()));
    EXPECT_FALSE(app.has_unsaved_changes());
}

TEST(SaveOnChange, EachEditIsSavedByTheNextPeriodicSave) {
    AppTestEnv env;
    ClientApp app({});
    auto now = settle_idle(app, env);
    const std::string id = app.torrents[0].id;
    // One edit made through the same helpers the interface uses, and a check on the task as read
    // back from disk. The cases share one application, so their edits add up.
    struct Case {
        std::string name;
        std::function<void(ClientApp&)> edit;
        std::function<bool(const TorrentItem&)> stored;
    };
    const std::vector<Case> cases = {
        {"peer ban", [](ClientApp& a) { ban_peer(a, a.torrents[0], "198.51.100.7:6881"); },
         [](const TorrentItem& t) {
             return t.banned_peers == std::vector<std::string>{"198.51.100.7"};
         }},
        {"piece priority", [](ClientApp& a) { piece_cell_clicked(a, a.torrents[0], 0); },
         [](const TorrentItem& t) { return t.piece_states[0] == PieceState::HighPriority; }},
        {"tracker added",
         [](ClientApp& a) {
             a.tracker_input = "udp://198.51.100.9:6969/announce";
             std::optional<TorrentAction> pending;
             add_tracker_from_input(a, a.torrents[0], pending);
         },
         [](const TorrentItem& t) {
             return !t.trackers.empty() &&
                    t.trackers.back().url == "udp://198.51.100.9:6969/announce";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed for each case, so a file left by the previous case cannot pass for a new save.
        fs::remove(env.state_file());
        c.edit(app);
        // The edit must count as unsaved right away, before any tick has run.
        EXPECT_TRUE(app.has_unsaved_changes());
        now = run_ticks(app, now, 14);  // 5.6 s: one periodic save is due
        ASSERT_TRUE(fs::exists(env.state_file()));
        EXPECT_TRUE(c.stored(env.stored_state().torrents[0]));
        EXPECT_FALSE(app.has_unsaved_changes());
    }
    EXPECT_EQ(app.torrents[0].id, id);
}

TEST(SaveOnChange, AFailedSaveStaysPendingUntilAWriteSucceeds) {
    AppTestEnv env;
    ClientApp app({});
    auto now = settle_idle(app, env);
    // A directory in the file's place makes every write fail.
    fs::remove(env.state_file());
    // The directory is given a child, so it is not empty and has to be cleared with remove_all
    // later.
    fs::create_directories(env.state_file() / "blocker");
    ban_peer(app, app.torrents[0], "198.51.100.8:6881");
    now = run_ticks(app, now, 14);
    // The periodic save has come due and failed; had it marked the state as saved, the ban would
    // be lost.
    EXPECT_TRUE(app.has_unsaved_changes());
    fs::remove_all(env.state_file());
    // No further edit is made: the ban left pending by the failed save must be enough to trigger
    // the next one.
    now = run_ticks(app, now, 14);
    ASSERT_TRUE(fs::is_regular_file(env.state_file()));
    EXPECT_EQ(env.stored_state().torrents[0].banned_peers,
              std::vector<std::string>{"198.51.100.8"});
    EXPECT_FALSE(app.has_unsaved_changes());
}

TEST(SaveOnChange, AFailedExplicitSaveStaysPending) {
    AppTestEnv env;
    ClientApp app({});
    auto now = settle_idle(app, env);
    fs::remove(env.state_file());
    fs::create_directories(env.state_file() / "blocker");
    // Changes a setting instead of a task, so this also shows that settings count towards unsaved
    // changes.
    app.settings.layout_mode = LayoutMode::SleekStream;
    app.save_state();
    EXPECT_TRUE(app.has_unsaved_changes());
    fs::remove_all(env.state_file());
    // A failed save_state() needs no second call; the next periodic save picks the change up.
    run_ticks(app, now, 14);
    ASSERT_TRUE(fs::is_regular_file(env.state_file()));
    EXPECT_EQ(env.stored_state().settings.layout_mode, LayoutMode::SleekStream);
}

}  // namespace
}  // namespace velmora

// ---- Magnet links and their metadata ----

namespace velmora {
namespace {

using testing::read_file;

// The kept dictionary is named after the hex info hash of its task, in a metadata folder beside
// the state file.
fs::path metadata_file_of(const AppTestEnv& env, const std::string& hex) {
    return env.state_file().parent_path() / "metadata" / (hex + ".info");
}

// Hands the runtime of a task a dictionary, as a session that fetched it does.
void deliver_metadata(ClientApp& app, const std::string& id, const std::vector<uint8_t>& info) {
    auto runtime = app.engine().runtime_of(id);
    // The runtime must already exist, so the task has to be added first. ASSERT_NE leaves only
    // this helper; the calling test goes on.
    ASSERT_NE(runtime, nullptr);
    // The bytes and the flag are set under one lock, so another holder of the lock cannot see the
    // flag without the dictionary. The application acts on them at its next tick.
    RuntimeLock lock(*runtime);
    runtime->metadata = std::make_shared<const std::vector<uint8_t>>(info);
    runtime->metadata_fetched = true;
}

TEST(MagnetMetadataInTheApp, AFetchedDictionaryRebuildsTheTaskAndIsKept) {
    AppTestEnv env;
    const std::string content(40000, 'v');
    const auto torrent_bytes = read_file(env.make_torrent("album.bin", content));
    const auto imported = import_torrent(
        std::span(reinterpret_cast<const uint8_t*>(torrent_bytes.data()), torrent_bytes.size()),
        "/d");
    ASSERT_TRUE(imported.has_value());
    const std::vector<uint8_t> info(imported->info_bytes.begin(), imported->info_bytes.end());
    const std::string hex = to_hex(sha1(info));
    std::string id;
    {
        ClientApp app({});
        app.add_magnet_link("magnet:?xt=urn:btih:" + hex +
                            "&dn=provisional&tr=http%3A%2F%2F198.51.100.9%2Fannounce");
        ASSERT_EQ(app.torrents.size(), 1u);
        id = app.torrents.front().id;
        EXPECT_TRUE(awaiting_metadata(app.torrents.front()));
        EXPECT_EQ(shown_status_label(app.torrents.front()), kFetchingMetadataLabel);
        EXPECT_FALSE(fs::exists(metadata_file_of(env, hex)));

        deliver_metadata(app, id, info);
        app.tick_now();
        const TorrentItem& item = app.torrents.front();
        EXPECT_FALSE(awaiting_metadata(item));
        EXPECT_EQ(shown_status_label(item), status_label(TorrentStatus::Downloading));
        EXPECT_EQ(item.name, "album.bin");
        EXPECT_EQ(item.total_bytes, content.size());
        EXPECT_EQ(item.status, TorrentStatus::Downloading);
        ASSERT_EQ(item.trackers.size(), 1u);
        EXPECT_EQ(item.trackers[0].url, "http://198.51.100.9/announce");
        // Kept beside the state file, byte for byte, and saved at once.
        EXPECT_EQ(read_file(metadata_file_of(env, hex)), std::string(info.begin(), info.end()));
        EXPECT_EQ(env.stored_state().torrents.front().name, "album.bin");
        // The old runtime is gone; the next tick starts one for the new layout,
        // which loads the kept dictionary to serve it.
        EXPECT_EQ(app.engine().runtime_of(id), nullptr);
        app.tick_now();
        auto runtime = app.engine().runtime_of(id);
        ASSERT_NE(runtime, nullptr);
        RuntimeLock lock(*runtime);
        EXPECT_FALSE(runtime->awaiting_metadata);
        EXPECT_EQ(runtime->pieces.size(), item.piece_count);
    }
    ClientApp reloaded({});
    ASSERT_EQ(reloaded.torrents.size(), 1u);
    EXPECT_EQ(reloaded.torrents.front().name, "album.bin");
    reloaded.apply_action(TorrentAction{TorrentActionKind::Remove, id, false});
    EXPECT_FALSE(fs::exists(metadata_file_of(env, hex)));
}

TEST(MagnetMetadataInTheApp, ADictionaryThatDoesNotImportMakesTheTaskAnError) {
    AppTestEnv env;
    const std::string text = "d4:name1:ae";  // no pieces
    const std::vector<uint8_t> info(text.begin(), text.end());
    ClientApp app({});
    // The hash is taken from the broken dictionary itself, so the bytes match the link and the
    // failure comes from importing them.
    app.add_magnet_link("magnet:?xt=urn:btih:" + to_hex(sha1(info)));
    const std::string id = app.torrents.front().id;
    deliver_metadata(app, id, info);
    app.tick_now();
    EXPECT_EQ(app.torrents.front().status, TorrentStatus::Error);
    // The task holds the bare import message, without the prefix that add_torrent_file puts on the
    // status line.
    EXPECT_EQ(app.torrents.front().error_detail, "不正な .torrent: pieces ハッシュが空です");
    EXPECT_FALSE(fs::exists(metadata_file_of(env, to_hex(sha1(info)))));
}

TEST(MagnetMetadataInTheApp, ATorrentFileImportKeepsItsDictionary) {
    AppTestEnv env;
    const auto path = env.make_torrent("kept.bin", "kept payload");
    const auto bytes = read_file(path);
    const auto imported = import_torrent(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), "/d");
    ASSERT_TRUE(imported.has_value());
    const auto& info = imported->info_bytes;
    ClientApp app({});
    app.add_torrent_file(path);
    const auto kept = metadata_file_of(env, app.torrents.front().info_hash);
    EXPECT_EQ(read_file(kept), std::string(info.begin(), info.end()));
    app.apply_action(TorrentAction{TorrentActionKind::Remove, app.torrents.front().id, false});
    EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace velmora
