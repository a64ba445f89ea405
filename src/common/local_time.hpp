// Time stamps shown to the user: local time as "%Y-%m-%d %H:%M:%S".
#pragma once

#include <ctime>
#include <string>

namespace velmora {

std::string local_time_text(std::time_t when);
std::string local_time_now_text();

}  // namespace velmora
