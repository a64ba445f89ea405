#include "window_icon.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace velmora {
namespace {

std::array<uint8_t, 4> pixel(const std::vector<uint8_t>& rgba, int x, int y) {
    const size_t at = (size_t(y) * kWindowIconSize + size_t(x)) * 4;
    return {rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
}

// A dark rounded square in a cyan-to-violet frame: bright at the rim, dark
// inside, transparent in the cut corners.
TEST(WindowIcon, DarkSquareInABrightFrame) {
    const std::vector<uint8_t> rgba = window_icon_rgba();
    ASSERT_EQ(rgba.size(), size_t(kWindowIconSize) * kWindowIconSize * 4);
    EXPECT_EQ(pixel(rgba, 0, 0)[3], 0);  // rounded corner
    struct Case {
        int x, y;
        bool bright;
    };
    const Case cases[] = {
        {32, 1, true},  {1, 32, true},   {62, 32, true}, {32, 62, true},   // frame, each side
        {8, 32, false}, {55, 32, false}, {32, 8, false}, {12, 50, false},  // inside
    };
    for (const Case& c : cases) {
        const auto p = pixel(rgba, c.x, c.y);
        SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
        EXPECT_EQ(p[3], 255);
        const int brightest = std::max({p[0], p[1], p[2]});
        if (c.bright)
            EXPECT_GT(brightest, 150);
        else
            EXPECT_LT(brightest, 60);
    }
    // Cyan at the top left, violet towards the bottom right.
    EXPECT_GT(pixel(rgba, 20, 1)[1], pixel(rgba, 20, 1)[0]);
    EXPECT_GT(pixel(rgba, 62, 44)[0], pixel(rgba, 1, 20)[0]);
}

}  // namespace
}  // namespace velmora
