// Downloads that complete, seen from the task list between frames or
// loops: what the completion command and the desktop notification react
// to. Interface thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "model/records.hpp"

namespace velmora {

struct CompletedTask {
    std::string name;
    std::string hash;
    std::string dir;
};

// Watches the list for downloads that complete: a task seen Downloading and
// now Seeding or Completed. Tasks first seen complete (loaded or added so)
// and rechecks of complete tasks are not downloads completing.
class CompletionWatch {
  public:
    std::vector<CompletedTask> completed(const std::vector<TorrentItem>& torrents);

  private:
    std::vector<std::pair<std::string, TorrentStatus>> last_;  // sorted by id
};

}  // namespace velmora
