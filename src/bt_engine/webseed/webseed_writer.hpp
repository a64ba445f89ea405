// The disk side of one web seed task: pieces already verified in memory are
// queued here and written and published by a thread of the task's own, so
// the thread that reads the mirror's body never waits on the disk and its
// next range request goes out while earlier pieces are still being written.
//
// Piece buffers come from a small pool and go back to it after the write,
// so a body is copied once (out of the HTTP client's receive buffer) and
// written from where it landed. Writes go through write_live_piece under the
// task's run epoch; the writer thread belongs to the task and is joined
// before the task's thread ends, so it is covered by the task's count in
// `writer_threads` and never outlives a pause or removal by more than the
// write in progress.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "bt_engine/torrent/piece_store.hpp"
#include "bt_engine/torrent/runtime.hpp"
#include "model/records.hpp"

namespace velmora {

class PieceWriter {
  public:
    // How a piece reaches the disk; write_live_piece unless a test says otherwise.
    using WriteFn =
        std::function<std::expected<void, WriteRefusal>(uint64_t index, std::span<const uint8_t>)>;

    // `buffers`: how many piece buffers may exist at once (at least 2).
    // Without a thread of its own (the system refused one) every submit
    // writes at once on the caller's thread.
    PieceWriter(const TorrentItem& item, TorrentRuntime& runtime, uint64_t epoch, size_t buffers,
                WriteFn write = {});
    // Writes (or, once the task stopped, refuses) everything queued, then
    // ends the thread.
    ~PieceWriter();
    PieceWriter(const PieceWriter&) = delete;
    PieceWriter& operator=(const PieceWriter&) = delete;

    // An empty buffer with room for `length` bytes. Waits while every buffer
    // is queued or being written; nothing once the task's run is over.
    std::optional<std::vector<uint8_t>> acquire(uint64_t length);
    // Gives back a buffer that was not submitted.
    void give_back(std::vector<uint8_t> buffer);
    // Queues verified piece bytes: written, then published as Verified with
    // `report`; released as Pending if the write fails.
    void submit(uint64_t index, std::vector<uint8_t> bytes, PeerReport report);
    // Waits until everything queued so far is written and published.
    void drain();
    // Whether a write failed since the last call (the task then pauses as
    // after a failed piece).
    bool take_write_failure();

  private:
    struct Job {
        uint64_t index = 0;
        std::vector<uint8_t> bytes;
        PeerReport report;
    };
    void run();
    void write_one(Job& job);

    const TorrentItem& item_;
    TorrentRuntime& runtime_;
    const uint64_t epoch_;
    const size_t max_buffers_;
    const WriteFn write_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> queue_;
    std::vector<std::vector<uint8_t>> free_;
    size_t buffers_made_ = 0;
    bool busy_ = false;
    bool closing_ = false;
    bool write_failed_ = false;
    std::thread thread_;
};

// Buffers for a task: enough for one piece arriving, one queued and one
// being written, fewer for long pieces.
size_t writer_buffer_count(uint64_t piece_length);

}  // namespace velmora
