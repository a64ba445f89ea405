#include "shell/reveal_open.hpp"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/process.hpp"

namespace velmora {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileManagerName = "org.freedesktop.FileManager1";
// Asking the bus which names exist is quick; a bus that does not answer in
// this time is treated as having no file manager.
constexpr std::chrono::milliseconds kBusQueryTimeout{1500};

// The reason a child could not be started, or none.
ShellFailure launch(const ShellServices& shell, const std::vector<std::string>& argv) {
    if (shell.launch) {
        if (shell.launch(argv)) return std::nullopt;
        return argv.empty() ? std::string() : argv.front();
    }
    auto started = platform::spawn_detached(argv);
    if (started) return std::nullopt;
    return (argv.empty() ? std::string() : argv.front() + ": ") + started.error();
}

bool file_manager_offered(const ShellServices& shell) {
    return shell.file_manager_offered ? shell.file_manager_offered()
                                      : session_bus_offers(kFileManagerName);
}

// Paths handed to other programs are absolute, so none can read as an option.
std::string absolute_text(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    return (ec ? path : absolute).string();
}

}  // namespace

void run_in_background(const ShellServices& shell, std::function<void()> job) {
    if (shell.run_in_background) {
        shell.run_in_background(std::move(job));
        return;
    }
    try {
        std::thread(std::move(job)).detach();
    } catch (const std::exception&) {
        // No thread to be had: the job is dropped, as a failed start is.
    }
}

bool launch_child(const ShellServices& shell, const std::vector<std::string>& argv) {
    if (shell.launch) return shell.launch(argv);
    return platform::spawn_detached(argv).has_value();
}

bool session_bus_offers(std::string_view name) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return false;
    if (!platform::find_program("gdbus")) return false;
    for (std::string_view method : {"ListNames", "ListActivatableNames"}) {
        auto out = platform::run_process(
            {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus." + std::string(method)},
            kBusQueryTimeout);
        if (out && out->exit_code == 0 &&
            out->standard_output.find("'" + std::string(name) + "'") != std::string::npos)
            return true;
    }
    return false;
}

fs::path task_file_path(const TorrentItem& item, const TorrentFileEntry& file) {
    return fs::path(item.save_dir) / file.relative_path;
}

std::string file_uri(const fs::path& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : absolute_text(path)) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                          c == '/';
        if (keep) {
            uri += char(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri;
}

ShellFailure reveal_in_explorer(const TorrentItem& item, const ShellServices& shell) {
    std::error_code ec;
    fs::create_directories(item.save_dir, ec);
    if (ec) return item.save_dir + ": " + ec.message();
    if (!item.files.empty()) {
        fs::path first = task_file_path(item, item.files.front());
        if (fs::exists(first, ec)) {
            // The probe asks the bus with time-outs of its own: never on the
            // interface thread.
            // The job keeps its own copy of the services: it may outlive the caller's.
            run_in_background(
                shell, [shell, uri = file_uri(first), folder = absolute_text(first.parent_path())] {
                    ShellFailure failed;
                    if (file_manager_offered(shell)) {
                        failed = launch(
                            shell,
                            {"gdbus", "call", "--session", "--dest", std::string(kFileManagerName),
                             "--object-path", "/org/freedesktop/FileManager1", "--method",
                             "org.freedesktop.FileManager1.ShowItems", "['" + uri + "']", ""});
                    } else {
                        failed = launch(shell, {"xdg-open", folder});
                    }
                    if (failed && shell.report_failure) shell.report_failure(*failed);
                });
            return std::nullopt;
        }
    }
    return launch(shell, {"xdg-open", absolute_text(item.save_dir)});
}

ShellFailure open_in_explorer(const fs::path& path, const ShellServices& shell) {
    return launch(shell, {"xdg-open", absolute_text(path)});
}

}  // namespace velmora
