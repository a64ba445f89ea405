#include "bencode/torrent_create.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bencode/torrent_import.hpp"
#include "common/hex.hpp"
#include "common/sha1.hpp"
#include "testing/scratch_dir.hpp"

namespace velmora {
namespace {

using velmora::testing::read_file;
using velmora::testing::ScratchDir;
using velmora::testing::write_file;

// Deterministic, non-repeating content so a piece swap would show.
std::string payload(size_t size) {
    std::string out(size, '\0');
    // State of a 32-bit xorshift generator. It must not start at 0, because shifts and XORs would
    // then yield 0 forever. The start is fixed, so a shorter payload is a prefix of a longer one.
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = char(x);
    }
    return out;
}

// Joins one 20-byte SHA-1 digest per 262144-byte piece, in file order. Empty content is the
// special case: it is expected to carry a single digest, taken over the text "empty", not an empty
// string.
std::string expected_pieces(const std::string& content) {
    if (content.empty()) {
        Sha1Digest d = sha1(std::string_view("empty"));
        return std::string(d.begin(), d.end());
    }
    std::string out;
    for (size_t at = 0; at < content.size(); at += 262144) {
        // substr stops at the end of the content, so the last piece may be short: for 600000 bytes
        // the pieces start at 0, 262144 and 524288, and the last one covers 75712 bytes.
        Sha1Digest d = sha1(std::string_view(content).substr(at, 262144));
        out.append(d.begin(), d.end());
    }
    return out;
}

// Returns a reference, so `decoded` has to outlive its use. The lookup result is used unchecked;
// call this only for documents that have an info dictionary.
const BencodeDict& info_of(const DecodedBencode& decoded) {
    return dict_get(decoded.value.as_dict(), "info")->as_dict();
}

// ---- Piece layout for sizes around the piece boundaries ----

TEST(TorrentCreate, HashesEveryPieceInOrder) {
    // One byte below, at and above the first boundary, plus exact multiples (524288, 786432 and
    // 2621440 are 2, 3 and 10 pieces), where a stray digest for an empty last piece would show.
    const size_t sizes[] = {0,      1,      262143, 262144,  262145, 524288,
                            600000, 786432, 786433, 1000000, 2621440};
    ScratchDir dir;
    for (size_t size : sizes) {
        std::string content = payload(size);
        auto source = dir / ("source_" + std::to_string(size) + ".bin");
        write_file(source, content);
        auto bytes = create_torrent_file(source, "", "", dir / "out.torrent");
        ASSERT_TRUE(bytes.has_value()) << size << ": " << bytes.error();
        auto decoded = bencode_decode(*bytes);
        ASSERT_TRUE(decoded.has_value());
        const auto& info = info_of(*decoded);
        // The lookup yields an optional, which is unequal to a number when empty, so a missing key
        // fails the check too.
        EXPECT_EQ(dict_get_u64(info, "length"), size);
        EXPECT_EQ(dict_get_u64(info, "piece length"), 262144u);
        auto pieces = dict_get_bytes(info, "pieces");
        ASSERT_TRUE(pieces.has_value());
        EXPECT_EQ(std::string(pieces->begin(), pieces->end()), expected_pieces(content)) << size;
    }
}

TEST(TorrentCreate, PieceCountsOfTheDocumentedSizes) {
    // Second value is the number of digests: 600000 bytes need 3, so `pieces` must be 60 bytes
    // long. Size 0 still expects one digest.
    const std::pair<size_t, size_t> cases[] = {{600000, 3}, {262144, 1}, {0, 1}};
    ScratchDir dir;
    for (const auto& [size, digests] : cases) {
        write_file(dir / "f.bin", payload(size));
        auto bytes = create_torrent_file(dir / "f.bin", "", "", dir / "f.torrent");
        ASSERT_TRUE(bytes.has_value());
        auto decoded = bencode_decode(*bytes);
        EXPECT_EQ(dict_get_bytes(info_of(*decoded), "pieces")->size(), digests * 20) << size;
    }
}

// ---- The document written ----

TEST(TorrentCreate, WritesCanonicalDocumentWithTrimmedFields) {
    ScratchDir dir;
    write_file(dir / "movie.mkv", payload(1000));
    // The comment starts with the UTF-8 bytes of U+3000, the ideographic space, so trimming has to
    // recognise more than ASCII blanks.
    auto bytes = create_torrent_file(dir / "movie.mkv", "  udp://198.51.100.7:1337/announce\n",
                                     "\xe3\x80\x80note ", dir / "out.torrent");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(read_file(dir / "out.torrent"), std::string(bytes->begin(), bytes->end()));
    auto decoded = bencode_decode(*bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(bencode_encode(decoded->value), *bytes);
    const auto& root = decoded->value.as_dict();
    std::vector<std::string> keys;
    for (const auto& [key, value] : root) keys.emplace_back(key.begin(), key.end());
    // Comparing the whole list also catches an unexpected extra key. "created by" sorts before
    // "creation date" because they first differ at 'e' against 'i'.
    EXPECT_EQ(keys, (std::vector<std::string>{"announce", "comment", "created by", "creation date",
                                              "info"}));
    EXPECT_EQ(dict_get_string(root, "announce"), "udp://198.51.100.7:1337/announce");
    EXPECT_EQ(dict_get_string(root, "comment"), "note");
    EXPECT_EQ(dict_get_string(root, "created by"), "Velmora BitTorrent Client v1.1.0 (Tavrin)");
    auto date = dict_get_u64(root, "creation date");
    ASSERT_TRUE(date.has_value());
    // The date comes from the clock during creation, so it can only be compared within a
    // tolerance, here two minutes.
    EXPECT_NEAR(double(*date), double(std::time(nullptr)), 120.0);
    const auto& info = info_of(*decoded);
    keys.clear();
    for (const auto& [key, value] : info) keys.emplace_back(key.begin(), key.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"length", "name", "piece length", "pieces"}));
    EXPECT_EQ(dict_get_string(info, "name"), "movie.mkv");
}

