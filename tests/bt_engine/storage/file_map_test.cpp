#include "bt_engine/storage/file_map.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmora {
namespace {

std::vector<TorrentFileEntry> files_of(const std::vector<uint64_t>& sizes) {
    std::vector<TorrentFileEntry> files;
    for (uint64_t size : sizes) {
        TorrentFileEntry file;
        file.relative_path = "f" + std::to_string(files.size());
        file.size_bytes = size;
        files.push_back(file);
    }
    return files;
}

struct SliceCase {
    const char* name;
    std::vector<uint64_t> sizes;
    uint64_t start;
    uint64_t length;
    std::vector<FileSlice> expected;
};

TEST(FileMap, MapsRangesOntoFileSlices) {
    const std::vector<SliceCase> cases = {
        {"inside one file", {100}, 10, 20, {{0, 10, 20}}},
        {"across three files", {10, 10, 10}, 5, 20, {{0, 5, 5}, {1, 0, 10}, {2, 0, 5}}},
        {"files of size 0 are passed over", {10, 0, 0, 10}, 8, 4, {{0, 8, 2}, {3, 0, 2}}},
        {"starting exactly at a file's start", {10, 10}, 10, 5, {{1, 0, 5}}},
        {"cut short past the last file", {10}, 5, 20, {{0, 5, 5}}},
        {"entirely past the end", {10}, 10, 5, {}},
        {"zero length", {10}, 3, 0, {}},
        {"a leading empty file", {0, 10}, 0, 3, {{1, 0, 3}}},
    };
    for (const SliceCase& c : cases) {
        const auto files = files_of(c.sizes);
        const auto got = FileMap(files, 16).slices(c.start, c.length);
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].file, c.expected[i].file) << c.name;
            EXPECT_EQ(got[i].offset, c.expected[i].offset) << c.name;
            EXPECT_EQ(got[i].length, c.expected[i].length) << c.name;
        }
    }
}

TEST(FileMap, PieceSlicesStartAtThePieceOffset) {
    const auto files = files_of({20, 20});
    const auto got = FileMap(files, 16).piece_slices(1, 2, 10);  // payload bytes 18..27
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].file, 0u);
    EXPECT_EQ(got[0].offset, 18u);
    EXPECT_EQ(got[0].length, 2u);
    EXPECT_EQ(got[1].file, 1u);
    EXPECT_EQ(got[1].offset, 0u);
    EXPECT_EQ(got[1].length, 8u);
}

TEST(FileMap, PiecesOfFile) {
    const auto files = files_of({16, 0, 17, 15});
    const FileMap map(files, 16);
    EXPECT_EQ(map.pieces_of_file(0), std::make_pair(uint64_t{0}, uint64_t{1}));
    EXPECT_EQ(map.pieces_of_file(1), std::make_pair(uint64_t{0}, uint64_t{0}));
    EXPECT_EQ(map.pieces_of_file(2), std::make_pair(uint64_t{1}, uint64_t{3}));  // bytes 16..32
    EXPECT_EQ(map.pieces_of_file(3), std::make_pair(uint64_t{2}, uint64_t{3}));  // bytes 33..47
    EXPECT_EQ(map.payload_bytes(), 48u);
}

}  // namespace
}  // namespace velmora
