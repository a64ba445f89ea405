/*
 * Drives reveal_in_explorer and open_in_explorer without starting a real process. The fixture
 * fills a ShellServices with fakes that record each argument vector, answer the file manager
 * question from a flag and run background jobs inline. A test describes a task under a scratch
 * folder, writes files there if its case needs them, makes the call and compares the recorded
 * command. The last test installs fakes that synchronise two threads instead, to see that a slow
 * probe does not hold up the caller.
 */
#include "shell/reveal_open.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/scratch_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

// Records every child the shell code would start, and what the bus offers.
class RevealOpenTest : public ::testing::Test {
  protected:
    RevealOpenTest() {
        shell.launch = [this](const Argv& argv) {
            started.push_back(argv);
            return true;
        };
        shell.file_manager_offered = [this] { return file_manager; };
        // Running the job inline means a launch is already recorded when the shell call returns,
        // so tests can read `started` without waiting or locking.
        shell.run_in_background = [](const std::function<void()>& job) { job(); };
    }

    // Fills in paths only and creates nothing on disk: whether the save folder or a file exists is
    // decided by a test's own write_file call.
    TorrentItem task(const std::vector<std::string>& paths) const {
        TorrentItem item;
        item.save_dir = (dir.path() / "save").string();
        for (const std::string& path : paths) {
            TorrentFileEntry file;
            file.relative_path = path;
            item.files.push_back(file);
        }
        return item;
    }

    testing::ScratchDir dir;
    std::vector<Argv> started;
    // Read when the fake is called, so a test may change it after construction.
    bool file_manager = true;
    ShellServices shell;
};

TEST_F(RevealOpenTest, MissingSaveDirIsCreatedAndOpened) {
    TorrentItem item = task({"a.bin"});
    reveal_in_explorer(item, shell);
    EXPECT_TRUE(fs::is_directory(item.save_dir));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], (Argv{"xdg-open", item.save_dir}));
}

TEST_F(RevealOpenTest, AnExistingFirstFileIsShownSelected) {
    TorrentItem item = task({"Album/CD 1/01 it's.flac", "Album/CD 1/02.flac"});
    // The apostrophe must arrive as %27, since a bare one would end the quoted string inside the
    // bracketed argument.
    testing::write_file(fs::path(item.save_dir) / "Album/CD 1/01 it's.flac", "x");
    reveal_in_explorer(item, shell);
    ASSERT_EQ(started.size(), 1u);
    const Argv expected = {"gdbus",
                           "call",
                           "--session",
                           "--dest",
                           "org.freedesktop.FileManager1",
                           "--object-path",
                           "/org/freedesktop/FileManager1",
                           "--method",
                           "org.freedesktop.FileManager1.ShowItems",
                           "['file://" + item.save_dir + "/Album/CD%201/01%20it%27s.flac']",
                           ""};
    EXPECT_EQ(started[0], expected);
}

TEST_F(RevealOpenTest, WithoutAFileManagerTheFilesFolderOpens) {
    file_manager = false;
    TorrentItem item = task({"Album/01.flac"});
    testing::write_file(fs::path(item.save_dir) / "Album/01.flac", "x");
    reveal_in_explorer(item, shell);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], (Argv{"xdg-open", item.save_dir + "/Album"}));
}

TEST_F(RevealOpenTest, OpenHandsTheAbsolutePathToXdgOpen) {
    open_in_explorer(dir.path() / "-rf; rm x.bin", shell);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], (Argv{"xdg-open", (dir.path() / "-rf; rm x.bin").string()}));
    // `started` accumulates across calls; without this the next size check would see 2.
    started.clear();
    open_in_explorer("-x.bin", shell);  // a relative name can never read as an option
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0][1], (fs::current_path() / "-x.bin").string());
}

TEST(FileUri, PercentEncodesEverythingButUnreservedAndSlash) {
    // The two UTF-8 bytes of é are encoded one by one, as %C3%A9.
    EXPECT_EQ(file_uri("/a b/c',]d/é"), "file:///a%20b/c%27%2C%5Dd/%C3%A9");
}

// The bus probe may take seconds: by default it runs on a thread of its own
// and the caller returns at once.
TEST_F(RevealOpenTest, TheProbeRunsOffTheCallingThread) {
    shell.run_in_background = {};  // the default: a thread of its own
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    bool launched = false;
    std::thread::id probe_thread;
    shell.file_manager_offered = [&] {
        // wait_for gives the mutex up while it waits, which lets the test body take it below.
        std::unique_lock lock(mutex);
        probe_thread = std::this_thread::get_id();
        changed.notify_all();
        // Holds the probe until the caller has returned (bounded).
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
        return false;
    };
    shell.launch = [&](const Argv&) {
        std::lock_guard lock(mutex);
        launched = true;
        changed.notify_all();
        return true;
    };
    TorrentItem item = task({"a.bin"});
    testing::write_file(fs::path(item.save_dir) / "a.bin", "x");
    reveal_in_explorer(item, shell);  // returns while the probe still waits
    // The check of `launched` and the setting of `release` happen under one lock, so no launch can
    // slip in between. A probe that starts late finds `release` already true and does not wait.
    std::unique_lock lock(mutex);
    EXPECT_FALSE(launched);
    release = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return launched; }));
    EXPECT_NE(probe_thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace velmora
