// Downloads that complete, seen from the task list between frames or
// loops: what the completion command and the desktop notification react
// to. Interface thread.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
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
// and rechecks of complete tasks are not downloads completing. A look at an
// unchanged list copies and sorts nothing: each task's last status is found
// by its id.
class CompletionWatch {
  public:
    std::vector<CompletedTask> completed(const std::vector<TorrentItem>& torrents);

  private:
    struct Seen {
        TorrentStatus status;
        uint64_t look = 0;  // the last look that found the id in the list
    };
    std::unordered_map<std::string, Seen> last_;
    uint64_t look_ = 0;
};

}  // namespace velmora
