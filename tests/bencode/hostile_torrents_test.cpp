// Crafted hostile .torrent files (tests/data/torrents, written by
// make_hostile.py there) paired with what the import must make of them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bencode/torrent_import.hpp"
#include "testing/scratch_dir.hpp"

namespace velmora {
namespace {

// Inside velmora, the name testing finds velmora::testing before gtest's global namespace of the
// same name.
std::filesystem::path data_dir() {
    return testing::data_dir("torrents");
}

struct HostileCase {
    const char* file;
    std::optional<ImportFailure> error = {};  // none: the import succeeds
    // Compared as a whole vector, so the order of the files matters as well as their names.
    std::vector<std::string> paths = {};
    size_t trackers = 0;
    size_t web_seeds = 0;
    // Covers web seeds and refused schemes as well as trackers: webseeds_blocked expects 8 here.
    uint64_t blocked = 0;
    // Counts changes, not files: in collide_traversals three quarantined paths and two renames to
    // avoid clashes make 5. A changed name in traversal_name or reserved_name_single adds a note
    // but leaves this at 0.
    uint64_t sanitized = 0;
    uint64_t executables = 0;
    // In the table, executables raise this to CautionNotice and quarantined paths counted in
    // sanitized raise it to BlockedThreat. Harmless renames and blocked trackers leave it alone,
    // as does the quarantined name in traversal_name.
    RiskLevel risk = RiskLevel::SafeVerified;
    // An uneventful import writes three notes, and each sanitized path, blocked URL and executable
    // adds one. long_names expects 3 + 2 + 1 = 6.
    size_t notes = 3;
};

// 83 three-byte characters: what 90 of them become beside a 4-byte extension.
std::string cjk(size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += "\u3042";
    return out;
}
// A file name may take 255 bytes on Linux. 83 * 3 + 4 = 253 fits, while 84 characters would need
// 256. This must stay above kCases, which reads it during initialization: globals in one source
// file are initialized in the order they are defined.
const std::string kCjk83 = cjk(83);

// Refused by the bencode reader, with its failure.
ImportFailure malformed(BencodeError kind, std::string text = {}) {
    return {ImportError::Malformed, {kind, 0, std::move(text)}};
}
const ImportFailure kDepth = malformed(BencodeError::TooDeep);
const ImportFailure kCount = malformed(BencodeError::TooManyValues);

const HostileCase kCases[] = {
    // Paths that try to leave the save directory
    {.file = "traversal_name.torrent", .paths = {"quarantined_traversal_item.bin"}, .notes = 4},
    {.file = "traversal_path.torrent",
     .paths = {"quarantined_traversal_item.bin", "Album/ok.txt"},
     .sanitized = 1,
     .risk = RiskLevel::BlockedThreat,
     .notes = 4},
    {.file = "traversal_backslash.torrent",
     .paths = {"quarantined_traversal_item.bin"},
     .sanitized = 1,
     .risk = RiskLevel::BlockedThreat,
     .notes = 4},
    {.file = "traversal_dots_inside.torrent",
     .paths = {"quarantined_traversal_item.bin"},
     .sanitized = 1,
     .risk = RiskLevel::BlockedThreat,
     .notes = 4},
    {.file = "absolute_path.torrent",
     .paths = {"Album/_etc_passwd", "Album/C__Windows_system32"},
     .sanitized = 2,
     .notes = 5},
    {.file = "absolute_name.torrent", .paths = {"_root/x.txt"}},
    // Device names, forbidden and control characters
    {.file = "reserved_names.torrent",
     .paths = {"Album/safe_CON", "Album/safe_nul.txt", "Album/sub/safe_LPT1", "Album/COM0"},
     .sanitized = 3,
     .notes = 6},
    {.file = "reserved_name_single.torrent", .paths = {"safe_aux.mkv"}, .notes = 4},
    {.file = "forbidden_chars.torrent",
     .paths = {"Al_bum/a_b.txt", "Al_bum/c_d_.txt", "Al_bum/x_y__z", "Al_bum/file.txt_stream"},
     .sanitized = 4,
     .notes = 7},
    {.file = "control_chars.torrent",
     .paths = {"Album/a_b.txt", "Album/___.bin", "Album/n_l.txt"},
     .sanitized = 3,
     .notes = 6},
    // The first file sits at the torrent's folder, so the second one's folder is renamed.
    {.file = "empty_components.torrent",
     .paths = {"Album", "Album_2/a.txt"},
     .sanitized = 1,
     .notes = 4},
    // Too long for Linux: shortened, keeping a short extension
    {.file = "long_names.torrent",
     .paths = {"Album/" + std::string(251, 'a') + ".txt", "Album/" + kCjk83 + ".exe",
               "Album/" + std::string(251, 'b') + ".txt"},
     .sanitized = 2,
     .executables = 1,
     .risk = RiskLevel::CautionNotice,
     .notes = 6},
    // Files that would share a path
    {.file = "collide_file_file.torrent",
     .paths = {"pack/a_b", "pack/a_b_2"},
     .sanitized = 2,
     .notes = 5},
    {.file = "collide_file_folder.torrent",
     .paths = {"pack/d", "pack/d_2/e.txt"},
     .sanitized = 1,
     .notes = 4},
    {.file = "collide_folder_file.torrent",
     .paths = {"pack/d/e.txt", "pack/d_2"},
     .sanitized = 1,
     .notes = 4},
    {.file = "collide_traversals.torrent",
     .paths = {"quarantined_traversal_item.bin", "quarantined_traversal_item_2.bin",
               "quarantined_traversal_item_3.bin"},
     .sanitized = 5,
     .risk = RiskLevel::BlockedThreat,
     .notes = 8},
    {.file = "collide_again.torrent",
     .paths = {"pack/x.txt", "pack/x_txt", "pack/x_3.txt", "pack/x_2.txt"},
     .sanitized = 2,
     .notes = 5},
    {.file = "executables.torrent",
     .paths = {"Tools/setup.exe", "Tools/run.BAT", "Tools/x.js"},
     .executables = 3,
     .risk = RiskLevel::CautionNotice,
     .notes = 6},
    {.file = "linux_executables.torrent",
     .paths = {"Tools/install.sh", "Tools/x.bash", "Tools/a.run", "Tools/Krita.AppImage",
               "Tools/app.desktop", "Tools/p.deb", "Tools/p.rpm", "Tools/s.py", "Tools/s.pl",
               "Tools/a.jar", "Tools/page.shtml", "Tools/notes.txt"},
     .executables = 10,
     .risk = RiskLevel::CautionNotice,
     .notes = 13},
    // Decoder limits
    {.file = "deep_nesting.torrent", .error = kDepth},
    {.file = "deep_nesting_32.torrent", .paths = {"Unnamed_Torrent"}},
    {.file = "deep_nesting_33.torrent", .error = kDepth},
    {.file = "huge_length.torrent", .error = malformed(BencodeError::PastEnd)},
    {.file = "length_overflow.torrent", .error = malformed(BencodeError::LengthOverflow)},
    {.file = "length_above_64_bits.torrent", .error = malformed(BencodeError::LengthTooLong)},
    {.file = "value_count_bomb.torrent", .error = kCount},
    {.file = "integer_overflow.torrent",
     .error = malformed(BencodeError::IntegerParse, "99999999999999999999")},
    {.file = "info_not_dict.torrent", .error = ImportFailure{ImportError::NoInfo, {}}},
    {.file = "root_is_list.torrent", .error = ImportFailure{ImportError::RootNotDict, {}}},
    // Trackers and web seeds aimed at this machine or the local network
    {.file = "trackers_blocked.torrent", .paths = {"a.bin"}, .blocked = 8, .notes = 11},
    {.file = "webseeds_blocked.torrent", .paths = {"a.bin"}, .blocked = 8, .notes = 11},
    {.file = "tracker_userinfo.torrent", .paths = {"a.bin"}, .blocked = 3, .notes = 6},
    {.file = "tracker_bad_schemes.torrent",
     .paths = {"a.bin"},
     .trackers = 1,
     .blocked = 4,
     .notes = 7},
};

TEST(HostileTorrents, EachFileGivesItsResult) {
    size_t seen = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.file);
        std::string content = velmora::testing::read_file(data_dir() / c.file);
        ASSERT_FALSE(content.empty());
        ++seen;
        auto item = import_torrent_bytes(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()),
                                     content.size()),
            "/downloads");
        if (c.error) {
            ASSERT_FALSE(item.has_value());
            EXPECT_EQ(item.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(item.has_value()) << item.error();
        std::vector<std::string> paths;
        for (const auto& f : item->files) paths.push_back(f.relative_path);
        EXPECT_EQ(paths, c.paths);
        EXPECT_EQ(item->trackers.size(), c.trackers);
        EXPECT_EQ(item->web_seeds.size(), c.web_seeds);
        const auto& audit = item->security_audit;
        EXPECT_EQ(audit.blocked_tracker_count, c.blocked);
        EXPECT_EQ(audit.sanitized_path_count, c.sanitized);
        EXPECT_EQ(audit.executable_warning_count, c.executables);
        EXPECT_EQ(audit.risk_level, c.risk);
        EXPECT_EQ(audit.audit_notes.size(), c.notes);
        for (const auto& f : item->files) {
            if (f.safety_state == FileSafetyState::BlockedTraversal && paths.size() > 1) {
                EXPECT_EQ(f.priority, FilePriority::Skip);
            }
        }
    }
    EXPECT_EQ(seen, std::size(kCases));
}

