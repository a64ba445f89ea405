// velmora-cli run: the frame loop of the desktop client without its drawing.
// The same ClientApp is built and driven at the same cadence; the status
// line and a progress line per task go to standard output instead.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <unordered_map>

#include "app/client_app.hpp"
#include "app/list_rules.hpp"
#include "app/single_instance.hpp"
#include "bt_engine/swarm.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"

namespace velmora::cli {

namespace {
volatile std::sig_atomic_t g_stop_requested = 0;

extern "C" void on_stop_signal(int) {
    g_stop_requested = 1;
}
}  // namespace

void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a pending sleep ends at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool stop_requested() {
    return g_stop_requested != 0;
}

namespace {

bool is_complete(const TorrentItem& item) {
    return item.status == TorrentStatus::Seeding || item.status == TorrentStatus::Completed;
}

bool all_complete(const std::vector<TorrentItem>& torrents) {
    return std::all_of(torrents.begin(), torrents.end(), is_complete);
}

std::string percent_text(const TorrentItem& item) {
    double ratio = 0.0;
    if (payload_total_bytes(item) > 0) {
        ratio = std::min(
            1.0, double(payload_downloaded_bytes(item)) / double(payload_total_bytes(item)));
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f%%", ratio * 100.0);
    return buffer;
}

std::string progress_line(const TorrentItem& item) {
    // The window's label: a magnet task fetching its info dictionary has no
    // pieces yet to count.
    std::string line = item.name + "  " + std::string(shown_status_label(item));
    if (!fetching_metadata(item)) {
        const size_t verified =
            std::count(item.piece_states.begin(), item.piece_states.end(), PieceState::Verified);
        line += "  " + percent_text(item) + "  ピース " + std::to_string(verified) + " / " +
                std::to_string(item.piece_count);
    }
    return line + "  ↓ " + format_speed(item.download_speed_bps) + "  ↑ " +
           format_speed(item.upload_speed_bps) + "\n";
}

// The lines last printed, by task id: the periodic report prints only the
// tasks whose line changed (a long list of idle tasks prints nothing), the
// last one every task.
using PrintedLines = std::unordered_map<std::string, std::string>;

void print_progress(const std::vector<TorrentItem>& torrents, PrintedLines& printed,
                    bool every_task) {
    std::string out;
    for (const TorrentItem& item : torrents) {
        std::string line = progress_line(item);
        std::string& last = printed[item.id];
        if (!every_task && line == last) continue;
        out += line;
        last = std::move(line);
    }
    if (!out.empty()) print_out(out);
}

}  // namespace

std::chrono::milliseconds nap_until(std::chrono::steady_clock::time_point wake) {
    using std::chrono::milliseconds;
    // Rounded up: a wait that ends just short of the tick would only wake
    // the loop once more 1 ms later.
    const auto left = std::chrono::ceil<milliseconds>(wake - ClientApp::Clock::now());
    return std::clamp(left, milliseconds(1), milliseconds(kTickInterval));
}

std::optional<FileLock> lock_state_or_explain() {
    LockAttempt attempt = lock_state(default_instance_paths());
    if (attempt.outcome == LockOutcome::HeldElsewhere) {
        print_error(kStateBusyMessage);
        return std::nullopt;
    }
    // A lock file that cannot be made (a read-only folder) stops nothing:
    // the state file cannot be written there either.
    return std::move(attempt.lock);
}

int run_client(const CliOptions& options) {
    using Clock = ClientApp::Clock;
    constexpr auto kProgressInterval = std::chrono::seconds(2);

    // Before anything reads or writes the state file.
    std::optional<FileLock> lock = lock_state_or_explain();
    if (!lock) return kExitFailure;
    install_stop_handlers();
    // The real peer, tracker and web seed tasks, the listener and the DHT
    // node, as the desktop client has them.
    (void)raise_open_file_limit();
    ClientApp app(options.operands, swarm_engine_options(),
                  SaveOptions{.in_background = true, .writer = {}});
    std::string shown_status = app.status_message;
    print_out(shown_status + "\n");

    const Clock::time_point started = Clock::now();
    // A plain duration and flag: GCC 12 at -O2 misreads an optional here as
    // maybe-uninitialised.
    const bool has_limit = options.max_seconds.has_value();
    const Clock::duration limit = has_limit
                                      ? std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(*options.max_seconds))
                                      : Clock::duration::zero();
    Clock::time_point next_progress = started + kProgressInterval;
    int exit_code = kExitOk;
    uint64_t changes_seen = 0;
    PrintedLines printed;
    bool changed = false;

    while (!stop_requested()) {
        const Clock::time_point now = Clock::now();
        bool ticked = app.tick_if_due(now);
        if (changed && !ticked) {
            // A task finished by itself: look now rather than at the next
            // periodic tick, so --exit-when-done leaves as soon as it can.
            app.tick_now();
            ticked = true;
        }
        if (app.status_message != shown_status) {
            shown_status = app.status_message;
            print_out(shown_status + "\n");
        }
        if (now >= next_progress) {
            print_progress(app.torrents, printed, false);
            next_progress = now + kProgressInterval;
        }
        // Only a fresh tick tells the truth about the tasks, and an empty
        // list is not "done".
        if (options.exit_when_done && ticked && !app.torrents.empty() &&
            all_complete(app.torrents)) {
            break;
        }
        if (has_limit && now - started >= limit) {
            if (!all_complete(app.torrents)) exit_code = kExitIncomplete;
            break;
        }
        Clock::time_point wake = std::min(app.last_tick + kTickInterval, next_progress);
        if (has_limit) wake = std::min(wake, started + limit);
        changed = app.engine().wait_for_change(changes_seen, nap_until(wake));
    }

    print_progress(app.torrents, printed, true);
    app.save_state();
    return exit_code;
}

}  // namespace velmora::cli
