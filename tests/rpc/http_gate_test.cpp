// The HTTP rules of the remote-control server, driven without sockets.
#include "rpc/http_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rpc/base64.hpp"
#include "rpc/password.hpp"

namespace velmora::rpc {
namespace {

using Clock = HttpGate::Clock;

const std::string kSession = "0123456789abcdef";

std::string basic(const std::string& user, const std::string& password) {
    std::string pair = user + ":" + password;
    return "Basic " +
           base64_encode(std::span(reinterpret_cast<const uint8_t*>(pair.data()), pair.size()));
}

// A cheap hash (few iterations) keeps the table fast; the scheme is the same.
const std::string& test_hash() {
    static const std::string hash = *hash_password("s3cret", 10);
    return hash;
}

HttpRequest rpc_request(std::vector<std::pair<std::string, std::string>> headers) {
    HttpRequest r;
    r.method = "POST";
    r.path = std::string(kRpcPath);
    r.peer = "192.0.2.7";
    r.body = R"({"method":"session-get"})";
    r.headers = std::move(headers);
    return r;
}

struct GateCase {
    const char* what;
    bool with_user;
    HttpRequest request;
    int status;  // 0: handed to the methods
    Route route = Route::Respond;
};

TEST(HttpGate, AnswersEachRequestByTheRules) {
    const std::string session{kSession};
    const std::vector<GateCase> cases = {
        // ---- Host header (DNS rebinding) ----
        {"whitelisted host with port", false,
         rpc_request({{"host", "localhost:9091"}, {"x-transmission-session-id", session}}), 0,
         Route::Rpc},
        {"IPv4 literal", false,
         rpc_request({{"host", "192.0.2.1:9091"}, {"x-transmission-session-id", session}}), 0,
         Route::Rpc},
        {"IPv6 literal", false,
         rpc_request({{"host", "[::1]:9091"}, {"x-transmission-session-id", session}}), 0,
         Route::Rpc},
        {"host name not whitelisted", false,
         rpc_request({{"host", "evil.example:9091"}, {"x-transmission-session-id", session}}), 421},
        {"no host header", false, rpc_request({{"x-transmission-session-id", session}}), 421},
        {"case of the host name", false,
         rpc_request({{"host", "LocalHost"}, {"x-transmission-session-id", session}}), 0,
         Route::Rpc},
        // ---- Session id (CSRF) ----
        {"no session id", false, rpc_request({{"host", "localhost"}}), 409},
        {"stale session id", false,
         rpc_request({{"host", "localhost"}, {"x-transmission-session-id", "old"}}), 409},
        // ---- Basic authentication ----
        {"right password", true,
         rpc_request({{"host", "localhost"},
                      {"authorization", basic("admin", "s3cret")},
                      {"x-transmission-session-id", session}}),
         0, Route::Rpc},
        {"right password, no session id: auth first, then 409", true,
         rpc_request({{"host", "localhost"}, {"authorization", basic("admin", "s3cret")}}), 409},
        {"wrong password", true,
         rpc_request({{"host", "localhost"},
                      {"authorization", basic("admin", "nope")},
                      {"x-transmission-session-id", session}}),
         401},
        {"wrong user", true,
         rpc_request({{"host", "localhost"},
                      {"authorization", basic("root", "s3cret")},
                      {"x-transmission-session-id", session}}),
         401},
        {"no credentials", true,
         rpc_request({{"host", "localhost"}, {"x-transmission-session-id", session}}), 401},
        {"not base64", true,
         rpc_request({{"host", "localhost"},
                      {"authorization", "Basic !!!"},
                      {"x-transmission-session-id", session}}),
         401},
        {"another scheme", true,
         rpc_request({{"host", "localhost"},
                      {"authorization", "Bearer abc"},
                      {"x-transmission-session-id", session}}),
         401},
    };
    for (const GateCase& c : cases) {
        GateSettings settings{c.with_user ? "admin" : "",
                              c.with_user ? test_hash() : "",
                              {"localhost", "127.0.0.1", "::1"}};
        HttpGate gate(settings, kSession);
        GateVerdict verdict = gate.check(c.request, Clock::now());
        EXPECT_EQ(verdict.route, c.route) << c.what;
        if (c.route == Route::Respond) {
            EXPECT_EQ(verdict.response.status, c.status) << c.what;
        }
    }
}

TEST(HttpGate, TheConflictAnswerCarriesTheSessionId) {
    HttpGate gate({"", "", {"localhost"}}, kSession);
    GateVerdict verdict = gate.check(rpc_request({{"host", "localhost"}}), Clock::now());
    ASSERT_EQ(verdict.response.status, 409);
    bool found = false;
    for (const auto& [name, value] : verdict.response.headers)
        found |= name == kSessionHeader && value == kSession;
    EXPECT_TRUE(found);
    auto answer = gate.rpc_response("{}");
    EXPECT_EQ(answer.headers.at(0).second, kSession);
}

TEST(HttpGate, LimitsAndPaths) {
    HttpGate gate({"", "", {"localhost"}}, kSession);
    const auto now = Clock::now();
    HttpRequest big_headers =
        rpc_request({{"host", "localhost"}, {"x-transmission-session-id", kSession}});
    big_headers.header_bytes = kMaxHeaderBytes + 1;
    EXPECT_EQ(gate.check(big_headers, now).response.status, 431);

    HttpRequest big_body =
        rpc_request({{"host", "localhost"}, {"x-transmission-session-id", kSession}});
    big_body.body_too_large = true;
    EXPECT_EQ(gate.check(big_body, now).response.status, 413);

    HttpRequest get = rpc_request({{"host", "localhost"}, {"x-transmission-session-id", kSession}});
    get.method = "GET";
    EXPECT_EQ(gate.check(get, now).response.status, 405);

    HttpRequest page = rpc_request({{"host", "localhost"}});
    page.method = "GET";
    page.path = "/";
    EXPECT_EQ(gate.check(page, now).route, Route::Page);
    page.path = "/etc/passwd";
    EXPECT_EQ(gate.check(page, now).response.status, 404);
    page.path = "/";
    page.headers = {{"host", "rebound.example"}};
    EXPECT_EQ(gate.check(page, now).response.status, 421);
}

TEST(HttpGate, WrongPasswordsAreDelayedAndThenBlockTheAddress) {
    HttpGate gate({"admin", test_hash(), {"localhost"}}, kSession);
    auto wrong = rpc_request({{"host", "localhost"},
                              {"authorization", basic("admin", "guess")},
                              {"x-transmission-session-id", kSession}});
    auto right = rpc_request({{"host", "localhost"},
                              {"authorization", basic("admin", "s3cret")},
                              {"x-transmission-session-id", kSession}});
    Clock::time_point t = Clock::now();
    for (size_t i = 0; i < kMaxAuthFailures; ++i) {
        GateVerdict v = gate.check(wrong, t + std::chrono::seconds(i));
        EXPECT_EQ(v.response.status, 401);
        EXPECT_EQ(v.response.delay, kAuthFailureDelay);
    }
    // Still allowed after ten failures...
    EXPECT_EQ(gate.check(right, t + std::chrono::seconds(10)).route, Route::Rpc);
    // ...the eleventh within the minute blocks the address, even for the right password.
    EXPECT_EQ(gate.check(wrong, t + std::chrono::seconds(11)).response.status, 403);
    EXPECT_EQ(gate.check(right, t + std::chrono::seconds(12)).response.status, 403);
    // Another address is not affected.
    HttpRequest elsewhere = right;
    elsewhere.peer = "192.0.2.8";
    EXPECT_EQ(gate.check(elsewhere, t + std::chrono::seconds(12)).route, Route::Rpc);
    // A minute later the block is over.
    EXPECT_EQ(gate.check(right, t + std::chrono::seconds(11) + kAuthBlockTime).route, Route::Rpc);
}

TEST(HttpGate, FailuresSpreadOverMoreThanAMinuteDoNotBlock) {
    HttpGate gate({"admin", test_hash(), {"localhost"}}, kSession);
    auto wrong = rpc_request({{"host", "localhost"},
                              {"authorization", basic("admin", "guess")},
                              {"x-transmission-session-id", kSession}});
    Clock::time_point t = Clock::now();
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(gate.check(wrong, t + std::chrono::seconds(7 * i)).response.status, 401) << i;
}

TEST(HttpGate, NewCredentialsApplyAtOnce) {
    HttpGate gate({"admin", test_hash(), {"localhost"}}, kSession);
    auto right = rpc_request({{"host", "localhost"},
                              {"authorization", basic("admin", "s3cret")},
                              {"x-transmission-session-id", kSession}});
    EXPECT_EQ(gate.check(right, Clock::now()).route, Route::Rpc);
    gate.update({"admin", *hash_password("other", 10), {"localhost"}});
    EXPECT_EQ(gate.check(right, Clock::now()).response.status, 401);
}

TEST(HostHeader, SplitsThePort) {
    EXPECT_EQ(host_of("Example.org:80"), "example.org");
    EXPECT_EQ(host_of("[::1]:9091"), "::1");
    EXPECT_EQ(host_of("::1"), "::1");
    EXPECT_EQ(host_of("localhost"), "localhost");
    EXPECT_TRUE(is_ip_literal("198.51.100.2"));
    EXPECT_FALSE(is_ip_literal("198.51.100.2.nip.io"));
}

// ---- Password hash ----

TEST(Password, VerifiesOnlyTheRightPassword) {
    auto hash = hash_password("correct horse", 1000);
    ASSERT_TRUE(hash);
    EXPECT_TRUE(hash->starts_with("pbkdf2-sha256$1000$"));
    EXPECT_EQ(hash->find("correct"), std::string::npos);
    EXPECT_TRUE(verify_password("correct horse", *hash));
    EXPECT_FALSE(verify_password("correct horse ", *hash));
    EXPECT_FALSE(verify_password("", *hash));
    // Salted: the same password hashes differently each time.
    EXPECT_NE(*hash, *hash_password("correct horse", 1000));
    for (const char* stored :
         {"", "plain", "pbkdf2-sha256$", "pbkdf2-sha256$0$00$00", "pbkdf2-sha256$99999999999$00$00",
          "pbkdf2-sha256$10$zz$00", "pbkdf2-sha256$10$00$"})
        EXPECT_FALSE(verify_password("", stored)) << stored;
}

// ---- Base64 ----

TEST(Base64, RoundTripsAndRefusesJunk) {
    for (std::string text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        std::vector<uint8_t> bytes(text.begin(), text.end());
        auto decoded = base64_decode(base64_encode(bytes));
        ASSERT_TRUE(decoded) << text;
        EXPECT_EQ(*decoded, bytes) << text;
    }
    EXPECT_EQ(base64_encode(std::vector<uint8_t>{'f', 'o', 'o', 'b'}), "Zm9vYg==");
    EXPECT_TRUE(base64_decode("Zm9v\nYmFy"));
    EXPECT_TRUE(base64_decode("Zm9vYg"));  // padding optional
    EXPECT_FALSE(base64_decode("Zm9v!"));
    EXPECT_FALSE(base64_decode("Z"));
    EXPECT_FALSE(base64_decode("Zm==9v"));
}

}  // namespace
}  // namespace velmora::rpc
