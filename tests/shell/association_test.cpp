#include "shell/association.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "platform/process.hpp"
#include "shell_test_env.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Keys in the tests are written relative to this root; the trailing separator lets them be
// appended directly.
const std::string kRoot = "HKCU\\Software\\Classes\\";

// The data stored under key/value, or nullopt when there is none.
std::optional<std::string> stored(const std::string& key, const std::optional<std::string>& name) {
    // /ve asks for a key's unnamed default value, /v for a named one.
    std::vector<std::string> args{VELMORA_REG_PROGRAM, "query", kRoot + key};
    if (name)
        args.insert(args.end(), {"/v", *name});
    else
        args.push_back("/ve");
    auto out = platform::run_process(args, 10s);
    // A missing key or value makes the helper exit non-zero, so absence and a helper that could
    // not run both end up as nullopt.
    if (!out || out->exit_code != 0) return std::nullopt;
    const std::string& text = out->standard_output;
    // The data begins right after this separator in a line such as "    Icon    REG_SZ    icon",
    // so the spacing has to match the helper's output exactly.
    const std::string tag = "    REG_SZ    ";
    size_t at = text.find(tag);
    if (at == std::string::npos) return std::nullopt;
    size_t start = at + tag.size();
    // Takes the rest of the line. Empty data gives an empty string, not nullopt, as the newline
    // then stands at start itself. Without a newline the count is huge and substr stops at the end
    // of the text.
    return text.substr(start, text.find('\n', start) - start);
}

fs::path write_script(const fs::path& path, const std::string& body) {
    testing::write_file(path, "#!/bin/sh\n" + body);
    // Without the execute bit the script could not be started, and a test would see a start error
    // instead of the exit code it wants.
    chmod(path.c_str(), 0755);
    return path;
}

TEST(Association, RegistrationWritesTheThirteenValuesAndReportsRegistered) {
    testing::ShellTestEnv env;
    const std::string exe = "/opt/velmora-bittorrent/VelmoraBitTorrent";
    auto status = register_association(env.env());
    ASSERT_TRUE(status.has_value()) << status.error().detail;
    EXPECT_EQ(status->message, kAssociationRegisteredMessage);
    EXPECT_TRUE(status->torrent_registered);
    EXPECT_TRUE(status->magnet_registered);
    EXPECT_EQ(status->exe_path, exe);

    const std::string icon = "\"" + exe + "\",0";
    const std::string command = "\"" + exe + "\" \"%1\"";
    struct Row {
        std::string key;
        std::optional<std::string> name;
        std::string data;
    };
    const std::vector<Row> rows = {
        {".torrent", {}, "Velmora.BitTorrent.1"},
        {"Velmora.BitTorrent.1", {}, "Velmora BitTorrent Metadata File"},
        {"Velmora.BitTorrent.1\\DefaultIcon", {}, icon},
        {"Velmora.BitTorrent.1\\shell\\open", {}, "Velmora BitTorrent Client でダウンロード"},
        {"Velmora.BitTorrent.1\\shell\\open", "Icon", icon},
        {"Velmora.BitTorrent.1\\shell\\open\\command", {}, command},
        {".torrent\\shell\\VelmoraBT", {}, "Velmora BitTorrent でダウンロード"},
        {".torrent\\shell\\VelmoraBT", "Icon", icon},
        {".torrent\\shell\\VelmoraBT\\command", {}, command},
        {"magnet", {}, "URL:Magnet Protocol"},
        {"magnet", "URL Protocol", ""},
        {"magnet\\DefaultIcon", {}, icon},
        {"magnet\\shell\\open\\command", {}, command},
    };
    for (const Row& row : rows) EXPECT_EQ(stored(row.key, row.name), row.data) << row.key;
}

