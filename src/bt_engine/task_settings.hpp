// What every task of an engine's torrents runs with: the address guards.
// The engine is built with one TaskSettings (EngineOptions) and hands it to
// each runtime it makes; tasks read it from their runtime. It never changes
// once a runtime holds it, so it is read without the runtime lock.
#pragma once

#include "bt_engine/address_guards.hpp"

namespace velmora {

struct TaskSettings {
    AddressGuards guards;
};

}  // namespace velmora
