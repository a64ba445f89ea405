#include "model/state_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>

#include "common/base64.hpp"
#include "testing/env_guard.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/scratch_home.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

fs::path data_dir() {
    return testing::data_dir("model");
}

InfoHashBytes bytes_from(uint8_t first, uint8_t step) {
    InfoHashBytes out{};
    // The cast wraps at 256, so a step of 251 counts down by 5: 255, 250, 245 and so on.
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(first + i * step);
    return out;
}

// A task with every field filled, including texts that need escapes and
// characters outside ASCII.
TorrentItem full_item() {
    TorrentItem t;
    t.id = "3f2a9c1e-7b4d-4e8a-9c0f-1d2e3f4a5b6c";
    // Holds a quote, a backslash and a tab, which JSON must escape, next to Japanese text, which
    // is written as UTF-8.
    t.name = "映像 \"Final\" cut\\v2\t.mkv";
    t.info_hash = "00ff0102030405060708090a0b0c0d0e0f101112";
    t.info_hash_bytes = {0x00, 0xff, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                         0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12};
    t.magnet_uri = "magnet:?xt=urn:btih:00ff0102030405060708090a0b0c0d0e0f101112&dn=x";
    t.category = TorrentCategory::Media;
    t.status = TorrentStatus::Paused;
    // The largest 64-bit value. It would lose digits if it passed through a double on the way in
    // or out.
    t.total_bytes = 18446744073709551615ull;
    t.downloaded_bytes = 32768;
    t.uploaded_bytes = 1;
    t.download_speed_bps = 1000;
    t.upload_speed_bps = 2000;
    t.piece_length = 16384;
    t.piece_count = 2;
    // Two hashes and two states for a piece_count of 2. Loading marks a record whose counts
    // disagree as Error, so the write-and-load test needs them to match.
    t.piece_hashes = {bytes_from(0, 1), bytes_from(255, 251)};
    t.piece_states = {PieceState::Verified, PieceState::HighPriority};
    // One file has a warning and the other has none, so both forms of the optional text are
    // written. The reader tests look for the null of the second file.
    t.files = {
        {"dir/movie.mkv", 30000, 16384, FilePriority::Maximum, FileSafetyState::SanitizedPath,
         "名前を変更しました"},
        {"setup.exe", 2768, 0, FilePriority::Skip, FileSafetyState::ExecutableWarning,
         std::nullopt},
    };
    t.trackers = {
        {"udp://198.51.100.7:6969/announce", 0, "⏳ アナウンス待機中...", 4294967295u, 7, 1800}};
    t.web_seeds = {"https://198.51.100.8/files/"};
    t.peers = {{"198.51.100.9:51413", "qBittorrent 4.6", "P2P", "BEP-0003 TCP Swarm", 0.75f, 123456,
                0, 255}};
    t.banned_peers = {"198.51.100.10"};
    t.security_audit.risk_level = RiskLevel::CautionNotice;
    t.security_audit.bencode_depth_ok = "ok";
    t.security_audit.path_traversal_check = "path";
    t.security_audit.sha1_integrity_state = "sha1";
    t.security_audit.ssrf_tracker_check = "ssrf";
    t.security_audit.executable_warning_count = 1;
    t.security_audit.sanitized_path_count = 2;
    t.security_audit.blocked_tracker_count = 3;
    // Control characters without a short JSON escape. 0x7f is the odd one out, as JSON does not
    // require it to be escaped.
    t.security_audit.audit_notes = {"note one", "control \x01\x1f\x7f end"};
    t.save_dir = "/srv/ダウンロード/VelmoraTorrents";
    t.created_by = "mktorrent 1.1";
    t.comment = "line\nbreak\r\b\f/";
    t.added_at = "2024-05-01 12:34:56";
    // Includes a value written with a negative exponent and the largest finite float32.
    t.speed_history_down = {0.0f, 1.0f, 0.1f, 1.5e-5f, 3.4028235e38f, -2.5f};
    // Left empty on purpose: it shows how an empty list is written, and several reader cases
    // replace exactly this empty list.
    t.speed_history_up = {};
    t.error_detail = "disk full";
    return t;
}

PersistedState full_state() {
    PersistedState s;
    s.settings.theme = ThemeKind::SakuraLight;
    s.settings.layout_mode = LayoutMode::SleekStream;
    s.settings.default_save_dir = "/srv/dl";
    s.settings.max_download_mbps = 0;
    s.settings.max_upload_mbps = 4294967295u;
    s.settings.listen_port = 65535;
    s.settings.encryption_policy = EncryptionPolicy::AllowFallback;
    s.settings.path_traversal_guard = GuardPolicy::Permissive;
    s.settings.ssrf_tracker_guard = GuardPolicy::Enforced;
    s.settings.quarantine_executables = GuardPolicy::Permissive;
    s.settings.strict_sha1_piece_check = GuardPolicy::Enforced;
    s.settings.auto_ban_poison_peers = GuardPolicy::Permissive;
    s.settings.close_button_behavior = CloseButtonBehavior::ExitImmediately;
    s.settings.port_mapping_enabled = false;
    s.settings.bind_interface = "wg0";
    s.settings.rpc_enabled = true;
    s.settings.rpc_bind_address = "0.0.0.0";
    s.settings.rpc_port = 9092;
    s.settings.rpc_username = "admin";
    s.settings.rpc_password_hash = "pbkdf2-sha256$200000$00ff$11ee";
    s.settings.rpc_host_whitelist = {"nas.local"};
    s.settings.watch_dir = "/srv/watch";
    s.settings.on_complete_command = "/usr/bin/notify \"done\"";
    s.settings.list_sort_column = ListSortColumn::Ratio;
    s.settings.list_sort_descending = false;
    s.settings.show_add_dialog = false;
    s.torrents = {full_item()};
    return s;
}

// ---------------------------------------------------------------------------
// The written form

