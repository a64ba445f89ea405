// One window per state file: the hand-off message, a later start through a
// fake socket path, and the state lock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/single_instance.hpp"
#include "platform/local_socket.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/wait.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SingleInstance, HandOffKeepsMagnetsAndMakesPathsAbsolute) {
    struct Case {
        std::vector<std::string> given;
        std::vector<std::string> received;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{"  \"a.torrent\" "}, {"/home/u/dl/a.torrent"}},
        {{"../x/b.torrent", "/abs/c.torrent"}, {"/home/u/x/b.torrent", "/abs/c.torrent"}},
        {{"MAGNET:?xt=urn:btih:ABC", "", "\"\""}, {"MAGNET:?xt=urn:btih:ABC"}},
        {{"name with\nnewline.torrent"}, {"/home/u/dl/name with\nnewline.torrent"}},
    };
    for (const Case& c : cases) {
        auto decoded = decode_hand_off(encode_hand_off(c.given, "/home/u/dl"));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, c.received);
    }
}

TEST(SingleInstance, DecodeRefusesOtherInput) {
    const std::string header = "velmora-open 1\n";
    struct Case {
        std::string message;
        bool ok;
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases = {
        {"", false, {}},
        {"GET / HTTP/1.1\r\n\r\n", false, {}},
        {header + "/a.torrent", false, {}},  // unterminated
        // Relative paths and option-like words are dropped, never guessed at.
        {header + std::string("rel.torrent\0--exec=rm\0/ok.torrent\0", 34), true, {"/ok.torrent"}},
    };
    for (const Case& c : cases) {
        auto decoded = decode_hand_off(c.message);
        ASSERT_EQ(decoded.has_value(), c.ok) << c.message;
        if (decoded) {
            EXPECT_EQ(*decoded, c.kept);
        }
    }
    std::string many = header;
    for (size_t i = 0; i <= kMostHandOffArguments; ++i) many += std::string("/t\0", 3);
    EXPECT_FALSE(decode_hand_off(many).has_value());
}

TEST(SingleInstance, PathsDependOnTheStateFile) {
    const InstancePaths one = instance_paths("/h/a/client_state.json", "/run/user/1");
    const InstancePaths same = instance_paths("/h/a/client_state.json", "/run/user/1");
    const InstancePaths other = instance_paths("/h/b/client_state.json", "/run/user/1");
    EXPECT_EQ(one.lock, fs::path("/h/a/client_state.json.lock"));
    EXPECT_EQ(one.socket.parent_path(), fs::path("/run/user/1"));
    EXPECT_EQ(one.socket, same.socket);
    EXPECT_NE(one.socket, other.socket);
}

// A first start, a second one handing off to it, and what the first got.
TEST(SingleInstance, SecondStartHandsOffToTheFirst) {
    testing::ScratchDir dir;
    const InstancePaths paths{dir / "state.json.lock", dir / "instance.sock"};
    InstanceStart first = start_instance(encode_hand_off({}, "/"), paths, 1s);
    ASSERT_EQ(first.role, StartRole::First) << first.note;
    ASSERT_TRUE(first.lock.held());
    ASSERT_TRUE(first.server);
    struct stat info {};
    ASSERT_EQ(::stat(paths.socket.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    bool woken = false;
    first.server->set_wake([&] { woken = true; });

    InstanceStart second = start_instance(
        encode_hand_off({"new.torrent", "magnet:?xt=urn:btih:abc"}, "/data"), paths, 1s);
    EXPECT_EQ(second.role, StartRole::HandedOff);
    EXPECT_FALSE(second.lock.held());
    EXPECT_TRUE(woken);
    InstanceServer::HandOffs got = first.server->take();
    EXPECT_TRUE(got.raise);
    EXPECT_EQ(got.arguments,
              (std::vector<std::string>{"/data/new.torrent", "magnet:?xt=urn:btih:abc"}));
    EXPECT_FALSE(first.server->take().raise);  // taken once

    // A start with nothing to add still raises the window.
    EXPECT_EQ(start_instance(encode_hand_off({}, "/"), paths, 1s).role, StartRole::HandedOff);
    EXPECT_TRUE(first.server->take().raise);
    // Garbage gets no answer and queues nothing.
    EXPECT_EQ(hand_off(paths.socket, "hello", 1s), HandOffOutcome::NoAnswer);
    EXPECT_FALSE(first.server->take().raise);

    // Once the first has gone, the next start is the first again.
    first = InstanceStart{};
    EXPECT_FALSE(fs::exists(paths.socket));
    InstanceStart third = start_instance(encode_hand_off({}, "/"), paths, 1s);
    EXPECT_EQ(third.role, StartRole::First);
}

TEST(SingleInstance, LockHolderThatDoesNotAnswer) {
    testing::ScratchDir dir;
    const InstancePaths paths{dir / "state.json.lock", dir / "instance.sock"};
    // A socket file left by a window that was killed: nobody listens.
    { auto stale = listen_local_socket(paths.socket); }
    ASSERT_TRUE(fs::exists(paths.socket));
    EXPECT_EQ(hand_off(paths.socket, encode_hand_off({}, "/"), 1s), HandOffOutcome::NoListener);
    {
        // velmora-cli run holds the lock and never listens: a window gives up.
        LockAttempt headless = lock_state(paths);
        ASSERT_EQ(headless.outcome, LockOutcome::Locked);
        EXPECT_EQ(lock_state(paths).outcome, LockOutcome::HeldElsewhere);
        InstanceStart busy = start_instance(encode_hand_off({"/x.torrent"}, "/"), paths, 300ms);
        EXPECT_EQ(busy.role, StartRole::Busy);
        EXPECT_EQ(busy.note, kStateBusyMessage);
        EXPECT_FALSE(busy.server);
    }
    // Lock released: the stale socket is replaced by a live one.
    InstanceStart first = start_instance(encode_hand_off({}, "/"), paths, 1s);
    ASSERT_EQ(first.role, StartRole::First);
    ASSERT_TRUE(first.server);
    EXPECT_EQ(hand_off(paths.socket, encode_hand_off({}, "/"), 1s), HandOffOutcome::Delivered);
}

}  // namespace
}  // namespace velmora
