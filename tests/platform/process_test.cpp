/*
 * Runs real programs such as sh, printf and sleep to check captured output, exit codes, the time
 * limit and start errors. A child that ran gives a value even if it failed or was killed; the
 * error side is for a program that could not start.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "testing/scratch_dir.hpp"

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunProcess, CapturesBothStreamsAndTheExitCode) {
    auto out = run_process({"sh", "-c", "printf out; printf err >&2; exit 3"}, 5s);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->exit_code, 3);
    EXPECT_EQ(out->standard_output, "out");
    EXPECT_EQ(out->standard_error, "err");
    EXPECT_FALSE(out->timed_out);
}

TEST(RunProcess, PassesEveryArgumentLiterallyWithoutAShell) {
    // A shell would split and expand this text; printf '%s' gives it back unchanged only if it
    // arrived as one untouched argument.
    const std::string hostile = "name; touch pwned $(id) `id` \"q\" 'q' *";
    auto out = run_process({"printf", "%s", hostile}, 5s);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->standard_output, hostile);
}

TEST(RunProcess, MissingProgramIsAStartErrorWithTheSystemText) {
    auto out = run_process({"/nonexistent/velmora-no-such-program"}, 5s);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "No such file or directory");
}

TEST(RunProcess, KillsAChildThatOutlivesItsTimeOut) {
    auto started = std::chrono::steady_clock::now();
    auto out = run_process({"sleep", "30"}, 200ms);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->timed_out);
    EXPECT_EQ(out->exit_code, -1);
    // The bound is generous for slow machines, yet below the 30 seconds an unkilled sleep would
    // take.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(SpawnDetached, StartsTheChildAndReturnsWithoutWaiting) {
    testing::ScratchDir dir;
    const auto marker = dir / "started";
    // With sh -c, the first word after the script becomes $0, so the path needs no quoting inside
    // the script.
    ASSERT_TRUE(spawn_detached({"sh", "-c", "touch \"$0\"", marker.string()}).has_value());
    // Nothing waits for the detached child, so the marker is polled for about 5 seconds.
    for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(SpawnDetached, ReportsAProgramThatCannotStart) {
    auto started = spawn_detached({"/nonexistent/velmora-no-such-program"});
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "No such file or directory");
}

TEST(FindProgram, LooksNamesUpOnThePath) {
    EXPECT_TRUE(find_program("sh").has_value());
    EXPECT_FALSE(find_program("velmora-no-such-program").has_value());
}

}  // namespace
}  // namespace velmora::platform