TEST(TorrentCreate, EmptyTrackerIsStillWrittenAndImportsWithoutTracker) {
    ScratchDir dir;
    write_file(dir / "a.txt", "hello");
    auto bytes = create_torrent_file(dir / "a.txt", " ", "", dir / "a.torrent");
    ASSERT_TRUE(bytes.has_value());
    auto decoded = bencode_decode(*bytes);
    // An absent key would give an empty optional, which differs from an empty byte string, so this
    // proves that the key is present with no content.
    EXPECT_EQ(dict_get_bytes(decoded->value.as_dict(), "announce"), Bytes{});
    EXPECT_EQ(dict_get_bytes(decoded->value.as_dict(), "comment"), Bytes{});
    auto item = import_torrent_bytes(*bytes, "/d");
    ASSERT_TRUE(item.has_value());
    EXPECT_TRUE(item->trackers.empty());
}

TEST(TorrentCreate, RoundTripThroughImport) {
    ScratchDir dir;
    std::string content = payload(600000);
    write_file(dir / "data.zip", content);
    auto bytes = create_torrent_file(dir / "data.zip", "http://198.51.100.7/announce", "c",
                                     dir / "d.torrent");
    ASSERT_TRUE(bytes.has_value());
    auto decoded = bencode_decode(*bytes);
    // Re-encoding yields the hashed bytes only if the file was written in canonical form;
    // otherwise the info hash below would differ.
    Bytes info_bytes = bencode_encode(*dict_get(decoded->value.as_dict(), "info"));
    auto item = import_torrent_bytes(*bytes, "/d");
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->info_hash, to_hex(sha1(info_bytes)));
    EXPECT_EQ(item->created_by, "Velmora BitTorrent Client v1.1.0 (Tavrin)");
    EXPECT_EQ(item->name, "data.zip");
    EXPECT_EQ(item->total_bytes, 600000u);
    EXPECT_EQ(item->piece_length, 262144u);
    EXPECT_EQ(item->piece_count, 3u);
    EXPECT_EQ(item->comment, "c");
    ASSERT_EQ(item->trackers.size(), 1u);
    EXPECT_EQ(item->trackers[0].url, "http://198.51.100.7/announce");
    EXPECT_EQ(item->category, TorrentCategory::Archive);
}

