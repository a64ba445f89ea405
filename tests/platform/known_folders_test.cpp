#include "platform/known_folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string_view>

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

// A predictable name in a shared folder is taken only when it is a private
// folder of ours; anything planted there first is refused.
TEST_F(KnownFolders, PrivateFolderRefusesWhatOthersPlanted) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
        bool kept;
    };
    const Case cases[] = {
        {"nothing there", [](const fs::path&) {}, true},
        {"our own folder", [](const fs::path& p) { fs::create_directory(p); }, true},
        {"a file", [](const fs::path& p) { testing::write_file(p, "x"); }, false},
        {"a link to a folder",
         [](const fs::path& p) {
             fs::create_directory(p.string() + "-target");
             fs::create_directory_symlink(p.string() + "-target", p);
         },
         false},
        {"another user's folder",
         [](const fs::path& p) {
             fs::create_directory(p);
             // Only root can hand a folder to someone else; as anyone else
             // this case plants a file instead, which is refused all the same.
             if (::chown(p.c_str(), 65534, 65534) != 0) {
                 fs::remove(p);
                 testing::write_file(p, "x");
             }
         },
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "shared-" + std::to_string(n++);
        const fs::path planted = scratch_ / name;
        c.plant(planted);
        const fs::path got = private_folder_in(scratch_.path(), name);
        EXPECT_EQ(got == planted, c.kept) << c.what;
        struct stat info {};
        ASSERT_EQ(::lstat(got.c_str(), &info), 0) << c.what;
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << c.what;
        EXPECT_EQ(info.st_uid, ::getuid()) << c.what;
        if (!c.kept || c.what == std::string_view("nothing there")) {
            EXPECT_EQ(info.st_mode & 0777, 0700u) << c.what;
        }
    }
}

}  // namespace
}  // namespace velmora::platform
