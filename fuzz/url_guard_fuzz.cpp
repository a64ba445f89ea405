// Any text as a tracker URL, and any bytes as a resolved address: a verdict
// every time; nothing that carries "@" or names the loopback text is allowed.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "security/url_guard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    velmora::UrlVerdict verdict = velmora::check_remote_url(text);
    if (verdict == velmora::UrlVerdict::Allowed) {
        std::string lower = velmora::ascii_lower(velmora::trim_unicode(text));
        if (lower.find('@') != std::string::npos) abort();
        for (std::string_view scheme : {"http://", "https://", "udp://"})
            if (lower.starts_with(std::string(scheme) + "localhost") ||
                lower.starts_with(std::string(scheme) + "127."))
                abort();
    }

    sockaddr_in6 address{};
    std::memcpy(&address, data, std::min(size, sizeof address));
    address.sin6_family = size % 2 ? AF_INET : AF_INET6;
    (void)velmora::is_blocked_socket_address(reinterpret_cast<const sockaddr*>(&address));
    return 0;
}