TEST(StateFileFormat, MatchesTheCheckedFixtureByteForByte) {
    // The comparison covers indentation, key order and the missing final line feed, so an editor
    // that adds one to the fixture breaks it.
    std::string expected = testing::read_file(data_dir() / "full_state.json");
    std::string actual = serialize_state(full_state());
    if (actual != expected) {
        // Leave the output next to the test run for a side-by-side diff.
        testing::write_file(fs::path(::testing::TempDir()) / "full_state.actual.json", actual);
    }
    EXPECT_EQ(actual, expected);
}

TEST(StateFileFormat, FixtureReadsBackToAnEqualState) {
    // Parses the stored file and not fresh output, so a mistake made alike in writer and reader
    // cannot cancel itself out.
    auto parsed = parse_state(testing::read_file(data_dir() / "full_state.json"));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, full_state());
}

// Files written before the piece lists became strings hold them as arrays
// (each digest 20 numbers, each state its name): they still load.
TEST(StateFileFormat, ArrayFormFixtureReadsBackToAnEqualState) {
    auto parsed = parse_state(testing::read_file(data_dir() / "full_state_arrays.json"));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, full_state());
    // And is written in the string form from then on.
    EXPECT_EQ(serialize_state(*parsed), testing::read_file(data_dir() / "full_state.json"));
}

TEST(StateFileFormat, PieceListsAreOneStringEach) {
    const std::string doc = serialize_state(full_state());
    // Base64 of the two digests, and one letter per piece state.
    EXPECT_NE(
        doc.find("\"piece_hashes\": \"AAECAwQFBgcICQoLDA0ODxAREhP/+vXw6+bh3NfSzcjDvrm0r6qloA==\""),
        std::string::npos);
    EXPECT_NE(doc.find("\"piece_states\": \"VH\""), std::string::npos);
    TorrentItem empty = full_item();
    empty.piece_count = 0;
    empty.piece_hashes.clear();
    empty.piece_states.clear();
    const std::string alone = serialize_torrent_item(empty);
    EXPECT_NE(alone.find("\"piece_hashes\": \"\",\n  \"piece_states\": \"\","), std::string::npos);
    PersistedState state = full_state();
    state.torrents = {empty};
    auto parsed = parse_state(serialize_state(state));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, state);
}

// Every state letter, and a task of 100,000 pieces: its piece lists add
// about 2.7 MB (base64 of 2,000,000 bytes and 100,000 letters).
TEST(StateFileFormat, LargePieceListsRoundTrip) {
    constexpr size_t kPieces = 100000;
    TorrentItem big = full_item();
    big.piece_count = kPieces;
    big.piece_hashes.resize(kPieces);
    big.piece_states.resize(kPieces);
    for (size_t i = 0; i < kPieces; ++i) {
        big.piece_hashes[i] = bytes_from(uint8_t(i), uint8_t(i >> 8));
        big.piece_states[i] = PieceState(i % kPieceStateNames.size());
    }
    TorrentItem small = big;
    small.piece_hashes.clear();
    small.piece_states.clear();
    const size_t added = serialize_torrent_item(big).size() - serialize_torrent_item(small).size();
    EXPECT_EQ(added, base64_length(kPieces * 20) + kPieces);
    PersistedState state = full_state();
    state.torrents = {big};
    auto parsed = parse_state(serialize_state(state));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, state);
}

// A long list is written with each task compact on a line of its own.
TEST(StateFileFormat, LongListsHaveOneLinePerTask) {
    PersistedState state = full_state();
    for (size_t n : {size_t(100), size_t(101)}) {
        state.torrents.assign(n, full_item());
        for (size_t i = 0; i < n; ++i) state.torrents[i].id = "task-" + std::to_string(i);
        const std::string doc = serialize_state(state);
        const auto lines = size_t(std::count(doc.begin(), doc.end(), '\n')) + 1;
        if (n == 100) {
            EXPECT_GT(lines, n * 50);
        } else {
            // The settings as before, then "torrents": [, one line per task, "]", "}".
            const auto settings_lines = size_t(
                std::count(doc.begin(), doc.begin() + ptrdiff_t(doc.find("\"torrents\"")), '\n'));
            EXPECT_EQ(lines, settings_lines + 1 + n + 2);
            EXPECT_NE(doc.find("\n    {\"id\":\"task-7\",\"name\":"), std::string::npos);
        }
        auto parsed = parse_state(doc);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(*parsed, state);
    }
}

TEST(StateFileFormat, DefaultStateHasEmptyTorrentArrayAndNoFinalLineFeed) {
    PersistedState state;
    state.settings.default_save_dir = "/d";
    std::string text = serialize_state(state);
    // Even an empty list keeps its key, and it is closed on the same line.
    EXPECT_TRUE(text.ends_with("\n  },\n  \"torrents\": []\n}")) << text;
    EXPECT_TRUE(text.starts_with("{\n  \"settings\": {\n    \"theme\": \"CyberNeon\",\n")) << text;
}

TEST(StateFileFormat, TorrentItemStartsAtLevelZero) {
    TorrentItem item = full_item();
    std::string alone = serialize_torrent_item(item);
    EXPECT_TRUE(alone.starts_with("{\n  \"id\": \"3f2a9c1e")) << alone.substr(0, 40);
    EXPECT_TRUE(alone.ends_with("\n  \"error_detail\": \"disk full\"\n}"));
    // The same record inside the state file is the same text, four spaces deeper.
    std::string indented;
    // Two nesting levels, the torrents list and the item in it, give the four spaces. The first
    // line gets none, because the search starts at the brace itself. Line feeds inside values are
    // written as escapes, so each raw one belongs to the layout.
    for (char c : alone) {
        indented.push_back(c);
        if (c == '\n') indented.append("    ");
    }
    EXPECT_NE(serialize_state(full_state()).find(indented), std::string::npos);
}

struct FloatCase {
    float value;
    const char* text;
};