// Whatever a file in the folder holds, no path it yields can escape.
TEST(HostileTorrents, NoRelativePathEscapes) {
    // Walks the folder, not kCases, so a .torrent added there is covered without a table entry.
    // The iteration order is unspecified, and nothing here depends on it.
    size_t imported = 0;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir())) {
        if (entry.path().extension() != ".torrent") continue;
        SCOPED_TRACE(entry.path().filename().string());
        std::string content = velmora::testing::read_file(entry.path());
        auto item = import_torrent_bytes(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()),
                                     content.size()),
            "/downloads");
        // A refused file yields no paths to check.
        if (!item) continue;
        ++imported;
        // The torrent's own name is held to the same rules as the file paths.
        std::vector<std::string> names{item->name};
        for (const auto& f : item->files) names.push_back(f.relative_path);
        for (const auto& path : names) {
            EXPECT_FALSE(path.empty());
            // Stricter than a check per component: two dots in a row are refused even in the
            // middle of a name.
            EXPECT_EQ(path.find(".."), std::string::npos) << path;
            EXPECT_FALSE(path.starts_with("/")) << path;
            EXPECT_EQ(path.find('\\'), std::string::npos) << path;
            EXPECT_EQ(path.find(':'), std::string::npos) << path;
            EXPECT_EQ(path.find("//"), std::string::npos) << path;
        }
    }
    // Without a floor, the test would pass on an empty folder or if every import were refused. It
    // is a minimum, not an exact count, so files can be added freely.
    EXPECT_GE(imported, 15u);
}

// The blocked-host notes name each URL as it stands in the file.
TEST(HostileTorrents, BlockedTrackerNotesNameTheUrl) {
    std::string content = velmora::testing::read_file(data_dir() / "trackers_blocked.torrent");
    auto item = import_torrent_bytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size()),
        "/d");
    ASSERT_TRUE(item.has_value());
    const auto& notes = item->security_audit.audit_notes;
    // Three standard notes plus eight blocked trackers give 11, with the blocked ones at indexes 3
    // to 10. The size is asserted first because the lines below index into the vector.
    ASSERT_EQ(notes.size(), 11u);
    EXPECT_EQ(notes[3],
              "SSRF防御: ローカル/内部トラッカー 'http://localhost/announce' を遮断しました");
    EXPECT_EQ(notes[10],
              "SSRF防御: ローカル/内部トラッカー 'http://[fe80::1]:6969/announce' を遮断しました");
    // With every tracker blocked, the magnet link must carry no tracker parameter, or the removed
    // URLs would come back through it.
    EXPECT_EQ(item->magnet_uri.find("&tr="), std::string::npos);
}

}  // namespace
}  // namespace velmora
