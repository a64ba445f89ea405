#include "bt_engine/net/port_mapping.hpp"

#include <utility>

namespace velmora {

namespace {
// A mapping given without a lifetime is still asked for again now and then,
// in case the router restarted and forgot it.
constexpr std::chrono::minutes kPermanentMappingCheck{20};
constexpr std::chrono::seconds kShortestRenewal{60};
}  // namespace

PortMappingPlan::PortMappingPlan(std::vector<PortMappingGateway*> gateways)
    : gateways_(std::move(gateways)) {}

void PortMappingPlan::set_port(uint16_t port) {
    if (port == wanted_port_) return;
    wanted_port_ = port;
    pending_ = port != 0;
}

void PortMappingPlan::remove_all() {
    if (mapped_by_ != nullptr) {
        mapped_by_->remove(mapped_port_, MappingProtocol::Tcp);
        mapped_by_->remove(mapped_port_, MappingProtocol::Udp);
    }
    mapped_by_ = nullptr;
    mapped_port_ = 0;
}

PortMappingPlan::Clock::time_point PortMappingPlan::step(Clock::time_point now) {
    if (mapped_by_ != nullptr && mapped_port_ != wanted_port_) remove_all();
    if (wanted_port_ == 0) {
        status_ = PortMappingStatus{};
        pending_ = false;
        return Clock::time_point::max();
    }
    if (pending_ || now >= next_) map(now);
    return next_;
}

void PortMappingPlan::map(Clock::time_point now) {
    pending_ = false;
    // The gateway that mapped a port last is asked first.
    std::vector<PortMappingGateway*> order;
    if (preferred_ != nullptr) order.push_back(preferred_);
    for (PortMappingGateway* gateway : gateways_)
        if (gateway != preferred_) order.push_back(gateway);

    MappingResult last;
    for (PortMappingGateway* gateway : order) {
        MappingResult tcp =
            gateway->add(wanted_port_, MappingProtocol::Tcp, kMappingLifetimeSeconds);
        if (tcp.failure != MappingFailure::None) {
            last = tcp;
            continue;
        }
        // UDP carries the DHT; a gateway that maps TCP alone still helps.
        (void)gateway->add(wanted_port_, MappingProtocol::Udp, kMappingLifetimeSeconds);
        mapped_by_ = gateway;
        preferred_ = gateway;
        mapped_port_ = wanted_port_;
        status_ = PortMappingStatus{PortMappingStatus::State::Mapped,
                                    gateway->name(),
                                    tcp.external_port,
                                    tcp.external_address,
                                    MappingFailure::None,
                                    0};
        const auto renewal =
            tcp.lifetime_seconds == 0
                ? std::chrono::duration_cast<std::chrono::seconds>(kPermanentMappingCheck)
                : std::max(kShortestRenewal, std::chrono::seconds(tcp.lifetime_seconds / 2));
        next_ = now + renewal;
        return;
    }
    mapped_by_ = nullptr;
    mapped_port_ = 0;
    status_ =
        PortMappingStatus{PortMappingStatus::State::Failed, "", 0, "", last.failure, last.code};
    if (status_.failure == MappingFailure::None)
        status_.failure = MappingFailure::NoGateway;  // no gateway kind at all
    next_ = now + kMappingRetryAfterFailure;
}

PortMapper::PortMapper(std::vector<std::unique_ptr<PortMappingGateway>> gateways)
    : gateways_(std::move(gateways)), plan_([this] {
          std::vector<PortMappingGateway*> raw;
          for (const auto& gateway : gateways_) raw.push_back(gateway.get());
          return raw;
      }()) {
    thread_ = std::thread([this] { run(); });
}

PortMapper::~PortMapper() {
    stop();
}

void PortMapper::set_port(uint16_t port) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        new_port_ = port;
        if (port != 0) status_.state = PortMappingStatus::State::Working;
    }
    wake_.notify_all();
}

PortMappingStatus PortMapper::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void PortMapper::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopping_ = true;
        stopped_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void PortMapper::run() {
    PortMappingPlan::Clock::time_point next = PortMappingPlan::Clock::time_point::max();
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            const auto woken = [&] { return stopping_ || new_port_.has_value(); };
            if (next == PortMappingPlan::Clock::time_point::max()) {
                wake_.wait(lock, woken);
            } else {
                wake_.wait_until(lock, next, woken);
            }
            if (stopping_) break;
            if (new_port_) {
                plan_.set_port(*new_port_);
                new_port_.reset();
            }
        }
        // The gateway round trips run outside the lock.
        next = plan_.step(PortMappingPlan::Clock::now());
        std::lock_guard lock(mutex_);
        if (!new_port_) status_ = plan_.status();
    }
    plan_.remove_all();
}

}  // namespace velmora
