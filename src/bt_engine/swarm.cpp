#include "bt_engine/swarm.hpp"

#include <sys/resource.h>

#include "bt_engine/dht_node.hpp"
#include "bt_engine/engine.hpp"
#include "bt_engine/listener.hpp"
#include "bt_engine/peer_session.hpp"
#include "bt_engine/task_seams.hpp"
#include "bt_engine/tracker_task.hpp"
#include "bt_engine/webseed.hpp"
#include "model/state_file.hpp"

namespace velmora {

bool raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur == limit.rlim_max) return true;
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

void install_swarm() {
    // Sessions, announces, web seeds and payload files all take descriptors;
    // the usual soft limit of 1,024 is far below what the system allows.
    (void)raise_open_file_limit();
    TaskSeams seams = current_task_seams();
    seams.peer_task = peer_task;
    seams.tracker_task = tracker_task;
    seams.webseed_task = webseed_task;
    install_task_seams(std::move(seams));
    install_listener_starter(start_listener);
    install_dht_starter([](uint16_t port) -> std::shared_ptr<DhtService> {
        DhtNodeOptions options;
        options.port = port;
        // dht_state.json and the metadata files sit beside the state file.
        options.state_folder = state_file_location().parent_path();
        options.bootstrap = dht_bootstrap_entries();
        return DhtNode::start(std::move(options));
    });
}

}  // namespace velmora
