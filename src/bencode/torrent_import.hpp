// .torrent import: the bytes of a metainfo file become a new TorrentItem
// (info hash over the exact info bytes, sanitised paths, guarded trackers
// and web seeds, filled audit), or an ImportFailure whose words the
// interface makes (app/error_texts.hpp). Pure; any thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bencode/bencode.hpp"
#include "common/result.hpp"
#include "model/records.hpp"

namespace velmora {

inline constexpr uint64_t kMaxTorrentFileBytes = 16777216;
inline constexpr uint64_t kDefaultPieceLength = 262144;
inline constexpr uint64_t kMinPieceLength = 16384;

// Why a document is no torrent we take, in the order the import checks.
enum class ImportError : uint8_t {
    EmptyFile,         // no byte at all
    TooLarge,          // more than kMaxTorrentFileBytes
    Malformed,         // not bencode; `reader` says why
    RootNotDict,       // the document is no dictionary
    NoInfo,            // no info dictionary
    NoPieces,          // no piece hash
    V2Only,            // a v2 torrent without v1 pieces
    HybridMismatch,    // a hybrid torrent whose v1 and v2 file lists differ
    InfoHashMismatch,  // a fetched info dictionary that is not the link's
};
struct ImportFailure {
    ImportError kind = ImportError::Malformed;
    BencodeFailure reader;  // Malformed: the bencode reader's failure
    bool operator==(const ImportFailure&) const = default;
};
// The kind's name and the reader's failure, for logs and test output (not
// shown).
std::ostream& operator<<(std::ostream& out, const ImportFailure& failure);

Result<TorrentItem, ImportFailure> import_torrent_bytes(std::span<const uint8_t> data,
                                                        const std::string& save_dir);

// The item and, inside the bytes it was read from, its info dictionary
// exactly as it stands: for a caller that keeps the dictionary too, so that
// the file is decoded once.
struct ImportedTorrent {
    TorrentItem item;
    std::span<const uint8_t> info_bytes;
};
Result<ImportedTorrent, ImportFailure> import_torrent(std::span<const uint8_t> data,
                                                      const std::string& save_dir);

TorrentCategory classify_category(std::string_view name);

// Steps of the import, exposed for their own tests.
struct GatheredTracker {
    uint64_t tier = 0;
    std::string url;
};
std::vector<GatheredTracker> collect_trackers(const BencodeDict& root);
// Raw web seed texts in document order (url-list, then httpseeds), untrimmed
// and unjudged; blank ones skipped.
std::vector<std::string> collect_web_seeds(const BencodeDict& root);

// The build's default public tracker (udp, port 1337, /announce).
std::string_view default_tracker_url();

}  // namespace velmora
