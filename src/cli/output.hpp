// Writing to standard output and standard error, flushed at once so a
// reader of a pipe sees each line as it happens. Main thread.
#pragma once

#include <cstdio>
#include <string_view>

namespace velmora::cli {

inline void print_out(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// An error text as it stands, followed by one line feed.
inline void print_error(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace velmora::cli
