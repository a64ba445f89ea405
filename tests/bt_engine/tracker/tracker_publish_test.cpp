#include <gtest/gtest.h>

#include <memory>

#include "bt_engine/torrent/runtime.hpp"
#include "bt_engine/tracker/tracker_task.hpp"

namespace velmora {
namespace {

AnnounceResult result_with(std::vector<SocketAddress> peers, uint32_t seeders = 3,
                           uint32_t leechers = 4) {
    AnnounceResult r;
    r.seeders = seeders;
    r.leechers = leechers;
    r.interval = 900;
    r.peers = std::move(peers);
    return r;
}

SocketAddress lab(uint8_t last, uint16_t port) {
    return SocketAddress::v4(198, 51, 100, last, port);
}

TEST(TrackerPublish, SuccessAppendsTheUpdateForItsIndex) {
    TorrentRuntime runtime;
    publish_announce(runtime, 2, result_with({}, 12, 345));
    ASSERT_EQ(runtime.tracker_updates.size(), 1u);
    const TrackerUpdate& u = runtime.tracker_updates[0];
    EXPECT_EQ(u.report, (TrackerReport{std::nullopt, 12, 345}));
    EXPECT_EQ(u.tracker_index, 2u);
    EXPECT_EQ(u.next_announce_sec, 900u);
}

TEST(TrackerPublish, FailureAppendsTheFailureAndFiveMinutes) {
    TorrentRuntime runtime;
    runtime.candidates.add(lab(9, 1), SteadyClock::now());
    publish_announce(runtime, 1, tracker_fail(TrackerError::UdpConnectFailed));
    ASSERT_EQ(runtime.tracker_updates.size(), 1u);
    const TrackerUpdate& u = runtime.tracker_updates[0];
    EXPECT_EQ(u.report, (TrackerReport{TrackerFailure{TrackerError::UdpConnectFailed, {}}, 0, 0}));
    EXPECT_EQ(u.tracker_index, 1u);
    EXPECT_EQ(u.next_announce_sec, 300u);
    EXPECT_EQ(runtime.candidates.size(), 1u);
}

TEST(TrackerPublish, BansMatchTheIpWhateverThePortAndDuplicatesAreSkipped) {
    TorrentRuntime runtime;
    runtime.banned_peers = {"198.51.100.7"};
    runtime.candidates.add(lab(5, 6881), SteadyClock::now());
    publish_announce(runtime, 0,
                     result_with({lab(7, 6881), lab(7, 51413), lab(5, 6881), lab(5, 6882),
                                  lab(6, 1), lab(6, 1)}));
    const std::vector<SocketAddress> expected = {lab(5, 6881), lab(5, 6882), lab(6, 1)};
    EXPECT_EQ(runtime.candidates.addresses(), expected);
}

TEST(TrackerPublish, OurOwnListeningAddressIsNotQueued) {
    TorrentRuntime runtime;
    auto result = result_with({lab(1, 51413), lab(1, 6881), lab(4, 51413)});
    result.self_address = lab(1, 51413);
    publish_announce(runtime, 0, result);
    const std::vector<SocketAddress> expected = {lab(1, 6881), lab(4, 51413)};
    EXPECT_EQ(runtime.candidates.addresses(), expected);
}

TEST(TrackerPublish, CandidatesNeverExceedTheirBound) {
    TorrentRuntime runtime;
    const size_t full = CandidateList::kMaxCandidates;
    for (size_t i = 0; i + 1 < full; ++i)
        runtime.candidates.add(lab(uint8_t(10 + i / 60000), uint16_t(1000 + i % 60000)),
                               SteadyClock::now());
    publish_announce(runtime, 0, result_with({lab(200, 1), lab(200, 2)}));
    ASSERT_EQ(runtime.candidates.size(), full);
    EXPECT_EQ(runtime.candidates.addresses().back(), lab(200, 1));

    publish_announce(runtime, 0, result_with({lab(201, 1)}));
    EXPECT_EQ(runtime.candidates.size(), full);
    EXPECT_EQ(runtime.tracker_updates.size(), 2u);  // the answer still counts as a success
    EXPECT_FALSE(runtime.tracker_updates[1].report.failure);
}

TEST(TrackerPublish, PoisonedRuntimeDropsTheResult) {
    TorrentRuntime runtime;
    runtime.poisoned = true;
    publish_announce(runtime, 0, result_with({lab(1, 1)}));
    EXPECT_TRUE(runtime.tracker_updates.empty());
    EXPECT_TRUE(runtime.candidates.empty());
}

TEST(TrackerPublish, TrackerTaskPublishesItsAnnounce) {
    auto runtime = std::make_shared<TorrentRuntime>();
    AnnounceRequest request;
    request.url = "gopher://198.51.100.7/";
    request.tracker_index = 4;
    EXPECT_FALSE(tracker_task(request, runtime));
    ASSERT_EQ(runtime->tracker_updates.size(), 1u);
    EXPECT_EQ(runtime->tracker_updates[0].report.failure,
              (TrackerFailure{TrackerError::UnsupportedScheme, {}}));
    EXPECT_EQ(runtime->tracker_updates[0].tracker_index, 4u);
}

}  // namespace
}  // namespace velmora