// Shortest round-trip digits; values that JSON cannot hold become null.
TEST(StateFileFormat, Float32Values) {
    // Whole numbers keep ".0", and exponents have a sign and at least two digits. 0.1f must not
    // show the digits it would have as a double, and 1e-45 is the smallest subnormal.
    const FloatCase cases[] = {
        {0.0f, "0.0"},
        {1.0f, "1.0"},
        {0.1f, "0.1"},
        {-2.5f, "-2.5"},
        {16777216.0f, "16777216.0"},
        {1.5e-5f, "1.5e-05"},
        {3.4028235e38f, "3.4028235e+38"},
        {1e-45f, "1e-45"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        TorrentItem item;
        // A list with one element has a fixed layout, so the number can be found together with its
        // surroundings and not by chance somewhere else in the text.
        item.speed_history_up = {c.value};
        std::string text = serialize_torrent_item(item);
        std::string expected = std::string("\"speed_history_up\": [\n    ") + c.text + "\n  ]";
        EXPECT_NE(text.find(expected), std::string::npos) << c.text;
    }
}

TEST(StateFileFormat, NonFiniteFloatsReadBackAsNaN) {
    PersistedState state = full_state();
    // Infinity is written as null and null is read as NaN, so its sign and kind are lost. NaN is
    // not equal to itself, which is why the values are tested with isnan and not by comparing
    // whole states.
    state.torrents[0].speed_history_down = {std::numeric_limits<float>::infinity()};
    state.torrents[0].peers[0].progress_ratio = std::numeric_limits<float>::quiet_NaN();
    auto parsed = parse_state(serialize_state(state));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_TRUE(std::isnan(parsed->torrents[0].speed_history_down.at(0)));
    EXPECT_TRUE(std::isnan(parsed->torrents[0].peers.at(0).progress_ratio));
}

TEST(StateFileFormat, TextThatIsNotUtf8IsWrittenReadably) {
    PersistedState state = full_state();
    // The strict reader refuses a file with invalid UTF-8, so writing these bytes as they are
    // would make the whole state unreadable. Each of the two bytes becomes one U+FFFD.
    state.torrents[0].comment = "bad \xff\xfe bytes";
    auto parsed = parse_state(serialize_state(state));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->torrents[0].comment, "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
}

TEST(StateFileFormat, EveryFloat32RoundTrips) {
    // A sample of bit patterns across the whole range, including subnormals.
    TorrentItem item;
    // 0x7f800000 is the bit pattern of infinity, so all patterns below it are finite. The step
    // gives 136 patterns, 272 values with both signs. Starting at 1 takes in the smallest
    // subnormal and leaves out zero, whose two signs the final comparison could not tell apart.
    for (uint32_t bits = 1; bits < 0x7f800000u; bits += 0x00f0f0f1u) {
        float f;
        // Copying the bytes is the defined way to read an integer's bits as a float; a pointer
        // cast would break the aliasing rules.
        std::memcpy(&f, &bits, sizeof f);
        item.speed_history_down.push_back(f);
        item.speed_history_down.push_back(-f);
    }
    PersistedState state;
    state.torrents = {item};
    auto parsed = parse_state(serialize_state(state));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->torrents[0].speed_history_down, item.speed_history_down);
}

// ---------------------------------------------------------------------------
// The strict reader

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    // Changes the first match only. A missing match must be reported: a case that expects success
    // would otherwise pass on the unchanged document and test nothing.
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "fixture text not found: " << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A depth of 2 gives "[[]]".
std::string deep_arrays(int depth) {
    return std::string(size_t(depth), '[') + std::string(size_t(depth), ']');
}

struct BadDocCase {
    const char* what;
    std::string from;
    std::string to;
};

