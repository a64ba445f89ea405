#include "bt_engine/net/port_mapping.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "testing/wait.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using State = PortMappingStatus::State;

// Answers from a queue (the last answer repeats) and records every call.
class FakeGateway final : public PortMappingGateway {
  public:
    FakeGateway(const char* name, std::vector<std::string>& log) : name_(name), log_(log) {}
    const char* name() const override { return name_; }
    MappingResult add(uint16_t port, MappingProtocol protocol, uint32_t lifetime) override {
        std::lock_guard lock(mutex_);
        log_.push_back(std::string(name_) + " add " + std::to_string(port) +
                       (protocol == MappingProtocol::Tcp ? " TCP" : " UDP"));
        MappingResult r = answers_.empty() ? MappingResult{} : answers_.front();
        if (answers_.size() > 1) answers_.pop_front();
        if (r.failure == MappingFailure::None) {
            r.external_port = port;
            if (r.lifetime_seconds == 1) r.lifetime_seconds = lifetime;  // echo what was asked
        }
        return r;
    }
    void remove(uint16_t port, MappingProtocol protocol) override {
        std::lock_guard lock(mutex_);
        log_.push_back(std::string(name_) + " remove " + std::to_string(port) +
                       (protocol == MappingProtocol::Tcp ? " TCP" : " UDP"));
    }
    void answer(std::initializer_list<MappingResult> answers) { answers_.assign(answers); }

  private:
    const char* name_;
    std::vector<std::string>& log_;
    std::deque<MappingResult> answers_{MappingResult{MappingFailure::None, 0, 1, 0, "203.0.113.9"}};
    std::mutex mutex_;
};

const MappingResult kNoGateway{MappingFailure::NoGateway, 0, 0, 0, ""};
const MappingResult kRefused{MappingFailure::Refused, 718, 0, 0, ""};
const MappingResult kPermanent{MappingFailure::None, 0, 0, 0, ""};

struct Lab {
    std::vector<std::string> log;
    FakeGateway upnp{"UPnP", log};
    FakeGateway natpmp{"NAT-PMP", log};
    PortMappingPlan plan{{&upnp, &natpmp}};
    PortMappingPlan::Clock::time_point t0{};

    std::vector<std::string> take_log() { return std::exchange(log, {}); }
};

// ---- Which gateway maps the port ----
TEST(PortMappingPlan, TriesUpnpThenNatPmpAndReportsTheLastFailure) {
    struct Case {
        const char* name;
        MappingResult upnp;
        MappingResult natpmp;
        State state;
        const char* method;
        MappingFailure failure;
    };
    const MappingResult ok{MappingFailure::None, 0, 1, 0, "203.0.113.9"};
    const Case cases[] = {
        {"UPnP maps", ok, ok, State::Mapped, "UPnP", MappingFailure::None},
        {"no IGD, NAT-PMP maps", kNoGateway, ok, State::Mapped, "NAT-PMP", MappingFailure::None},
        {"both fail", kNoGateway, kRefused, State::Failed, "", MappingFailure::Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lab lab;
        lab.upnp.answer({c.upnp});
        lab.natpmp.answer({c.natpmp});
        lab.plan.set_port(6881);
        lab.plan.step(lab.t0);
        EXPECT_EQ(lab.plan.status().state, c.state);
        EXPECT_EQ(lab.plan.status().method, c.method);
        EXPECT_EQ(lab.plan.status().failure, c.failure);
        if (c.state == State::Mapped) {
            EXPECT_EQ(lab.plan.status().external_port, 6881);
            EXPECT_EQ(lab.log.back(), std::string(c.method) + " add 6881 UDP");
        }
    }
}

TEST(PortMappingPlan, RenewsAtHalfTheLeaseAndRetriesAFailureLater) {
    Lab lab;
    lab.plan.set_port(6881);
    EXPECT_EQ(lab.plan.step(lab.t0), lab.t0 + 1800s);
    EXPECT_EQ(lab.take_log(), (std::vector<std::string>{"UPnP add 6881 TCP", "UPnP add 6881 UDP"}));
    EXPECT_EQ(lab.plan.step(lab.t0 + 1799s), lab.t0 + 1800s);
    EXPECT_TRUE(lab.log.empty());

    // The renewal fails everywhere: retried ten minutes later.
    lab.upnp.answer({kNoGateway});
    lab.natpmp.answer({kNoGateway});
    EXPECT_EQ(lab.plan.step(lab.t0 + 1800s), lab.t0 + 1800s + kMappingRetryAfterFailure);
    EXPECT_EQ(lab.plan.status().state, State::Failed);

    // A router that maps only without a lifetime is still asked again.
    lab.upnp.answer({kPermanent});
    const auto back = lab.t0 + 1800s + kMappingRetryAfterFailure;
    EXPECT_EQ(lab.plan.step(back), back + 20min);
    EXPECT_EQ(lab.plan.status().state, State::Mapped);
}

TEST(PortMappingPlan, AMovedOrStoppedPortIsDeletedFromTheGatewayThatMappedIt) {
    Lab lab;
    lab.upnp.answer({kNoGateway});
    lab.plan.set_port(6881);
    lab.plan.step(lab.t0);
    lab.take_log();

    lab.plan.set_port(7000);
    lab.plan.step(lab.t0 + 1s);
    EXPECT_EQ(lab.take_log(),
              (std::vector<std::string>{"NAT-PMP remove 6881 TCP", "NAT-PMP remove 6881 UDP",
                                        "NAT-PMP add 7000 TCP", "NAT-PMP add 7000 UDP"}));
    lab.plan.set_port(0);
    EXPECT_EQ(lab.plan.step(lab.t0 + 2s), PortMappingPlan::Clock::time_point::max());
    EXPECT_EQ(lab.take_log(),
              (std::vector<std::string>{"NAT-PMP remove 7000 TCP", "NAT-PMP remove 7000 UDP"}));
    EXPECT_EQ(lab.plan.status().state, State::Off);
}

TEST(PortMapper, MapsOnItsThreadAndDeletesWhenStopped) {
    std::vector<std::string> log;
    auto gateway = std::make_unique<FakeGateway>("UPnP", log);
    std::vector<std::unique_ptr<PortMappingGateway>> gateways;
    gateways.push_back(std::move(gateway));
    PortMapper mapper(std::move(gateways));
    mapper.set_port(6881);
    ASSERT_TRUE(testing::wait_until([&] { return mapper.status().state == State::Mapped; }, 5s));
    EXPECT_EQ(mapper.status().external_address, "203.0.113.9");
    mapper.stop();
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[log.size() - 2], "UPnP remove 6881 TCP");
    EXPECT_EQ(log.back(), "UPnP remove 6881 UDP");
}

