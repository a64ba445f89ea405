#include "bt_engine/net/socket_address.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace velmora {
namespace {

TEST(SocketAddress, KernelAddressesAreUnmappedAndLoopbackKnowsEveryForm) {
    struct Case {
        const char* ip;
        const char* text;  // after the round trip through a sockaddr
        bool loopback;
    };
    for (const Case c : {Case{"198.51.100.7", "198.51.100.7:6881", false},
                         Case{"2001:db8::7", "[2001:db8::7]:6881", false},
                         Case{"::ffff:198.51.100.7", "198.51.100.7:6881", false},
                         Case{"127.0.0.1", "127.0.0.1:6881", true}, Case{"::1", "[::1]:6881", true},
                         Case{"::ffff:127.0.0.2", "127.0.0.2:6881", true},
                         Case{"::ffff:0:127.0.0.1", "[::ffff:0:7f00:1]:6881", false}}) {
        SCOPED_TRACE(c.ip);
        const auto parsed = SocketAddress::parse(c.ip, 6881);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->is_loopback(), c.loopback);
        sockaddr_storage storage{};
        (void)parsed->to_sockaddr(storage);
        const auto back = SocketAddress::from_sockaddr(storage);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->to_string(), c.text);
    }
    sockaddr_storage unix_family{};
    unix_family.ss_family = AF_UNIX;
    EXPECT_FALSE(SocketAddress::from_sockaddr(unix_family));
}

}  // namespace
}  // namespace velmora