// Each case changes one spot of a valid document; every one makes the whole
// document invalid.
TEST(StateFileReader, RejectsTheWholeDocument) {
    const std::string doc = serialize_state(full_state());
    const BadDocCase cases[] = {
        // Numbers out of their type's range, negative or fractional.
        {"uint16 overflow", "\"listen_port\": 65535", "\"listen_port\": 70000"},
        {"negative uint32", "\"max_download_mbps\": 0", "\"max_download_mbps\": -1"},
        {"uint32 overflow", "\"seeders\": 4294967295", "\"seeders\": 4294967296"},
        {"uint8 overflow", "\"hash_fail_strikes\": 255", "\"hash_fail_strikes\": 256"},
        {"uint64 overflow", "\"total_bytes\": 18446744073709551615",
         "\"total_bytes\": 18446744073709551616"},
        {"fraction for integer", "\"tier\": 0", "\"tier\": 0.0"},
        {"exponent for integer", "\"uploaded_bytes\": 1", "\"uploaded_bytes\": 1e0"},
        {"byte over 255", "\"info_hash_bytes\": [\n        0,", "\"info_hash_bytes\": [\n 256,"},
        {"negative byte", "\"info_hash_bytes\": [\n        0,", "\"info_hash_bytes\": [\n -1,"},
        // Wrong JSON types.
        {"string for number", "\"tier\": 0", "\"tier\": \"0\""},
        {"number for string", "\"created_by\": \"mktorrent 1.1\"", "\"created_by\": 1"},
        {"null for required string", "\"created_by\": \"mktorrent 1.1\"", "\"created_by\": null"},
        {"bool for string", "\"created_by\": \"mktorrent 1.1\"", "\"created_by\": true"},
        {"number for optional string", "\"error_detail\": \"disk full\"", "\"error_detail\": 5"},
        {"object for list", "\"speed_history_up\": []", "\"speed_history_up\": {}"},
        {"string in float list", "\"speed_history_up\": []", "\"speed_history_up\": [\"1\"]"},
        {"list for record", "\"security_audit\": {", "\"security_audit\": [], \"x\": {"},
        {"number for enum", "\"status\": \"Paused\"", "\"status\": 3"},
        // Enum names.
        {"lower-case variant", "\"status\": \"Paused\"", "\"status\": \"paused\""},
        {"unknown variant", "\"theme\": \"SakuraLight\"", "\"theme\": \"Sakura\""},
        {"variant of another enum", "\"priority\": \"Skip\"", "\"priority\": \"Safe\""},
        {"unknown piece state letter", "\"piece_states\": \"VH\"", "\"piece_states\": \"VX\""},
        {"lower-case piece state letter", "\"piece_states\": \"VH\"", "\"piece_states\": \"vH\""},
        {"number for piece states", "\"piece_states\": \"VH\"", "\"piece_states\": 2"},
        {"enum object with value", "\"status\": \"Paused\"", "\"status\": {\"Paused\": 1}"},
        {"enum object, two keys", "\"status\": \"Paused\"",
         "\"status\": {\"Paused\": null, \"Seeding\": null}"},
        {"empty enum object", "\"status\": \"Paused\"", "\"status\": {}"},
        {"enum object, bad name", "\"status\": \"Paused\"", "\"status\": {\"paused\": null}"},
        // Byte arrays of the wrong length.
        {"21 bytes", "\"info_hash_bytes\": [\n        0,", "\"info_hash_bytes\": [\n 7, 0,"},
        {"19 bytes", "\"info_hash_bytes\": [\n        0,", "\"info_hash_bytes\": ["},
        // Piece digests that are not base64 of 20 bytes each.
        {"digests of 19 bytes", "\"piece_hashes\": \"",
         "\"piece_hashes\": \"AAAAAAAAAAAAAAAAAAAAAAAAAA==\", \"x\": \""},
        {"digests not base64", "\"piece_hashes\": \"", "\"piece_hashes\": \"!!!!"},
        {"digests with a line break", "\"piece_hashes\": \"", "\"piece_hashes\": \"\\n"},
        // Missing required keys (renamed, so they become unknown keys).
        {"missing listen_port", "\"listen_port\"", "\"listen_port_old\""},
        {"missing comment", "\"comment\"", "\"Comment\""},
        {"missing warning_note", "\"warning_note\": null", "\"note\": null"},
        {"missing tracker url", "\"url\"", "\"uri\""},
        {"missing risk_level", "\"risk_level\"", "\"risk\""},
        {"missing settings", "\"settings\"", "\"Settings\""},
        {"missing torrents", "\"torrents\"", "\"tasks\""},
        // Duplicate keys.
        {"duplicate key", "\"created_by\"", "\"comment\""},
        {"duplicate settings key", "\"layout_mode\"", "\"theme\""},
        {"duplicate unknown key", "\"created_by\"", "\"later\": 1, \"later\": 2, \"created_by\""},
        // Text that is not valid UTF-8, or not JSON.
        {"invalid UTF-8", "mktorrent 1.1", "mktorrent \xff"},
        {"overlong UTF-8", "mktorrent 1.1", "mktorrent \xc0\xaf"},
        {"lone surrogate", "mktorrent 1.1", "mktorrent \\ud800"},
        {"raw control character", "mktorrent 1.1", "mktorrent\x01"},
        {"trailing comma", "\"hash_fail_strikes\": 255", "\"hash_fail_strikes\": 255,"},
        {"comment", "\"torrents\": [", "/* c */ \"torrents\": ["},
        // Nesting beyond 128 levels, even inside a skipped value.
        {"depth 129", "\"torrents\": [", "\"x\": " + deep_arrays(128) + ", \"torrents\": ["},
    };
    for (const auto& c : cases) {
        std::string bad = replaced(doc, c.from, c.to);
        auto parsed = parse_state(bad);
        EXPECT_FALSE(parsed.has_value()) << c.what;
    }
    // The array form of the piece lists that older files hold.
    const std::string arrays = testing::read_file(data_dir() / "full_state_arrays.json");
    const BadDocCase array_cases[] = {
        {"unknown piece state", "\"Verified\",", "\"verified\","},
        {"empty piece hash", "\"piece_hashes\": [", "\"piece_hashes\": [[],"},
        {"letters in the array form", "\"Verified\",", "\"V\","},
        {"trailing comma", "\"Verified\",\n        \"HighPriority\"",
         "\"Verified\",\n        \"HighPriority\","},
    };
    for (const auto& c : array_cases) {
        EXPECT_FALSE(parse_state(replaced(arrays, c.from, c.to)).has_value()) << c.what;
    }
}

struct BadTextCase {
    const char* what;
    std::string text;
};

TEST(StateFileReader, RejectsWhatSurroundsTheRoot) {
    const std::string doc = serialize_state(full_state());
    // A NUL has to be added as a one-character string, because a plain literal would end there and
    // add nothing. A form feed is refused because JSON knows just space, tab, line feed and
    // carriage return as white space.
    const BadTextCase cases[] = {
        {"empty", ""},
        {"only white space", " \n"},
        {"array root", "[]"},
        {"string root", "\"x\""},
        {"trailing letter", doc + "x"},
        {"trailing brace", doc + "\n}"},
        {"second document", doc + "\n" + doc},
        {"trailing NUL", doc + std::string(1, '\0')},
        {"NUL then text", doc + std::string(1, '\0') + "x"},
        {"trailing form feed", doc + "\f"},
        {"byte-order mark", "\xEF\xBB\xBF" + doc},
        {"truncated", doc.substr(0, doc.size() / 2)},
    };
    for (const auto& c : cases) EXPECT_FALSE(parse_state(c.text).has_value()) << c.what;
}

TEST(StateFileReader, AcceptsTrailingWhiteSpace) {
    const std::string doc = serialize_state(full_state());
    for (std::string tail : {"\n", "\n\n", " \t\r\n "}) {
        auto parsed = parse_state(doc + tail);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(*parsed, full_state());
    }
}

TEST(StateFileReader, AcceptsDepth128) {
    // The counterpart to the refused depth of 129: the root object plus 127 arrays is exactly 128.
    std::string doc = replaced(serialize_state(full_state()), "\"torrents\": [",
                               "\"x\": " + deep_arrays(127) + ", \"torrents\": [");
    auto parsed = parse_state(doc);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
}

