// The desktop notification of a download that completes: one per
// completion, "ダウンロード完了: <name>", through the application's shell
// services. The window calls it once per frame. Interface thread.
#pragma once

#include <string>
#include <string_view>

#include "app/client_app.hpp"
#include "app/completion_watch.hpp"

namespace velmora {

inline constexpr std::string_view kDownloadDoneNoticePrefix = "ダウンロード完了: ";

class DownloadNotices {
  public:
    // Notifies each download that completed since the last call (the first
    // call only learns the list). Returns how many it sent.
    size_t update(const ClientApp& app);

  private:
    CompletionWatch watch_;
};

}  // namespace velmora
