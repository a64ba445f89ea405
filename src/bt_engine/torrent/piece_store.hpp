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

// The piece bytes, or "ファイル未作成" / "Seek失敗" / "Read失敗" / "ピース読込未完了".
Result<Bytes> read_piece(const std::string& save_dir, uint64_t piece_length,
                         const std::vector<TorrentFileEntry>& files, uint64_t index,
                         uint64_t length);
// Reads `length` bytes at `offset` inside piece `index` (serving of long pieces).
Result<Bytes> read_piece_range(const std::string& save_dir, uint64_t piece_length,
                               const std::vector<TorrentFileEntry>& files, uint64_t index,
                               uint64_t offset, uint64_t length);
// Payload files are opened below the save directory without following any
// symbolic link; a link in the way fails the write with kLinkRefusedText
// followed by the link's path relative to the save directory.
Result<void> write_piece(const TorrentItem& item, uint64_t index, std::span<const uint8_t> data);

enum class WriteRefusal : uint8_t {
    TaskStopped,  // paused, removed, stopped by a link refusal: nothing written
    WriteFailed,  // write_piece failed
};
// write_piece for engine threads: checks under the runtime lock, just before
// writing, that the task is still active and not removed, so a thread that
// was slow to notice a pause or a removal never re-creates deleted files. A
// symbolic link in the way stops the task in Error (refuse_task_for_link)
// and counts as TaskStopped: no peer or mirror is at fault.
std::expected<void, WriteRefusal> write_live_piece(const TorrentItem& item, TorrentRuntime& runtime,
                                                   uint64_t index, std::span<const uint8_t> data);
inline constexpr std::string_view kLinkRefusedText =
    "保存先のシンボリックリンクへの書き込みを拒否しました: ";
bool is_link_refusal(std::string_view write_error);
// After a link refusal: the torrent stops in Error with the refusal as its
// error detail (a paused or rechecking torrent keeps its status). The caller
// releases the piece as Pending without a strike: no peer was at fault.
void refuse_task_for_link(TorrentRuntime& runtime, const std::string& detail);
bool piece_matches(std::span<const uint8_t> data, uint64_t index,
                   const std::vector<InfoHashBytes>& piece_hashes);
// Verifies a piece on disk, hashing pieces longer than the buffer bound in
// chunks; false on a read error or a mismatch.
bool verify_piece_on_disk(const TorrentItem& item, uint64_t index, uint64_t length);

// Marks the pieces already on disk. Stops, counting nothing, once the run
// epoch moves past `epoch` (a pause or removal during the scan).
void resume_scan(const TorrentItem& item, TorrentRuntime& runtime, uint64_t epoch);
// Thread body of the recheck task; `generation` is its ownership number.
void recheck_task(const TorrentItem& item, std::shared_ptr<TorrentRuntime> runtime,
                  uint64_t generation);

}  // namespace velmora