TEST(TorrentCreate, ReplacesAnExistingFileAndLeavesNoTemporaries) {
    ScratchDir dir;
    write_file(dir / "a.bin", "abc");
    // The old file is far longer than the new torrent, so writing over it without cutting the tail
    // would show in the comparison.
    write_file(dir / "out" / "a.torrent", std::string(100000, 'z'));
    auto bytes = create_torrent_file(dir / "a.bin", "", "", dir / "out" / "a.torrent");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(read_file(dir / "out" / "a.torrent"), std::string(bytes->begin(), bytes->end()));
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir / "out"))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

// A created .torrent is the user's file: its permissions follow the umask.
TEST(TorrentCreate, TheWrittenFileHonoursTheUmask) {
    const std::pair<mode_t, mode_t> cases[] = {
        {022, 0644}, {077, 0600}, {002, 0664}, {0, 0666}, {0277, 0400}};
    ScratchDir dir;
    write_file(dir / "a.bin", "abc");
    for (const auto& [mask, expected] : cases) {
        const mode_t previous = ::umask(mask);
        auto bytes = create_torrent_file(dir / "a.bin", "", "", dir / "a.torrent");
        ::umask(previous);
        ASSERT_TRUE(bytes.has_value()) << std::oct << mask;
        struct stat info {};
        ASSERT_EQ(::stat((dir / "a.torrent").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, expected) << std::oct << mask;
    }
}

// ---- Failures ----

TEST(TorrentCreate, UnreadableSourceGivesTheReadError) {
    ScratchDir dir;
    std::filesystem::create_directories(dir / "folder");
    // A FIFO without a writer must neither block the open nor hang the read.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const std::pair<std::filesystem::path, int> cases[] = {
        {dir / "missing.bin", ENOENT},
        {dir / "fifo", ESPIPE},
    };
    for (const auto& [source, error] : cases) {
        auto bytes = create_torrent_file(source, "", "", dir / "out.torrent");
        ASSERT_FALSE(bytes.has_value()) << source;
        EXPECT_EQ(bytes.error(),
                  (CreateFailure{CreateError::SourceUnreadable, std::strerror(error)}));
        EXPECT_FALSE(std::filesystem::exists(dir / "out.torrent"));
    }
}

TEST(TorrentCreate, UnwritableOutputGivesTheSaveError) {
    ScratchDir dir;
    write_file(dir / "a.bin", "abc");
    write_file(dir / "plain_file", "x");
    auto not_dir = create_torrent_file(dir / "a.bin", "", "", dir / "plain_file" / "a.torrent");
    ASSERT_FALSE(not_dir.has_value());
    EXPECT_EQ(not_dir.error(), (CreateFailure{CreateError::SaveFailed, std::strerror(ENOTDIR)}));

    // A read-only location: a folder without write permission, or, for root
    // (who ignores permission bits), sysfs, where nothing can be created.
    std::filesystem::path read_only;
    if (::geteuid() != 0) {
        std::filesystem::create_directories(dir / "ro");
        std::filesystem::permissions(
            dir / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        read_only = dir / "ro" / "a.torrent";
    } else if (std::filesystem::is_directory("/sys/kernel")) {
        read_only = "/sys/kernel/velmora_created.torrent";
    } else {
        GTEST_SKIP() << "no read-only location available";
    }
    auto refused = create_torrent_file(dir / "a.bin", "", "", read_only);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, CreateError::SaveFailed) << refused.error();
    EXPECT_FALSE(refused.error().reason.empty());
    EXPECT_FALSE(std::filesystem::exists(read_only));
}

// ---- Folders ----

std::vector<std::string> strings_of(const BencodeValue& list) {
    std::vector<std::string> out;
    for (const auto& item : list.as_list())
        out.emplace_back(item.as_bytes().begin(), item.as_bytes().end());
    return out;
}

