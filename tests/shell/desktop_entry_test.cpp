#include "shell/desktop_entry.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/scratch_dir.hpp"

namespace velmora {
namespace {

// Returns the Exec line without its newlines. The leading newline in the search keeps a key that
// merely ends in "Exec=" from matching.
std::string exec_line(std::string_view exe) {
    auto text = desktop_entry_text(exe);
    EXPECT_TRUE(text.has_value());
    // The EXPECT above does not stop the function, so a refused path has to leave here before the
    // optional is dereferenced.
    if (!text) return {};
    size_t at = text->find("\nExec=");
    // For "A\nExec=x\n" at is 1 and the next newline is at 8, so 8 - 1 - 1 = 6 characters are
    // taken: "Exec=x".
    return text->substr(at + 1, text->find('\n', at + 1) - at - 1);
}

// Exec quoting: plain paths stay bare; reserved characters quote the path,
// and characters special inside quotes are escaped (then every backslash
// doubled and every percent sign doubled, as desktop entries want).
TEST(DesktopEntry, ExecQuotesThePathAsNeeded) {
    struct Case {
        std::string exe;
        std::string exec;
    };
    const std::vector<Case> cases = {
        {"/opt/velmora-bittorrent/VelmoraBitTorrent",
         "Exec=/opt/velmora-bittorrent/VelmoraBitTorrent %u"},
        {"/home/u/My Apps/VelmoraBitTorrent", "Exec=\"/home/u/My Apps/VelmoraBitTorrent\" %u"},
        {"/home/u/$x`y\"z/VelmoraBitTorrent",
         "Exec=\"/home/u/\\\\$x\\\\`y\\\\\"z/VelmoraBitTorrent\" %u"},
        {"/home/u/100%/VelmoraBitTorrent", "Exec=/home/u/100%%/VelmoraBitTorrent %u"},
        {"/home/u/a;b/VelmoraBitTorrent", "Exec=\"/home/u/a;b/VelmoraBitTorrent\" %u"},
    };
    for (const Case& c : cases) EXPECT_EQ(exec_line(c.exe), c.exec) << c.exe;
}

// Escaping cannot help here: a line break would end the Exec line, and the rest of the first path
// would become a MimeType key of its own. No text is returned instead.
TEST(DesktopEntry, RefusesAPathThatWouldBreakTheFile) {
    EXPECT_FALSE(desktop_entry_text("/x\nMimeType=text/html;/VelmoraBitTorrent").has_value());
    EXPECT_FALSE(desktop_entry_text("/x\r/VelmoraBitTorrent").has_value());
}

TEST(DesktopEntry, NamesBothTypes) {
    auto text = desktop_entry_text("/opt/velmora-bittorrent/VelmoraBitTorrent");
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(text->starts_with("[Desktop Entry]\nType=Application\n"));
    EXPECT_NE(text->find("\nMimeType=application/x-bittorrent;x-scheme-handler/magnet;\n"),
              std::string::npos);
}

// Empty input must not leave a blank line at the top; only the two groups are separated by one.
TEST(Mimeapps, AnEmptyListGetsBothGroups) {
    EXPECT_EQ(mimeapps_with_client(""),
              "[Default Applications]\n"
              "application/x-bittorrent=velmora-bittorrent.desktop;\n"
              "x-scheme-handler/magnet=velmora-bittorrent.desktop;\n"
              "\n"
              "[Added Associations]\n"
              "application/x-bittorrent=velmora-bittorrent.desktop;\n"
              "x-scheme-handler/magnet=velmora-bittorrent.desktop;\n");
}

// Covers three situations at once. A type missing from a group gets a new line directly below the
// header, an existing line gets the client put in front, and a line that already lists the client
// further back has it moved, not repeated.
TEST(Mimeapps, TheClientGoesFirstAndOthersStay) {
    const std::string before =
        "[Default Applications]\n"
        "text/html=firefox.desktop;\n"
        "application/x-bittorrent=transmission-gtk.desktop;\n"
        "\n"
        "[Added Associations]\n"
        "x-scheme-handler/magnet=transmission-gtk.desktop;velmora-bittorrent.desktop;\n"
        "image/png=eog.desktop;\n";
    const std::string with = mimeapps_with_client(before);
    EXPECT_EQ(with,
              "[Default Applications]\n"
              "x-scheme-handler/magnet=velmora-bittorrent.desktop;\n"
              "text/html=firefox.desktop;\n"
              "application/x-bittorrent=velmora-bittorrent.desktop;transmission-gtk.desktop;\n"
              "\n"
              "[Added Associations]\n"
              "application/x-bittorrent=velmora-bittorrent.desktop;\n"
              "x-scheme-handler/magnet=velmora-bittorrent.desktop;transmission-gtk.desktop;\n"
              "image/png=eog.desktop;\n");
    // Lines that held only this client vanish whole. The result differs from the starting list in
    // one place: the client's own earlier entry for magnet links is removed as well.
    EXPECT_EQ(mimeapps_without_client(with),
              "[Default Applications]\n"
              "text/html=firefox.desktop;\n"
              "application/x-bittorrent=transmission-gtk.desktop;\n"
              "\n"
              "[Added Associations]\n"
              "x-scheme-handler/magnet=transmission-gtk.desktop;\n"
              "image/png=eog.desktop;\n");
}

// Registration may run repeatedly, so a list that already has the client in front must come back
// unchanged and not grow.
TEST(Mimeapps, AddingTwiceChangesNothing) {
    const std::string once =
        mimeapps_with_client("[Default Applications]\ntext/html=firefox.desktop;\n");
    EXPECT_EQ(mimeapps_with_client(once), once);
}

// Whatever stands beside the files (such as what another process's write
// left) does not stop a write: each write has a temporary of its own.
TEST(DesktopEntry, WritesPastAnythingBesideTheFiles) {
    testing::ScratchDir dir;
    const auto data_home = dir / "data";
    const auto config_home = dir / "config";
    const auto entry = data_home / "applications" / "velmora-bittorrent.desktop";
    std::filesystem::create_directories(std::filesystem::path(entry.native() + ".velmora-tmp") /
                                        "x");
    std::filesystem::create_directories(config_home / "mimeapps.list.velmora-tmp" / "x");
    auto installed =
        install_desktop_entry("/opt/velmora/VelmoraBitTorrent", data_home, config_home);
    ASSERT_TRUE(installed.has_value()) << installed.error().detail;
    EXPECT_NE(testing::read_file(entry).find("Exec=/opt/velmora/VelmoraBitTorrent"),
              std::string::npos);
    EXPECT_NE(testing::read_file(config_home / "mimeapps.list").find("velmora-bittorrent.desktop"),
              std::string::npos);
}

}  // namespace
}  // namespace velmora
