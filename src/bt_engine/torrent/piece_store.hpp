// The piece store: maps pieces onto the payload files under the save
// directory, reads and writes them, verifies them with SHA-1, and holds the
// resume scan and the recheck task. Keeps no state; files are opened per
// call, so several threads may read and write different pieces at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bencode/bencode.hpp"
#include "common/result.hpp"
#include "model/records.hpp"

namespace velmora {

struct TorrentRuntime;

// Why a read failed (never shown to the user: a served block is skipped, a
// checked piece counts as not held).
enum class PieceReadError : uint8_t {
    FileMissing,    // a payload file is not there (or would not open)
    SeekFailed,     // the offset lies past what the file system takes
    ReadFailed,     // the read itself failed, or the file ends early
    Incomplete,     // the file list ends before the piece does
    BufferRefused,  // longer than kMaxPieceBuffer, or no memory for the buffer
};
// The piece bytes, or why not.
Result<Bytes, PieceReadError> read_piece(const std::string& save_dir, uint64_t piece_length,
                                         const std::vector<TorrentFileEntry>& files, uint64_t index,
                                         uint64_t length);
// Reads `length` bytes at `offset` inside piece `index` (serving of long pieces).
Result<Bytes, PieceReadError> read_piece_range(const std::string& save_dir, uint64_t piece_length,
                                               const std::vector<TorrentFileEntry>& files,
                                               uint64_t index, uint64_t offset, uint64_t length);
// Why a write failed. The task keeps it (TorrentRuntime::last_error); the
// words of the record's Error detail are made by the application (the
// engine's RecordTexts).
enum class StoreError : uint8_t {
    FolderNotCreated,  // the save directory could not be made
    LinkRefused,       // a symbolic link below the save directory was in the way
    OpenFailed,        // a payload file would not open
    SeekFailed,        // the offset lies past what the file system takes
    WriteFailed,       // the write itself failed (disk full, I/O error)
};
struct StoreFailure {
    StoreError kind = StoreError::WriteFailed;
    // LinkRefused: the link, relative to the save directory; else the file or folder.
    std::string path;
    std::string reason;  // the system's own words (empty for LinkRefused)
    bool operator==(const StoreFailure&) const = default;
};
// "FolderNotCreated", "LinkRefused", ...: the kind's name, for neutral texts.
std::string_view store_error_name(StoreError kind);
// Payload files are opened below the save directory without following any
// symbolic link; a link in the way fails the write with LinkRefused.
Result<void, StoreFailure> write_piece(const TorrentItem& item, uint64_t index,
                                       std::span<const uint8_t> data);

enum class WriteRefusal : uint8_t {
    TaskStopped,  // paused, removed, or stopped in Error by this write: nothing written
    WriteFailed,  // the write failed and the task goes on (writer seams in tests)
};
// write_piece for engine threads: checks under the runtime lock, just before
// writing, that the task is still active and not removed, so a thread that
// was slow to notice a pause or a removal never re-creates deleted files. A
// write that fails (disk full, no permission, I/O error, or a symbolic link
// in the way) stops the task in Error (stop_task_in_error) and counts as
// TaskStopped: no peer or mirror is at fault and nothing is fetched again.
std::expected<void, WriteRefusal> write_live_piece(const TorrentItem& item, TorrentRuntime& runtime,
                                                   uint64_t index, std::span<const uint8_t> data);
// The torrent stops in Error and keeps `failure` as why (a paused or
// rechecking torrent keeps its status); its threads end and its claims and
// kept blocks are released, like a pause.
void stop_task_in_error(TorrentRuntime& runtime, const StoreFailure& failure);
bool piece_matches(std::span<const uint8_t> data, uint64_t index,
                   const std::vector<InfoHashBytes>& piece_hashes);
// Verifies a piece on disk, hashing pieces longer than the buffer bound in
// chunks; false on a read error or a mismatch.
[[nodiscard]] bool verify_piece_on_disk(const TorrentItem& item, uint64_t index, uint64_t length);

// Marks the pieces already on disk. Stops, counting nothing, once the run
// epoch moves past `epoch` (a pause or removal during the scan).
void resume_scan(const TorrentItem& item, TorrentRuntime& runtime, uint64_t epoch);
// Thread body of the recheck task; `generation` is its ownership number.
void recheck_task(const TorrentItem& item, std::shared_ptr<TorrentRuntime> runtime,
                  uint64_t generation);

}  // namespace velmora
