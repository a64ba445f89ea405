#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/unique_fd.hpp"

extern char** environ;

namespace velmora::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::string system_error_text(int code) {
    return std::strerror(code);
}

// argv as the C array posix_spawn wants; the strings stay owned by `argv`.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    // The cast only satisfies the C signature; posix_spawn does not write to the strings. They
    // must outlive the returned array.
    for (const std::string& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
    out.push_back(nullptr);
    return out;
}

// Returns 0 or an error number, not -1 with errno. argv must not be empty, which run_process
// checks first.
int spawn(pid_t& pid, const std::vector<std::string>& argv,
          const posix_spawn_file_actions_t* actions) {
    std::vector<char*> args = c_argv(argv);
    // A name without '/' is looked up on PATH; a path is taken as it is.
    if (argv[0].find('/') == std::string::npos)
        return posix_spawnp(&pid, args[0], actions, nullptr, args.data(), environ);
    return posix_spawn(&pid, args[0], actions, nullptr, args.data(), environ);
}

// Waits for the child to end, at most until `deadline`; kills it after that.
int reap(pid_t pid, Clock::time_point deadline, bool& timed_out) {
    int status = 0;
    for (;;) {
        // Asked before the deadline is looked at, so a child that has already ended reports its
        // real status even when time is up.
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return -1;
        if (Clock::now() >= deadline) {
            timed_out = true;
            kill(pid, SIGKILL);
            // Blocks until the killed child is collected, which keeps it from staying a zombie.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Exit status 3 gives 3; death by a signal gives -1 with timed_out left false.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Result<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout) {
    if (argv.empty() || argv[0].empty()) return fail(system_error_text(ENOENT));
    PipeEnds out = open_pipe();
    if (!out.read.valid()) return fail(system_error_text(errno));
    PipeEnds err = open_pipe();
    if (!err.read.valid()) return fail(system_error_text(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
    pid_t pid = 0;
    int rc = spawn(pid, argv, &actions);
    posix_spawn_file_actions_destroy(&actions);
    out.write.reset();
    err.write.reset();
    if (rc != 0) return fail(system_error_text(rc));

    const Clock::time_point deadline = Clock::now() + timeout;
    ProcessOutput result;
    std::array<pollfd, 2> fds{pollfd{out.read.get(), POLLIN, 0}, pollfd{err.read.get(), POLLIN, 0}};
    std::array<std::string*, 2> sinks{&result.standard_output, &result.standard_error};
    int open_pipes = 2;
    std::array<char, 4096> buffer{};
    while (open_pipes > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        int n = poll(fds.data(), fds.size(), int(std::min<int64_t>(left.count(), 1000)));
        if (n < 0 && errno != EINTR) break;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            ssize_t got = read(fds[i].fd, buffer.data(), buffer.size());
            if (got > 0) {
                sinks[i]->append(buffer.data(), size_t(got));
            } else if (got == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    result.exit_code = reap(pid, deadline, result.timed_out);
    return result;
}

Result<void> spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return fail(system_error_text(ENOENT));
    // Everything the intermediate process needs is prepared before fork, so
    // it only spawns and exits.
    std::vector<char*> args = c_argv(argv);
    const bool use_path = argv[0].find('/') == std::string::npos;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own detaches the program from our terminal, so its Ctrl+C and hang-up do
    // not reach it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

    pid_t middle = fork();
    if (middle < 0) {
        // Saved first because the clean-up calls may change errno.
        int e = errno;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        return fail(system_error_text(e));
    }
    if (middle == 0) {
        pid_t child = 0;
        int rc = use_path ? posix_spawnp(&child, args[0], &actions, &attr, args.data(), environ)
                          : posix_spawn(&child, args[0], &actions, &attr, args.data(), environ);
        // _exit skips the exit handlers and buffered output copied from the parent. The spawn
        // error travels as the status: a missing program gives ENOENT, 2, which the parent turns
        // back into text.
        _exit(rc == 0 ? 0 : (rc & 0xff));
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    bool timed_out = false;
    int code = reap(middle, Clock::now() + std::chrono::seconds(5), timed_out);
    if (code == 0) return {};
    // A code of -1 (signal, time-out or lost child) carries no error number, so ECHILD stands in.
    return fail(system_error_text(code > 0 ? code : ECHILD));
}

std::optional<std::filesystem::path> current_executable() {
    // On Linux this link points to the running program's file; a failed read becomes an empty
    // result, not an exception.
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) {
        if (access(name.c_str(), X_OK) == 0) return std::filesystem::path(name);
        return std::nullopt;
    }
    const char* path_env = std::getenv("PATH");
    // The fallback applies only when PATH is unset; a PATH set to nothing finds no program.
    std::string_view rest = path_env != nullptr ? path_env : "/usr/bin:/bin";
    while (true) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // Empty entries are skipped and not read as the current folder: "/opt/bin::/usr/bin" tries
        // two folders.
        if (!dir.empty()) {
            std::filesystem::path candidate = std::filesystem::path(dir) / name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

}  // namespace velmora::platform
