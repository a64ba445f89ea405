#include "bt_engine/net/port_mapping.hpp"

#include <condition_variable>
#include <mutex>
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
    order.reserve(gateways_.size() + 1);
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

struct PortMapper::Shared {
    explicit Shared(std::vector<std::unique_ptr<PortMappingGateway>> owned)
        : gateways(std::move(owned)), plan([this] {
              std::vector<PortMappingGateway*> raw;
              raw.reserve(gateways.size());
              for (const auto& gateway : gateways) raw.push_back(gateway.get());
              return raw;
          }()) {}

    std::vector<std::unique_ptr<PortMappingGateway>> gateways;
    PortMappingPlan plan;
    std::mutex mutex;
    std::condition_variable wake;
    std::optional<uint16_t> new_port;
    PortMappingStatus status;
    bool stopping = false;
    bool finished = false;
};

PortMapper::PortMapper(std::vector<std::unique_ptr<PortMappingGateway>> gateways)
    : shared_(std::make_shared<Shared>(std::move(gateways))) {
    thread_ = std::thread([shared = shared_] { run(shared); });
}

PortMapper::~PortMapper() {
    stop();
}

void PortMapper::set_port(uint16_t port) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopping) return;
        shared_->new_port = port;
        if (port != 0) shared_->status.state = PortMappingStatus::State::Working;
    }
    shared_->wake.notify_all();
}

PortMappingStatus PortMapper::status() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->status;
}

void PortMapper::stop(std::chrono::milliseconds budget) {
    if (!thread_.joinable()) return;
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    shared_->wake.notify_all();
    const bool finished = shared_->wake.wait_for(lock, budget, [&] { return shared_->finished; });
    lock.unlock();
    if (finished) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

void PortMapper::run(const std::shared_ptr<Shared>& shared) {
    PortMappingPlan::Clock::time_point next = PortMappingPlan::Clock::time_point::max();
    for (;;) {
        {
            std::unique_lock lock(shared->mutex);
            const auto woken = [&] { return shared->stopping || shared->new_port.has_value(); };
            if (next == PortMappingPlan::Clock::time_point::max()) {
                shared->wake.wait(lock, woken);
            } else {
                shared->wake.wait_until(lock, next, woken);
            }
            if (shared->stopping) break;
            if (shared->new_port) {
                shared->plan.set_port(*shared->new_port);
                shared->new_port.reset();
            }
        }
        // The gateway round trips run outside the lock.
        next = shared->plan.step(PortMappingPlan::Clock::now());
        std::lock_guard lock(shared->mutex);
        if (!shared->new_port) shared->status = shared->plan.status();
    }
    shared->plan.remove_all();
    std::lock_guard lock(shared->mutex);
    shared->finished = true;
    shared->wake.notify_all();
}

}  // namespace velmora
