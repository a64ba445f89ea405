#include "platform/native_dialogs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "common/text.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace velmora::platform {

namespace {

// zenity's pattern form: "Name | *.ext *.ext2".
std::string filter_argument(const FileTypeFilter& filter) {
    // {"Torrent", {"torrent"}} gives "--file-filter=Torrent | *.torrent".
    std::string out = "--file-filter=" + filter.name + " |";
    for (const std::string& ext : filter.extensions) out += " *." + ext;
    return out;
}

// A path printed by the dialog ends with one newline.
std::string strip_line_end(std::string text) {
    // The order matters: "\r\n" ends in '\n', so that goes first. At most one of each is removed,
    // so a name that itself ends in a newline keeps it.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

}  // namespace

// Each option is one argument with its value joined by '=', so spaces in a name need no quoting
// and a name starting with '-' is not taken for an option.
std::vector<std::string> zenity_arguments(const NativeDialogRequest& request) {
    std::vector<std::string> args = {"--file-selection"};
    switch (request.kind) {
        case NativeDialogKind::OpenFile:
            break;
        case NativeDialogKind::PickFolder:
            args.emplace_back("--directory");
            break;
        case NativeDialogKind::SaveFile:
            args.emplace_back("--save");
            if (!request.suggested_name.empty())
                args.push_back("--filename=" + request.suggested_name);
            if (request.confirm_overwrite) args.emplace_back("--confirm-overwrite");
            break;
    }
    if (request.filter && request.kind != NativeDialogKind::PickFolder)
        args.push_back(filter_argument(*request.filter));
    return args;
}

Result<NativeDialog, DialogFailure> NativeDialog::start(const NativeDialogRequest& request) {
    const auto program = find_program(std::string(kDialogProgram));
    if (!program) return fail(DialogFailure{DialogError::ProgramMissing, {}});

    std::vector<std::string> argv = {program->string()};
    for (std::string& arg : zenity_arguments(request)) argv.push_back(std::move(arg));
    std::vector<char*> c_args;
    c_args.reserve(argv.size() + 1);
    for (std::string& arg : argv) c_args.push_back(arg.data());
    c_args.push_back(nullptr);

    PipeEnds ends = open_pipe();
    if (!ends.read.valid())
        return fail(DialogFailure{DialogError::StartFailed, std::strerror(errno)});
    UniqueFd read_end = std::move(ends.read);
    UniqueFd write_end = std::move(ends.write);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    // The toolkit's warnings are of no use to the user.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, c_args[0], &actions, nullptr, c_args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Only the child writes: the read end sees the end when the dialog exits.
    write_end.reset();
    if (rc != 0) return fail(DialogFailure{DialogError::StartFailed, std::strerror(rc)});
    // The frame loop reads only what is there.
    fcntl(read_end.get(), F_SETFL, fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);
    return NativeDialog(pid, std::move(read_end));
}

NativeDialog::NativeDialog(NativeDialog&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      fd_(std::move(other.fd_)),
      output_(std::move(other.output_)),
      chosen_(std::move(other.chosen_)),
      state_(other.state_) {}

NativeDialog& NativeDialog::operator=(NativeDialog&& other) noexcept {
    if (this != &other) {
        end_child();
        pid_ = std::exchange(other.pid_, -1);
        fd_ = std::move(other.fd_);
        output_ = std::move(other.output_);
        chosen_ = std::move(other.chosen_);
        state_ = other.state_;
    }
    return *this;
}

NativeDialog::~NativeDialog() {
    end_child();
}

void NativeDialog::drain() {
    if (!fd_.valid()) return;
    char buffer[4096];
    // Bounded: a path is short; anything beyond 64 reads waits for the next frame.
    for (int i = 0; i < 64; ++i) {
        const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
        if (n > 0) {
            output_.append(buffer, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) fd_.reset();  // the dialog closed its end
        return;
    }
}

void NativeDialog::finish(int status) {
    pid_ = -1;
    drain();
    fd_.reset();
    const std::string path = strip_line_end(std::move(output_));
    output_.clear();
    // zenity: 0 = confirmed, 1 = cancelled, anything else = it failed.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !path.empty()) {
        chosen_ = lossy_utf8(path);
        state_ = NativeDialogState::Chosen;
    } else {
        state_ = NativeDialogState::Cancelled;
    }
}

NativeDialogState NativeDialog::poll() {
    // Besides keeping the answer, this stops waitpid from running with pid_ at -1, which would
    // collect any child of the process.
    if (state_ != NativeDialogState::Open) return state_;
    drain();
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        finish(status);
    } else if (r < 0 && errno != EINTR) {
        finish(-1);  // lost track of the child: treat as no answer
    }
    return state_;
}

void NativeDialog::end_child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        // A dialog ends at once on SIGTERM; a stuck one is killed after 1 s.
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, &status, WNOHANG) != 0) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
    }
    fd_.reset();
}

}  // namespace velmora::platform
