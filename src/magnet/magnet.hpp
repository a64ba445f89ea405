// Magnet link import: the text of a magnet link becomes a new TorrentItem
// with a provisional one-file layout and placeholder piece hashes, or a
// MagnetError whose words the interface makes (app/error_texts.hpp). Pure;
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "model/records.hpp"

namespace velmora {

enum class MagnetError : uint8_t {
    NotMagnetLink,  // the text does not start with "magnet:?"
    NoInfoHash,     // no xt=urn:btih: with a usable hash
};

Result<TorrentItem, MagnetError> import_magnet_text(std::string_view text,
                                                    const std::string& save_dir);

// %XX (either case) to the byte, a lone % kept, + to space; lossy UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace velmora