// Files sorted by their path bytes; hidden entries, links and empty folders
// left out and listed; pieces hashed over the files as one stream.
TEST(TorrentCreate, FolderTakesItsFilesInPathOrder) {
    ScratchDir dir;
    const auto root = dir / "Album";
    const std::string a = payload(20000), b = payload(5), c = payload(40000);
    write_file(root / "b.txt", b);
    write_file(root / "CD1" / "a.flac", a);
    write_file(root / "a.txt", c);
    write_file(root / "empty.bin", "");
    write_file(root / ".DS_Store", "x");
    write_file(root / ".git" / "config", "x");
    std::filesystem::create_directories(root / "empty_folder" / "deeper");
    std::filesystem::create_symlink(root / "b.txt", root / "link.txt");
    std::filesystem::create_directory_symlink(root / "CD1", root / "CD1-link");

    CreateOptions options;
    options.piece_length = 16384;
    auto created = create_torrent(root, options, dir / "album.torrent");
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ(created->left_out,
              (std::vector<std::string>{".DS_Store", ".git/", "CD1-link", "link.txt"}));
    EXPECT_EQ(created->file_count, 4u);
    EXPECT_EQ(created->total_bytes, 60005u);

    auto decoded = bencode_decode(created->bytes);
    ASSERT_TRUE(decoded.has_value());
    const auto& info = info_of(*decoded);
    EXPECT_EQ(dict_get_string(info, "name"), "Album");
    EXPECT_EQ(dict_get(info, "length"), nullptr);
    std::vector<std::pair<std::string, uint64_t>> files;
    for (const auto& entry : dict_get(info, "files")->as_list()) {
        std::string path;
        for (const auto& part : strings_of(*dict_get(entry.as_dict(), "path")))
            path += (path.empty() ? "" : "/") + part;
        files.emplace_back(path, *dict_get_u64(entry.as_dict(), "length"));
    }
    EXPECT_EQ(files, (std::vector<std::pair<std::string, uint64_t>>{
                         {"CD1/a.flac", 20000}, {"a.txt", 40000}, {"b.txt", 5}, {"empty.bin", 0}}));
    const std::string stream = a + c + b;
    std::string expected;
    for (size_t at = 0; at < stream.size(); at += 16384) {
        Sha1Digest d = sha1(std::string_view(stream).substr(at, 16384));
        expected.append(d.begin(), d.end());
    }
    auto pieces = dict_get_bytes(info, "pieces");
    ASSERT_TRUE(pieces.has_value());
    EXPECT_EQ(std::string(pieces->begin(), pieces->end()), expected);

    // Imported, it names the same files below the folder's parent.
    auto item = import_torrent_bytes(created->bytes, dir.path().string());
    ASSERT_TRUE(item.has_value()) << item.error();
    ASSERT_EQ(item->files.size(), 4u);
    EXPECT_EQ(item->files[0].relative_path, "Album/CD1/a.flac");
    EXPECT_EQ(item->total_bytes, 60005u);
}

TEST(TorrentCreate, FolderWithoutFilesIsRefused) {
    ScratchDir dir;
    std::filesystem::create_directories(dir / "nothing" / "empty");
    write_file(dir / "nothing" / ".hidden", "x");
    auto created = create_torrent(dir / "nothing", {}, dir / "out.torrent");
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), (CreateFailure{CreateError::NoFilesInFolder, {}}));
    EXPECT_FALSE(std::filesystem::exists(dir / "out.torrent"));
}

// An earlier .torrent inside the folder is about to be replaced: not payload.
TEST(TorrentCreate, OutputInsideTheFolderIsNotPartOfIt) {
    ScratchDir dir;
    write_file(dir / "f" / "a.bin", payload(100));
    write_file(dir / "f" / "f.torrent", "old");
    auto created = create_torrent(dir / "f", {}, dir / "f" / "f.torrent");
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ(created->file_count, 1u);
    EXPECT_EQ(created->left_out, std::vector<std::string>{"f.torrent"});
}

