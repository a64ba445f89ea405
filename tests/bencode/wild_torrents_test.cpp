// Torrents as the common tools make them (tests/data/wild, written by
// make_wild.py there): UTF-8 name keys, legacy encodings, pad files, hybrid
// and v2-only torrents, paired with what the import must make of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bencode/torrent_import.hpp"
#include "common/text.hpp"
#include "testing/scratch_dir.hpp"

namespace velmora {
namespace {

struct WildCase {
    const char* file;
    std::optional<ImportFailure> error = {};  // none: the import succeeds
    std::string name = {};
    std::vector<std::string> shown_paths = {};  // every file but pads, in order
    size_t pads = 0;
    uint64_t shown_bytes = 0;                // payload_total_bytes
    std::vector<std::string> notes = {};     // each among the audit notes
    std::vector<std::string> no_notes = {};  // none of them among the notes
    std::string btmh = {};                   // the v2 hash the magnet link carries
};

const std::string kSjisAlbum = "\x83\x41\x83\x8b\x83\x6f\x83\x80";
const std::string kSjisTrack = "\x8b\xc8.flac";
const std::string kNameUtf8 = "名前は name.utf-8 から読み込みました";
const std::string kPathUtf8 = "名前は path.utf-8 から読み込みました";
const std::string kFromSjis = "名前を SHIFT_JIS から変換しました";
const ImportFailure kV2Only = {ImportError::V2Only, {}};
const ImportFailure kMismatch = {ImportError::HybridMismatch, {}};
const std::string kRenamed = "重複パスのため名前を変更: ";

const WildCase kCases[] = {
    // Names: the UTF-8 keys first, then the torrent's encoding, then lossy
    {.file = "name_utf8_valid.torrent",
     .name = "アルバム",
     .shown_paths = {"アルバム/曲.flac"},
     .shown_bytes = 10,
     .notes = {kNameUtf8, kPathUtf8}},
    {.file = "name_utf8_invalid.torrent",
     .name = "アルバム",
     .shown_paths = {"アルバム/曲.flac"},
     .shown_bytes = 10,
     .no_notes = {kNameUtf8, kPathUtf8}},
    {.file = "sjis_with_encoding.torrent",
     .name = "アルバム",
     .shown_paths = {"アルバム/曲.flac"},
     .shown_bytes = 10,
     .notes = {kFromSjis}},
    {.file = "sjis_without_encoding.torrent",
     .name = lossy_utf8(kSjisAlbum),
     .shown_paths = {lossy_utf8(kSjisAlbum) + "/" + lossy_utf8(kSjisTrack)},
     .shown_bytes = 10,
     .no_notes = {kFromSjis}},
    {.file = "unknown_encoding.torrent",
     .name = lossy_utf8(kSjisAlbum),
     .shown_paths = {lossy_utf8(kSjisAlbum) + "/" + lossy_utf8(kSjisTrack)},
     .shown_bytes = 10},
    // Pad files: hidden, uncounted, never renamed; other attributes noted
    {.file = "v1_pads.torrent",
     .name = "pack",
     .shown_paths = {"pack/a.bin", "pack/b.bin", "pack/run.sh", "pack/link", "pack/c.bin"},
     .pads = 3,
     .shown_bytes = 20110,
     .notes = {"実行属性 (attr x) 付きのファイルがあります (属性は無視します): pack/run.sh",
               "隠し属性 (attr h) 付きのファイルがあります (属性は無視します): pack/c.bin",
               "シンボリックリンク (attr l) のファイルがあります (リンクは作成しません): "
               "pack/link"},
     .no_notes = {kRenamed + "pack/.pad/6384_2"}},
    // Hybrid torrents: the v1 half is used once both halves agree
    {.file = "hybrid_libtorrent.torrent",
     .name = "hybrid",
     .shown_paths = {"hybrid/a.bin", "hybrid/c.txt", "hybrid/sub/b.bin"},
     .pads = 3,
     .shown_bytes = 25100,
     .btmh = "d78fc319c48143d08d57e0d7eefa3132e711b2a9524182927fba654849887fe2"},
    {.file = "hybrid_single.torrent",
     .name = "one.bin",
     .shown_paths = {"one.bin"},
     .shown_bytes = 10000,
     .btmh = "0a59b14dfb3e924ae40d635ef575566585206dc1445351524a4bfbba671776f1"},
    {.file = "hybrid_mismatch.torrent", .error = kMismatch},
    {.file = "hybrid_renamed.torrent", .error = kMismatch},
    {.file = "v2_only_libtorrent.torrent", .error = kV2Only},
    {.file = "v2_only_crafted.torrent", .error = kV2Only},
};

TEST(WildTorrents, EachFileGivesItsResult) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.file);
        const std::string content = testing::read_file(testing::data_dir("wild") / c.file);
        ASSERT_FALSE(content.empty());
        auto item = import_torrent_bytes(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()),
                                     content.size()),
            "/downloads");
        if (c.error) {
            ASSERT_FALSE(item.has_value());
            EXPECT_EQ(item.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(item.has_value()) << item.error();
        EXPECT_EQ(item->name, c.name);
        std::vector<std::string> shown;
        size_t pads = 0;
        uint64_t all_bytes = 0;
        for (const auto& f : item->files) {
            all_bytes += f.size_bytes;
            if (f.kind == FileKind::Pad) {
                ++pads;
                EXPECT_TRUE(f.relative_path.find("/.pad/") != std::string::npos) << f.relative_path;
            } else {
                shown.push_back(f.relative_path);
            }
        }
        EXPECT_EQ(shown, c.shown_paths);
        EXPECT_EQ(pads, c.pads);
        // The pieces still cover the pads: only what the user sees leaves them out.
        EXPECT_EQ(item->total_bytes, all_bytes);
        EXPECT_EQ(payload_total_bytes(*item), c.shown_bytes);
        const auto& notes = item->security_audit.audit_notes;
        for (const auto& note : c.notes)
            EXPECT_NE(std::find(notes.begin(), notes.end(), note), notes.end()) << note;
        for (const auto& note : c.no_notes)
            EXPECT_EQ(std::find(notes.begin(), notes.end(), note), notes.end()) << note;
        for (const auto& note : notes) EXPECT_FALSE(note.starts_with(kRenamed)) << note;
        EXPECT_TRUE(item->magnet_uri.starts_with("magnet:?xt=urn:btih:" + item->info_hash));
        const std::string btmh = "&xt=urn:btmh:1220";
        if (c.btmh.empty()) {
            EXPECT_EQ(item->magnet_uri.find(btmh), std::string::npos);
        } else {
            EXPECT_NE(item->magnet_uri.find(btmh + c.btmh + "&dn="), std::string::npos)
                << item->magnet_uri;
        }
    }
}

// The info hash covers the raw bytes whatever the names decode to: each file
// keeps the hash libtorrent gives it.
TEST(WildTorrents, InfoHashIsOverTheRawBytes) {
    const std::pair<const char*, const char*> cases[] = {
        {"sjis_with_encoding.torrent", "3a056876918fcd5f2a785536f5254de0f7e194f1"},
        {"hybrid_libtorrent.torrent", "a859417fdacc008dd83fc3f860b8c3586771fd95"},
    };
    for (const auto& [file, hash] : cases) {
        const std::string content = testing::read_file(testing::data_dir("wild") / file);
        auto item = import_torrent_bytes(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()),
                                     content.size()),
            "/downloads");
        ASSERT_TRUE(item.has_value()) << file;
        EXPECT_EQ(item->info_hash, hash) << file;
    }
}

}  // namespace
}  // namespace velmora
