// Files made by other tools import with the info hash libtorrent computes,
// and files written here are accepted by libtorrent. Trackers point at a
// TEST-NET address; nothing is contacted.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "bencode/torrent_create.hpp"
#include "bencode/torrent_import.hpp"
#include "testing/scratch_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using velmora::testing::read_file;
using velmora::testing::ScratchDir;
using velmora::testing::write_file;

constexpr const char* kTracker = "http://198.51.100.7/announce";
constexpr const char* kPython = "/usr/bin/python3";

// Single quotes for the shell; the paths here are scratch paths we made.
std::string quoted(const fs::path& path) {
    // Nothing inside the path is escaped, so this holds only for paths without a single quote of
    // their own.
    return "'" + path.string() + "'";
}

// True only when the command ends with status 0. The timeout tool reports a nonzero status when
// the limit is hit, so a hang, a missing program and an ordinary failure all come back as false.
bool run(const std::string& command) {
    // Every tool gets a time limit so a hang cannot stall the suite.
    std::string full = "timeout 120 " + command + " >/dev/null 2>&1";
    return std::system(full.c_str()) == 0;
}

// The file check comes first, so no shell is started where the interpreter is absent. The import
// attempt then shows that the module really loads, since Python exits nonzero when it does not.
bool libtorrent_available() {
    return fs::exists(kPython) && run(std::string(kPython) + " -c 'import libtorrent'");
}

struct LtInfo {
    std::string info_hash;
    std::string name;
    uint64_t total_size = 0;
    uint64_t piece_length = 0;
    uint64_t num_pieces = 0;
};

// Has libtorrent parse the file in a separate Python process and reads its answers back through a
// text file. A failing script or output that does not parse gives nullopt. Script and output keep
// the same names in `dir`, so a later call overwrites those of an earlier one.
std::optional<LtInfo> libtorrent_info(const fs::path& torrent, const ScratchDir& dir) {
    fs::path out = dir / "lt_out.txt";
    std::string script =
        "import sys, libtorrent as lt\n"
        "ti = lt.torrent_info(sys.argv[1])\n"
        "print(str(ti.info_hashes().v1))\n"
        "print(ti.name())\n"
        "print(ti.total_size())\n"
        "print(ti.piece_length())\n"
        "print(ti.num_pieces())\n";
    write_file(dir / "lt_info.py", script);
    // Built here instead of going through run(), which discards standard output; here that output
    // is the result.
    std::string command = "timeout 60 " + std::string(kPython) + " " + quoted(dir / "lt_info.py") +
                          " " + quoted(torrent) + " >" + quoted(out) + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    std::istringstream lines(read_file(out));
    LtInfo info;
    // Extraction splits at whitespace, so a name containing a space would push the rest into the
    // wrong fields. The names used in these tests have none. The order must match the print calls
    // in the script.
    if (!(lines >> info.info_hash >> info.name >> info.total_size >> info.piece_length >>
          info.num_pieces))
        return std::nullopt;
    return info;
}

Result<TorrentItem, ImportFailure> import_file(const fs::path& path) {
    std::string content = read_file(path);
    return import_torrent_bytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size()),
        "/d");
}

// A linear congruential generator modulo 2^32: the same size and seed give the same bytes. The top
// byte is taken because the low bits of such a generator repeat quickly. Seed 1 becomes 1664525 +
// 1013904223 = 1015568748, whose top byte is 60.
std::string pseudo_random(size_t size, uint32_t seed) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1664525u + 1013904223u;
        out[i] = char(seed >> 24);
    }
    return out;
}

// Sources: one single file and one folder with nested files.
void make_sources(const ScratchDir& dir) {
    write_file(dir / "single.bin", pseudo_random(700001, 1));
    write_file(dir / "folder" / "a.txt", pseudo_random(1000, 2));
    write_file(dir / "folder" / "sub" / "b.bin", pseudo_random(300000, 3));
    write_file(dir / "folder" / "sub" / "deeper" / "c.dat", pseudo_random(65536, 4));
}

struct ToolCase {
    std::string tool;
    std::string source;
    std::string command;  // {src} and {out} are replaced
};

// The search restarts from the beginning after a replacement, so it ends only because the inserted
// paths do not contain the placeholder themselves. The values are quoted here, so templates must
// not add quotes around them.
std::string expand(std::string text, const fs::path& src, const fs::path& out) {
    for (auto [key, value] :
         {std::pair{std::string("{src}"), quoted(src)}, {std::string("{out}"), quoted(out)}}) {
        for (size_t at; (at = text.find(key)) != std::string::npos;)
            text.replace(at, key.size(), value);
    }
    return text;
}