TEST(StateFileReader, KeysInAnyOrderAndUnknownKeysSkipped) {
    const std::string doc = R"({
  "unknown": {"a": [1, 2.5, null, true, {"b": "c", "b": "d"}]},
  "torrents": [],
  "settings": {
    "close_button_behavior": "MinimizeToTaskbarOnClose",
    "auto_ban_poison_peers": "Permissive",
    "strict_sha1_piece_check": "Enforced",
    "quarantine_executables": "Enforced",
    "ssrf_tracker_guard": "Enforced",
    "path_traversal_guard": "Enforced",
    "encryption_policy": "RequireMsePe",
    "listen_port": 6881,
    "max_upload_mbps": 50,
    "max_download_mbps": 10,
    "future_setting": false,
    "default_save_dir": "/d",
    "layout_mode": "BentoCards",
    "theme": "NordicFrost"
  }
})";
    auto parsed = parse_state(doc);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->settings.theme, ThemeKind::NordicFrost);
    EXPECT_EQ(parsed->settings.listen_port, 6881);
    EXPECT_EQ(parsed->settings.max_download_mbps, 10.0);
    EXPECT_EQ(parsed->settings.auto_ban_poison_peers, GuardPolicy::Permissive);
    EXPECT_EQ(parsed->settings.close_button_behavior,
              CloseButtonBehavior::MinimizeToTaskbarOnClose);
    EXPECT_EQ(parsed->settings.encryption_policy, EncryptionPolicy::RequireMsePe);
    EXPECT_TRUE(parsed->torrents.empty());
}

// Speed caps take tenths; whole caps are written as before (an integer), so
// older files and the fixtures stay byte for byte.
TEST(StateFileFormat, SpeedCapsInTenthsRoundTrip) {
    const struct {
        double value;
        std::string_view written;
    } cases[] = {{0, "0"},     {50, "50"},       {0.5, "0.5"},
                 {0.1, "0.1"}, {999.9, "999.9"}, {12.3, "12.3"}};
    for (const auto& c : cases) {
        PersistedState state = full_state();
        state.settings.max_download_mbps = c.value;
        const std::string doc = serialize_state(state);
        EXPECT_NE(doc.find("\"max_download_mbps\": " + std::string(c.written) + ",\n"),
                  std::string::npos)
            << c.written;
        auto parsed = parse_state(doc);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(parsed->settings.max_download_mbps, c.value) << c.written;
    }
    // Other spellings of a number read too; a negative one does not.
    for (std::string_view text : {"2.50", "25e-1", "0.25E1"}) {
        auto parsed =
            parse_state(replaced(serialize_state(full_state()), "\"max_download_mbps\": 0",
                                 "\"max_download_mbps\": " + std::string(text)));
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_DOUBLE_EQ(parsed->settings.max_download_mbps, 2.5) << text;
    }
    EXPECT_FALSE(parse_state(replaced(serialize_state(full_state()), "\"max_download_mbps\": 0",
                                      "\"max_download_mbps\": -0.5"))
                     .has_value());
}

TEST(StateFileReader, AbsentKeysTakeTheirDefaults) {
    std::string doc = serialize_state(full_state());
    for (const char* key :
         {"\"close_button_behavior\"", "\"port_mapping_enabled\"", "\"bind_interface\"",
          "\"web_seeds\"", "\"banned_peers\"", "\"info_hash_bytes\"", "\"error_detail\"",
          "\"rpc_enabled\"", "\"rpc_host_whitelist\"", "\"list_sort_column\"",
          "\"list_sort_descending\"", "\"show_add_dialog\""}) {
        doc = replaced(doc, key, std::string("\"old_") + (key + 1));
    }
    auto parsed = parse_state(doc);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    PersistedState expected = full_state();
    expected.settings.close_button_behavior = CloseButtonBehavior::PreventAutoExitWithDialog;
    expected.settings.port_mapping_enabled = true;
    expected.settings.bind_interface.clear();
    expected.settings.rpc_enabled = false;
    expected.settings.rpc_host_whitelist = AppSettings{}.rpc_host_whitelist;
    expected.settings.list_sort_column = ListSortColumn::AddedAt;
    expected.settings.list_sort_descending = true;
    expected.settings.show_add_dialog = true;
    expected.torrents[0].web_seeds.clear();
    expected.torrents[0].banned_peers.clear();
    expected.torrents[0].info_hash_bytes = {};
    expected.torrents[0].error_detail = std::nullopt;
    EXPECT_EQ(*parsed, expected);
}

TEST(StateFileReader, EnumObjectFormAndNumberForms) {
    std::string doc = serialize_state(full_state());
    doc = replaced(doc, "\"status\": \"Paused\"", "\"status\": { \"Checking\" : null }");
    doc = replaced(doc, "\"piece_states\": \"VH\"",
                   "\"piece_states\": [{\"CorruptedReset\": null}, \"HighPriority\"]");
    doc = replaced(doc, "\"risk_level\": \"CautionNotice\"",
                   "\"risk_level\": {\"BlockedThreat\": null}");
    doc = replaced(doc, "\"progress_ratio\": 0.75", "\"progress_ratio\": 75e-2");
    doc = replaced(doc, "\"speed_history_up\": []", "\"speed_history_up\": [3, -1, null, 1E2]");
    auto parsed = parse_state(doc);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    const auto& t = parsed->torrents.at(0);
    EXPECT_EQ(t.status, TorrentStatus::Checking);
    EXPECT_EQ(t.piece_states.at(0), PieceState::CorruptedReset);
    EXPECT_EQ(t.security_audit.risk_level, RiskLevel::BlockedThreat);
    EXPECT_EQ(t.peers.at(0).progress_ratio, 0.75f);
    ASSERT_EQ(t.speed_history_up.size(), 4u);
    EXPECT_EQ(t.speed_history_up[0], 3.0f);
    EXPECT_EQ(t.speed_history_up[1], -1.0f);
    EXPECT_TRUE(std::isnan(t.speed_history_up[2]));
    EXPECT_EQ(t.speed_history_up[3], 100.0f);
}

// ---------------------------------------------------------------------------
// Loading and writing the file

// Points every known folder into a scratch folder.
class StateFileOnDisk : public ::testing::Test {
  protected:
    fs::path state_dir() const { return scratch_.state_dir(); }
    // Spelled out here and not taken from state_file_path, so that function is checked against an
    // independent value.
    fs::path state_path() const { return state_dir() / "client_state.json"; }

