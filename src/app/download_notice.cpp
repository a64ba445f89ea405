#include "app/download_notice.hpp"

#include "shell/desktop_notify.hpp"

namespace velmora {

size_t DownloadNotices::update(const ClientApp& app) {
    const std::vector<CompletedTask> done = watch_.completed(app.torrents);
    for (const CompletedTask& task : done)
        notify_desktop(std::string(kDownloadDoneNoticePrefix) + task.name, app.shell_services);
    return done.size();
}

}  // namespace velmora
