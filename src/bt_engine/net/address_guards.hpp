// The address guards of the engine's outgoing connections: the connect-time
// guard of trackers and web seeds (no loopback, private or link-local
// address, checked on the address actually connected to), and the refusal
// of loopback peers. A default AddressGuards has every guard on, and nothing
// in the client can turn one off: the only way to a relaxed policy is
// relaxed_address_guards(), which is defined in the test support library
// (tests/testing) alone, so a program that calls it does not link.
#pragma once

namespace velmora {

class AddressGuards {
  public:
    AddressGuards() = default;

    // Trackers and web seeds on blocked addresses are refused when connecting.
    bool connect_guard() const { return connect_guard_; }
    // Peer addresses on 127.0.0.0/8 and ::1 are tried.
    bool loopback_peers() const { return loopback_peers_; }

    friend AddressGuards relaxed_address_guards(bool connect_guard, bool loopback_peers);

  private:
    bool connect_guard_ = true;
    bool loopback_peers_ = false;
};

// Test support only (defined in tests/testing): a policy with the given
// guards, for fakes that listen on loopback.
AddressGuards relaxed_address_guards(bool connect_guard, bool loopback_peers);

}  // namespace velmora