    // Iterating throws if the state folder does not exist, so a test must have created it first,
    // directly or through a load or save.
    std::vector<fs::path> corrupt_copies() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(state_dir())) {
            if (entry.path().filename().string().starts_with("client_state.json.corrupt-")) {
                out.push_back(entry.path());
            }
        }
        return out;
    }

    std::vector<std::string> dir_names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(state_dir())) {
            out.push_back(entry.path().filename().string());
        }
        // Directory order is unspecified, so the names are sorted before they are compared with a
        // list.
        std::sort(out.begin(), out.end());
        return out;
    }

    testing::ScratchHome scratch_;
    // Must stay below scratch_: members are initialised in the order of their declaration, and
    // this reference is taken from it.
    testing::EnvGuard& env_ = scratch_.env();
};

TEST_F(StateFileOnDisk, PathIsUnderRoamingAppDataAndCreatesTheDirectory) {
    // The call itself creates the folder, so the check for the folder has to come after it.
    EXPECT_EQ(state_file_path(), state_path());
    EXPECT_TRUE(fs::is_directory(state_dir()));
}

TEST_F(StateFileOnDisk, RelativeXdgConfigHomeFallsBackToHomeConfig) {
    // XDG paths must be absolute, so a relative value counts as not set.
    env_.set("XDG_CONFIG_HOME", "relative");
    // Without XDG_CONFIG_HOME the roaming folder is $HOME/.config.
    EXPECT_EQ(state_file_path(),
              scratch_ / "home/.config/VelmoraBitTorrentClient/client_state.json");
}

TEST_F(StateFileOnDisk, FirstStartWritesTheDefaultState) {
    PersistedState state = load_state();
    EXPECT_EQ(state.settings, default_settings());
    EXPECT_EQ(state.settings.default_save_dir, (scratch_ / "downloads/VelmoraTorrents").string());
    EXPECT_TRUE(state.torrents.empty());
    // Loading creates the download folder; merely asking for the default settings does not.
    EXPECT_TRUE(fs::is_directory(scratch_ / "downloads/VelmoraTorrents"));
    std::string written = testing::read_file(state_path());
    EXPECT_EQ(written, serialize_state(state));
    EXPECT_NE(written.find("\"torrents\": []"), std::string::npos);
    EXPECT_TRUE(corrupt_copies().empty());
}

TEST_F(StateFileOnDisk, WriteThenLoadKeepsEverythingButTheSpeeds) {
    PersistedState state = full_state();
    state.settings.default_save_dir = (scratch_ / "saved here").string();
    ASSERT_TRUE(write_state(state));
    EXPECT_EQ(testing::read_file(state_path()), serialize_state(state));
    // Nothing but the file itself is left in the directory.
    EXPECT_EQ(dir_names(), std::vector<std::string>{"client_state.json"});

    PersistedState loaded = load_state();
    PersistedState expected = state;
    expected.torrents[0].download_speed_bps = 0;
    expected.torrents[0].upload_speed_bps = 0;
    EXPECT_EQ(loaded, expected);
    EXPECT_TRUE(fs::is_directory(scratch_ / "saved here"));
}

TEST_F(StateFileOnDisk, RewriteReplacesTheWholeContent) {
    ASSERT_TRUE(write_state(full_state()));
    PersistedState small;
    small.settings.default_save_dir = "/d";
    ASSERT_TRUE(write_state(small));
    EXPECT_EQ(testing::read_file(state_path()), serialize_state(small));
    EXPECT_EQ(dir_names(), std::vector<std::string>{"client_state.json"});
}

TEST_F(StateFileOnDisk, UnparsableFileIsKeptAsideBeforeTheDefaultsAreWritten) {
    // A complete document with one letter too many. Its task must not come back, as nothing is
    // salvaged from a file that fails to parse.
    std::string garbage = serialize_state(full_state()) + "x";
    testing::write_file(state_path(), garbage);
    PersistedState state = load_state();
    EXPECT_TRUE(state.torrents.empty());
    EXPECT_EQ(state.settings, default_settings());
    auto copies = corrupt_copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(testing::read_file(copies[0]), garbage);
    EXPECT_EQ(testing::read_file(state_path()), serialize_state(state));

    // A second bad file within the same second gets a name of its own.
    testing::write_file(state_path(), "{");
    load_state();
    copies = corrupt_copies();
    ASSERT_EQ(copies.size(), 2u);
    std::sort(copies.begin(), copies.end());
    // Which of the two copies sorts first is left open, so either order is accepted.
    EXPECT_EQ(testing::read_file(copies[0]) + testing::read_file(copies[1]) == garbage + "{" ||
                  testing::read_file(copies[0]) + testing::read_file(copies[1]) == "{" + garbage,
              true);
}

TEST_F(StateFileOnDisk, UnreadablePathIsKeptAsideToo) {
    // A directory where the file should be cannot be read as the file.
    fs::create_directories(state_path() / "inside");
    PersistedState state = load_state();
    EXPECT_TRUE(state.torrents.empty());
    auto copies = corrupt_copies();
    ASSERT_EQ(copies.size(), 1u);
    // The entry is renamed as a whole, so what lies inside the directory survives under the new
    // name.
    EXPECT_TRUE(fs::is_directory(copies[0] / "inside"));
    EXPECT_TRUE(fs::is_regular_file(state_path()));
}

TEST_F(StateFileOnDisk, FifoAtThePathDoesNotHangTheLoad) {
    fs::create_directories(state_dir());
    // Opening a FIFO for reading normally waits until somebody opens it for writing, and nobody
    // does here. A plain open would stop the load forever.
    ASSERT_EQ(::mkfifo(state_path().c_str(), 0600), 0);
    PersistedState state = load_state();
    EXPECT_TRUE(state.torrents.empty());
    ASSERT_EQ(corrupt_copies().size(), 1u);
    // Set aside as the FIFO itself, after which a regular file takes its place.
    EXPECT_TRUE(fs::is_fifo(corrupt_copies()[0]));
    EXPECT_TRUE(fs::is_regular_file(state_path()));
}

TEST_F(StateFileOnDisk, FailedWriteLeavesNoTemporaryFileAndTheOldEntryIntact) {
    // rename() cannot replace a non-empty directory: the write fails late.
    fs::create_directories(state_path() / "keep");
    EXPECT_FALSE(write_state(full_state()));
    EXPECT_TRUE(fs::is_directory(state_path() / "keep"));
    EXPECT_EQ(dir_names(), std::vector<std::string>{"client_state.json"});
}

