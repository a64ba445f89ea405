#include "security/url_guard.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <string>

namespace velmora {
namespace {

struct UrlCase {
    // Held as a bare pointer, so it must outlive the test run; the rows use string literals, which
    // do.
    const char* url;
    UrlVerdict verdict;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of UrlCase. Without it a failing row would be shown as the raw bytes of the struct instead of
// its URL.
void PrintTo(const UrlCase& c, std::ostream* os) {
    *os << '"' << c.url << '"';
}

class UrlTable : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlTable, Verdict) {
    EXPECT_EQ(check_remote_url(GetParam().url), GetParam().verdict);
}

using V = UrlVerdict;

// Public addresses and everything outside the eight prefixes.
INSTANTIATE_TEST_SUITE_P(Allowed, UrlTable,
                         testing::Values(UrlCase{"http://198.51.100.7:6969/announce", V::Allowed},
                                         UrlCase{"https://198.51.100.7/announce", V::Allowed},
                                         UrlCase{"udp://203.0.113.5:1337", V::Allowed},
                                         UrlCase{"  http://198.51.100.7/a \u3000", V::Allowed},
                                         UrlCase{"http://", V::Allowed},
                                         UrlCase{"udp://", V::Allowed},
                                         UrlCase{"http://172.16.0.1/", V::Allowed},
                                         UrlCase{"http://[2001:db8::1]/", V::Allowed},
                                         UrlCase{"http://tracker.example/announce", V::Allowed},
                                         UrlCase{"http://0.1.2.3/", V::Allowed},
                                         UrlCase{"http://[::2]/", V::Allowed},
                                         UrlCase{"http://[::ffff:198.51.100.7]/", V::Allowed},
                                         UrlCase{"http://3325256711/", V::Allowed},  // 198.51.100.7
                                         UrlCase{"http://11.0.0.1/", V::Allowed},
                                         UrlCase{"http://[fec0::1]/", V::Allowed}));

// The eight textual prefixes, case-insensitively.
INSTANTIATE_TEST_SUITE_P(Prefixes, UrlTable,
                         testing::Values(UrlCase{"HTTP://LOCALHOST/announce", V::BlockedInternal},
                                         UrlCase{"http://localhost.example/", V::BlockedInternal},
                                         UrlCase{"http://10.example/", V::BlockedInternal},
                                         UrlCase{"http://127.0.0.1:8080/announce",
                                                 V::BlockedInternal},
                                         UrlCase{"http://10.1.2.3/", V::BlockedInternal},
                                         UrlCase{"http://192.168.0.1/", V::BlockedInternal},
                                         UrlCase{"http://169.254.1.1/", V::BlockedInternal},
                                         UrlCase{"http://0.0.0.0/", V::BlockedInternal},
                                         UrlCase{"http://0.0.0.01/", V::BlockedInternal},
                                         UrlCase{"http://[::1]:6969/announce", V::BlockedInternal},
                                         UrlCase{"http://[fe80::1]/", V::BlockedInternal},
                                         UrlCase{"udp://[::1", V::BlockedInternal}));

// Characters that disguise the host refuse the URL wherever they stand.
INSTANTIATE_TEST_SUITE_P(Disguise, UrlTable,
                         testing::Values(UrlCase{"http://user@198.51.100.7/", V::BlockedInternal},
                                         UrlCase{"http://198.51.100.7/a b", V::BlockedInternal},
                                         UrlCase{"http://198.51.100.7/?x=a@b",
                                                 V::BlockedInternal}));

// Empty, blank and other schemes.
INSTANTIATE_TEST_SUITE_P(Scheme, UrlTable,
                         testing::Values(UrlCase{"ftp://198.51.100.7/", V::BadScheme},
                                         UrlCase{"wss://198.51.100.7/", V::BadScheme},
                                         UrlCase{"magnet:?xt=urn:btih:abc", V::BadScheme},
                                         UrlCase{"", V::BadScheme},
                                         UrlCase{" \t\u3000", V::BadScheme},
                                         UrlCase{"http:/127.0.0.1", V::BadScheme},
                                         UrlCase{"ftp://127.0.0.1/", V::BadScheme}));

// Other spellings of blocked addresses, as the resolver and libcurl read them.
INSTANTIATE_TEST_SUITE_P(
    NumericSpellings, UrlTable,
    testing::Values(UrlCase{"http://2130706433/", V::BlockedInternal},
                    UrlCase{"http://0x7f000001/", V::BlockedInternal},
                    UrlCase{"http://0X7F000001:80/a", V::BlockedInternal},
                    UrlCase{"http://0177.0.0.1/", V::BlockedInternal},
                    UrlCase{"http://0x7f.1/", V::BlockedInternal},
                    UrlCase{"http://127.1/", V::BlockedInternal},
                    UrlCase{"http://2130706433./", V::BlockedInternal},
                    UrlCase{"http://012.1.2.3/", V::BlockedInternal},        // 10.1.2.3
                    UrlCase{"http://0xc0a80001/", V::BlockedInternal},       // 192.168.0.1
                    UrlCase{"http://2851995905/", V::BlockedInternal},       // 169.254.0.1
                    UrlCase{"http://0/", V::BlockedInternal},                // 0.0.0.0
                    UrlCase{"http://0x0.0/", V::BlockedInternal},            // 0.0.0.0
                    UrlCase{"http://2130706433?x=1", V::BlockedInternal},    // host ends at "?"
                    UrlCase{"http://2130706433#f", V::BlockedInternal},      // host ends at "#"
                    UrlCase{"http://%31%32%37.0.0.1/", V::BlockedInternal},  // percent-encoded host
                    UrlCase{"http://%6cocalhost/", V::BlockedInternal},
                    UrlCase{"http://[::ffff:127.0.0.1]/", V::BlockedInternal},
                    UrlCase{"http://[::ffff:7f00:1]/", V::BlockedInternal},
                    UrlCase{"http://[::ffff:10.0.0.1]:80/", V::BlockedInternal},
                    UrlCase{"http://[::127.0.0.1]/", V::BlockedInternal},
                    UrlCase{"http://[0:0:0:0:0:0:0:1]/", V::BlockedInternal},
                    UrlCase{"http://[::]/", V::BlockedInternal},
                    UrlCase{"http://[fe90::1]/", V::BlockedInternal},
                    UrlCase{"http://[FEBF::1]/", V::BlockedInternal},
                    UrlCase{"http://[fc00::1]/", V::BlockedInternal},
                    UrlCase{"http://[fdab:cd::7]:6969/announce", V::BlockedInternal},
                    UrlCase{"http://[0:0:0:0:0:0:0:1%25lo]/", V::BlockedInternal}));

// Builds an IPv4 socket address from dotted text. The port stays zero from the value
// initialisation, since the tables vary the address alone.
sockaddr_in v4(const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // inet_pton returns 1 only for a well-formed address, so a typo in a table shows up here under
    // its own text. EXPECT is used because the ASSERT macros need a function that returns void.
    EXPECT_EQ(inet_pton(AF_INET, text, &a.sin_addr), 1) << text;
    return a;
}
sockaddr_in6 v6(const char* text) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, &a.sin6_addr), 1) << text;
    return a;
}