// A router that stops answering while the mappings are deleted does not
// hold the caller past its budget (the client's exit waits for it).
TEST(PortMapper, StopLeavesAHungRouterToTheThread) {
    struct HungOnRemove final : PortMappingGateway {
        std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
        const char* name() const override { return "UPnP"; }
        MappingResult add(uint16_t port, MappingProtocol, uint32_t) override {
            return {MappingFailure::None, 0, 3600, port, ""};
        }
        void remove(uint16_t, MappingProtocol) override {
            for (int i = 0; i < 5000 && !release->load(); ++i) std::this_thread::sleep_for(1ms);
        }
    };
    auto gateway = std::make_unique<HungOnRemove>();
    const auto release = gateway->release;
    std::vector<std::unique_ptr<PortMappingGateway>> gateways;
    gateways.push_back(std::move(gateway));
    auto mapper = std::make_unique<PortMapper>(std::move(gateways));
    mapper->set_port(6881);
    ASSERT_TRUE(testing::wait_until([&] { return mapper->status().state == State::Mapped; }, 5s));
    mapper->stop(50ms);  // returns although remove() is still waiting
    mapper.reset();
    release->store(true);
}

// Against the router of tests/e2e/port_mapping_test.sh, which runs this
// test inside its client namespace with VELMORA_GATEWAY_LAB naming the
// protocol; skipped elsewhere. The script reads what the router logged.
TEST(PortMappingLab, MapsRenewsAndDeletesOnTheLabRouter) {
    const char* lab = std::getenv("VELMORA_GATEWAY_LAB");
    if (lab == nullptr) GTEST_SKIP() << "only inside the port mapping lab";
    const bool upnp = std::string_view(lab) == "upnp";
    std::unique_ptr<PortMappingGateway> gateway =
        upnp ? make_upnp_gateway(2s) : make_natpmp_gateway(2s);
    PortMappingPlan plan({gateway.get()});
    plan.set_port(6881);
    const PortMappingPlan::Clock::time_point t0{};
    const auto renewal = plan.step(t0);
    ASSERT_EQ(plan.status().state, State::Mapped)
        << int(plan.status().failure) << " " << plan.status().code;
    EXPECT_EQ(plan.status().method, upnp ? "UPnP" : "NAT-PMP");
    EXPECT_EQ(plan.status().external_port, 6881);
    EXPECT_EQ(plan.status().external_address, "203.0.113.1");
    EXPECT_EQ(renewal, t0 + std::chrono::seconds(kMappingLifetimeSeconds / 2));
    plan.step(renewal);
    EXPECT_EQ(plan.status().state, State::Mapped);
    plan.remove_all();
}

}  // namespace
}  // namespace velmora
