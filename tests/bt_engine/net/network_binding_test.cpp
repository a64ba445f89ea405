#include "bt_engine/net/network_binding.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "bt_engine/net/listen_socket.hpp"

namespace velmora {
namespace {

// An interface whose state the test sets by hand.
struct FakeInterface {
    std::shared_ptr<InterfaceState> state = std::make_shared<InterfaceState>();
    InterfaceProbe probe() const {
        return [state = state](const std::string& name) {
            return name == "wg0" ? *state : InterfaceState{};
        };
    }
};

InterfaceState present(bool up, const char* ipv4 = "198.51.100.7") {
    InterfaceState state;
    state.present = true;
    state.up = up;
    in_addr address{};
    inet_pton(AF_INET, ipv4, &address);
    state.ipv4.push_back(address);
    return state;
}

TEST(NetworkBinding, MissingAndGenerationFollowTheInterface) {
    FakeInterface wg0;
    NetworkBinding binding("", wg0.probe());
    EXPECT_FALSE(binding.bound());
    EXPECT_FALSE(binding.missing());

    // Each step changes the name or the interface, then refreshes (as the
    // engine's tick does) and says what the binding then reports.
    struct Step {
        const char* what;
        std::string name;
        InterfaceState state;
        bool missing;
        bool generation_moves;
    };
    const Step steps[] = {
        {"named while absent", "wg0", {}, true, true},
        {"still absent", "wg0", {}, true, false},
        {"present but down", "wg0", present(false), true, false},
        {"up", "wg0", present(true), false, true},
        {"unchanged", "wg0", present(true), false, false},
        {"another address", "wg0", present(true, "198.51.100.8"), false, true},
        {"gone", "wg0", {}, true, true},
        {"another name, absent", "tun9", {}, true, true},
        {"any interface", "", {}, false, true},
    };
    for (const Step& step : steps) {
        const uint64_t before = binding.generation();
        *wg0.state = step.state;
        binding.set_interface(step.name);
        binding.refresh();
        EXPECT_EQ(binding.bound(), !step.name.empty()) << step.what;
        EXPECT_EQ(binding.name(), step.name) << step.what;
        EXPECT_EQ(binding.missing(), step.missing) << step.what;
        EXPECT_EQ(binding.generation() != before, step.generation_moves) << step.what;
    }
}

std::string bound_device(int fd) {
    char name[IFNAMSIZ] = {};
    socklen_t length = sizeof name;
    if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &length) != 0) return "?";
    return std::string(name);
}

TEST(NetworkBinding, SocketsAreTiedOrNotOpenedAtAll) {
    NetworkBinding loopback("lo");
    ASSERT_FALSE(loopback.missing()) << "the loopback interface is up";
    NetworkBinding absent("vl-absent0");
    ASSERT_TRUE(absent.missing());
    NetworkBinding any;

    struct Case {
        const char* what;
        const NetworkBinding& binding;
        bool tied;
        std::string device;
    };
    const Case cases[] = {
        {"loopback", loopback, true, "lo"},
        {"missing", absent, false, ""},
        {"any", any, true, ""},
    };
    for (const Case& c : cases) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        auto tied = c.binding.tie_outgoing(fd, AF_INET);
        EXPECT_EQ(tied.has_value(), c.tied) << c.what;
        // Without SO_BINDTODEVICE's privilege the address tie is the one kept.
        if (tied && getuid() == 0) {
            EXPECT_EQ(bound_device(fd), c.device) << c.what;
        }
        close(fd);

        auto listening = open_tied_listen_sockets(0, &c.binding);
        EXPECT_EQ(listening.has_value(), c.tied) << c.what;
        if (!listening) continue;
        ASSERT_EQ(listening->size(), 1u) << c.what;
        EXPECT_NE(listening->front().port, 0) << c.what;
        if (getuid() == 0) {
            EXPECT_EQ(bound_device(listening->front().fd.get()), c.device) << c.what;
        }
    }
}

}  // namespace
}  // namespace velmora