TEST_F(StateFileOnDisk, WriteCutShortKeepsTheOldFile) {
    PersistedState small;
    small.settings.default_save_dir = "/d";
    ASSERT_TRUE(write_state(small));
    const std::string before = testing::read_file(state_path());

    // A file size limit below the new content makes write() fail part way,
    // as a full disk would.
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit low = old_limit;
    low.rlim_cur = before.size() + 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    EXPECT_FALSE(write_state(full_state()));
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(testing::read_file(state_path()), before);
    EXPECT_EQ(dir_names(), std::vector<std::string>{"client_state.json"});
}

TEST_F(StateFileOnDisk, WriteWithNoUsableDirectoryIsIgnored) {
    testing::write_file(scratch_ / "config", "a file, not a folder");
    EXPECT_FALSE(write_state(full_state()));  // must simply return
    EXPECT_EQ(testing::read_file(scratch_ / "config"), "a file, not a folder");
}

TorrentItem task(std::string name, uint64_t piece_count) {
    TorrentItem t;
    // Copied before the next line moves the name away; in the other order the id would be taken
    // from a moved-from string.
    t.id = name;
    t.name = std::move(name);
    t.piece_count = piece_count;
    // Hashes and states follow piece_count, so the record counts as consistent when it is loaded.
    t.piece_hashes.resize(piece_count);
    t.piece_states.assign(piece_count, PieceState::Pending);
    t.piece_length = 16;
    t.download_speed_bps = 500;
    t.upload_speed_bps = 600;
    t.speed_history_down = {1.0f, 2.0f};
    t.speed_history_up = {3.0f};
    return t;
}

TEST_F(StateFileOnDisk, LoadPurgesSampleTasksResetsSpeedsKeepsTheRest) {
    PersistedState state;
    state.settings.default_save_dir = (scratch_ / "dl2").string();
    state.torrents = {
        task("keep-1", 3),
        task("ubuntu-24.04.1-desktop-amd64.iso", 64),
        task("ubuntu-24.04.1-desktop-amd64.iso", 65),
        task("Blender_4.3_OpenMovie_SpriteFright_4K_Master.zip", 1),
        task("Blender_4.3_OpenMovie_SpriteFright_4K_Master.zip", 64),
        task("UBUNTU-24.04.1-desktop-amd64.iso", 64),
        task("keep-2", 0),
    };
    state.torrents[0].status = TorrentStatus::Checking;
    state.torrents[0].error_detail = "kept";
    ASSERT_TRUE(write_state(state));

    PersistedState loaded = load_state();
    std::vector<std::string> names;
    names.reserve(loaded.torrents.size());
    for (const auto& t : loaded.torrents) names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"keep-1", "ubuntu-24.04.1-desktop-amd64.iso",
                                               "UBUNTU-24.04.1-desktop-amd64.iso", "keep-2"}));
    for (const auto& t : loaded.torrents) {
        EXPECT_EQ(t.download_speed_bps, 0u);
        EXPECT_EQ(t.upload_speed_bps, 0u);
        EXPECT_EQ(t.speed_history_down, (std::vector<float>{1.0f, 2.0f}));
        EXPECT_EQ(t.speed_history_up, (std::vector<float>{3.0f}));
    }
    EXPECT_EQ(loaded.torrents[0].status, TorrentStatus::Checking);
    EXPECT_EQ(loaded.torrents[0].error_detail, "kept");
    EXPECT_TRUE(fs::is_directory(scratch_ / "dl2"));
    // Nothing is written by a successful load; the file still holds the samples.
    EXPECT_EQ(testing::read_file(state_path()), serialize_state(state));
}

struct RepairCase {
    std::string info_hash;
    InfoHashBytes stored;
    InfoHashBytes expected;
};

TEST_F(StateFileOnDisk, LoadFillsZeroInfoHashBytesFromTheHexText) {
    const InfoHashBytes zero{};
    const InfoHashBytes hash = bytes_from(0xa0, 3);
    const std::string lower = "a0a3a6a9acafb2b5b8bbbec1c4c7cacdd0d3d6d9";
    const std::string upper = "A0A3A6A9ACAFB2B5B8BBBEC1C4C7CACDD0D3D6D9";
    const InfoHashBytes other = bytes_from(1, 1);
    const RepairCase cases[] = {
        {lower, zero, hash},
        {upper, zero, hash},
        {" \t" + lower + "\n", zero, hash},
        {"\u3000" + lower + "\u00a0", zero, hash},  // Unicode white space
        {lower.substr(0, 39), zero, zero},
        {lower.substr(0, 39) + "g", zero, zero},
        {lower + "0", zero, zero},
        {"a0 a3" + lower.substr(5), zero, zero},
        {lower, other, other},  // non-zero bytes are kept as stored
        {"", zero, zero},
    };
    PersistedState state;
    state.settings.default_save_dir = (scratch_ / "downloads").string();
    for (const auto& c : cases) {
        TorrentItem t = task("t", 1);
        t.info_hash = c.info_hash;
        t.info_hash_bytes = c.stored;
        state.torrents.push_back(t);
    }
    ASSERT_TRUE(write_state(state));
    PersistedState loaded = load_state();
    ASSERT_EQ(loaded.torrents.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(loaded.torrents[i].info_hash_bytes, cases[i].expected) << cases[i].info_hash;
        EXPECT_EQ(loaded.torrents[i].info_hash, cases[i].info_hash);
    }
}

