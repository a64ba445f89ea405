// The seams through which a torrent worker starts its peer, web seed and
// tracker tasks. The worker creates the peer and web seed threads and the
// announce jobs; each seam is the body run inside one. Empty seams start
// nothing. The engine is built with them (EngineOptions;
// swarm_engine_options() gives the real tasks); tests build engines with
// fakes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bt_engine/wire/tracker_wire.hpp"
#include "common/result.hpp"
#include "model/records.hpp"

namespace velmora {

struct TorrentRuntime;

struct TaskSeams {
    // Runs one peer task (the worker numbers them from kResidentPeerTasks
    // up, starting one per due candidate) until the torrent stops needing
    // it or its run epoch (the runtime's at the worker's start) is over.
    std::function<void(const TorrentItem&, std::shared_ptr<TorrentRuntime>, int task_number,
                       uint64_t run_epoch)>
        peer_task;
    // With TaskSettings::peer_driver Loop: takes the next due candidate with
    // its connections and starts its session on the engine's event loop (no
    // thread); false when nothing was taken. Empty: peer tasks run instead.
    std::function<bool(std::shared_ptr<const TorrentItem>, std::shared_ptr<TorrentRuntime>,
                       uint64_t run_epoch)>
        open_peer_session;
    // Runs one web seed task (numbered from 0), the same way.
    std::function<void(const TorrentItem&, std::shared_ptr<TorrentRuntime>, int task_number,
                       uint64_t run_epoch)>
        webseed_task;
    // Runs one announce, publishes its result and returns it (the worker
    // plans the tracker's next announce from it). The worker runs at most 8
    // at a time per torrent, as jobs on the engine's announce pool.
    using TrackerTask = std::function<Result<AnnounceResult, TrackerFailure>(
        const AnnounceRequest&, std::shared_ptr<TorrentRuntime>)>;
    TrackerTask tracker_task;
};

}  // namespace velmora
