// Port mapping: asks the home router to forward the listen port (TCP and
// UDP) to this machine, by UPnP IGD or NAT-PMP, so that peers can connect to
// us. `PortMappingPlan` holds the rules (which gateway protocol, when to
// renew, what to delete) as a pure state machine over an injected time;
// `PortMapper` runs it on a thread of its own, so no gateway round trip
// ever blocks the interface or the engine. The external address a gateway
// reports is kept for display only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora {

enum class MappingProtocol : uint8_t { Tcp = 0, Udp = 1 };

enum class MappingFailure : uint8_t {
    None = 0,
    NoGateway = 1,  // nothing answered discovery
    Refused = 2,    // the gateway answered with an error (`code`)
    NoAnswer = 3,   // the gateway stopped answering within the deadline
};

struct MappingResult {
    MappingFailure failure = MappingFailure::None;
    int code = 0;                   // the gateway's error code, when refused
    uint32_t lifetime_seconds = 0;  // 0: until deleted
    uint16_t external_port = 0;
    std::string external_address;  // for display only
};

// One gateway protocol. Calls block for at most their own deadline.
class PortMappingGateway {
  public:
    virtual ~PortMappingGateway() = default;
    virtual const char* name() const = 0;  // "UPnP", "NAT-PMP"
    virtual MappingResult add(uint16_t port, MappingProtocol protocol,
                              uint32_t lifetime_seconds) = 0;
    virtual void remove(uint16_t port, MappingProtocol protocol) = 0;
};

// The gateways of the machine's network: UPnP IGD found by SSDP within
// `discovery`, and NAT-PMP at the default gateway.
std::unique_ptr<PortMappingGateway> make_upnp_gateway(std::chrono::milliseconds discovery);
std::unique_ptr<PortMappingGateway> make_natpmp_gateway(std::chrono::milliseconds deadline);

struct PortMappingStatus {
    enum class State : uint8_t { Off = 0, Working = 1, Mapped = 2, Failed = 3 };
    State state = State::Off;
    std::string method;  // the gateway protocol that mapped the port
    uint16_t external_port = 0;
    std::string external_address;
    MappingFailure failure = MappingFailure::None;
    int code = 0;
};

inline constexpr uint32_t kMappingLifetimeSeconds = 3600;
inline constexpr std::chrono::minutes kMappingRetryAfterFailure{10};

class PortMappingPlan {
  public:
    using Clock = std::chrono::steady_clock;

    explicit PortMappingPlan(std::vector<PortMappingGateway*> gateways);

    // 0 turns mapping off (and deletes what is mapped at the next step).
    void set_port(uint16_t port);
    // Does what is due at `now`; returns when the next step is due.
    Clock::time_point step(Clock::time_point now);
    // Deletes every mapping made.
    void remove_all();

    const PortMappingStatus& status() const { return status_; }

  private:
    void map(Clock::time_point now);

    std::vector<PortMappingGateway*> gateways_;
    uint16_t wanted_port_ = 0;
    uint16_t mapped_port_ = 0;
    PortMappingGateway* mapped_by_ = nullptr;
    PortMappingGateway* preferred_ = nullptr;  // the last one that mapped
    bool pending_ = false;                     // the wanted port has not been tried yet
    Clock::time_point next_{};
    PortMappingStatus status_;
};

// Runs a plan on its own thread; every member may be called from any thread.
class PortMapper {
  public:
    explicit PortMapper(std::vector<std::unique_ptr<PortMappingGateway>> gateways);
    ~PortMapper();  // stop()
    PortMapper(const PortMapper&) = delete;
    PortMapper& operator=(const PortMapper&) = delete;

    // 0 deletes the mappings (on the mapper's thread) and maps nothing.
    void set_port(uint16_t port);
    PortMappingStatus status() const;
    // Deletes the mappings and ends the thread, waiting at most `budget`: a
    // router that stops answering is left to the thread, which owns what it
    // uses and ends on its own.
    void stop(std::chrono::milliseconds budget = std::chrono::seconds(2));

  private:
    struct Shared;
    static void run(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace velmora
