#include "platform/known_folders.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/env_guard.hpp"
#include "testing/scratch_dir.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

// Every test starts from a scratch home with no XDG variables set.
class KnownFolders : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("HOME", home().string());
        env_.unset("XDG_CONFIG_HOME");
        env_.unset("XDG_DOWNLOAD_DIR");
    }

    fs::path home() const { return scratch_ / "home"; }

    testing::ScratchDir scratch_;
    testing::EnvGuard env_;
};

TEST_F(KnownFolders, ProfileIsHome) {
    EXPECT_EQ(profile_folder(), home());
}

TEST_F(KnownFolders, ProfileFallsBackToTheUserDatabaseWithoutHome) {
    env_.unset("HOME");
    auto profile = profile_folder();
    // Whether the test user has an entry depends on the machine; if it does,
    // the result is its absolute home directory.
    EXPECT_TRUE(!profile || profile->is_absolute());
    env_.set("HOME", "relative/home");
    auto from_relative = profile_folder();
    EXPECT_TRUE(!from_relative || from_relative->is_absolute());
}

TEST_F(KnownFolders, RoamingAppData) {
    EXPECT_EQ(roaming_app_data_folder(), home() / ".config");
    env_.set("XDG_CONFIG_HOME", (scratch_ / "cfg").string());
    EXPECT_EQ(roaming_app_data_folder(), scratch_ / "cfg");
    // A relative XDG_CONFIG_HOME is ignored, as the base directory rules say.
    env_.set("XDG_CONFIG_HOME", "cfg");
    EXPECT_EQ(roaming_app_data_folder(), home() / ".config");
}

TEST_F(KnownFolders, DownloadsDefaultsToHomeDownloads) {
    EXPECT_EQ(downloads_folder(), home() / "Downloads");
}

TEST_F(KnownFolders, DownloadsFromTheEnvironmentFirst) {
    env_.set("XDG_DOWNLOAD_DIR", (scratch_ / "env-dl").string());
    testing::write_file(home() / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/from/file\"\n");
    EXPECT_EQ(downloads_folder(), scratch_ / "env-dl");
    env_.set("XDG_DOWNLOAD_DIR", "relative");
    EXPECT_EQ(downloads_folder(), fs::path("/from/file"));
}

struct UserDirsCase {
    const char* content;
    std::optional<std::string> expected;  // below home when it starts with "~"
};

// The user-dirs.dirs forms: $HOME-relative, absolute, quoted escapes; lines
// that are not a valid download entry are ignored.
TEST_F(KnownFolders, DownloadsFromUserDirsFile) {
    const UserDirsCase cases[] = {
        {"XDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n", "~/Telechargements"},
        {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"/srv/dl\"\n", "/srv/dl"},
        {"  XDG_DOWNLOAD_DIR=\"/srv/with space\"\r\n", "/srv/with space"},
        {"XDG_DOWNLOAD_DIR=\"/srv/q\\\"uote\"\n", "/srv/q\"uote"},
        {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", "~"},
        {"XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"/second\"\n", "/second"},
        {"XDG_DOWNLOAD_DIR=\"relative/dl\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=/unquoted\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOMEX/dl\"\n", std::nullopt},
        {"#XDG_DOWNLOAD_DIR=\"/commented\"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        testing::write_file(home() / ".config/user-dirs.dirs", c.content);
        fs::path expected = home() / "Downloads";
        if (c.expected) {
            expected = c.expected->starts_with("~")
                           ? fs::path(home().string() + c.expected->substr(1))
                           : fs::path(*c.expected);
        }
        EXPECT_EQ(downloads_folder(), expected) << c.content;
    }
}

TEST_F(KnownFolders, UserDirsFileFollowsXdgConfigHome) {
    env_.set("XDG_CONFIG_HOME", (scratch_ / "cfg").string());
    testing::write_file(scratch_ / "cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/cfg/dl\"\n");
    EXPECT_EQ(downloads_folder(), fs::path("/cfg/dl"));
}

TEST_F(KnownFolders, FixedFallbackIsPerUserAndNeedsNoHome) {
    env_.unset("HOME");
    EXPECT_EQ(fixed_save_dir_fallback(),
              fs::path("/tmp") / ("VelmoraTorrents-" + std::to_string(getuid())));
}

}  // namespace
}  // namespace velmora::platform