TEST(Interop, OtherToolsTorrentsImportWithLibtorrentsInfoHash) {
    if (!libtorrent_available()) GTEST_SKIP() << "python3-libtorrent missing";
    const std::string mk = "/usr/bin/mktorrent -a " + std::string(kTracker) + " -o {out} ";
    const std::string tc =
        "/usr/bin/transmission-create -t " + std::string(kTracker) + " -o {out} ";
    // The tools state piece sizes differently: mktorrent takes a power of two and
    // transmission-create takes KiB, so `-l 15` and `-s 32` both mean 32768 bytes.
    const ToolCase cases[] = {
        {"mktorrent", "single.bin", mk + "-l 15 {src}"},
        {"mktorrent", "single.bin", mk + "-l 18 {src}"},
        {"mktorrent", "single.bin", mk + "-l 20 -c 'a comment' {src}"},
        {"mktorrent", "folder", mk + "-l 15 {src}"},
        {"mktorrent", "folder", mk + "-l 17 -w http://198.51.100.8/seed {src}"},
        {"transmission-create", "single.bin", tc + "-s 32 {src}"},
        {"transmission-create", "single.bin", tc + "-s 256 {src}"},
        {"transmission-create", "folder", tc + "-s 16 {src}"},
        {"transmission-create", "folder", tc + "-s 1024 {src}"},
    };
    ScratchDir dir;
    make_sources(dir);
    size_t checked = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.command);
        // A missing tool drops just its own cases; `checked` records whether at least one case ran
        // to the end.
        if (!fs::exists("/usr/bin/" + c.tool)) continue;
        fs::path out = dir / ("made_" + std::to_string(i) + ".torrent");
        ASSERT_TRUE(run(expand(c.command, dir / c.source, out)));
        auto lt = libtorrent_info(out, dir);
        ASSERT_TRUE(lt.has_value());
        auto item = import_file(out);
        ASSERT_TRUE(item.has_value()) << item.error();
        EXPECT_EQ(item->info_hash, lt->info_hash);
        EXPECT_EQ(item->name, lt->name);
        EXPECT_EQ(item->total_bytes, lt->total_size);
        EXPECT_EQ(item->piece_length, lt->piece_length);
        EXPECT_EQ(item->piece_count, lt->num_pieces);
        ASSERT_FALSE(item->trackers.empty());
        EXPECT_EQ(item->trackers[0].url, kTracker);
        EXPECT_EQ(item->files.size(), c.source == "folder" ? 3u : 1u);
        ++checked;
    }
    // Without this, a machine with neither tool would report a pass although nothing was compared.
    if (checked == 0) GTEST_SKIP() << "neither mktorrent nor transmission-create installed";
}

TEST(Interop, CreatedTorrentIsAcceptedByLibtorrent) {
    if (!libtorrent_available()) GTEST_SKIP() << "python3-libtorrent missing";
    // Not 0: an empty source gets one digest (of "empty"), which libtorrent
    // refuses as a piece count that does not match the length.
    const size_t sizes[] = {1, 262143, 262144, 600000, 1048577};
    ScratchDir dir;
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        fs::path source = dir / ("payload_" + std::to_string(size) + ".bin");
        write_file(source, pseudo_random(size, uint32_t(size)));
        // The same output path serves all rounds, so from the second one on the call also has to
        // replace an existing file.
        fs::path out = dir / "created.torrent";
        auto bytes = create_torrent_file(source, kTracker, "interop", out);
        ASSERT_TRUE(bytes.has_value()) << bytes.error();
        auto decoded = bencode_decode(*bytes);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(bencode_encode(decoded->value), *bytes);  // canonical

        auto lt = libtorrent_info(out, dir);
        ASSERT_TRUE(lt.has_value());
        auto item = import_file(out);
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ(lt->info_hash, item->info_hash);
        EXPECT_EQ(lt->name, source.filename().string());
        EXPECT_EQ(lt->total_size, size);
        EXPECT_EQ(lt->piece_length, 262144u);
        // Division rounded up: 600000 gives 862143 / 262144 = 3, and 262144 gives 524287 / 262144
        // = 1, with no extra piece for an exact fit.
        EXPECT_EQ(lt->num_pieces, (size + 262143) / 262144);
    }
}

}  // namespace
}  // namespace velmora
