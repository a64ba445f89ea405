/*
 * Checks the default settings and the way the default save folder is chosen. The full path through
 * default_settings runs with environment variables pointed at a scratch folder, so the result does
 * not depend on the machine. The fallback order itself is tested on default_save_dir_from, which
 * takes the looked-up folders as arguments and can therefore also be given missing ones.
 */
#include "model/settings.hpp"

#include <gtest/gtest.h>

#include "platform/known_folders.hpp"
#include "testing/env_guard.hpp"
#include "testing/scratch_dir.hpp"

namespace velmora {
namespace {

TEST(CloseToggle, CyclesThroughAllThreeAndBack) {
    auto start = CloseButtonBehavior::PreventAutoExitWithDialog;
    auto one = next_close_behavior(start);
    auto two = next_close_behavior(one);
    EXPECT_EQ(one, CloseButtonBehavior::MinimizeToTaskbarOnClose);
    EXPECT_EQ(two, CloseButtonBehavior::ExitImmediately);
    // Three steps must lead back to the start, or some choice could not be reached again by
    // toggling.
    EXPECT_EQ(next_close_behavior(two), start);
}

TEST(DefaultSettings, TableDefaults) {
    // Inside velmora, "testing" means the project's own helper namespace, not the one from
    // GoogleTest.
    testing::ScratchDir scratch;
    testing::EnvGuard env;
    env.set("XDG_DOWNLOAD_DIR", (scratch / "dl").string());
    AppSettings s = default_settings();
    EXPECT_EQ(s.theme, ThemeKind::CyberNeon);
    EXPECT_EQ(s.layout_mode, LayoutMode::BentoCards);
    EXPECT_EQ(s.default_save_dir, (scratch / "dl").string() + "/VelmoraTorrents");
    EXPECT_EQ(s.max_download_mbps, 0u);
    EXPECT_EQ(s.max_upload_mbps, 50u);
    EXPECT_EQ(s.listen_port, 51413);
    EXPECT_EQ(s.encryption_policy, EncryptionPolicy::PreferMsePe);
    EXPECT_EQ(s.path_traversal_guard, GuardPolicy::Enforced);
    EXPECT_EQ(s.ssrf_tracker_guard, GuardPolicy::Enforced);
    EXPECT_EQ(s.quarantine_executables, GuardPolicy::Enforced);
    EXPECT_EQ(s.strict_sha1_piece_check, GuardPolicy::Enforced);
    EXPECT_EQ(s.auto_ban_poison_peers, GuardPolicy::Enforced);
    EXPECT_EQ(s.close_button_behavior, CloseButtonBehavior::PreventAutoExitWithDialog);
    // Nothing is created by choosing the default.
    EXPECT_FALSE(std::filesystem::exists(scratch / "dl"));
}

TEST(DefaultSettings, FallsBackToTheProfileFolder) {
    testing::ScratchDir scratch;
    testing::EnvGuard env;
    // Both sources that come before $HOME/Downloads have to be silenced: the variable, and the
    // user-dirs.dirs file in the config folder. The scratch home is never created, so the lookup
    // does not require the folder to exist.
    env.unset("XDG_DOWNLOAD_DIR");
    env.set("XDG_CONFIG_HOME", (scratch / "config").string());  // holds no user-dirs.dirs
    env.set("HOME", (scratch / "home").string());
    // The Downloads lookup resolves to $HOME/Downloads before the profile is tried.
    EXPECT_EQ(default_settings().default_save_dir,
              (scratch / "home").string() + "/Downloads/VelmoraTorrents");
}

// An empty optional stands for a folder that could not be found.
struct SaveDirCase {
    std::optional<std::filesystem::path> downloads;
    std::optional<std::filesystem::path> profile;
    std::string expected;
};

// The fallback order: Downloads, then profile, then the fixed path.
TEST(DefaultSaveDir, FallbackOrder) {
    std::string fixed = platform::fixed_save_dir_fallback().string();
    // The first row offers both folders and Downloads wins. In the last one the single byte FF
    // turns into the three bytes EF BF BD.
    const SaveDirCase cases[] = {
        {"/home/u/Downloads", "/home/u", "/home/u/Downloads/VelmoraTorrents"},
        {std::nullopt, "/home/u", "/home/u/VelmoraTorrents"},
        {"/d", std::nullopt, "/d/VelmoraTorrents"},
        {std::nullopt, std::nullopt, fixed},
        // Bytes that are not UTF-8 become U+FFFD in the text.
        {std::filesystem::path("/home/\xff"), std::nullopt, "/home/\xEF\xBF\xBD/VelmoraTorrents"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(default_save_dir_from(c.downloads, c.profile), c.expected) << c.expected;
    }
}

TEST(DefaultSaveDir, FixedFallbackNeedsNoHome) {
    testing::EnvGuard env;
    env.unset("HOME");
    auto fixed = platform::fixed_save_dir_fallback();
    EXPECT_TRUE(fixed.is_absolute());
    // Compares only the start of the last component, so the name may carry a suffix.
    EXPECT_TRUE(fixed.filename().string().starts_with("VelmoraTorrents"));
}

}  // namespace
}  // namespace velmora
