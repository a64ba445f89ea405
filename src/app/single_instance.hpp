// One window per state file: the first process to start locks the state
// file and listens on a socket of its own user; a later start hands its
// arguments to it and ends. The hand-off is data only: each argument is a
// magnet link or an absolute path that the first window adds as if it had
// been dropped; nothing received is ever run or taken as an option.
//
// The front ends (the window, velmora-cli run and daemon) take the state
// lock before they build ClientApp and hold it until it is gone, so no two
// processes ever write the same state file. No GUI; the listener has one
// thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "platform/file_lock.hpp"

namespace velmora {

inline constexpr std::string_view kStateBusyMessage =
    "※ 別のプロセスが同じ状態ファイルを使用中です";

// Where the lock and the socket of a state file are.
struct InstancePaths {
    std::filesystem::path lock;    // <state file>.lock, beside it
    std::filesystem::path socket;  // <runtime folder>/velmora-bittorrent-<key>.sock
};
// `runtime_folder`: $XDG_RUNTIME_DIR, or a private folder of the user under
// /tmp when that is not set. The key is taken from the state file's path, so
// windows on different state files (other homes, tests) never meet.
InstancePaths instance_paths(const std::filesystem::path& state_file,
                             const std::filesystem::path& runtime_folder);
// The same for this process: the state file's location and the runtime
// folder from the environment.
InstancePaths default_instance_paths();

// Takes the state lock, or says who has it (velmora-cli run and daemon).
LockAttempt lock_state(const InstancePaths& paths);

// The message a second start sends: a header line, then each argument that
// is not empty after trimming, followed by a NUL byte (relative paths are
// made absolute against `working_folder`; magnet links go as they are).
std::string encode_hand_off(const std::vector<std::string>& arguments,
                            const std::filesystem::path& working_folder);
// The arguments of a hand-off, keeping only magnet links and absolute paths
// (at most kMostHandOffArguments); an error for anything else than the
// format above.
inline constexpr size_t kMostHandOffArguments = 1024;
inline constexpr size_t kMostHandOffBytes = 1 << 20;
Result<std::vector<std::string>> decode_hand_off(std::string_view message);

// The listener of the first window. Each connection of the same user gets
// 2 s to send its message and is answered once the arguments are queued.
class InstanceServer {
  public:
    // Listens at `socket` (replacing a stale socket file: only the holder of
    // the state lock calls this).
    static Result<std::unique_ptr<InstanceServer>> start(const std::filesystem::path& socket);
    ~InstanceServer();
    InstanceServer(const InstanceServer&) = delete;
    InstanceServer& operator=(const InstanceServer&) = delete;

    // Called (on the listener's thread) after a hand-off was queued, to wake
    // the interface thread; may be set at any time.
    void set_wake(std::function<void()> wake);

    struct HandOffs {
        std::vector<std::string> arguments;  // in the order they came
        bool raise = false;                  // a second start came: show the window
    };
    // Interface thread: what came since the last call.
    HandOffs take();

  private:
    InstanceServer(UniqueFd listener, UniqueFd stop_read, UniqueFd stop_write,
                   std::filesystem::path socket);
    void serve();
    void handle(UniqueFd connection);

    UniqueFd listener_;
    UniqueFd stop_read_;
    UniqueFd stop_write_;
    std::filesystem::path socket_;
    std::mutex mutex_;
    std::function<void()> wake_;
    HandOffs queued_;
    std::thread thread_;
};

// Sends a hand-off message; true once the first window has queued it.
enum class HandOffOutcome : uint8_t { Delivered = 0, NoListener = 1, NoAnswer = 2 };
HandOffOutcome hand_off(const std::filesystem::path& socket, std::string_view message,
                        std::chrono::milliseconds deadline = std::chrono::seconds(5));

// How a window's start ends up.
enum class StartRole : uint8_t {
    First = 0,      // this process holds the lock (and listens when it could)
    HandedOff = 1,  // another window took the arguments: end with 0
    Busy = 2        // another process holds the lock and takes no hand-off
};
struct InstanceStart {
    StartRole role = StartRole::First;
    FileLock lock;
    std::unique_ptr<InstanceServer> server;
    std::string note;  // First without listener or lock, Busy: why
};
// Hands off to a window that answers; else takes the lock and listens. While
// another process holds the lock without answering (a window still starting
// listens right after it locks), tries again for `patience`; then Busy.
InstanceStart start_instance(const std::string& message, const InstancePaths& paths,
                             std::chrono::milliseconds patience = std::chrono::seconds(5));

}  // namespace velmora
