// Engine settings for tests whose fakes (trackers, mirrors, peers) listen on
// loopback: the guards that would refuse them are relaxed for the engine or
// the call under test alone, so nothing is left to undo afterwards.
#pragma once

#include <memory>

#include "bt_engine/net/address_guards.hpp"
#include "bt_engine/torrent/task_settings.hpp"

namespace velmora::testing {

// No connect-time address guard, loopback peers allowed.
inline AddressGuards loopback_guards() {
    return relaxed_address_guards(false, true);
}

// Task settings with loopback_guards().
inline std::shared_ptr<const TaskSettings> loopback_settings() {
    TaskSettings settings;
    settings.guards = loopback_guards();
    return std::make_shared<const TaskSettings>(settings);
}

}  // namespace velmora::testing
