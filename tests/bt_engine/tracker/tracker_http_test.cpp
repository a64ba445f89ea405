#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "bencode/bencode.hpp"
#include "bt_engine/net/http_client.hpp"
#include "bt_engine/tracker/tracker_task.hpp"
#include "testing/engine_settings.hpp"
#include "testing/fake_servers.hpp"

namespace velmora {
namespace {

using testing::FakeHttpServer;

class HttpTracker : public ::testing::Test {
  protected:
    // The fakes listen on loopback: the fixture's announces run without the
    // connect-time guard; the guard tests call velmora:: ones (every guard on).
    static Result<AnnounceResult, TrackerFailure> announce(const AnnounceRequest& r) {
        return velmora::announce(r, testing::loopback_guards());
    }
    static Result<AnnounceResult, TrackerFailure> http_announce(const AnnounceRequest& r) {
        return velmora::http_announce(r, testing::loopback_guards());
    }

    static AnnounceRequest request_for(const std::string& url) {
        AnnounceRequest r;
        r.url = url;
        r.info_hash.fill(0x41);
        r.peer_id.fill(0x42);
        r.port = 6881;
        r.uploaded = 1;
        r.downloaded = 2;
        r.left = 3;
        return r;
    }
    static std::string base(const FakeHttpServer& server) {
        return "http://127.0.0.1:" + std::to_string(server.port());
    }
};

TEST_F(HttpTracker, SendsTheQueryAndUserAgentAndReadsTheAnswer) {
    FakeHttpServer server([](const std::string&, int) {
        return FakeHttpServer::response(
            200,
            "d8:completei4e10:incompletei9e8:intervali30e5:peers6:\xC6\x33\x64\x07\x1A\xE1"
            "e");
    });
    ASSERT_TRUE(server.ok());
    const auto result = announce(
        request_for("  HTTP://127.0.0.1:" + std::to_string(server.port()) + "/announce?k=v \n"));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->seeders, 4u);
    EXPECT_EQ(result->leechers, 9u);
    EXPECT_EQ(result->interval, 60u);
    ASSERT_EQ(result->peers.size(), 1u);
    EXPECT_EQ(result->peers[0].to_string(), "198.51.100.7:6881");
    ASSERT_TRUE(result->self_address.has_value());
    EXPECT_EQ(result->self_address->to_string(), "127.0.0.1:6881");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].starts_with(
        "GET /announce?k=v&info_hash=AAAAAAAAAAAAAAAAAAAA&peer_id=BBBBBBBBBBBBBBBBBBBB"
        "&port=6881&uploaded=1&downloaded=2&left=3&compact=1&numwant=50 HTTP/1.1\r\n"))
        << requests[0];
    EXPECT_NE(requests[0].find("\r\nUser-Agent: VelmoraBitTorrent/1.1.0\r\n"), std::string::npos);
}

TEST_F(HttpTracker, BodyFieldsThroughTheWire) {
    struct Case {
        std::string body;
        uint32_t seeders, leechers, interval;
        size_t peers;
    };
    const Case cases[] = {
        {"d8:intervali61ee", 0, 0, 61, 0},
        {"d8:intervali-5ee", 0, 0, 1800, 0},
        {"d8:completei-3e10:incompletei2ee", 0, 2, 1800, 0},
        {"d14:failure reason4:nopee", 0, 0, 1800, 0},
        // 13 bytes of peers: two groups, the last byte ignored.
        {"d5:peers13:\xC6\x33\x64\x07\x1A\xE1\xC6\x33\x64\x08\x1A\xE1\xFF"
         "e",
         0, 0, 1800, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        FakeHttpServer server(
            [&](const std::string&, int) { return FakeHttpServer::response(200, c.body); });
        const auto result = http_announce(request_for(base(server) + "/a"));
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->seeders, c.seeders);
        EXPECT_EQ(result->leechers, c.leechers);
        EXPECT_EQ(result->interval, c.interval);
        EXPECT_EQ(result->peers.size(), c.peers);
    }
}

TEST_F(HttpTracker, BodyIsCutAt262144BytesAndThenFailsInTheDecoder) {
    std::string body = "d5:peers299980:" + std::string(299980, 'x') + "e";
    body.resize(300000, 'e');
    FakeHttpServer server(
        [&](const std::string&, int) { return FakeHttpServer::response(200, body); });
    const auto result = http_announce(request_for(base(server) + "/a"));
    ASSERT_FALSE(result.has_value());
    const std::vector<uint8_t> cut(body.begin(), body.begin() + 262144);
    EXPECT_EQ(result.error(),
              (TrackerFailure{TrackerError::Malformed, bencode_decode(cut).error()}));
}