// One row for the socket tests; the address goes through v4 or v6, so it must be plain numeric
// text without brackets, port or zone.
struct SocketCase {
    const char* address;
    bool blocked;
};

TEST(IsBlockedSocketAddress, Ipv4) {
    const SocketCase cases[] = {
        {"127.0.0.1", true},        {"127.255.0.9", true},   {"10.9.8.7", true},
        {"0.0.0.0", true},          {"0.1.2.3", true},       {"169.254.3.4", true},
        {"192.168.1.1", true},      {"198.51.100.7", false}, {"172.16.0.1", false},
        {"11.0.0.1", false},        {"169.255.0.1", false},  {"192.169.0.1", false},
        {"126.255.255.255", false},
    };
    for (const SocketCase& c : cases) {
        // A named local, because the call needs a pointer to an object that lives until it
        // returns.
        sockaddr_in a = v4(c.address);
        EXPECT_EQ(is_blocked_socket_address(reinterpret_cast<const sockaddr*>(&a)), c.blocked)
            << c.address;
    }
}

TEST(IsBlockedSocketAddress, Ipv6) {
    const SocketCase cases[] = {
        {"::1", true},
        {"::", true},
        {"fe80::1", true},
        {"febf:ffff::1", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:192.168.0.5", true},
        {"::ffff:0.0.0.7", true},
        {"::10.0.0.1", true},
        {"fc00::1", true},
        {"fd12:3456::1", true},
        {"fbff::1", false},
        {"fec0::1", false},
        {"2001:db8::1", false},
        {"::ffff:198.51.100.7", false},
        {"::2", true},  // ::0.0.0.2, inside 0/8
    };
    for (const SocketCase& c : cases) {
        sockaddr_in6 a = v6(c.address);
        EXPECT_EQ(is_blocked_socket_address(reinterpret_cast<const sockaddr*>(&a)), c.blocked)
            << c.address;
    }
}

// The check fails closed: an address it cannot classify counts as blocked, so a caller need not
// test for null or for the family first.
TEST(IsBlockedSocketAddress, NullAndOtherFamiliesAreRefused) {
    EXPECT_TRUE(is_blocked_socket_address(nullptr));
    // Socket address structures share the leading family field, which makes the view through
    // sockaddr possible. The path stays empty, so the family alone has to cause the refusal.
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    EXPECT_TRUE(is_blocked_socket_address(reinterpret_cast<const sockaddr*>(&local)));
}

}  // namespace
}  // namespace velmora
