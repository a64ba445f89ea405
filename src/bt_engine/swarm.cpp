#include "bt_engine/swarm.hpp"

#include <sys/resource.h>

#include <cstdlib>
#include <string_view>

#include "bt_engine/dht/dht_node.hpp"
#include "bt_engine/engine.hpp"
#include "bt_engine/listener.hpp"
#include "bt_engine/net/event_loop.hpp"
#include "bt_engine/peer/loop_session.hpp"
#include "bt_engine/peer/peer_session.hpp"
#include "bt_engine/torrent/task_seams.hpp"
#include "bt_engine/tracker/tracker_task.hpp"
#include "bt_engine/webseed/webseed.hpp"
#include "model/state_file.hpp"

namespace velmora {

bool raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur == limit.rlim_max) return true;
    // An unprivileged process may raise its soft limit up to the hard one, but no further.
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

EngineOptions swarm_engine_options() {
    EngineOptions options;
    options.seams.peer_task = peer_task;
    options.seams.tracker_task = tracker_task;
    options.seams.webseed_task = webseed_task;
    // Outgoing sessions run on one event loop (TaskSettings::peer_driver),
    // their disk work on the pool; without a loop, on threads.
    if (auto made = EventLoop::create()) {
        std::shared_ptr<EventLoop> loop = std::move(*made);
        loop->start();
        auto pool = std::make_shared<DiskPool>();
        options.event_loop = loop;
        options.disk_pool = pool;
        options.seams.open_peer_session = [weak = std::weak_ptr<EventLoop>(loop),
                                           weak_pool = std::weak_ptr<DiskPool>(pool)](
                                              std::shared_ptr<const TorrentItem> item,
                                              std::shared_ptr<TorrentRuntime> runtime,
                                              uint64_t epoch) {
            const auto held = weak.lock();
            return held && open_loop_peer_session(*held, std::move(item), std::move(runtime), epoch,
                                                  make_peer_id(), nullptr, weak_pool.lock());
        };
    }
    options.start_listener = start_listener;
    options.start_dht =
        [](uint16_t port,
           std::shared_ptr<const NetworkBinding> binding) -> std::shared_ptr<DhtService> {
        DhtNodeOptions node;
        node.port = port;
        node.binding = std::move(binding);
        // dht_state.json and the metadata files sit beside the state file.
        node.state_folder = state_file_location().parent_path();
        node.bootstrap = dht_bootstrap_entries();
        return DhtNode::start(std::move(node));
    };
    // Set to "off" by the tests and scripts that start the real client
    // outside a lab of their own: no discovery on the machine's network.
    const char* mapping = std::getenv("VELMORA_PORT_MAPPING");
    if (mapping != nullptr && std::string_view(mapping) == "off") return options;
    options.start_port_mapper = [] {
        std::vector<std::unique_ptr<PortMappingGateway>> gateways;
        gateways.push_back(make_upnp_gateway(std::chrono::seconds(2)));
        gateways.push_back(make_natpmp_gateway(std::chrono::seconds(2)));
        return std::make_unique<PortMapper>(std::move(gateways));
    };
    return options;
}

}  // namespace velmora
