#include "app/dialog_actions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "app/close_request.hpp"
#include "app/error_texts.hpp"
#include "app_test_env.hpp"
#include "testing/env_guard.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::AppTestEnv;
using testing::write_file;

// Forty hex digits, the length of a 20-byte SHA-1 info hash, which a magnet link needs to be
// accepted.
constexpr std::string_view kHexHash = "0123456789abcdef0123456789abcdef01234567";

// A `zenity` first on PATH (until `path` goes) that prints `answer` and
// exits with `code`.
void install_dialog_stand_in(testing::EnvGuard& path, const AppTestEnv& env,
                             const std::string& answer, int code) {
    fs::path bin = env.root() / "bin";
    write_file(bin / "zenity",
               "#!/bin/sh\nprintf '%s\\n' '" + answer + "'\nexit " + std::to_string(code) + "\n");
    ::chmod((bin / "zenity").c_str(), 0755);
    path.set("PATH", bin.string() + ":/usr/bin:/bin");
}

// Polls like the frame loop, a bounded number of frames.
bool poll_until_answered(ClientApp& app, std::optional<PendingPick>& slot) {
    bool save = false;
    // At 10 ms a frame the limit is about five seconds, so a dialog that does not answer fails the
    // test instead of hanging it.
    for (int frame = 0; frame < 500 && slot; ++frame) {
        // The call stands on the left of the || so that it runs in each frame. With the operands
        // swapped, a save flag once true would skip polling and the slot would stay full.
        save = poll_pick(app, slot) || save;
        if (slot) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Running out of frames with a full slot also ends the loop, so the two endings are told apart
    // here.
    EXPECT_FALSE(slot.has_value()) << "the stand-in dialog never answered";
    return save;
}

// ---- Magnet dialog ----

TEST(MagnetDialog, StartCopiesClearsClosesThenAdds) {
    AppTestEnv env;
    ClientApp app({});
    app.active_dialog = ActiveDialog::MagnetLink;
    // The dn part supplies the display name that appears in the success message, since a magnet
    // link has no file to take one from.
    app.magnet_input = "magnet:?xt=urn:btih:" + std::string(kHexHash) + "&dn=Movie";
    start_magnet_link(app);
    EXPECT_EQ(app.magnet_input, "");
    EXPECT_EQ(app.active_dialog, ActiveDialog::None);
    ASSERT_EQ(app.torrents.size(), 1u);
    EXPECT_EQ(app.status_message, "✓ マグネットリンクを起動しました: Movie");
    EXPECT_EQ(env.stored_state().torrents.size(), 1u);  // the add saved
}

TEST(MagnetDialog, EmptyFieldStillClosesAndReportsTheLinkError) {
    AppTestEnv env;
    ClientApp app({});
    app.active_dialog = ActiveDialog::MagnetLink;
    // The dialog closes before the link is examined, so a bad link is reported on the status line
    // and not inside the dialog. Only the prefix is compared, because the reason follows it.
    start_magnet_link(app);
    EXPECT_EQ(app.active_dialog, ActiveDialog::None);
    EXPECT_TRUE(app.torrents.empty());
    EXPECT_TRUE(app.status_message.starts_with("※ マグネットリンクエラー: ")) << app.status_message;
}

TEST(MagnetDialog, CloseKeepsTheTextAndPasteTakesItAsRead) {
    AppTestEnv env;
    ClientApp app({});
    app.active_dialog = ActiveDialog::MagnetLink;
    paste_magnet_text(app, "  magnet:?xt=urn:btih:abc \n");
    EXPECT_EQ(app.magnet_input, "  magnet:?xt=urn:btih:abc \n");  // not trimmed
    paste_magnet_text(app, std::nullopt);                         // no text on the clipboard
    EXPECT_EQ(app.magnet_input, "  magnet:?xt=urn:btih:abc \n");
    // Closing keeps what was typed for the next opening, unlike starting the link, which clears
    // the field.
    close_magnet_dialog(app);
    EXPECT_EQ(app.active_dialog, ActiveDialog::None);
    EXPECT_EQ(app.magnet_input, "  magnet:?xt=urn:btih:abc \n");
}

// ---- Settings dialog: fields, the working copy, save and cancel ----

TEST(SettingsDialog, SpeedFieldsTakeTenths) {
    struct Case {
        double in;
        double stored;
    } cases[] = {
        {-5, 0}, {0, 0},        {0.5, 0.5},     {0.04, 0.1},   {0.1, 0.1},    {0.25, 0.3},
        {1, 1},  {12.34, 12.3}, {999.9, 999.9}, {1000, 999.9}, {1e18, 999.9}, {NAN, 0},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(clamp_speed_mbps(c.in), c.stored) << c.in;
    double field = 50;
    EXPECT_FALSE(set_speed_limit(field, 50));
    EXPECT_TRUE(set_speed_limit(field, 0.5));
    EXPECT_DOUBLE_EQ(field, 0.5);
}

TEST(SettingsDialog, PortEntryIsCheckedNotClamped) {
    struct Case {
        int64_t typed;
        bool valid;
        uint16_t kept;  // the copy's port afterwards (from 51413)
    } cases[] = {
        {1024, true, 1024}, {65535, true, 65535},  {40000, true, 40000}, {1023, false, 51413},
        {80, false, 51413}, {65536, false, 51413}, {-1, false, 51413},   {0, false, 51413},
    };
    for (const Case& c : cases) {
        SettingsDraft draft{AppSettings{}, 51413};
        EXPECT_TRUE(set_port_entry(draft, c.typed)) << c.typed;
        EXPECT_EQ(draft.settings.listen_port, c.kept) << c.typed;
        EXPECT_EQ(port_entry_error(draft).empty(), c.valid) << c.typed;
        if (!c.valid) {
            EXPECT_EQ(port_entry_error(draft), "※ ポート番号は 1024〜65535 で指定してください");
        }
    }
}

TEST(SettingsDialog, ChoicesChangeOnlyKnownValues) {
    AppSettings settings;
    EXPECT_TRUE(choose_close_behavior(settings, 2));
    EXPECT_EQ(settings.close_button_behavior, CloseButtonBehavior::ExitImmediately);
    EXPECT_FALSE(choose_close_behavior(settings, 3));
    EXPECT_TRUE(choose_encryption_policy(settings, 1));
    EXPECT_EQ(settings.encryption_policy, EncryptionPolicy::PreferMsePe);
    EXPECT_FALSE(choose_encryption_policy(settings, 7));
}

TEST(SettingsDialog, GuardToggledTwiceIsEnforcedAgain) {
    GuardPolicy guard = GuardPolicy::Enforced;
    EXPECT_TRUE(toggle_guard(guard));
    EXPECT_EQ(guard, GuardPolicy::Permissive);
    EXPECT_TRUE(toggle_guard(guard));
    EXPECT_EQ(guard, GuardPolicy::Enforced);
}

// Edits go to the copy; only the save button makes them the settings.
TEST(SettingsDialog, SaveAppliesTheCopyAndEveryOtherCloseDropsIt) {
    enum class Close { Save, Cancel };
    for (Close close : {Close::Save, Close::Cancel}) {
        AppTestEnv env;
        ClientApp app({});
        const AppSettings before = app.settings;
        open_settings_dialog(app);
        EXPECT_EQ(app.active_dialog, ActiveDialog::Settings);
        SettingsDraft& draft = settings_draft(app);
        set_port_entry(draft, 40000);
        set_speed_limit(draft.settings.max_upload_mbps, 0.5);
        toggle_guard(draft.settings.ssrf_tracker_guard);
        draft.settings.bind_interface = " wg0\t";                 // typed with spaces around it
        app.settings.theme = ThemeKind::SakuraLight;              // the toolbar, meanwhile
        EXPECT_EQ(app.settings.listen_port, before.listen_port);  // nothing live yet
        if (close == Close::Save) {
            EXPECT_TRUE(save_settings_and_close(app));
            EXPECT_EQ(app.settings.listen_port, 40000);
            EXPECT_DOUBLE_EQ(app.settings.max_upload_mbps, 0.5);
            EXPECT_EQ(app.settings.ssrf_tracker_guard, GuardPolicy::Permissive);
            EXPECT_EQ(app.settings.bind_interface, "wg0");
            EXPECT_EQ(env.stored_state().settings.bind_interface, "wg0");
            EXPECT_EQ(env.stored_state().settings.listen_port, 40000);
            EXPECT_DOUBLE_EQ(env.stored_state().settings.max_upload_mbps, 0.5);
        } else {
            cancel_settings_dialog(app);
            AppSettings expected = before;
            expected.theme = ThemeKind::SakuraLight;
            EXPECT_EQ(app.settings, expected);
        }
        EXPECT_EQ(app.settings.theme, ThemeKind::SakuraLight);
        EXPECT_EQ(app.active_dialog, ActiveDialog::None);
        EXPECT_FALSE(app.settings_draft.has_value());
        // The next opening starts from the live settings again.
        open_settings_dialog(app);
        EXPECT_EQ(settings_draft(app).settings, app.settings);
    }
}

TEST(SettingsDialog, PortOutOfRangeKeepsTheDialogOpen) {
    AppTestEnv env;
    ClientApp app({});
    const uint16_t port = app.settings.listen_port;
    open_settings_dialog(app);
    set_port_entry(settings_draft(app), 80);
    EXPECT_FALSE(save_settings_and_close(app));
    EXPECT_EQ(app.active_dialog, ActiveDialog::Settings);
    EXPECT_EQ(app.status_message, "※ ポート番号は 1024〜65535 で指定してください");
    EXPECT_EQ(app.settings.listen_port, port);
    set_port_entry(settings_draft(app), 6881);
    EXPECT_TRUE(save_settings_and_close(app));
    EXPECT_EQ(app.settings.listen_port, 6881);
}

// ---- Close-confirmation dialog ----

TEST(CloseDialog, ContinueAndMinimiseCloseTheDialog) {
    AppTestEnv env;
    ClientApp app({});
    app.active_dialog = ActiveDialog::CloseConfirm;
    continue_without_closing(app);
    EXPECT_EQ(app.active_dialog, ActiveDialog::None);
    app.active_dialog = ActiveDialog::CloseConfirm;
    minimize_and_continue(app);
    EXPECT_EQ(app.active_dialog, ActiveDialog::None);
    EXPECT_EQ(app.status_message, "✓ ウィンドウを最小化しバックグラウンドで転送を継続しています");
    // Minimising must not count as consent to exit, or the next close request would end the
    // program whatever the setting says.
    EXPECT_FALSE(app.exit_confirmed);
}

TEST(CloseDialog, FullExitSavesAndLetsTheNextCloseRequestThrough) {
    AppTestEnv env;
    ClientApp app({});
    app.active_dialog = ActiveDialog::CloseConfirm;
    app.settings.max_download_mbps = 77;  // not saved yet
    confirm_full_exit(app);
    EXPECT_TRUE(app.exit_confirmed);
    EXPECT_DOUBLE_EQ(env.stored_state().settings.max_download_mbps, 77);
    EXPECT_EQ(handle_close_request(app), CloseOutcome::Close);
}

TEST(CloseDialog, BehaviourButtonCyclesAndSavesEachStep) {
    AppTestEnv env;
    ClientApp app({});
    app.active_dialog = ActiveDialog::CloseConfirm;
    app.settings.close_button_behavior = CloseButtonBehavior::PreventAutoExitWithDialog;
    const CloseButtonBehavior expected[] = {CloseButtonBehavior::MinimizeToTaskbarOnClose,
                                            CloseButtonBehavior::ExitImmediately,
                                            CloseButtonBehavior::PreventAutoExitWithDialog};
    // The order forms a loop of three that ends where it began. Reading the stored state inside
    // the loop shows that each press saves by itself, with no separate save step.
    for (CloseButtonBehavior next : expected) {
        cycle_close_behavior_in_dialog(app);
        EXPECT_EQ(app.settings.close_button_behavior, next);
        EXPECT_EQ(env.stored_state().settings.close_button_behavior, next);
    }
    EXPECT_EQ(app.active_dialog, ActiveDialog::CloseConfirm);  // stays open
    // Choosing ExitImmediately here makes the next close request exit at once.
    cycle_close_behavior_in_dialog(app);
    // The loop above ended on PreventAutoExitWithDialog, so two presses are needed to reach
    // ExitImmediately.
    cycle_close_behavior_in_dialog(app);
    EXPECT_EQ(handle_close_request(app), CloseOutcome::Close);
}

// ---- Create-torrent wizard ----

TEST(Wizard, MissingSourceSaysSoAndStaysOpen) {
    AppTestEnv env;
    ClientApp app({});
    for (const std::string& source :
         std::vector<std::string>{"", "   ", (env.root() / "nothing.bin").string()}) {
        // The dialog and the message are reset for each source, so a result left by the previous
        // one cannot satisfy the checks.
        app.active_dialog = ActiveDialog::CreateTorrent;
        app.status_message.clear();
        app.wizard_source_path = source;
        std::optional<PendingPick> slot;
        start_wizard_generate(app, slot);
        // The source is checked before the save dialog is started, so the user is not asked for an
        // output name that could not be used.
        EXPECT_FALSE(slot.has_value()) << "no save dialog for '" << source << "'";
        EXPECT_EQ(app.status_message, "※ 元ファイルが存在しません");
        EXPECT_EQ(app.active_dialog, ActiveDialog::CreateTorrent);
    }
}

TEST(Wizard, SourceWithSurroundingSpacesIsAccepted) {
    AppTestEnv env;
    ClientApp app({});
    const fs::path source = env.root() / "payload" / "data.bin";
    write_file(source, "payload");
    app.wizard_source_path = "  " + source.string() + "\t ";
    // Spaces and tabs are trimmed from both ends, and the result is the path to read. The text in
    // the field itself is what a paste might leave.
    EXPECT_EQ(wizard_source_to_create(app), source);
    const platform::NativeDialogRequest request = wizard_save_request();
    EXPECT_EQ(request.kind, platform::NativeDialogKind::SaveFile);
    EXPECT_EQ(request.suggested_name, "created_package.torrent");
    ASSERT_TRUE(request.filter.has_value());
    EXPECT_EQ(request.filter->name, "Torrent");
    EXPECT_EQ(request.filter->extensions, std::vector<std::string>{"torrent"});
    // Replacing an existing file is asked first.
    EXPECT_TRUE(request.confirm_overwrite);
}

TEST(Wizard, OutputThatIsTheSourceIsRefused) {
    AppTestEnv env;
    ClientApp app({});
    const fs::path source = env.root() / "payload" / "data.bin";
    // Known content lets the loop below detect a source that was overwritten or truncated, which
    // the refusal message alone would not reveal.
    const std::string content(1000, 'p');
    write_file(source, content);
    fs::create_symlink(source, env.root() / "link.torrent");
    // A hard link has a name of its own and no target to resolve, so comparing paths cannot find
    // it. The check has to ask whether both names lead to the same file.
    fs::create_hard_link(source, env.root() / "hard.torrent");
    struct Case {
        const char* what;
        fs::path output;
    } cases[] = {
        {"same path", source},
        {"same path spelled differently",
         env.root() / "payload" / "." / ".." / "payload" / "data.bin"},
        {"link to the source", env.root() / "link.torrent"},
        {"hard link to the source", env.root() / "hard.torrent"},
    };
    for (const Case& c : cases) {
        app.active_dialog = ActiveDialog::CreateTorrent;
        app.status_message.clear();
        EXPECT_FALSE(wizard_create_and_add(app, source, c.output)) << c.what;
        EXPECT_EQ(app.status_message, "※ 出力先が元ファイルと同じです") << c.what;
        EXPECT_EQ(app.active_dialog, ActiveDialog::CreateTorrent) << c.what;
        EXPECT_TRUE(app.torrents.empty()) << c.what;
        // The refusal has to come before the output is opened, since opening it for writing would
        // already empty the source.
        EXPECT_EQ(velmora::testing::read_file(source), content) << c.what;
    }
    // A relative spelling of the source is the source too.
    const fs::path before = fs::current_path();
    // The working directory is shared by the whole process, so it is changed just for the two
    // calls below and then put back.
    fs::current_path(env.root() / "payload");
    EXPECT_TRUE(wizard_output_is_source(source, "data.bin"));
    // This name does not exist in the folder, and a missing output counts as different from the
    // source, so the ordinary case is not refused.
    EXPECT_FALSE(wizard_output_is_source(source, "other.torrent"));
    fs::current_path(before);
}

TEST(Wizard, SuccessAddsATaskThatSeedsFromTheSourceFolder) {
    AppTestEnv env;
    ClientApp app({});
    const fs::path source = env.root() / "payload" / "data.bin";
    write_file(source, std::string(300000, 'x'));
    const fs::path output = env.root() / "out" / "created_package.torrent";
    fs::create_directories(output.parent_path());
    app.active_dialog = ActiveDialog::CreateTorrent;
    app.wizard_source_path = source.string();
    app.wizard_tracker_url = "";
    app.wizard_comment = "hello";
    ASSERT_TRUE(wizard_create_and_add(app, source, output));
    EXPECT_EQ(app.active_dialog, ActiveDialog::None);
    ASSERT_EQ(app.torrents.size(), 1u);
    EXPECT_EQ(app.torrents.front().save_dir, source.parent_path().string());
    EXPECT_TRUE(app.torrents.front().trackers.empty());  // empty tracker field
    // The piece size follows the payload: 16 KiB for 300,000 bytes.
    EXPECT_EQ(app.status_message, "✓ .torrent を追加し実ファイル転送を開始しました: data.bin" +
                                      std::string(kWizardPieceSizeText) + format_bytes(16384));
    // The fields keep their values for a second run.
    EXPECT_EQ(app.wizard_source_path, source.string());
    EXPECT_EQ(app.wizard_comment, "hello");
    // The resume scan finds every piece in the source's folder.
    for (int i = 0; i < 100 && app.torrents.front().status != TorrentStatus::Seeding; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        app.synchronise();
    }
    EXPECT_EQ(app.torrents.front().status, TorrentStatus::Seeding);
    // Other adds keep the default save directory.
    app.add_torrent_file(env.make_torrent("other.bin", "other"));
    EXPECT_EQ(app.torrents.front().save_dir, app.settings.default_save_dir);
}

TEST(Wizard, FailuresShowTheMessageUnchangedAndStayOpen) {
    AppTestEnv env;
    ClientApp app({});
    const fs::path source = env.root() / "payload" / "data.bin";
    write_file(source, "payload");
    fs::create_directories(env.root() / "nothing" / "empty");
    struct Case {
        const char* what;
        fs::path source;
        fs::path output;
        std::string_view prefix;
    } cases[] = {
        // A regular file as the parent folder cannot be written into, even as root.
        {"unwritable output", source, source / "out.torrent", ".torrent の保存に失敗しました: "},
        {"folder without files", env.root() / "nothing", env.root() / "x.torrent",
         kNoFilesInFolder},
    };
    for (const Case& c : cases) {
        app.active_dialog = ActiveDialog::CreateTorrent;
        EXPECT_FALSE(wizard_create_and_add(app, c.source, c.output)) << c.what;
        EXPECT_TRUE(app.status_message.starts_with(c.prefix))
            << c.what << ": " << app.status_message;
        EXPECT_EQ(app.active_dialog, ActiveDialog::CreateTorrent) << c.what;
        EXPECT_TRUE(app.torrents.empty()) << c.what;
    }
}

// A folder: the task is named after it and seeds from the folder itself;
// what was left out is listed in the status line.
TEST(Wizard, FolderSeedsFromItselfAndListsWhatWasLeftOut) {
    AppTestEnv env;
    ClientApp app({});
    const fs::path folder = env.root() / "shared" / "Album";
    write_file(folder / "01.flac", std::string(50000, 'a'));
    write_file(folder / "CD2" / "02.flac", std::string(30000, 'b'));
    write_file(folder / ".DS_Store", "x");
    fs::create_symlink(folder / "01.flac", folder / "link.flac");
    app.wizard_tracker_url = "";
    ASSERT_TRUE(wizard_create_and_add(app, folder, env.root() / "album.torrent"));
    ASSERT_EQ(app.torrents.size(), 1u);
    const TorrentItem& item = app.torrents.front();
    EXPECT_EQ(item.name, "Album");
    EXPECT_EQ(item.save_dir, folder.parent_path().string());
    EXPECT_EQ(item.files.size(), 2u);
    EXPECT_TRUE(
        app.status_message.ends_with(std::string(kWizardLeftOutText) + ".DS_Store, link.flac"))
        << app.status_message;
    for (int i = 0; i < 100 && app.torrents.front().status != TorrentStatus::Seeding; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        app.synchronise();
    }
    EXPECT_EQ(app.torrents.front().status, TorrentStatus::Seeding);
}

TEST(Wizard, DuplicateIsRefusedByTheAddAndTheWizardCloses) {
    AppTestEnv env;
    ClientApp app({});
    const fs::path source = env.root() / "payload" / "data.bin";
    write_file(source, "payload");
    // With the tracker field empty in both runs, the two torrents are made from identical input.
    app.wizard_tracker_url = "";
    ASSERT_TRUE(wizard_create_and_add(app, source, env.root() / "a.torrent"));
    app.active_dialog = ActiveDialog::CreateTorrent;
    // Same source, same info dictionary (the creation date is outside it).
    ASSERT_TRUE(wizard_create_and_add(app, source, env.root() / "b.torrent"));
    // The true above reports that the file was created, not that a task was added. The add then
    // refuses the repeated info hash, so the list keeps one entry while b.torrent remains on disk.
    EXPECT_EQ(app.torrents.size(), 1u);
    EXPECT_EQ(app.status_message, "既に同じInfoHashのトレントが登録されています: data.bin");
    EXPECT_EQ(app.active_dialog, ActiveDialog::None);
    EXPECT_TRUE(fs::exists(env.root() / "b.torrent"));
}

// ---- Native dialogs across frames (a stand-in dialog program) ----

TEST(NativePick, WizardSaveDialogAnswerCreatesAndAdds) {
    AppTestEnv env;
    ClientApp app({});
    const fs::path source = env.root() / "payload" / "data.bin";
    write_file(source, "payload");
    const fs::path output = env.root() / "chosen.torrent";
    testing::EnvGuard path;
    install_dialog_stand_in(path, env, output.string(), 0);
    app.active_dialog = ActiveDialog::CreateTorrent;
    app.wizard_source_path = " " + source.string() + " ";
    std::optional<PendingPick> slot;
    start_wizard_generate(app, slot);
    ASSERT_TRUE(slot.has_value()) << app.status_message;
    start_wizard_generate(app, slot);  // a second press while it is open does nothing
    EXPECT_FALSE(poll_until_answered(app, slot));
    EXPECT_TRUE(fs::exists(output));
    ASSERT_EQ(app.torrents.size(), 1u);
    EXPECT_EQ(app.active_dialog, ActiveDialog::None);
}

TEST(NativePick, FolderAnswerGoesToTheSettingsCopy) {
    AppTestEnv env;
    ClientApp app({});
    const std::string before = app.settings.default_save_dir;
    testing::EnvGuard path;
    install_dialog_stand_in(path, env, "/srv/torrents", 0);
    open_settings_dialog(app);
    std::optional<PendingPick> slot;
    start_pick(app, slot, PickPurpose::SaveDirectory);
    EXPECT_TRUE(poll_until_answered(app, slot));
    EXPECT_EQ(settings_draft(app).settings.default_save_dir, "/srv/torrents");
    EXPECT_EQ(app.settings.default_save_dir, before);
    save_settings_and_close(app);
    EXPECT_EQ(app.settings.default_save_dir, "/srv/torrents");
}

TEST(NativePick, FolderAnswerOfTheAddDialogGoesToItsDraftOnly) {
    AppTestEnv env;
    ClientApp app({});
    const std::string before = app.settings.default_save_dir;
    testing::EnvGuard path;
    install_dialog_stand_in(path, env, "/srv/new task", 0);
    app.add_draft = TorrentAddDraft{};
    app.active_dialog = ActiveDialog::AddTorrent;
    std::optional<PendingPick> slot;
    start_pick(app, slot, PickPurpose::AddSaveDirectory);
    EXPECT_FALSE(poll_until_answered(app, slot));  // no setting changed
    EXPECT_EQ(app.add_draft->save_dir, "/srv/new task");
    EXPECT_EQ(app.settings.default_save_dir, before);
}

TEST(NativePick, CancelOrClosedWindowChangesNothing) {
    AppTestEnv env;
    ClientApp app({});
    const std::string before = app.settings.default_save_dir;
    {
        testing::EnvGuard path;
        install_dialog_stand_in(path, env, "", 1);
        app.active_dialog = ActiveDialog::Settings;
        std::optional<PendingPick> slot;
        start_pick(app, slot, PickPurpose::SaveDirectory);
        EXPECT_FALSE(poll_until_answered(app, slot));
    }
    {
        testing::EnvGuard path;
        install_dialog_stand_in(path, env, "/srv/x", 0);
        std::optional<PendingPick> slot;
        start_pick(app, slot, PickPurpose::SaveDirectory);
        app.active_dialog = ActiveDialog::None;  // the settings window was closed meanwhile
        EXPECT_FALSE(poll_until_answered(app, slot));
    }
    EXPECT_EQ(app.settings.default_save_dir, before);
}

TEST(NativePick, TorrentFileAnswerIsAddedWhateverWindowIsOpen) {
    AppTestEnv env;
    ClientApp app({});
    const fs::path torrent = env.make_torrent("picked.bin", "picked payload");
    testing::EnvGuard path;
    install_dialog_stand_in(path, env, torrent.string(), 0);
    std::optional<PendingPick> slot;
    start_pick(app, slot, PickPurpose::OpenTorrentFile);
    app.active_dialog = ActiveDialog::Settings;
    poll_until_answered(app, slot);
    ASSERT_EQ(app.torrents.size(), 1u);
    EXPECT_EQ(app.torrents.front().name, "picked.bin");
    EXPECT_EQ(app.torrents.front().save_dir, app.settings.default_save_dir);
}

TEST(NativePick, MissingDialogProgramGoesToTheStatusLine) {
    AppTestEnv env;
    ClientApp app({});
    testing::EnvGuard path;
    path.set("PATH", (env.root() / "empty").string());
    app.active_dialog = ActiveDialog::CreateTorrent;
    std::optional<PendingPick> slot;
    start_pick(app, slot, PickPurpose::WizardSource);
    EXPECT_FALSE(slot.has_value());
    EXPECT_EQ(app.status_message, "※ ファイル選択ダイアログを開けません (zenity が見つかりません)");
}

}  // namespace
}  // namespace velmora
