#include "app/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <system_error>

#include "app/client_app.hpp"
#include "common/hex.hpp"
#include "common/sha1.hpp"
#include "model/state_file.hpp"
#include "platform/file_io.hpp"
#include "platform/known_folders.hpp"
#include "platform/local_socket.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHandOffHeader = "velmora-open 1\n";
constexpr std::string_view kHandOffAnswer = "ok\n";
constexpr auto kConnectionDeadline = std::chrono::seconds(2);

}  // namespace

InstancePaths instance_paths(const fs::path& state_file, const fs::path& runtime_folder) {
    const Sha1Digest digest = sha1(std::string_view(state_file.native()));
    const std::string key = to_hex(std::span<const uint8_t>(digest.data(), 8));
    fs::path lock = state_file;
    lock += ".lock";
    return {lock, runtime_folder / ("velmora-bittorrent-" + key + ".sock")};
}

InstancePaths default_instance_paths() {
    fs::path runtime = platform::runtime_folder().value_or(
        platform::private_folder_in("/tmp", "velmora-bittorrent-" + std::to_string(::getuid())));
    // Creates the state folder, so the lock file has a place to be.
    return instance_paths(state_file_path(), runtime);
}

LockAttempt lock_state(const InstancePaths& paths) {
    return try_lock_file(paths.lock);
}

std::string encode_hand_off(const std::vector<std::string>& arguments,
                            const fs::path& working_folder) {
    std::string message(kHandOffHeader);
    for (const std::string& argument : arguments) {
        std::string text = trim_argument(argument);
        if (text.empty() || text.find('\0') != std::string::npos) continue;
        if (!looks_like_magnet(text)) {
            fs::path path(text);
            if (path.is_relative()) text = (working_folder / path).lexically_normal().string();
        }
        message += text;
        message += '\0';
    }
    return message;
}

Result<std::vector<std::string>> decode_hand_off(std::string_view message) {
    if (!message.starts_with(kHandOffHeader)) return fail("not a hand-off");
    message.remove_prefix(kHandOffHeader.size());
    if (!message.empty() && message.back() != '\0') return fail("unterminated argument");
    std::vector<std::string> arguments;
    while (!message.empty()) {
        const size_t end = message.find('\0');
        std::string_view entry = message.substr(0, end);
        message.remove_prefix(end + 1);
        if (arguments.size() >= kMostHandOffArguments) return fail("too many arguments");
        // A relative path would mean the other process's folder: not ours to guess.
        if (looks_like_magnet(entry) || entry.starts_with('/')) arguments.emplace_back(entry);
    }
    return arguments;
}

Result<std::unique_ptr<InstanceServer>> InstanceServer::start(const fs::path& socket) {
    auto listener = listen_local_socket(socket);
    if (!listener) return fail(listener.error());
    PipeEnds stop = open_pipe();
    if (!stop.read.valid()) return fail("pipe");
    return std::unique_ptr<InstanceServer>(new InstanceServer(
        std::move(*listener), std::move(stop.read), std::move(stop.write), socket));
}

InstanceServer::InstanceServer(UniqueFd listener, UniqueFd stop_read, UniqueFd stop_write,
                               fs::path socket)
    : listener_(std::move(listener)),
      stop_read_(std::move(stop_read)),
      stop_write_(std::move(stop_write)),
      socket_(std::move(socket)) {
    thread_ = std::thread([this] { serve(); });
}

InstanceServer::~InstanceServer() {
    (void)write_all(stop_write_.get(), "x");
    thread_.join();
    // Still ours: only the lock holder listens, and it holds the lock until
    // after this.
    std::error_code ec;
    fs::remove(socket_, ec);
}

void InstanceServer::set_wake(std::function<void()> wake) {
    std::lock_guard guard(mutex_);
    wake_ = std::move(wake);
}

InstanceServer::HandOffs InstanceServer::take() {
    std::lock_guard guard(mutex_);
    return std::exchange(queued_, HandOffs{});
}

void InstanceServer::serve() {
    while (true) {
        pollfd entries[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
        if (::poll(entries, 2, 1000) < 0 && errno != EINTR) return;
        if (entries[1].revents != 0) return;
        if (entries[0].revents == 0) continue;
        // One connection at a time, each within its own deadline.
        for (int i = 0; i < 16; ++i) {
            UniqueFd connection = accept_local_socket(listener_.get());
            if (!connection.valid()) break;
            handle(std::move(connection));
        }
    }
}

void InstanceServer::handle(UniqueFd connection) {
    if (peer_user_id(connection.get()) != long(::getuid())) return;
    const SocketDeadline deadline = std::chrono::steady_clock::now() + kConnectionDeadline;
    auto message = read_all_until(connection.get(), kMostHandOffBytes, deadline);
    if (!message) return;
    auto arguments = decode_hand_off(*message);
    if (!arguments) return;
    std::function<void()> wake;
    {
        std::lock_guard guard(mutex_);
        for (std::string& argument : *arguments) queued_.arguments.push_back(std::move(argument));
        queued_.raise = true;
        wake = wake_;
    }
    if (wake) wake();
    (void)write_all_until(connection.get(), kHandOffAnswer, deadline, true);
}

HandOffOutcome hand_off(const fs::path& socket, std::string_view message,
                        std::chrono::milliseconds deadline) {
    auto connection = connect_local_socket(socket);
    if (!connection) return HandOffOutcome::NoListener;
    const SocketDeadline until = std::chrono::steady_clock::now() + deadline;
    if (!write_all_until(connection->get(), message, until, true)) return HandOffOutcome::NoAnswer;
    auto answer = read_all_until(connection->get(), 64, until);
    if (!answer || *answer != kHandOffAnswer) return HandOffOutcome::NoAnswer;
    return HandOffOutcome::Delivered;
}

InstanceStart start_instance(const std::string& message, const InstancePaths& paths,
                             std::chrono::milliseconds patience) {
    InstanceStart start;
    const auto give_up = std::chrono::steady_clock::now() + patience;
    // Bounded by `patience`: a pass every 100 ms.
    while (true) {
        if (hand_off(paths.socket, message) == HandOffOutcome::Delivered) {
            start.role = StartRole::HandedOff;
            return start;
        }
        LockAttempt attempt = lock_state(paths);
        if (attempt.outcome != LockOutcome::HeldElsewhere) {
            start.role = StartRole::First;
            start.lock = std::move(attempt.lock);
            if (attempt.outcome == LockOutcome::Failed)
                start.note = "state lock " + paths.lock.string() + ": " + attempt.error;
            auto server = InstanceServer::start(paths.socket);
            if (server)
                start.server = std::move(*server);
            else
                start.note += (start.note.empty() ? "" : "; ") + server.error();
            return start;
        }
        if (std::chrono::steady_clock::now() >= give_up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    start.role = StartRole::Busy;
    start.note = std::string(kStateBusyMessage);
    return start;
}

}  // namespace velmora
