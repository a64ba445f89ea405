// The download queue: which Downloading tasks run and which wait. The list
// is newest first, so the tasks lowest in it (added earliest) take the
// places first. Seeding and every other status are not limited; a task
// awaiting its metadata is a download like any other. A task resumed by
// hand (`force_started`) runs past the limit and takes no place. Pure;
// the application object applies it to its list before every engine tick.
#pragma once

#include <cstdint>
#include <vector>

#include "model/records.hpp"

namespace velmora {

// Sets `queue_waiting` on every record: true for a Downloading task beyond
// the first `max_active` queued downloads (0: no limit), false for every
// other. Clears `force_started` of tasks no longer Downloading or Checking
// (a pause ends a forced start). Returns true when a flag changed.
bool assign_download_queue(std::vector<TorrentItem>& torrents, uint32_t max_active);

}  // namespace velmora
