#include "shell/desktop_notify.hpp"

#include <cstdio>

namespace velmora {

namespace {
// The icon the desktop entry names.
constexpr std::string_view kIconName = "velmora-bittorrent";
constexpr std::string_view kAppName = "Velmora BitTorrent Client";
// Milliseconds on screen; the service may choose its own.
constexpr std::string_view kExpireMs = "8000";
}  // namespace

std::string gvariant_string(std::string_view text) {
    std::string out = "'";
    for (unsigned char c : text) {
        if (c == '\'' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(c));
            out += escaped;
        } else {
            out += char(c);
        }
    }
    out += '\'';
    return out;
}

std::vector<std::string> notify_command(std::string_view summary) {
    return {"gdbus",
            "call",
            "--session",
            "--dest",
            std::string(kNotificationServiceName),
            "--object-path",
            "/org/freedesktop/Notifications",
            "--method",
            "org.freedesktop.Notifications.Notify",
            gvariant_string(kAppName),
            "0",
            gvariant_string(kIconName),
            gvariant_string(summary),
            "''",
            "@as []",
            "@a{sv} {}",
            std::string(kExpireMs)};
}

void notify_desktop(std::string_view summary, const ShellServices& shell) {
    // The job keeps its own copy of the services: it may outlive the caller's.
    run_in_background(shell, [shell, argv = notify_command(summary)] {
        const bool offered = shell.notifications_offered
                                 ? shell.notifications_offered()
                                 : session_bus_offers(kNotificationServiceName);
        // A notice that did not show is not worth telling anyone about.
        if (offered) (void)launch_child(shell, argv);
    });
}

}  // namespace velmora
