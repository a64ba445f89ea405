#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "bt_engine/engine.hpp"
#include "testing/wait.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Records what the engine's mapper asks of the router.
struct RouterLog {
    std::mutex mutex;
    std::vector<std::string> calls;

    void add(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    bool has(const std::string& call) {
        std::lock_guard lock(mutex);
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
};

class LoggingGateway final : public PortMappingGateway {
  public:
    explicit LoggingGateway(std::shared_ptr<RouterLog> log) : log_(std::move(log)) {}
    const char* name() const override { return "UPnP"; }
    MappingResult add(uint16_t port, MappingProtocol protocol, uint32_t lifetime) override {
        log_->add("add " + std::to_string(port) +
                  (protocol == MappingProtocol::Tcp ? " TCP" : " UDP"));
        return {MappingFailure::None, 0, lifetime, port, ""};
    }
    void remove(uint16_t port, MappingProtocol protocol) override {
        log_->add("remove " + std::to_string(port) +
                  (protocol == MappingProtocol::Tcp ? " TCP" : " UDP"));
    }

  private:
    std::shared_ptr<RouterLog> log_;
};

TEST(EnginePortMapping, FollowsTheSettingAndTheListenPort) {
    auto log = std::make_shared<RouterLog>();
    int mappers = 0;
    EngineOptions options;
    options.start_port_mapper = [&] {
        ++mappers;
        std::vector<std::unique_ptr<PortMappingGateway>> gateways;
        gateways.push_back(std::make_unique<LoggingGateway>(log));
        return std::make_unique<PortMapper>(std::move(gateways));
    };
    TransferEngine engine(0, std::move(options));
    std::vector<TorrentItem> none;

    engine.engine_tick(none, 6881);
    EXPECT_EQ(mappers, 0) << "off until the setting says otherwise";
    EXPECT_EQ(engine.port_mapping_status().state, PortMappingStatus::State::Off);

    engine.set_port_mapping(true);
    engine.engine_tick(none, 6881);
    ASSERT_TRUE(testing::wait_until(
        [&] { return engine.port_mapping_status().state == PortMappingStatus::State::Mapped; },
        5s));
    EXPECT_EQ(engine.port_mapping_status().external_port, 6881);

    engine.engine_tick(none, 7000);
    ASSERT_TRUE(testing::wait_until([&] { return log->has("add 7000 UDP"); }, 5s));
    EXPECT_TRUE(log->has("remove 6881 TCP"));

    engine.set_port_mapping(false);
    engine.engine_tick(none, 7000);
    ASSERT_TRUE(testing::wait_until([&] { return log->has("remove 7000 UDP"); }, 5s));
    EXPECT_EQ(mappers, 1);
}

TEST(EnginePortMapping, NotAskedForWhileAnInterfaceIsNamed) {
    int mappers = 0;
    EngineOptions options;
    options.start_port_mapper = [&] {
        ++mappers;
        return std::make_unique<PortMapper>(std::vector<std::unique_ptr<PortMappingGateway>>{});
    };
    auto binding = std::make_shared<NetworkBinding>("lo");
    options.binding = binding;
    TransferEngine engine(0, std::move(options));
    std::vector<TorrentItem> none;
    engine.set_port_mapping(true);
    engine.engine_tick(none, 6881);
    EXPECT_EQ(mappers, 0);
    binding->set_interface("");
    engine.engine_tick(none, 6881);
    EXPECT_EQ(mappers, 1);
}

}  // namespace
}  // namespace velmora
