// velmora-reg as the association code runs it: a child process with the
// `reg` arguments, output captured, exit code checked.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "platform/process.hpp"
#include "shell/reg_store.hpp"
#include "shell_test_env.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Runs the helper and hands back its result. A non-zero exit is an ordinary result for the tests
// to judge; only a run that gave no result at all fails here.
platform::ProcessOutput reg(std::vector<std::string> args) {
    // The list is taken by value, so putting the program in front leaves the caller's arguments as
    // they were.
    args.insert(args.begin(), VELMORA_REG_PROGRAM);
    auto out = platform::run_process(args, 10s);
    // error() may only be called when there is no value, hence the condition.
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
    return out ? *out : platform::ProcessOutput{};
}

// Several levels deep on purpose: adding it to an empty store has to work without its parents
// being added first.
constexpr const char* kKey = "HKCU\\Software\\Classes\\Velmora.BitTorrent.1\\shell\\open\\command";

// The path computed in this process must agree with the one the child process uses, or the two
// would work on different stores. The file existing at env.store() after the add shows that they
// do.
TEST(VelmoraReg, StoresBesideTheStateFile) {
    testing::ShellTestEnv env;
    EXPECT_EQ(reg_store_path(), env.store());
    auto added =
        reg({"add", kKey, "/ve", "/t", "REG_SZ", "/d", "\"/x/VelmoraBitTorrent\" \"%1\"", "/f"});
    EXPECT_EQ(added.exit_code, 0) << added.standard_error;
    EXPECT_TRUE(std::filesystem::exists(env.store()));
}

TEST(VelmoraReg, QueryPrintsTheRegLayout) {
    testing::ShellTestEnv env;
    ASSERT_EQ(
        reg({"add", kKey, "/ve", "/t", "REG_SZ", "/d", "\"/x/VelmoraBitTorrent\" \"%1\"", "/f"})
            .exit_code,
        0);
    // A second value under the same key, so the exact comparison below also proves that /ve prints
    // the default value alone.
    ASSERT_EQ(reg({"add", kKey, "/v", "Icon", "/t", "REG_SZ", "/d", "icon", "/f"}).exit_code, 0);
    auto out = reg({"query", kKey, "/ve"});
    EXPECT_EQ(out.exit_code, 0);
    // The layout is a contract, because callers cut the data out by the four spaces around REG_SZ.
    // The key is printed with the long hive name although the query used HKCU.
    EXPECT_EQ(out.standard_output,
              "\nHKEY_CURRENT_USER\\Software\\Classes\\Velmora.BitTorrent.1\\shell\\open\\command\n"
              "    (Default)    REG_SZ    \"/x/VelmoraBitTorrent\" \"%1\"\n\n");
    auto named = reg({"query", kKey, "/v", "icon"});  // names compare without case
    EXPECT_EQ(named.exit_code, 0);
    EXPECT_NE(named.standard_output.find("    Icon    REG_SZ    icon\n"), std::string::npos);
}

// Both spellings of the hive have to lead to the same key; otherwise a value added through one
// would be invisible through the other.
TEST(VelmoraReg, KeysCompareWithoutCaseAndTheLongHiveNameIsAccepted) {
    testing::ShellTestEnv env;
    ASSERT_EQ(reg({"add", "HKCU\\Software\\Classes\\magnet", "/ve", "/t", "REG_SZ", "/d",
                   "URL:Magnet Protocol", "/f"})
                  .exit_code,
              0);
    auto out = reg({"query", "HKEY_CURRENT_USER\\SOFTWARE\\classes\\MAGNET", "/ve"});
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_NE(out.standard_output.find("URL:Magnet Protocol"), std::string::npos);
}

// HKCU\A and HKCU\AB share their first characters, so deleting by plain text prefix would take
// both. A subkey has to continue with a backslash, as HKCU\A\B\C does.
TEST(VelmoraReg, DeleteTakesAKeyWithItsSubkeysOrOneValue) {
    testing::ShellTestEnv env;
    ASSERT_EQ(reg({"add", "HKCU\\A", "/ve", "/d", "a", "/f"}).exit_code, 0);
    ASSERT_EQ(reg({"add", "HKCU\\A\\B\\C", "/v", "N", "/d", "c", "/f"}).exit_code, 0);
    ASSERT_EQ(reg({"add", "HKCU\\AB", "/ve", "/d", "ab", "/f"}).exit_code, 0);
    // With /v only the value is deleted; without it, as further down, the key goes with everything
    // below it.
    EXPECT_EQ(reg({"delete", "HKCU\\A\\B\\C", "/v", "N", "/f"}).exit_code, 0);
    EXPECT_NE(reg({"query", "HKCU\\A\\B\\C", "/v", "N"}).exit_code, 0);
    EXPECT_EQ(reg({"delete", "HKCU\\A", "/f"}).exit_code, 0);
    EXPECT_NE(reg({"query", "HKCU\\A", "/ve"}).exit_code, 0);
    EXPECT_NE(reg({"query", "HKCU\\A\\B\\C"}).exit_code, 0);
    EXPECT_EQ(reg({"query", "HKCU\\AB", "/ve"}).exit_code, 0);  // a sibling, not a subkey
}

// Every failure ends with a non-zero exit code and a message on stderr.
TEST(VelmoraReg, FailuresExitNonZero) {
    testing::ShellTestEnv env;
    // K exists with a default value, so the rows that use it fail for their own reason and not
    // because the key is missing. Adding over it without /f, for instance, must be refused instead
    // of waiting for an answer.
    ASSERT_EQ(reg({"add", "HKCU\\K", "/ve", "/d", "v", "/f"}).exit_code, 0);
    const std::vector<std::vector<std::string>> cases = {
        {"query", "HKCU\\Missing", "/ve"},
        {"query", "HKCU\\K", "/v", "Missing"},
        {"delete", "HKCU\\Missing", "/f"},
        {"delete", "HKCU\\K", "/ve"},                                   // no /f
        {"add", "HKLM\\Software\\Classes\\x", "/ve", "/d", "v", "/f"},  // not the user's hive
        {"add", "HKCU\\K", "/ve", "/t", "REG_DWORD", "/d", "1", "/f"},
        {"add", "HKCU\\K", "/ve", "/d", "w"},  // exists, no /f
        {"frobnicate", "HKCU\\K"},
        {"add"},
        {"add", "HKCU\\K", "/ve", "/d"},
    };
    for (const auto& args : cases) {
        // These exits still count as completed runs, so the expectation inside reg() holds for
        // them.
        auto out = reg(args);
        EXPECT_NE(out.exit_code, 0) << args[0];
        EXPECT_FALSE(out.standard_error.empty()) << args[0];
    }
}

TEST(VelmoraReg, AStoreThatCannotBeWrittenFailsTheWrite) {
    testing::ShellTestEnv env;
    // A folder where the store file should be: no write can replace it.
    std::filesystem::create_directories(env.store());
    auto out = reg({"add", "HKCU\\K", "/ve", "/d", "v", "/f"});
    EXPECT_NE(out.exit_code, 0);
}

// Treating an unreadable store as empty would let the next add replace it and lose every value in
// it. The write has to fail first, and the bytes must stay exactly as they were.
TEST(VelmoraReg, ACorruptStoreIsLeftAloneAndReported) {
    testing::ShellTestEnv env;
    testing::write_file(env.store(), "{not json");
    EXPECT_NE(reg({"add", "HKCU\\K", "/ve", "/d", "v", "/f"}).exit_code, 0);
    EXPECT_EQ(testing::read_file(env.store()), "{not json");
}

}  // namespace
}  // namespace velmora
