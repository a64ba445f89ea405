// Any text as a magnet link: an item or a message; placeholder pieces stay
// within the bound a link may ask for.
#include <cstdlib>
#include <string_view>

#include "magnet/magnet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto item = velmora::import_magnet_text(text, "/srv/velmora-fuzz");
    if (!item) return 0;
    if (item->info_hash.size() != 40 || item->piece_count == 0 || item->piece_count > 838860 ||
        item->piece_hashes.size() != item->piece_count || item->trackers.empty() ||
        item->files.size() != 1)
        abort();
    return 0;
}
