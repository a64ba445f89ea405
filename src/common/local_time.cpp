/*
 * Formats a time as local date and time text, using a tm of its own instead of localtime's shared
 * one.
 */
#include "common/local_time.hpp"

namespace velmora {

std::string local_time_text(std::time_t when) {
    std::tm parts{};
    localtime_r(&when, &parts);
    char buffer[32];
    size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts);
    return std::string(buffer, n);
}

std::string local_time_now_text() {
    return local_time_text(std::time(nullptr));
}

}  // namespace velmora
