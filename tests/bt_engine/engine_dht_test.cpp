// The engine asks the DHT for its active tasks, in turns.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "bt_engine/dht/dht_service.hpp"
#include "bt_engine/engine.hpp"
#include "bt_engine/torrent/runtime.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

struct FakeDht : DhtService {
    std::mutex mutex;
    std::vector<InfoHashBytes> asked;
    void lookup(const InfoHashBytes& hash, std::weak_ptr<TorrentRuntime> runtime) override {
        std::lock_guard lock(mutex);
        asked.push_back(hash);
        if (auto r = runtime.lock()) {
            RuntimeLock l(*r);
            r->dht.looked_up = true;
            r->dht.searching = false;
            r->dht.peers_found = 3;
        }
    }
    void ping_node(const SocketAddress&) override {}
    size_t node_count() const override { return 12; }
    void stop() override {}
};

TorrentItem task(const std::string& id, uint8_t hash, TorrentStatus status) {
    TorrentItem item;
    item.id = id;
    item.info_hash_bytes[0] = hash;
    item.status = status;
    item.save_dir = "/nonexistent-velmora-test";
    return item;
}

TEST(DhtEngine, ActiveTasksAreLookedUpOncePerIntervalAndShowTheDhtRow) {
    auto fake = std::make_shared<FakeDht>();
    EngineOptions options;
    options.start_dht = [fake](uint16_t, auto) { return fake; };
    {
        TransferEngine engine(0, options);
        EXPECT_TRUE(engine.dht_running());
        std::vector<TorrentItem> items = {task("a", 1, TorrentStatus::Paused),
                                          task("b", 2, TorrentStatus::Completed)};
        engine.engine_tick(items, 0);
        engine.engine_tick(items, 0);
        EXPECT_TRUE(fake->asked.empty()) << "paused and completed tasks are not looked up";
        EXPECT_FALSE(items[0].dht_status);

        items[0].status = TorrentStatus::Downloading;
        engine.engine_tick(items, 0);
        ASSERT_EQ(fake->asked.size(), 1u);
        EXPECT_EQ(fake->asked[0][0], 1);
        engine.engine_tick(items, 0);
        EXPECT_EQ(fake->asked.size(), 1u) << "not again within the interval";
        ASSERT_TRUE(items[0].dht_status);
        EXPECT_EQ(*items[0].dht_status, (DhtRowStatus{false, 12, 3}));

        engine.request_reannounce("a");
        engine.engine_tick(items, 0);
        EXPECT_EQ(fake->asked.size(), 2u) << "a re-announce looks up again at once";
        items[0].status = TorrentStatus::Paused;
        engine.engine_tick(items, 0);
    }
    TransferEngine plain(0);
    EXPECT_FALSE(plain.dht_running());
}

// What peers named by other peers are compared with (peer exchange).
TEST(EngineSelfAddresses, EveryVisitedRuntimeKnowsOurListeningAddresses) {
    TransferEngine engine(0, EngineOptions{});
    std::vector<TorrentItem> items = {task("a", 1, TorrentStatus::Paused)};
    engine.engine_tick(items, 51413);
    auto runtime = engine.runtime_of("a");
    ASSERT_NE(runtime, nullptr);
    RuntimeLock lock(*runtime);
    const auto& own = runtime->self_addresses;
    EXPECT_NE(std::find(own.begin(), own.end(), SocketAddress::v4(127, 0, 0, 1, 51413)), own.end());
    for (const SocketAddress& address : own) EXPECT_EQ(address.port, 51413);
}

// On the engine's clock: a running task is looked up again once the
// interval has passed, not a moment before.
TEST(DhtEngine, ActiveTasksAreLookedUpAgainWhenTheIntervalHasPassed) {
    auto fake = std::make_shared<FakeDht>();
    auto now = std::make_shared<SteadyClock::time_point>(SteadyClock::time_point{} + 1h);
    EngineOptions options;
    options.start_dht = [fake](uint16_t, auto) { return fake; };
    options.clock = [now] { return *now; };
    TransferEngine engine(0, options);
    std::vector<TorrentItem> items = {task("a", 1, TorrentStatus::Downloading)};
    engine.engine_tick(items, 0);
    ASSERT_EQ(fake->asked.size(), 1u);
    *now += dht_lookup_interval(false, 0) - std::chrono::milliseconds(1);
    engine.engine_tick(items, 0);
    EXPECT_EQ(fake->asked.size(), 1u);
    *now += std::chrono::milliseconds(1);
    engine.engine_tick(items, 0);
    EXPECT_EQ(fake->asked.size(), 2u);
    items[0].status = TorrentStatus::Paused;
    engine.engine_tick(items, 0);
}

// Lookups that run until the test ends them: the engine hands the node at
// most four at a time, and the task that waited longest goes next.
struct SlowDht : FakeDht {
    void lookup(const InfoHashBytes& hash, std::weak_ptr<TorrentRuntime>) override {
        std::lock_guard lock(mutex);
        asked.push_back(hash);
    }
};

TEST(DhtEngine, AtMostFourLookupsRunAndTasksTakeTurns) {
    auto fake = std::make_shared<SlowDht>();
    auto now = std::make_shared<SteadyClock::time_point>(SteadyClock::time_point{} + 1h);
    EngineOptions options;
    options.start_dht = [fake](uint16_t, auto) { return fake; };
    options.clock = [now] { return *now; };
    TransferEngine engine(0, options);
    std::vector<TorrentItem> items;
    for (uint8_t n = 1; n <= 6; ++n)
        items.push_back(task(std::string(1, char('a' + n - 1)), n, TorrentStatus::Downloading));
    auto asked = [&] {
        std::vector<int> hashes;
        for (const auto& hash : fake->asked) hashes.push_back(hash[0]);
        return hashes;
    };
    auto end_lookup = [&](const char* id) {
        auto runtime = engine.runtime_of(id);
        RuntimeLock lock(*runtime);
        runtime->dht.searching = false;
    };

    engine.engine_tick(items, 0);
    engine.engine_tick(items, 0);
    EXPECT_EQ(asked(), (std::vector<int>{1, 2, 3, 4}));
    end_lookup("b");
    *now += std::chrono::seconds(1);
    engine.engine_tick(items, 0);
    EXPECT_EQ(asked(), (std::vector<int>{1, 2, 3, 4, 5}));
    // "a" ends too; a minute later it is due again, but "f" has not had
    // its first turn yet.
    end_lookup("a");
    *now += dht_lookup_interval(false, 0);
    engine.engine_tick(items, 0);
    EXPECT_EQ(asked(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    for (auto& item : items) item.status = TorrentStatus::Paused;
    engine.engine_tick(items, 0);
}

}  // namespace
}  // namespace velmora