TEST(Association, RegistrationInstallsTheDesktopEntryAsDefaultHandler) {
    testing::ShellTestEnv env;
    ASSERT_TRUE(register_association(env.env()).has_value());
    const std::string entry = testing::read_file(env.desktop_entry());
    // The newlines on both sides pin the whole line, so extra types or arguments would fail the
    // test.
    EXPECT_NE(entry.find("\nMimeType=application/x-bittorrent;x-scheme-handler/magnet;\n"),
              std::string::npos);
    EXPECT_NE(entry.find("\nExec=/opt/velmora-bittorrent/VelmoraBitTorrent %u\n"),
              std::string::npos);
    const std::string list = testing::read_file(env.mimeapps());
    EXPECT_NE(list.find("application/x-bittorrent=velmora-bittorrent.desktop;"), std::string::npos);
    EXPECT_NE(list.find("x-scheme-handler/magnet=velmora-bittorrent.desktop;"), std::string::npos);
}

// The list is seeded with another torrent client, which registration has to work around. The text
// after removal must equal the seed byte for byte, so lines or groups added on the way in have to
// go again, and the other client becomes the default once more.
TEST(Association, RemovalTakesEverythingAwayAndKeepsOtherPrograms) {
    testing::ShellTestEnv env;
    testing::write_file(env.mimeapps(),
                        "[Default Applications]\ntext/html=firefox.desktop;\n"
                        "application/x-bittorrent=transmission-gtk.desktop;\n");
    ASSERT_TRUE(register_association(env.env()).has_value());
    AssociationStatus status = unregister_association(env.env());
    EXPECT_EQ(status.message, kAssociationRemovedMessage);
    EXPECT_FALSE(status.torrent_registered);
    EXPECT_FALSE(status.magnet_registered);
    // Samples subkeys as well as their parents, since deleting a key has to take the tree below
    // it.
    for (const char* key :
         {".torrent", "Velmora.BitTorrent.1", "Velmora.BitTorrent.1\\shell\\open\\command",
          ".torrent\\shell\\VelmoraBT", "magnet", "magnet\\shell\\open\\command"})
        EXPECT_EQ(stored(key, std::nullopt), std::nullopt) << key;
    EXPECT_FALSE(fs::exists(env.desktop_entry()));
    EXPECT_EQ(testing::read_file(env.mimeapps()),
              "[Default Applications]\ntext/html=firefox.desktop;\n"
              "application/x-bittorrent=transmission-gtk.desktop;\n");
}

// Ownership is decided value by value when removing, not once for the whole registration. The
// .torrent default now names another type and stays, yet our menu entry under the same key goes.
TEST(Association, RemovalLeavesAnotherProgramsTorrentDefaultAndMagnetHandler) {
    testing::ShellTestEnv env;
    ASSERT_TRUE(register_association(env.env()).has_value());
    // Another client took both over after us.
    ASSERT_TRUE(
        reg_set_value(env.env(), kRoot + ".torrent", std::nullopt, "Other.Torrent").has_value());
    // Only the command changes hands; the magnet icon still names our executable. That mix is what
    // lets the checks below tell a kept magnet key from a removed DefaultIcon.
    ASSERT_TRUE(reg_set_value(env.env(), kRoot + "magnet\\shell\\open\\command", std::nullopt,
                              "\"/usr/bin/other\" \"%1\"")
                    .has_value());
    unregister_association(env.env());
    EXPECT_EQ(stored(".torrent", std::nullopt), "Other.Torrent");
    EXPECT_EQ(stored("magnet\\shell\\open\\command", std::nullopt), "\"/usr/bin/other\" \"%1\"");
    EXPECT_EQ(stored("magnet", std::nullopt), "URL:Magnet Protocol");
    EXPECT_EQ(stored("magnet\\DefaultIcon", std::nullopt), std::nullopt);  // ours, so gone
    EXPECT_EQ(stored(".torrent\\shell\\VelmoraBT", std::nullopt), std::nullopt);
}

// Removal can be repeated or run on a fresh system: deletes that find nothing do not alter the
// message.
TEST(Association, RemovalWithNothingRegisteredStillReportsRemoval) {
    testing::ShellTestEnv env;
    AssociationStatus status = unregister_association(env.env());
    EXPECT_EQ(status.message, kAssociationRemovedMessage);
    EXPECT_FALSE(status.torrent_registered);
}

