// Any bytes as a .torrent file: an item or a message; an item's pieces and
// paths keep the shapes the engine relies on.
#include <cstdlib>

#include "bencode/torrent_import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto item = velmora::import_torrent_bytes({data, size}, "/srv/velmora-fuzz");
    if (!item) return 0;
    if (item->piece_count == 0 || item->piece_hashes.size() != item->piece_count ||
        item->piece_states.size() != item->piece_count || item->info_hash.size() != 40)
        abort();
    for (const auto& file : item->files)
        if (file.relative_path.empty() || file.relative_path.starts_with('/') ||
            file.relative_path.find("..") != std::string::npos)
            abort();
    return 0;
}
