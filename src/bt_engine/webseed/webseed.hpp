// Web seed tasks: pieces fetched from the torrent's HTTP(S) mirrors (BEP 19
// layout) with Range requests, verified with SHA-1 as the bytes arrive,
// written through the piece store and published with finish_piece, so each
// mirror appears as a peer row. The torrent worker runs up to clamp(web
// seeds, 2, 6) tasks through TaskSeams::webseed_task, within the engine's
// places, while there is something to claim; each task owns one HttpAgent (its
// connections are reused across requests), its mirror order and a
// PieceWriter that writes and publishes its verified pieces on a thread of
// its own, so the connection never waits on the disk. Tasks share only the
// runtime, through short locked sections never held across network or disk
// I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bt_engine/net/http_client.hpp"
#include "bt_engine/torrent/runtime.hpp"
#include "bt_engine/torrent/task_settings.hpp"
#include "bt_engine/webseed/webseed_writer.hpp"
#include "common/result.hpp"
#include "model/records.hpp"

namespace velmora {

inline constexpr std::string_view kWebSeedClientName = "BEP-0019 WebSeed Mirror";
inline constexpr std::string_view kWebSeedLabel = "HTTPS TLS + SHA-1 Verified";
inline constexpr size_t kWebSeedBatchPieces = 8;
inline constexpr size_t kMaxMirrorsPerPiece = 5;

// Why an attempt failed (never shown to the user; they decide the piece's
// fate, and the application words them for logs).
enum class WebSeedError : uint8_t {
    RequestFailed,  // the request failed before any body byte (libcurl's reason)
    StatusRefused,  // an answer neither 200 nor 206 (the status)
    ReadFailed,     // the body broke off, or could not be held (the reason)
    ShortBody,      // the body ended before the range did
    PieceLength,    // the file list does not cover the piece
};
struct WebSeedFailure {
    WebSeedError kind = WebSeedError::RequestFailed;
    std::string detail;  // RequestFailed, ReadFailed: libcurl's (or our) reason
    long status = 0;     // StatusRefused: the HTTP status
    bool operator==(const WebSeedFailure&) const = default;
};

// The built-in mirror host names of this build (rank 0 in the mirror order).
std::vector<std::string> builtin_mirror_hosts();

// 0: contains a built-in mirror host name; 1: begins with "https://"; 2: other.
int mirror_rank(std::string_view url);
// Stable sort of the web seeds by rank.
std::vector<std::string> rank_mirrors(const std::vector<std::string>& web_seeds);
// Index of the first mirror a task tries: task number modulo the count.
size_t start_mirror_index(int task_number, size_t mirror_count);

// The URL of one payload file on a mirror: a directory URL (ending in "/")
// gets the relative path with each segment percent-encoded; a file URL is
// used as it stands. Blanks around the mirror URL are dropped.
std::string mirror_file_url(std::string_view mirror_url, std::string_view relative_path);
// Host and optional port of a mirror URL, for its peer row.
std::string mirror_endpoint(std::string_view mirror_url);
// "bytes=FIRST-LAST", both inclusive.
std::string range_header_value(uint64_t first, uint64_t last);

// A task's mirrors in rank order and the one it tries first.
struct MirrorRotation {
    std::vector<std::string> mirrors;
    size_t start = 0;
};

// Fetches piece `index` (`length` bytes) from one mirror: one range request
// per file the piece touches. The bytes, or why the attempt failed.
// `runtime` and `epoch` end the requests once the task is paused or removed.
Result<std::vector<uint8_t>, WebSeedFailure> fetch_piece_bytes(
    HttpAgent& agent, const TorrentItem& item, TorrentRuntime& runtime, uint64_t epoch,
    const std::string& mirror, uint64_t index, uint64_t length);

enum class WebSeedOutcome : uint8_t { Verified, Released };

// Single-piece fetch of a claimed piece: up to 5 mirrors from the start
// mirror, skipping those in back-off, hashing the bytes as they arrive. A
// verified piece goes to `writer`, which writes and publishes it (Verified);
// otherwise the piece is released as Pending, with `kept`. Each attempt's
// outcome feeds the mirror back-off. The blocks in `kept` (what a peer
// session received of the piece) are used as they are and only the missing
// ones requested; when the piece then fails its check they are dropped and
// the same mirror is asked for the whole piece.
WebSeedOutcome single_piece_fetch(HttpAgent& agent, const TorrentItem& item,
                                  TorrentRuntime& runtime, uint64_t epoch, MirrorRotation& rotation,
                                  PieceWriter& writer, uint64_t index, PartialPiece kept = {});
// Batch fetch of consecutive claimed pieces of a single-file torrent with one
// range request per attempt; hands each verified piece to `writer` as soon as
// its last byte is in and releases the rest. Returns how many pieces were
// verified (their writes may still be under way).
size_t batch_fetch(HttpAgent& agent, const TorrentItem& item, TorrentRuntime& runtime,
                   uint64_t epoch, MirrorRotation& rotation, PieceWriter& writer,
                   const std::vector<uint64_t>& claimed);

// Thread body of one web seed task; ends when the torrent leaves Downloading
// or its run epoch is over, and when it has nothing to claim, every mirror
// is in back-off or the tied interface is gone (the worker starts it again).
void webseed_task(const TorrentItem& item, std::shared_ptr<TorrentRuntime> runtime, int task_number,
                  uint64_t epoch);

}  // namespace velmora
