// velmora-cli daemon: velmora-cli run with remote control (the RPC server,
// its web page, the watch folder and the completion command), and
// --set-rpc-password, which stores the remote-control credentials.
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>

#include "app/client_app.hpp"
#include "bt_engine/swarm.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "model/state_file.hpp"
#include "rpc/password.hpp"
#include "rpc/remote_control.hpp"

namespace velmora::cli {

namespace {

// One line of standard input; without echo when it is a terminal.
std::optional<std::string> read_secret(const char* prompt) {
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    termios saved{};
    if (terminal) {
        print_error(prompt);
        ::tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        print_error("\n");
    }
    if (!got) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

int set_rpc_password(const std::string& user) {
    // Before the prompts: a state file in use would refuse the result.
    std::optional<FileLock> lock = lock_state_or_explain();
    if (!lock) return kExitFailure;
    auto first = read_secret("Password: ");
    auto second = read_secret("Password again: ");
    if (!first || !second) {
        print_error("velmora-cli: no password read from standard input\n");
        return kExitFailure;
    }
    if (*first != *second) {
        print_error("velmora-cli: the two passwords differ; nothing stored\n");
        return kExitFailure;
    }
    if (first->empty()) {
        print_error("velmora-cli: an empty password is not allowed\n");
        return kExitFailure;
    }
    auto hash = rpc::hash_password(*first);
    if (!hash) {
        print_error("velmora-cli: cannot hash the password\n");
        return kExitFailure;
    }
    PersistedState state = load_state();
    state.settings.rpc_username = user;
    state.settings.rpc_password_hash = *hash;
    if (auto written = write_state(state); !written) {
        print_error("velmora-cli: cannot write the state file: " + written.error() + "\n");
        return kExitFailure;
    }
    print_out("Stored the remote-control user '" + user + "' and its password hash.\n");
    return kExitOk;
}

}  // namespace

int run_daemon(const CliOptions& options) {
    if (options.set_rpc_password_user) return set_rpc_password(*options.set_rpc_password_user);
    using Clock = ClientApp::Clock;
    std::optional<FileLock> lock = lock_state_or_explain();
    if (!lock) return kExitFailure;

    install_stop_handlers();
    (void)raise_open_file_limit();
    ClientApp app({}, swarm_engine_options(), SaveOptions{.in_background = true, .writer = {}});
    rpc::RemoteOverrides overrides{options.rpc_bind, options.rpc_port, options.watch_dir};
    auto remote = rpc::RemoteControl::start(
        app, overrides, [](const std::string& line) { print_out(line + "\n"); });
    if (!remote) {
        print_error("velmora-cli: " + remote.error() + "\n");
        return kExitFailure;
    }
    const std::string& host = (*remote)->bind_address();
    const bool v6 = host.find(':') != std::string::npos;
    print_out("Remote control: http://" + (v6 ? "[" + host + "]" : host) + ":" +
              std::to_string((*remote)->port()) + "/ (RPC at /transmission/rpc)\n");
    std::string shown_status = app.status_message;
    print_out(shown_status + "\n");

    const Clock::time_point started = Clock::now();
    const bool has_limit = options.max_seconds.has_value();
    const Clock::duration limit = has_limit
                                      ? std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(*options.max_seconds))
                                      : Clock::duration::zero();
    uint64_t changes_seen = 0;
    while (!stop_requested()) {
        const Clock::time_point now = Clock::now();
        const bool ticked = app.tick_if_due(now);
        // A task finished by itself: look now, so completion commands start soon.
        if (!ticked && app.engine().wait_for_change(changes_seen, std::chrono::milliseconds(0)))
            app.tick_now();
        (*remote)->serve(app, now);
        if (app.status_message != shown_status) {
            shown_status = app.status_message;
            print_out(shown_status + "\n");
        }
        if (has_limit && now - started >= limit) break;
        // Wakes at once for a request, else when the next tick, watch-folder
        // poll or the time limit is due: an idle daemon wakes at the tick's
        // cadence, not in between.
        Clock::time_point wake = std::min(app.last_tick + kTickInterval, (*remote)->next_due(app));
        if (has_limit) wake = std::min(wake, started + limit);
        (void)(*remote)->wait_for_request(nap_until(wake));
    }
    // No request may edit the list while it is saved for the last time.
    remote->reset();
    app.save_state();
    return kExitOk;
}

}  // namespace velmora::cli
