// A task added from a magnet link starts with a provisional layout (one file
// named after the link, placeholder digests). Once its info dictionary has
// been fetched from peers and verified against the info hash, the layout is
// rebuilt from it by the same import as a .torrent file: the codec limits,
// path sanitising, the audit and the executable warnings all apply.
#pragma once

#include <cstdint>
#include <span>

#include "bencode/torrent_import.hpp"
#include "common/result.hpp"
#include "model/records.hpp"

namespace velmora {

// Replaces name, files, sizes, pieces (all Pending), digests and category;
// keeps identity, save folder, link, trackers, web seeds, status, upload
// count and creator, and appends the dictionary's audit to the link's. On an
// error (the import's, or InfoHashMismatch) the record is unchanged.
Result<void, ImportFailure> adopt_info_dictionary(TorrentItem& item, std::span<const uint8_t> info);

}  // namespace velmora