// ---- Piece size ----

TEST(TorrentCreate, AutomaticPieceSizeAimsAtOneToTwoThousandPieces) {
    const std::pair<uint64_t, uint64_t> cases[] = {
        {0, 16384},
        {600000, 16384},
        {2000ull * 16384 - 1, 16384},
        {2000ull * 16384, 32768},
        {1ull << 30, 1ull << 20},
        {20ull << 30, 16ull << 20},
        {1ull << 40, 16ull << 20},
    };
    for (const auto& [total, expected] : cases)
        EXPECT_EQ(auto_piece_length(total), expected) << total;
    for (uint64_t total = 16ull << 20; total <= 32ull << 30; total = total * 3 / 2) {
        const uint64_t count = (total + auto_piece_length(total) - 1) / auto_piece_length(total);
        EXPECT_GE(count, 1000u) << total;
        EXPECT_LE(count, 2000u) << total;
    }
}

TEST(TorrentCreate, ChosenPieceSizeMustBeAPowerOfTwoInRange) {
    ScratchDir dir;
    write_file(dir / "a.bin", payload(100000));
    for (uint64_t bad : {uint64_t{8192}, uint64_t{49152}, uint64_t{32} << 20}) {
        CreateOptions options;
        options.piece_length = bad;
        auto created = create_torrent(dir / "a.bin", options, dir / "a.torrent");
        ASSERT_FALSE(created.has_value()) << bad;
        EXPECT_EQ(created.error(), (CreateFailure{CreateError::BadPieceLength, {}}));
    }
    CreateOptions options;
    options.piece_length = 65536;
    auto created = create_torrent(dir / "a.bin", options, dir / "a.torrent");
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->piece_length, 65536u);
}

// ---- Trackers, web seeds, private, source ----

TEST(TorrentCreate, TrackersWebSeedsPrivateAndSource) {
    ScratchDir dir;
    write_file(dir / "a.bin", payload(1000));
    CreateOptions options;
    options.trackers = {"udp://198.51.100.1:6969/announce", " ", "http://127.0.0.1/announce",
                        "http://198.51.100.2/announce", "udp://198.51.100.1:6969/announce"};
    options.web_seeds = {"http://198.51.100.3/files/", "ftp://198.51.100.3/x",
                         "http://192.168.1.1/files/"};
    options.private_torrent = true;
    options.source_tag = " LAB ";
    options.comment = "c";
    auto created = create_torrent(dir / "a.bin", options, dir / "a.torrent");
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ(created->refused_urls,
              (std::vector<std::string>{"http://127.0.0.1/announce", "ftp://198.51.100.3/x",
                                        "http://192.168.1.1/files/"}));
    auto decoded = bencode_decode(created->bytes);
    const auto& root = decoded->value.as_dict();
    EXPECT_EQ(dict_get_string(root, "announce"), "udp://198.51.100.1:6969/announce");
    std::vector<std::vector<std::string>> tiers;
    for (const auto& tier : dict_get(root, "announce-list")->as_list())
        tiers.push_back(strings_of(tier));
    EXPECT_EQ(tiers, (std::vector<std::vector<std::string>>{{"udp://198.51.100.1:6969/announce"},
                                                            {"http://198.51.100.2/announce"}}));
    EXPECT_EQ(strings_of(*dict_get(root, "url-list")),
              std::vector<std::string>{"http://198.51.100.3/files/"});
    const auto& info = info_of(*decoded);
    EXPECT_EQ(dict_get_u64(info, "private"), 1u);
    EXPECT_EQ(dict_get_string(info, "source"), "LAB");

    auto item = import_torrent_bytes(created->bytes, "/d");
    ASSERT_TRUE(item.has_value());
    ASSERT_EQ(item->trackers.size(), 2u);
    EXPECT_EQ(item->trackers[1].tier, 1u);
    EXPECT_EQ(item->web_seeds, std::vector<std::string>{"http://198.51.100.3/files/"});
}

}  // namespace
}  // namespace velmora
