// velmora-icon-png SIZE OUT.png: writes the window icon at SIZE x SIZE as a
// PNG file. Run by the build to make the installed hicolor icons.
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "window_icon.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: velmora-icon-png SIZE OUT.png\n");
        return 2;
    }
    const int size = std::atoi(argv[1]);
    if (size < 8 || size > 1024) {
        std::fprintf(stderr, "velmora-icon-png: size must be 8 to 1024\n");
        return 2;
    }
    const std::vector<uint8_t> pixels = velmora::window_icon_rgba(size);
    if (stbi_write_png(argv[2], size, size, 4, pixels.data(), size * 4) == 0) {
        std::fprintf(stderr, "velmora-icon-png: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
