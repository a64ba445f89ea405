// Desktop notifications: one message to the freedesktop notification
// service on the session bus, through gdbus started without a shell.
// Nothing is sent, and nothing reported, when the bus has no such service.
// Interface thread; the bus is asked on the background runner.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/reveal_open.hpp"

namespace velmora {

inline constexpr std::string_view kNotificationServiceName = "org.freedesktop.Notifications";

// `text` as a GVariant text-format string literal (quoted, with quotes,
// backslashes and control characters escaped), so gdbus takes it as it is.
std::string gvariant_string(std::string_view text);
// The gdbus call that shows `summary` (no body, the client's icon).
std::vector<std::string> notify_command(std::string_view summary);
// Sends it when the bus offers the service (probe and start in the
// background).
void notify_desktop(std::string_view summary, const ShellServices& shell);

}  // namespace velmora
