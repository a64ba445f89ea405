// The one definition of relaxed_address_guards: only test programs link it,
// so the client itself has no way to turn a guard off.
#include "bt_engine/net/address_guards.hpp"

namespace velmora {

AddressGuards relaxed_address_guards(bool connect_guard, bool loopback_peers) {
    AddressGuards policy;
    policy.connect_guard_ = connect_guard;
    policy.loopback_peers_ = loopback_peers;
    return policy;
}

}  // namespace velmora
