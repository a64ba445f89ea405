#include "platform/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/scratch_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Directory iteration has no defined order, so comparing the result with a list is only stable
// when one entry is expected; sort it before expecting more.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// The mode is given exactly, or less the umask when the rule says so.
TEST(ReplaceFile, WritesTheWholeContentWithTheModeAndLeavesNoTemporary) {
    struct Case {
        mode_t mode;
        UmaskRule rule;
        mode_t umask;
        mode_t expected;
    };
    const Case cases[] = {
        {0640, UmaskRule::Ignore, 022, 0640},  {0600, UmaskRule::Ignore, 077, 0600},
        {0644, UmaskRule::Ignore, 0777, 0644}, {0666, UmaskRule::Apply, 022, 0644},
        {0666, UmaskRule::Apply, 077, 0600},   {0640, UmaskRule::Apply, 0, 0640},
    };
    ScratchDir dir;
    const fs::path target = dir / "state.json";
    for (const Case& c : cases) {
        testing::write_file(target, "old content that is longer");
        const mode_t previous = ::umask(c.umask);
        const bool ok = replaced(replace_file_atomically(target, "new", c.mode, c.rule));
        ::umask(previous);
        ASSERT_TRUE(ok) << std::oct << c.mode << " " << c.umask;
        EXPECT_EQ(testing::read_file(target), "new");
        struct stat info {};
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.expected) << std::oct << c.mode << " " << c.umask;
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
    }
}

// Writers of the same file never share a temporary: each leaves a complete
// file, never a mix, and none fails because another is midway.
TEST(ReplaceFile, ConcurrentWritersOfOneFileNeverCollide) {
    ScratchDir dir;
    const fs::path target = dir / "shared.json";
    std::vector<std::string> contents;
    for (char c = 'a'; c < 'a' + 6; ++c) contents.emplace_back(size_t(200'000), c);
    // One slot per writer, so the threads count without a lock; the totals are read only after the
    // joins.
    std::vector<int> failures(contents.size(), 0);
    std::vector<std::thread> writers;
    for (size_t i = 0; i < contents.size(); ++i) {
        // The index is captured by value because the loop changes it while threads run; the rest
        // is by reference and outlives them through the joins.
        writers.emplace_back([&, i] {
            for (int round = 0; round < 5; ++round) {
                if (!replaced(replace_file_atomically(target, contents[i]))) ++failures[i];
            }
        });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures, std::vector<int>(contents.size(), 0));
    const std::string final_text = testing::read_file(target);
    // Any writer may finish last, so the text must equal one of the six whole contents, not a
    // particular one.
    EXPECT_NE(std::find(contents.begin(), contents.end(), final_text), contents.end());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shared.json"});
}

TEST(ReplaceFile, AFailedRenameKeepsTheOldEntryAndRemovesTheTemporary) {
    ScratchDir dir;
    const fs::path target = dir / "taken";
    fs::create_directories(target / "inside");  // a non-empty folder cannot be replaced
    ReplaceFailure failure = replace_file_atomically(target, "data");
    EXPECT_FALSE(replaced(failure));
    EXPECT_NE(failure.error, 0);
    EXPECT_FALSE(failure.message().empty());
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
}

TEST(ReplaceFile, AMissingFolderIsReportedNotCreated) {
    ScratchDir dir;
    ReplaceFailure failure = replace_file_atomically(dir / "absent" / "f", "data");
    EXPECT_EQ(failure.error, ENOENT);
    EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST(ReplaceFile, ASymbolicLinkIsReplacedNotFollowed) {
    ScratchDir dir;
    testing::write_file(dir / "elsewhere", "keep");
    fs::create_symlink(dir / "elsewhere", dir / "link");
    ASSERT_TRUE(replaced(replace_file_atomically(dir / "link", "new")));
    EXPECT_FALSE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(testing::read_file(dir / "link"), "new");
    EXPECT_EQ(testing::read_file(dir / "elsewhere"), "keep");
}

// Only what a killed replacement of this file leaves is removed.
TEST(ReplaceFile, LeftoversOfThisFileOnlyAreRemoved) {
    ScratchDir dir;
    const fs::path target = dir / "f.json";
    // The suffix is six letters or digits. The kept names each miss by one point: five characters,
    // seven, a hyphen, another file's prefix, and the target itself.
    const std::vector<std::string> leftovers = {"f.json.tmp-Ab12Cd", "f.json.tmp-000000"};
    const std::vector<std::string> kept = {"f.json.tmp-Ab12C", "f.json.tmp-Ab12Cd7",
                                           "f.json.tmp-Ab-2Cd", "g.json.tmp-Ab12Cd", "f.json"};
    for (const auto& name : leftovers) testing::write_file(dir / name, "x");
    for (const auto& name : kept) testing::write_file(dir / name, "x");
    // DirXyz fits the suffix pattern, so only being a directory spares this entry.
    fs::create_directory(dir / "f.json.tmp-DirXyz");
    remove_replace_leftovers(target);
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_TRUE(fs::is_directory(dir / "f.json.tmp-DirXyz"));
}

}  // namespace
}  // namespace velmora
