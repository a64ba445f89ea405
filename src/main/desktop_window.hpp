// The desktop client's window and frame loop: opens the GLFW window, sets up
// the toolkit and fonts, builds ClientApp and runs the frame function until
// a close request is let through. Main thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velmora {

class ClientApp;
class InstanceServer;

struct DesktopOptions {
    // Called once after the application object is built (measurements fill
    // it with tasks here).
    std::function<void(ClientApp&)> after_start;
    // Called after every frame; returning false ends the loop as a let-
    // through close would (with the final save).
    std::function<bool(ClientApp&)> after_frame;
    // Later starts' arguments: added as if dropped, and the window raised.
    InstanceServer* instance = nullptr;
};

// Returns the process exit code: 0 after a normal close, 1 when no window
// could be opened.
int run_desktop(const std::vector<std::string>& arguments, const DesktopOptions& options = {});

}  // namespace velmora
