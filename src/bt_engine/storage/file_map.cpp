#include "bt_engine/storage/file_map.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace velmora {

FileMap::FileMap(std::span<const TorrentFileEntry> files, uint64_t piece_length)
    : piece_length_(piece_length) {
    ends_.reserve(files.size());
    uint64_t end = 0;
    for (const TorrentFileEntry& file : files) {
        end = saturating_add(end, file.size_bytes);
        ends_.push_back(end);
    }
}

std::vector<FileSlice> FileMap::slices(uint64_t start, uint64_t length) const {
    std::vector<FileSlice> out;
    // The first file ending after `start`; files of size 0 end where they
    // start and are passed over.
    auto it = std::upper_bound(ends_.begin(), ends_.end(), start);
    uint64_t left = length;
    for (; it != ends_.end() && left > 0; ++it) {
        const auto file = static_cast<size_t>(it - ends_.begin());
        const uint64_t file_start = file == 0 ? 0 : ends_[file - 1];
        if (*it == file_start) continue;
        const uint64_t offset = start - file_start;
        const uint64_t n = std::min(*it - start, left);
        out.push_back(FileSlice{file, offset, n});
        start += n;
        left -= n;
    }
    return out;
}

std::vector<FileSlice> FileMap::piece_slices(uint64_t index, uint64_t offset,
                                             uint64_t length) const {
    return slices(saturating_add(saturating_mul(index, piece_length_), offset), length);
}

std::pair<uint64_t, uint64_t> FileMap::pieces_of_file(size_t file) const {
    const uint64_t start = file == 0 ? 0 : ends_[file - 1];
    const uint64_t end = ends_[file];
    if (end == start || piece_length_ == 0) return {0, 0};
    return {start / piece_length_, (end - 1) / piece_length_ + 1};
}

}  // namespace velmora
