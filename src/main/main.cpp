// VelmoraBitTorrent: the desktop client. Every command-line argument after
// the program path is handed to the application object (magnet links and
// existing paths are added; anything else is ignored).
#include <string>
#include <vector>

#include "desktop_window.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return velmora::run_desktop(arguments);
}