TEST_F(HttpTracker, EmptyAndNonDictBodies) {
    FakeHttpServer empty([](const std::string&, int) { return FakeHttpServer::response(200, ""); });
    EXPECT_EQ(http_announce(request_for(base(empty) + "/a")).error().kind, TrackerError::EmptyBody);
    FakeHttpServer list(
        [](const std::string&, int) { return FakeHttpServer::response(200, "le"); });
    EXPECT_EQ(http_announce(request_for(base(list) + "/a")).error().kind,
              TrackerError::NotDictionary);
}

TEST_F(HttpTracker, StatusesFromFourHundredFail) {
    for (int status : {400, 404, 500, 503}) {
        SCOPED_TRACE(status);
        FakeHttpServer server(
            [&](const std::string&, int) { return FakeHttpServer::response(status, "de"); });
        EXPECT_EQ(http_announce(request_for(base(server) + "/a")).error().kind,
                  TrackerError::HttpConnectFailed);
    }
}

TEST_F(HttpTracker, FollowsFiveRedirectsButNotSix) {
    for (int redirects : {5, 6}) {
        SCOPED_TRACE(redirects);
        FakeHttpServer server([&](const std::string&, int index) {
            if (index < redirects) {
                return FakeHttpServer::response(302, "",
                                                "Location: /hop" + std::to_string(index) + "\r\n");
            }
            return FakeHttpServer::response(200, "d8:completei1ee");
        });
        const auto result = http_announce(request_for(base(server) + "/a"));
        if (redirects == 5) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(result->seeders, 1u);
            EXPECT_TRUE(server.requests().back().starts_with("GET /hop4 "));
        } else {
            EXPECT_EQ(result.error().kind, TrackerError::HttpConnectFailed);
        }
    }
}

TEST_F(HttpTracker, RefusedConnectionAndUnsupportedScheme) {
    uint16_t port = 0;
    {
        FakeHttpServer gone([](const std::string&, int) { return std::string(); });
        port = gone.port();
    }
    EXPECT_EQ(announce(request_for("http://127.0.0.1:" + std::to_string(port) + "/a")).error().kind,
              TrackerError::HttpConnectFailed);
    EXPECT_EQ(announce(request_for("ftp://198.51.100.7/a")).error().kind,
              TrackerError::UnsupportedScheme);
    EXPECT_EQ(announce(request_for("wss://198.51.100.7/a")).error().kind,
              TrackerError::UnsupportedScheme);
}

// ---- The connect-time address guard ----

TEST_F(HttpTracker, GuardRefusesATrackerOnLoopback) {
    FakeHttpServer server(
        [](const std::string&, int) { return FakeHttpServer::response(200, "de"); });
    EXPECT_EQ(velmora::http_announce(request_for(base(server) + "/a")).error().kind,
              TrackerError::HttpConnectFailed);
    EXPECT_TRUE(server.requests().empty());
}

// A tracker on an allowed lab address that redirects to 127.0.0.1: the
// redirect target is refused at connect time. Runs on a thread of its own in
// a fresh network namespace (root only), where the lab address lives on lo.
TEST_F(HttpTracker, GuardRefusesARedirectToLoopback) {
    bool skipped = false;
    std::optional<TrackerError> outcome;
    size_t loopback_requests = 0;
    size_t lab_requests = 0;
    std::thread lab([&] {
        if (unshare(CLONE_NEWNET) != 0 ||
            std::system("ip link set lo up && ip addr add 198.51.100.2/32 dev lo 2>/dev/null") !=
                0) {
            skipped = true;
            return;
        }
        FakeHttpServer local(
            [](const std::string&, int) { return FakeHttpServer::response(200, "de"); });
        const std::string target = "http://127.0.0.1:" + std::to_string(local.port()) + "/announce";
        FakeHttpServer lab_tracker(
            [&](const std::string&, int) {
                return FakeHttpServer::response(302, "", "Location: " + target + "\r\n");
            },
            "198.51.100.2");
        const auto result = velmora::http_announce(
            request_for("http://198.51.100.2:" + std::to_string(lab_tracker.port()) + "/announce"));
        if (!result) outcome = result.error().kind;
        lab_requests = lab_tracker.requests().size();
        loopback_requests = local.requests().size();
    });
    lab.join();
    if (skipped) GTEST_SKIP() << "needs root and iproute2 for a network namespace";
    EXPECT_EQ(outcome, TrackerError::HttpConnectFailed);
    EXPECT_EQ(lab_requests, 1u);
    EXPECT_EQ(loopback_requests, 0u);
}

}  // namespace
}  // namespace velmora
