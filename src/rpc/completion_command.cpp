#include "rpc/completion_command.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "common/unique_fd.hpp"

extern char** environ;

namespace velmora::rpc {

std::optional<std::vector<std::string>> split_command_line(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else if (c == '\\' && quote == '"' && i + 1 < text.size()) {
                word += text[++i];
            } else {
                word += c;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
            in_word = true;
        } else if (c == '\\' && i + 1 < text.size()) {
            word += text[++i];
            in_word = true;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (quote != 0) return std::nullopt;
    if (in_word) words.push_back(std::move(word));
    return words;
}

struct CompletionRunner::Shared {
    mutable std::mutex mutex;
    size_t running = 0;
    std::deque<std::pair<std::vector<std::string>, CompletedTask>> waiting;
    std::vector<std::string> log;

    void note(std::string line) {
        std::lock_guard lock(mutex);
        // A command that prints without end must not fill memory.
        if (log.size() < 10000) log.push_back(std::move(line));
    }
};

namespace {

void run_child(const std::shared_ptr<CompletionRunner::Shared>& shared,
               std::vector<std::string> argv, const CompletedTask& task);

// Starts waiting commands while slots are free. Called with the lock free.
void launch_waiting(const std::shared_ptr<CompletionRunner::Shared>& shared) {
    for (;;) {
        std::pair<std::vector<std::string>, CompletedTask> next;
        {
            std::lock_guard lock(shared->mutex);
            if (shared->waiting.empty() || shared->running >= kMaxRunningCommands) return;
            next = std::move(shared->waiting.front());
            shared->waiting.pop_front();
            ++shared->running;
        }
        std::thread(run_child, shared, std::move(next.first), std::move(next.second)).detach();
    }
}

void run_child(const std::shared_ptr<CompletionRunner::Shared>& shared,
               std::vector<std::string> argv, const CompletedTask& task) {
    const std::string label = "[完了時コマンド " + argv.front() + "] ";
    std::vector<std::string> env_text = {"VELMORA_TORRENT_NAME=" + task.name,
                                         "VELMORA_TORRENT_HASH=" + task.hash,
                                         "VELMORA_TORRENT_DIR=" + task.dir};
    std::vector<char*> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, "VELMORA_TORRENT_", 16) != 0) env.push_back(*e);
    }
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    PipeEnds output = open_pipe();
    pid_t pid = -1;
    int spawn_error = output.read.valid() ? 0 : errno;
    if (spawn_error == 0) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, output.write.get(), 1);
        posix_spawn_file_actions_adddup2(&actions, output.write.get(), 2);
        // The client's sockets and files are none of the command's business.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        spawn_error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        output.write.reset();
    }
    if (spawn_error != 0) {
        shared->note(label + "起動できません: " + std::strerror(spawn_error));
    } else {
        std::string pending;
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(output.read.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buffer, size_t(n));
            size_t newline = 0;
            while ((newline = pending.find('\n')) != std::string::npos) {
                shared->note(label + pending.substr(0, newline));
                pending.erase(0, newline + 1);
            }
            if (pending.size() > 4096) {
                shared->note(label + pending);
                pending.clear();
            }
        }
        if (!pending.empty()) shared->note(label + pending);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
            shared->note(label + "終了コード " + std::to_string(WEXITSTATUS(status)) + ": " +
                         task.name);
        } else if (WIFSIGNALED(status)) {
            shared->note(label + "シグナル " + std::to_string(WTERMSIG(status)) +
                         " で終了: " + task.name);
        }
    }
    output.read.reset();
    {
        std::lock_guard lock(shared->mutex);
        --shared->running;
    }
    launch_waiting(shared);
}

}  // namespace

CompletionRunner::CompletionRunner() : shared_(std::make_shared<Shared>()) {}

// Children keep running after the client leaves; their threads hold the
// shared state and end with them (or with the process).
CompletionRunner::~CompletionRunner() = default;

void CompletionRunner::start(const std::string& command, const CompletedTask& task) {
    auto argv = split_command_line(command);
    if (!argv || argv->empty()) {
        shared_->note("[完了時コマンド] コマンドを解釈できません: " + command);
        return;
    }
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->waiting.size() >= kMaxWaitingCommands) {
            shared_->log.push_back("[完了時コマンド] 待ちが多すぎるため実行しません: " + task.name);
            return;
        }
        shared_->waiting.emplace_back(std::move(*argv), task);
    }
    launch_waiting(shared_);
}

std::vector<std::string> CompletionRunner::take_log() {
    std::lock_guard lock(shared_->mutex);
    return std::exchange(shared_->log, {});
}

size_t CompletionRunner::unfinished() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->running + shared_->waiting.size();
}

}  // namespace velmora::rpc
