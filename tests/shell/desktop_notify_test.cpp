#include "shell/desktop_notify.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using Argv = std::vector<std::string>;

TEST(DesktopNotify, TextsReachGdbusAsQuotedLiterals) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ダウンロード完了: 映像", "'ダウンロード完了: 映像'"},
        {"it's", "'it\\'s'"},
        {"a\\b \"c\"", "'a\\\\b \"c\"'"},
        {"line\nbreak\x7f", "'line\\u000abreak\\u007f'"},
        {"", "''"},
    };
    for (const auto& [text, literal] : cases) EXPECT_EQ(gvariant_string(text), literal);
}

TEST(DesktopNotify, OneCallWhenTheServiceIsThereNoneOtherwise) {
    std::vector<Argv> started;
    bool offered = false;
    ShellServices shell;
    shell.launch = [&](const Argv& argv) {
        started.push_back(argv);
        return true;
    };
    shell.run_in_background = [](const std::function<void()>& job) { job(); };
    shell.notifications_offered = [&] { return offered; };
    notify_desktop("done", shell);
    EXPECT_TRUE(started.empty());
    offered = true;
    notify_desktop("done", shell);
    ASSERT_EQ(started.size(), 1u);
    const Argv expected = {"gdbus",
                           "call",
                           "--session",
                           "--dest",
                           "org.freedesktop.Notifications",
                           "--object-path",
                           "/org/freedesktop/Notifications",
                           "--method",
                           "org.freedesktop.Notifications.Notify",
                           "'Velmora BitTorrent Client'",
                           "0",
                           "'velmora-bittorrent'",
                           "'done'",
                           "''",
                           "@as []",
                           "@a{sv} {}",
                           "8000"};
    EXPECT_EQ(started[0], expected);
}

}  // namespace
}  // namespace velmora
