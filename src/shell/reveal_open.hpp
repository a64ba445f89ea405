// Handing a task's files to the desktop: revealing a download in the file
// manager and opening a file with its associated program. Children start
// from an argument vector and are never waited for. Interface thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.hpp"

namespace velmora {

// Starts one detached child; returns false when it could not be started.
using ShellLauncher = std::function<bool(const std::vector<std::string>& argv)>;
// Whether a file manager on the session bus offers FileManager1.ShowItems.
using FileManagerProbe = std::function<bool()>;
// Whether a notification service is on the session bus.
using NotificationProbe = std::function<bool()>;
// Runs a job that may wait (the bus probe) away from the interface thread.
using BackgroundRunner = std::function<void(std::function<void()> job)>;

// What the shell functions start children and jobs with. An empty member
// means the desktop's own: platform::spawn_detached; asking the bus (a
// short, time-limited query); a detached thread (the job is dropped when no
// thread can be started). Tests record the children and run jobs in place.
// `report_failure` hears of a start that failed after the call returned (on
// the background runner's thread, so it must be safe there); empty: dropped.
struct ShellServices {
    ShellLauncher launch;
    FileManagerProbe file_manager_offered;
    BackgroundRunner run_in_background;
    NotificationProbe notifications_offered;
    std::function<void(std::string reason)> report_failure;
};

// Whether `name` is owned or activatable on the session bus (gdbus, with a
// short time limit); false without a session bus or gdbus.
bool session_bus_offers(std::string_view name);
// Runs `job` on the services' background runner (a detached thread by
// default) and starts `argv` with their launcher.
void run_in_background(const ShellServices& shell, std::function<void()> job);
[[nodiscard]] bool launch_child(const ShellServices& shell, const std::vector<std::string>& argv);

// Why a reveal or an open did not happen (empty: it was started, or is being
// started on the background runner, which reports a failure of its own).
using ShellFailure = std::optional<std::string>;

// save_dir joined with the entry's relative_path ('/' kept as it is).
std::filesystem::path task_file_path(const TorrentItem& item, const TorrentFileEntry& file);

// Creates save_dir, then shows the first file selected when it exists
// (FileManager1.ShowItems when offered, else the folder with xdg-open), or
// opens save_dir itself. The probe for a file manager and the start that
// depends on it run on the background runner, so the caller never waits.
ShellFailure reveal_in_explorer(const TorrentItem& item, const ShellServices& shell);
// xdg-open with the path.
ShellFailure open_in_explorer(const std::filesystem::path& path, const ShellServices& shell);

// file:// URI of an absolute path, every byte but the unreserved ones and
// '/' percent-encoded (so it is safe inside a bus-call argument).
std::string file_uri(const std::filesystem::path& path);

}  // namespace velmora
