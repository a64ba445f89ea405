#include "security/path_collisions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

// The count is in units, not bytes: 83 times "あ" is 249 bytes.
std::string repeat(std::string_view unit, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += unit;
    return out;
}

struct CollisionCase {
    const char* label;
    std::vector<std::string> paths;
    std::vector<std::string> assigned;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CollisionCase. Failures then show the label instead of raw bytes.
void PrintTo(const CollisionCase& c, std::ostream* os) {
    *os << c.label;
}

class CollisionTable : public testing::TestWithParam<CollisionCase> {};

TEST_P(CollisionTable, AssignsEveryFileItsOwnPath) {
    const CollisionCase& c = GetParam();
    const std::vector<std::string> assigned = assign_distinct_paths(c.paths);
    EXPECT_EQ(assigned, c.assigned);
    // Visits each pair once, so a row whose expected list itself held a clash would fail too.
    for (size_t i = 0; i < assigned.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            EXPECT_FALSE(paths_clash(assigned[i], assigned[j]))
                << assigned[i] << " / " << assigned[j];
}

const std::string kQuarantine = "quarantined_traversal_item.bin";
// A 250-byte stem (one ASCII letter, then 83 three-byte characters) and ".txt".
const std::string kLongCjk = "x" + repeat("あ", 83) + ".txt";

INSTANTIATE_TEST_SUITE_P(
    Paths, CollisionTable,
    testing::Values(
        // Nothing clashes: kept as they are
        CollisionCase{"distinct", {"p/a", "p/b", "p/c/d"}, {"p/a", "p/b", "p/c/d"}},
        CollisionCase{"case matters", {"p/A.txt", "p/a.txt"}, {"p/A.txt", "p/a.txt"}},
        CollisionCase{"prefix without a slash", {"p/a", "p/ab", "p/a.b"}, {"p/a", "p/ab", "p/a.b"}},
        // Paths that name one file without being equal as text
        CollisionCase{"dot component", {"a/b", "a/./b"}, {"a/b", "a/b_2"}},
        CollisionCase{"empty component and dot last", {"a//b/.", "a/b"}, {"a/b", "a/b_2"}},
        CollisionCase{"dot dot takes the folder away", {"a/x/../b", "a/b"}, {"a/b", "a/b_2"}},
        // The same path twice
        CollisionCase{"file-file", {"pack/a_b", "pack/a_b"}, {"pack/a_b", "pack/a_b_2"}},
        CollisionCase{"extension kept", {"p/x.txt", "p/x.txt"}, {"p/x.txt", "p/x_2.txt"}},
        CollisionCase{
            "last dot splits", {"p/a.tar.gz", "p/a.tar.gz"}, {"p/a.tar.gz", "p/a.tar_2.gz"}},
        CollisionCase{"leading dot is no extension",
                      {"p/.hidden", "p/.hidden"},
                      {"p/.hidden", "p/.hidden_2"}},
        CollisionCase{
            "several traversal entries",
            {kQuarantine, kQuarantine, kQuarantine},
            {kQuarantine, "quarantined_traversal_item_2.bin", "quarantined_traversal_item_3.bin"}},
        // One file's path is the other's folder
        CollisionCase{"file, then a file below it", {"p/a", "p/a/b.txt"}, {"p/a", "p/a_2/b.txt"}},
        CollisionCase{"file, then a file deep below it", {"p/a", "p/a/b/c"}, {"p/a", "p/a_2/b/c"}},
        CollisionCase{
            "folder, then a file at its path", {"p/a/b.txt", "p/a"}, {"p/a/b.txt", "p/a_2"}},
        CollisionCase{"the torrent's own folder", {"t/x", "t/x", "t"}, {"t/x", "t/x_2", "t_2"}},
        CollisionCase{"shortest folder is renamed",
                      {"p/a", "p/a/b", "p/a/b/c"},
                      {"p/a", "p/a_2/b", "p/a_3/b/c"}},
        // Generated names that would collide again
        CollisionCase{"generated name is a later file's path",
                      {"p/x.txt", "p/x.txt", "p/x_2.txt"},
                      {"p/x.txt", "p/x_3.txt", "p/x_2.txt"}},
        CollisionCase{"generated name is an earlier file's path",
                      {"p/x.txt", "p/x_2.txt", "p/x.txt"},
                      {"p/x.txt", "p/x_2.txt", "p/x_3.txt"}},
        CollisionCase{"generated name is an earlier file's folder",
                      {"p/x_2/y", "p/x", "p/x"},
                      {"p/x_2/y", "p/x", "p/x_3"}},
        // Renamed components stay within 255 bytes
        CollisionCase{"long ASCII stem is cut",
                      {"p/" + repeat("a", 251) + ".txt", "p/" + repeat("a", 251) + ".txt"},
                      {"p/" + repeat("a", 251) + ".txt", "p/" + repeat("a", 249) + "_2.txt"}},
        CollisionCase{"long CJK stem is cut at a character boundary",
                      {"p/" + kLongCjk, "p/" + kLongCjk},
                      {"p/" + kLongCjk, "p/x" + repeat("あ", 82) + "_2.txt"}},
        CollisionCase{"cut stem loses its trailing blanks",
                      {"p/a" + repeat(" ", 249) + "b.txt", "p/a" + repeat(" ", 249) + "b.txt"},
                      {"p/a" + repeat(" ", 249) + "b.txt", "p/a_2.txt"}}));

TEST(PathCollisions, ManyEqualPathsGetConsecutiveNumbers) {
    std::vector<std::string> paths(20000, kQuarantine);
    const std::vector<std::string> assigned = assign_distinct_paths(paths);
    ASSERT_EQ(assigned.size(), paths.size());
    // The first file keeps the bare name and the second gets _2, so index 19999 gets 20000.
    EXPECT_EQ(assigned[19999], "quarantined_traversal_item_20000.bin");
}

TEST(PathCollisions, CutComponentEndsOnACharacterBoundary) {
    EXPECT_EQ(cut_utf8_component("abc", 3), "abc");
    EXPECT_EQ(cut_utf8_component("abあ", 4), "ab");
    // The text is 6 bytes long. The limit of 5 falls inside the last character, which is dropped
    // whole, and the blank left at the end goes too.
    EXPECT_EQ(cut_utf8_component("ab あ", 5), "ab");
    // Trimming can leave nothing at all, so the result may be empty.
    EXPECT_EQ(cut_utf8_component("   x", 2), "");
}

}  // namespace
}  // namespace velmora
