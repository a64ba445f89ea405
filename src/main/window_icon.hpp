// The window icon, drawn in code at start-up: 64 x 64 RGBA, a rounded dark
// square in a cyan-to-violet frame, a hexagon of six cyan and violet nodes
// and a downward arrow in the middle. Any thread; returns a fresh buffer.
#pragma once

#include <cstdint>
#include <vector>

namespace velmora {

inline constexpr int kWindowIconSize = 64;

// Row-major, 4 bytes per pixel, non-premultiplied.
std::vector<uint8_t> window_icon_rgba();
// The same design at `size` x `size` pixels (the installed icon sizes).
std::vector<uint8_t> window_icon_rgba(int size);

}  // namespace velmora
