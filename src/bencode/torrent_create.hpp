// Creation of a new .torrent from a local file or a whole folder. Hashes the
// source streamed piece by piece (on both cores), so sources larger than
// memory work; the caller simply waits for the result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bencode/bencode.hpp"
#include "common/result.hpp"

namespace velmora {

inline constexpr uint64_t kCreatedPieceLength = 262144;
inline constexpr uint64_t kMinCreatedPieceLength = 16384;
inline constexpr uint64_t kMaxCreatedPieceLength = 16777216;
inline constexpr std::string_view kCreatedBy = "Velmora BitTorrent Client v1.1.0 (Tavrin)";

// Why no .torrent was made; the interface makes the words (app/error_texts.hpp).
enum class CreateError : uint8_t {
    SourceUnreadable,  // a source file or folder could not be read
    NoFilesInFolder,   // the folder holds nothing to share
    BadPieceLength,    // not a power of two from 16 KiB to 16 MiB
    SaveFailed,        // the .torrent could not be written
};
struct CreateFailure {
    CreateError kind = CreateError::SourceUnreadable;
    std::string reason;  // the system's own words (SourceUnreadable, SaveFailed)
    bool operator==(const CreateFailure&) const = default;
};
// The kind's name and the reason, for logs and test output (not shown).
std::ostream& operator<<(std::ostream& out, const CreateFailure& failure);

struct CreateOptions {
    // Each its own tier, in order; blank ones are skipped. The first is also
    // `announce`, which is written (empty) even when there is none.
    std::vector<std::string> trackers;
    std::vector<std::string> web_seeds;  // written as `url-list`
    std::string comment;                 // written even when empty
    std::string source_tag;              // info `source`; empty: none
    bool private_torrent = false;        // info `private` 1
    uint64_t piece_length = 0;           // 0: auto_piece_length of the payload
};

struct CreatedTorrent {
    Bytes bytes;  // what was written
    uint64_t piece_length = 0;
    uint64_t total_bytes = 0;
    size_t file_count = 0;
    // Entries of a folder that were not taken: hidden ones (a name starting
    // with "."), symbolic links, special files and names that are not UTF-8;
    // relative to the folder, in path order.
    std::vector<std::string> left_out;
    // Trackers and web seeds the address guard refused (not written).
    std::vector<std::string> refused_urls;
};

// A power of two between 16 KiB and 16 MiB giving at most 2,000 pieces
// (1,000 to 2,000 for payloads from 16 MiB to 32 GiB), as the common
// creators choose.
uint64_t auto_piece_length(uint64_t total_bytes);

// A file gives a single-file torrent named after it; a folder a multi-file
// torrent named after the folder, its files sorted by their path bytes, with
// empty folders, hidden entries and links left out.
Result<CreatedTorrent, CreateFailure> create_torrent(const std::filesystem::path& source_path,
                                                     const CreateOptions& options,
                                                     const std::filesystem::path& output_path);

// One tracker (empty: none), the comment and 256 KiB pieces.
Result<Bytes, CreateFailure> create_torrent_file(const std::filesystem::path& source_path,
                                                 const std::string& tracker_url,
                                                 const std::string& comment,
                                                 const std::filesystem::path& output_path);

}  // namespace velmora