TEST(Association, MissingHelperIsAStartError) {
    testing::ShellTestEnv env;
    env.env().reg_program = env.root() / "no-such-velmora-reg";
    auto status = register_association(env.env());
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), (RegistrationFailure{RegistrationError::HelperNotStarted,
                                                   "No such file or directory"}));
    AssociationStatus queried = query_association_status(env.env());
    EXPECT_FALSE(queried.torrent_registered);
    EXPECT_FALSE(queried.magnet_registered);
    EXPECT_EQ(queried.message, kAssociationCheckedMessage);
    EXPECT_EQ(unregister_association(env.env()).message, kAssociationRemovedMessage);
}

TEST(Association, ALockedKeyStopsAtItsCommandAndKeepsTheEarlierOnes) {
    testing::ShellTestEnv env;
    env.env().reg_program = write_script(env.root() / "locking-reg",
                                         "case \"$2\" in *magnet*) exit 1;; esac\nexec \"" +
                                             std::string(VELMORA_REG_PROGRAM) + "\" \"$@\"\n");
    auto status = register_association(env.env());
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), (RegistrationFailure{RegistrationError::KeyWriteFailed,
                                                   "HKCU\\Software\\Classes\\magnet"}));
    EXPECT_EQ(stored(".torrent\\shell\\VelmoraBT\\command", std::nullopt),
              "\"/opt/velmora-bittorrent/VelmoraBitTorrent\" \"%1\"");
    EXPECT_FALSE(fs::exists(env.desktop_entry()));
}

TEST(Association, AReadOnlyStoreNamesTheFirstKey) {
    testing::ShellTestEnv env;
    fs::create_directories(env.store());
    auto status = register_association(env.env());
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), (RegistrationFailure{RegistrationError::KeyWriteFailed,
                                                   "HKCU\\Software\\Classes\\.torrent"}));
}

TEST(Association, AnExecutableWithoutTheMarkerRegistersButReadsUnregistered) {
    testing::ShellTestEnv env;
    env.env().exe_path = "/home/user/bin/other-client";
    auto status = register_association(env.env());
    ASSERT_TRUE(status.has_value()) << status.error().detail;
    EXPECT_FALSE(status->torrent_registered);
    EXPECT_FALSE(status->magnet_registered);
    EXPECT_EQ(status->exe_path, "/home/user/bin/other-client");
}

TEST(Association, DesktopEntryFailureIsReported) {
    testing::ShellTestEnv env;
    fs::create_directories(env.mimeapps());  // a folder in the list's place
    auto status = register_association(env.env());
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), (RegistrationFailure{RegistrationError::DesktopEntryFailed,
                                                   env.mimeapps().string()}));
}

// With true the installed path wins even though a running executable is known. With false the
// running one is used, and if that is unknown too the installed path is the last resort, so the
// result is never empty in these cases.
TEST(ResolveExePath, InstalledPathFirstThenTheRunningExecutable) {
    EXPECT_EQ(resolve_exe_path_from(true, fs::path("/tmp/build/VelmoraBitTorrent")),
              kInstalledExePath);
    EXPECT_EQ(resolve_exe_path_from(false, fs::path("/tmp/build/VelmoraBitTorrent")),
              "/tmp/build/VelmoraBitTorrent");
    EXPECT_EQ(resolve_exe_path_from(false, std::nullopt), kInstalledExePath);
}

// The space in the path shows why the quotes matter: unquoted, "/a" would be read as the program.
// In the icon value the index follows the closing quote.
TEST(AssociationValues, IconAndCommandQuoteThePath) {
    EXPECT_EQ(icon_value("/a b/VelmoraBitTorrent"), "\"/a b/VelmoraBitTorrent\",0");
    EXPECT_EQ(command_value("/a b/VelmoraBitTorrent"), "\"/a b/VelmoraBitTorrent\" \"%1\"");
}

}  // namespace
}  // namespace velmora
