// Where a piece's bytes live: the payload is the task's files laid end to
// end in list order, and a range of it maps onto one slice of each file it
// crosses. Reads, writes, the disk scans and web seeds all map through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "model/records.hpp"

namespace velmora {

// `length` bytes of file `file` (an index into the task's file list) from
// `offset` inside that file.
struct FileSlice {
    size_t file = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
};

class FileMap {
  public:
    FileMap(std::span<const TorrentFileEntry> files, uint64_t piece_length);

    // The slices of the payload range [start, start + length), in order.
    // Files of size 0 never appear. A range that runs past the last file is
    // cut short there: the slices then cover fewer than `length` bytes.
    std::vector<FileSlice> slices(uint64_t start, uint64_t length) const;
    // The same for `length` bytes at `offset` inside piece `index`.
    std::vector<FileSlice> piece_slices(uint64_t index, uint64_t offset, uint64_t length) const;

    // The pieces file `file` overlaps: [first, second). Empty for a file of
    // size 0, or when the piece length is 0.
    std::pair<uint64_t, uint64_t> pieces_of_file(size_t file) const;

    uint64_t payload_bytes() const { return ends_.empty() ? 0 : ends_.back(); }
    uint64_t piece_length() const { return piece_length_; }

  private:
    // ends_[k]: where file k ends in the payload (saturating).
    std::vector<uint64_t> ends_;
    uint64_t piece_length_ = 0;
};

}  // namespace velmora
