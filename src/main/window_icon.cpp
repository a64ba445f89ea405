#include "window_icon.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace velmora {

namespace {

struct Color {
    float r, g, b;
};

constexpr Color kDark{0.06f, 0.08f, 0.13f};
constexpr Color kCyan{0.0f, 0.91f, 1.0f};
constexpr Color kViolet{0.66f, 0.33f, 0.97f};

Color mix(Color a, Color b, float t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// Signed distance to a rounded square centred at 32,32.
float rounded_square(float x, float y, float half, float radius) {
    float qx = std::abs(x - 32.0f) - (half - radius);
    float qy = std::abs(y - 32.0f) - (half - radius);
    float outside = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f));
    return outside + std::min(std::max(qx, qy), 0.0f) - radius;
}

float segment_distance(float px, float py, float ax, float ay, float bx, float by) {
    float dx = bx - ax, dy = by - ay;
    float t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0f, 1.0f);
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

}  // namespace

std::vector<uint8_t> window_icon_rgba() {
    return window_icon_rgba(kWindowIconSize);
}

std::vector<uint8_t> window_icon_rgba(int size) {
    // Drawn in the 64-unit square of the design; one pixel is `unit` units.
    const float unit = 64.0f / float(size);
    std::vector<uint8_t> pixels(size_t(size) * size_t(size) * 4, 0);
    std::array<std::array<float, 2>, 6> nodes{};
    for (size_t i = 0; i < nodes.size(); ++i) {
        float angle = float(std::numbers::pi) / 3.0f * float(i) - float(std::numbers::pi) / 2.0f;
        nodes[i] = {32.0f + 17.0f * std::cos(angle), 32.0f + 17.0f * std::sin(angle)};
    }
    // Coverage softens edges over one pixel of the output, whatever its size.
    auto cover = [unit](float distance) { return std::clamp(0.5f - distance / unit, 0.0f, 1.0f); };
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const float px = (float(x) + 0.5f) * unit, py = (float(y) + 0.5f) * unit;
            const float outer = rounded_square(px, py, 31.0f, 12.0f);
            const float alpha = cover(outer);
            if (alpha <= 0.0f) continue;
            // Frame: a 3-pixel band inside the edge, cyan at the top left
            // turning violet towards the bottom right.
            const float gradient = std::clamp((px + py) / 128.0f, 0.0f, 1.0f);
            Color color = kDark;
            // 1 in the band (less than 3 pixels inside the edge), 0 deeper in.
            const float frame = cover(-outer - 3.0f);
            color = mix(color, mix(kCyan, kViolet, gradient), frame);
            // Hexagon edges, then its nodes alternating cyan and violet.
            for (size_t i = 0; i < nodes.size(); ++i) {
                const auto& a = nodes[i];
                const auto& b = nodes[(i + 1) % nodes.size()];
                float d = segment_distance(px, py, a[0], a[1], b[0], b[1]) - 0.8f;
                color = mix(color, mix(kCyan, kViolet, 0.5f), cover(d) * 0.55f);
            }
            for (size_t i = 0; i < nodes.size(); ++i) {
                float d = std::hypot(px - nodes[i][0], py - nodes[i][1]) - 3.6f;
                color = mix(color, i % 2 == 0 ? kCyan : kViolet, cover(d));
            }
            // Downward arrow: a shaft and two head strokes.
            float arrow = std::min({segment_distance(px, py, 32, 21, 32, 41),
                                    segment_distance(px, py, 32, 42, 25, 34),
                                    segment_distance(px, py, 32, 42, 39, 34)}) -
                          1.9f;
            color = mix(color, Color{0.93f, 0.96f, 1.0f}, cover(arrow));
            uint8_t* out = &pixels[(size_t(y) * size_t(size) + size_t(x)) * 4];
            out[0] = uint8_t(std::lround(color.r * 255.0f));
            out[1] = uint8_t(std::lround(color.g * 255.0f));
            out[2] = uint8_t(std::lround(color.b * 255.0f));
            out[3] = uint8_t(std::lround(alpha * 255.0f));
        }
    }
    return pixels;
}

}  // namespace velmora
