// torrent-set-location: pointing a task at another folder, with or without
// moving its payload files there. Interface thread (edits ClientApp); a move
// blocks it for the renames (and the copies when the folder is on another
// file system).
#pragma once

#include <string>

#include "app/client_app.hpp"
#include "common/result.hpp"

namespace velmora::rpc {

// `location`: an absolute, normalised folder. Refused when it lies inside
// any task's payload files, when a moved file would land on another task's
// file, or when a file of the same name is already there (nothing is
// overwritten). A failed move puts back the files it had moved. The task
// restarts from its record at the next tick (and scans the new folder).
Result<void> set_task_location(ClientApp& app, const std::string& id, const std::string& location,
                               bool move);

}  // namespace velmora::rpc
