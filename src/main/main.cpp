// VelmoraBitTorrent: the desktop client. Every command-line argument after
// the program path is handed to the application object (magnet links and
// existing paths are added; anything else is ignored). A window already
// open on the same state file takes the arguments instead, and this
// process ends.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/single_instance.hpp"
#include "desktop_window.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    velmora::InstanceStart start = velmora::start_instance(
        velmora::encode_hand_off(arguments, here), velmora::default_instance_paths());
    if (start.role == velmora::StartRole::HandedOff) return 0;
    if (start.role == velmora::StartRole::Busy) {
        // A headless client (velmora-cli run or daemon) or a window that no
        // longer answers has the state: a second window would lose tasks
        // to it, so none opens, and nothing given here is dropped silently.
        std::string text = start.note;
        for (const std::string& argument : arguments) text += "\n" + argument;
        std::fprintf(stderr, "%s\n", text.c_str());
        // Started from a file manager, nobody reads standard error: the
        // desktop's dialog program says it too (arguments, never a shell;
        // the text is shown as it is).
        if (velmora::platform::find_program("zenity"))
            (void)velmora::platform::spawn_detached(
                {"zenity", "--error", "--no-markup", "--text", text});
        return 1;
    }
    if (!start.note.empty()) std::fprintf(stderr, "velmora: %s\n", start.note.c_str());
    velmora::DesktopOptions options;
    options.instance = start.server.get();
    return velmora::run_desktop(arguments, options);
}
