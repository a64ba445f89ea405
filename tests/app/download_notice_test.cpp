// One desktop notification per completed download, through a recording
// launcher; none when the bus has no notification service.
#include "app/download_notice.hpp"

#include <gtest/gtest.h>

#include "app_test_env.hpp"

namespace velmora {
namespace {

using Argv = std::vector<std::string>;

TorrentItem task(const std::string& id, TorrentStatus status) {
    TorrentItem item;
    item.id = id;
    item.name = "名前 " + id;
    item.status = status;
    return item;
}

TEST(DownloadNotices, OncePerCompletionAndNothingWithoutTheService) {
    testing::AppTestEnv env;
    ClientApp app({});
    std::vector<Argv> started;
    bool offered = true;
    app.shell_services.launch = [&](const Argv& argv) {
        started.push_back(argv);
        return true;
    };
    app.shell_services.run_in_background = [](const std::function<void()>& job) { job(); };
    app.shell_services.notifications_offered = [&] { return offered; };
    DownloadNotices notices;
    app.torrents = {task("a", TorrentStatus::Downloading), task("b", TorrentStatus::Seeding),
                    task("c", TorrentStatus::Downloading)};
    // Each step: statuses of a, b, c, then the notified names.
    using S = TorrentStatus;
    struct Step {
        std::vector<S> statuses;
        bool offered;
        std::vector<std::string> names;
    };
    const std::vector<Step> steps = {
        {{S::Downloading, S::Seeding, S::Downloading}, true, {}},  // first look: only learns
        {{S::Seeding, S::Seeding, S::Downloading}, true, {"名前 a"}},
        {{S::Seeding, S::Seeding, S::Downloading}, true, {}},   // still complete: no repeat
        {{S::Checking, S::Checking, S::Completed}, false, {}},  // c completes, no service
        {{S::Seeding, S::Seeding, S::Completed}, true, {}},     // a recheck is no download
        {{S::Downloading, S::Seeding, S::Completed}, true, {}},
        {{S::Completed, S::Seeding, S::Completed}, true, {"名前 a"}},  // a second download
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        for (size_t t = 0; t < 3; ++t) app.torrents[t].status = steps[i].statuses[t];
        offered = steps[i].offered;
        started.clear();
        notices.update(app);
        ASSERT_EQ(started.size(), steps[i].names.size());
        for (size_t n = 0; n < started.size(); ++n) {
            const Argv& argv = started[n];
            ASSERT_GE(argv.size(), 13u);
            EXPECT_EQ(argv[0], "gdbus");
            EXPECT_EQ(argv[8], "org.freedesktop.Notifications.Notify");
            EXPECT_EQ(argv[12], "'ダウンロード完了: " + steps[i].names[n] + "'");
        }
    }
}

}  // namespace
}  // namespace velmora
