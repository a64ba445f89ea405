// The remote control's own web page: one HTML document with its style and
// script inside (no build step, nothing fetched from elsewhere), served at
// "/". It speaks the same RPC as every other remote, session-id handshake
// included, and refreshes every 2 s. Japanese, like the window.
#pragma once

#include <string_view>

namespace velmora::rpc {

std::string_view web_page_html();

}  // namespace velmora::rpc