// Records the engine cannot run are kept, loaded as Error with the fields
// that disagree; ids are made unique and a second record of one info hash
// never runs beside the first.
TEST_F(StateFileOnDisk, LoadMarksRecordsThatDoNotAddUp) {
    struct Case {
        const char* what;
        std::function<void(TorrentItem&)> damage;
        TorrentStatus status;
        std::optional<std::string> detail;
    };
    const std::string prefix = "状態ファイルの記録が不整合です: ";
    const Case cases[] = {
        {"consistent", [](TorrentItem&) {}, TorrentStatus::Downloading, std::nullopt},
        {"short piece map", [](TorrentItem& t) { t.piece_states.resize(5); }, TorrentStatus::Error,
         prefix + "piece_states 5 / piece_count 20"},
        {"huge piece count", [](TorrentItem& t) { t.piece_count = 1000000000000000000ull; },
         TorrentStatus::Error,
         prefix + "piece_hashes 20 / piece_count 1000000000000000000, "
                  "piece_states 20 / piece_count 1000000000000000000"},
        {"hashes missing", [](TorrentItem& t) { t.piece_hashes.clear(); }, TorrentStatus::Error,
         prefix + "piece_hashes 0 / piece_count 20"},
        {"no piece length", [](TorrentItem& t) { t.piece_length = 0; }, TorrentStatus::Error,
         prefix + "piece_length 0 / total_bytes 320"},
        {"same info hash as the first", [](TorrentItem& t) { t.info_hash_bytes[0] = 1; },
         TorrentStatus::Error, "同じ info_hash のタスクが既にあります"},
    };
    PersistedState state;
    state.settings.default_save_dir = (scratch_ / "downloads").string();
    for (size_t i = 0; i < std::size(cases); ++i) {
        TorrentItem t = task("same-id", 20);
        t.name = cases[i].what;
        t.total_bytes = 320;
        t.status = TorrentStatus::Downloading;
        t.info_hash_bytes[0] = uint8_t(i == 0 ? 1 : 100 + i);
        cases[i].damage(t);
        state.torrents.push_back(t);
    }
    ASSERT_TRUE(write_state(state));
    PersistedState loaded = load_state();
    ASSERT_EQ(loaded.torrents.size(), std::size(cases));
    std::set<std::string> ids;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const TorrentItem& t = loaded.torrents[i];
        EXPECT_EQ(t.status, cases[i].status) << cases[i].what;
        EXPECT_EQ(t.error_detail, cases[i].detail) << cases[i].what;
        ids.insert(t.id);
    }
    EXPECT_EQ(loaded.torrents[0].id, "same-id");
    EXPECT_EQ(ids.size(), std::size(cases));
}

// A save killed half way leaves its temporary file; the next load removes
// exactly those, nothing else in the folder.
TEST_F(StateFileOnDisk, LoadRemovesStaleTemporaryFilesOnly) {
    ASSERT_TRUE(write_state(PersistedState{}));
    const std::vector<std::string> stale = {"client_state.json.tmp-Ab12Cd",
                                            "client_state.json.tmp-000000"};
    const std::vector<std::string> kept = {
        "client_state.json.tmp-Ab12C",  "client_state.json.tmp-Ab12Cd7",
        "client_state.json.tmp-Ab-2Cd", "other.json.tmp-Ab12Cd",
        "client_state.json.corrupt-x",  "client_state.json.tmp-LinkXy",
        "client_state.json.tmp-DirXyz"};
    for (const auto& name : stale) testing::write_file(state_dir() / name, "partial");
    for (const auto& name : kept) {
        if (name.ends_with("LinkXy")) {
            fs::create_symlink(scratch_ / "elsewhere", state_dir() / name);
        } else if (name.ends_with("DirXyz")) {
            fs::create_directory(state_dir() / name);
        } else {
            testing::write_file(state_dir() / name, "keep");
        }
    }
    (void)load_state();
    std::vector<std::string> expected = kept;
    expected.push_back("client_state.json");
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> names = dir_names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
}

TEST_F(StateFileOnDisk, SaveThroughASymbolicLinkWritesItsTarget) {
    fs::create_directories(state_dir());
    const fs::path target = scratch_ / "synced/state.json";
    fs::create_directories(target.parent_path());
    testing::write_file(target, "{}");
    // A rename onto this path would replace the link with a regular file and leave the target as
    // it was, so the writer has to find the target first.
    fs::create_symlink(target, state_path());
    PersistedState state;
    state.settings.default_save_dir = "/d";
    ASSERT_TRUE(write_state(state).has_value());
    EXPECT_TRUE(fs::is_symlink(state_path()));
    EXPECT_EQ(testing::read_file(target), serialize_state(state));
}

TEST_F(StateFileOnDisk, ReadingAFifoNeverBlocks) {
    fs::create_directories(state_dir());
    ASSERT_EQ(::mkfifo(state_path().c_str(), 0600), 0);
    // Calls the reader directly, without the steps load_state adds around it. Returning at all is
    // half of the test.
    EXPECT_FALSE(read_state_file(state_path()).has_value());
}

// A folder that takes no new file but holds a writable state file: saves
// rewrite the file in place, never over a file the last load could not read,
// and say why when nothing can be saved. Run as another user in a child
// process, since root writes into any folder.
TEST_F(StateFileOnDisk, ReadOnlyFolderFallsBackToRewritingInPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    constexpr uid_t kNobody = 65534;
    PersistedState first;
    first.settings.default_save_dir = (scratch_ / "downloads").string();
    ASSERT_TRUE(write_state(first));
    fs::permissions(scratch_.root(), fs::perms(0755));
    for (const fs::path& p : {scratch_ / "config", state_dir()})
        fs::permissions(p, fs::perms(0555));
    ASSERT_EQ(::chown(state_path().c_str(), kNobody, kNobody), 0);

    // Exit codes: 0 all held, 10 + n: check n failed.
    auto run_as_nobody = [&](auto body) {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
            ::_exit(body());
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    PersistedState second;
    second.settings.default_save_dir = "/second";
    EXPECT_EQ(run_as_nobody([&] {
                  if (!write_state(second)) return 11;
                  if (testing::read_file(state_path()) != serialize_state(second)) return 12;
                  return 0;
              }),
              0);
    // An unreadable file that the load could not set aside stays as it is.
    testing::write_file(state_path(), "not json");
    EXPECT_EQ(run_as_nobody([&] {
                  (void)load_state();
                  auto saved = write_state(second);
                  if (saved) return 13;
                  if (testing::read_file(state_path()) != "not json") return 14;
                  return 0;
              }),
              0);
    for (const fs::path& p : {scratch_ / "config", state_dir()})
        fs::permissions(p, fs::perms(0755));
}

}  // namespace
}  // namespace velmora
