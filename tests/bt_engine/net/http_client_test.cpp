#include "bt_engine/net/http_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "testing/engine_settings.hpp"
#include "testing/fake_servers.hpp"

namespace velmora {
namespace {

using testing::FakeHttpServer;

class HttpAgentTest : public ::testing::Test {
  protected:
    static std::string url(const FakeHttpServer& s, const std::string& path = "/f") {
        return "http://127.0.0.1:" + std::to_string(s.port()) + path;
    }
};

TEST_F(HttpAgentTest, SendsHeadersAndStreamsTheBody) {
    FakeHttpServer server(
        [](const std::string&, int) { return FakeHttpServer::response(206, "0123456789"); });
    HttpAgent agent(testing::loopback_guards());
    HttpOptions options;
    options.headers = {"Range: bytes=0-9"};
    std::string body;
    auto r = agent.get(url(server), options, [&](std::span<const uint8_t> b) {
        body.append(b.begin(), b.end());
        return true;
    });
    ASSERT_TRUE(r.has_value()) << r.error().detail;
    EXPECT_EQ(r->status, 206);
    EXPECT_FALSE(r->stopped_by_sink);
    EXPECT_EQ(body, "0123456789");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("\r\nRange: bytes=0-9\r\n"), std::string::npos);
    EXPECT_NE(requests[0].find("\r\nUser-Agent: VelmoraBitTorrent/1.1.0\r\n"), std::string::npos);
}

TEST_F(HttpAgentTest, SinkStopsTheTransferAsSuccess) {
    FakeHttpServer server([](const std::string&, int) {
        return FakeHttpServer::response(200, std::string(500000, 'z'));
    });
    HttpAgent agent(testing::loopback_guards());
    size_t seen = 0;
    auto r = agent.get(url(server), {}, [&](std::span<const uint8_t> b) {
        seen += b.size();
        return false;
    });
    ASSERT_TRUE(r.has_value()) << r.error().detail;
    EXPECT_TRUE(r->stopped_by_sink);
    EXPECT_LT(seen, 500000u);
}

TEST_F(HttpAgentTest, ErrorKinds) {
    HttpAgent agent(testing::loopback_guards());
    auto ignore = [](std::span<const uint8_t>) { return true; };

    FakeHttpServer missing(
        [](const std::string&, int) { return FakeHttpServer::response(404, "nope"); });
    auto r = agent.get(url(missing), {}, ignore);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Status);
    EXPECT_EQ(r.error().status, 404);

    FakeHttpServer cut([](const std::string&, int) {
        return std::string(
            "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly ten..");
    });
    r = agent.get(url(cut), {}, ignore);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Body);

    FakeHttpServer to_ftp([](const std::string&, int) {
        return FakeHttpServer::response(302, "", "Location: ftp://198.51.100.9/file\r\n");
    });
    r = agent.get(url(to_ftp), {}, ignore);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Other);
    EXPECT_EQ(to_ftp.requests().size(), 1u);

    r = agent.get("file:///etc/passwd", {}, ignore);
    ASSERT_FALSE(r.has_value());
}

// The read wait ends a response that stalls; the total one a request that
// takes too long in all.
TEST_F(HttpAgentTest, ReadAndTotalTimeoutsEndAStalledResponse) {
    struct Case {
        const char* what;
        int server_sleep_ms;
        long read_timeout_ms;
        long total_timeout_ms;
    };
    const Case cases[] = {
        {"read", 2500, 1000, 0},
        {"total", 2000, 0, 500},
    };
    for (const Case& c : cases) {
        FakeHttpServer slow([&](const std::string&, int) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.server_sleep_ms));
            return FakeHttpServer::response(200, "late");
        });
        HttpAgent agent(testing::loopback_guards());
        HttpOptions options;
        options.read_timeout_ms = c.read_timeout_ms;  // 0: none
        options.total_timeout_ms = c.total_timeout_ms;
        auto r = agent.get(url(slow), options, [](std::span<const uint8_t>) { return true; });
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout) << c.what;
    }
}

TEST_F(HttpAgentTest, GuardBlocksLoopbackAddresses) {
    FakeHttpServer server(
        [](const std::string&, int) { return FakeHttpServer::response(200, "x"); });
    HttpAgent agent;  // the default policy: every guard on
    auto r = agent.get(url(server), {}, [](std::span<const uint8_t>) { return true; });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpErrorKind::BlockedAddress);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpAgentTest, AgentServesSeveralRequests) {
    FakeHttpServer server(
        [](const std::string& target, int) { return FakeHttpServer::response(200, target); });
    HttpAgent agent(testing::loopback_guards());
    for (int i = 0; i < 3; ++i) {
        std::string body;
        auto r =
            agent.get(url(server, "/n" + std::to_string(i)), {}, [&](std::span<const uint8_t> b) {
                body.append(b.begin(), b.end());
                return true;
            });
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(body, "/n" + std::to_string(i));
    }
}

}  // namespace
}  // namespace velmora
