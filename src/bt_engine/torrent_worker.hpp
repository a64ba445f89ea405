// The torrent worker: one thread per active torrent, started by engine_tick.
// It prepares the save directory, runs the resume scan, starts the peer and
// web seed tasks through the engine's TaskSeams, announces every 60 s and
// switches a finished torrent to Seeding. It owns the torrent while
// `owner_generation` equals the number it was started with, and gives the
// ownership back (clears `worker_running`) only while it still holds it.
#pragma once

#include <cstdint>
#include <memory>

#include "bt_engine/torrent/runtime.hpp"
#include "bt_engine/torrent/task_seams.hpp"
#include "model/records.hpp"

namespace velmora {

// The thread body; `item` is the worker's own copy of the record. `seams`
// are the engine's: they start the tasks.
// `epoch` is the runtime's run epoch at its start: a pause or removal moves
// it on and ends the worker and its tasks, even if a resume follows at once.
void torrent_worker(const TorrentItem& item, std::shared_ptr<TorrentRuntime> runtime,
                    const TaskSeams& seams, uint16_t listen_port, uint64_t generation,
                    uint64_t epoch);

// Clears `worker_running` if the runtime is usable and `generation` still owns it.
void release_ownership(TorrentRuntime& runtime, uint64_t generation);

// Number of web seed tasks for a torrent with this many web seeds (0 when none).
int webseed_task_count(size_t web_seed_count);
inline constexpr int kPeerTaskCount = 6;

}  // namespace velmora
