#include "bencode/torrent_import.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>

#include "common/hex.hpp"
#include "common/sha1.hpp"

namespace velmora {
namespace {

// ---- Building documents ----

Bytes b(std::string_view text) {
    return Bytes(text.begin(), text.end());
}
BencodeValue str(std::string_view text) {
    return BencodeValue{b(text)};
}
BencodeValue num(int64_t n) {
    return BencodeValue{n};
}
BencodeValue list(std::initializer_list<BencodeValue> items) {
    return BencodeValue{BencodeList(items)};
}
BencodeValue dict(std::initializer_list<std::pair<std::string_view, BencodeValue>> items) {
    // Entries are assigned one by one, so a key given twice keeps its last value.
    BencodeDict d;
    for (const auto& [key, value] : items) d[b(key)] = value;
    return BencodeValue{d};
}

// Twenty bytes is the length of one SHA-1 digest, so each call supplies exactly one piece hash.
std::string twenty(char c) {
    return std::string(20, c);
}

BencodeValue single_info(std::string_view name, int64_t length = 1000) {
    return dict({{"name", str(name)},
                 {"piece length", num(262144)},
                 {"pieces", str(twenty('a'))},
                 {"length", num(length)}});
}

// A root dictionary with the given info plus extra root keys.
Bytes torrent(const BencodeValue& info,
              std::initializer_list<std::pair<std::string_view, BencodeValue>> extra = {}) {
    // `info` is assigned after the extra keys, so it wins even if `extra` also contains that key.
    BencodeDict root;
    for (const auto& [key, value] : extra) root[b(key)] = value;
    root[b("info")] = info;
    return bencode_encode(BencodeValue{root});
}

TorrentItem import_ok(const Bytes& data) {
    auto item = import_torrent_bytes(data, "/downloads");
    if (!item) ADD_FAILURE() << item.error();
    return item.value_or(TorrentItem{});
}

// Only a view: the text must stay alive for as long as the span is used.
std::span<const uint8_t> as_span(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The notes a successful import begins with, whatever it finds later. A test that expects nothing
// remarkable compares with exactly this list.
const std::vector<std::string> kInitialNotes = {"Bencode構文解析ガード: 正常",
                                                "パストラバーサル & NTFS ADS 検査: 安全",
                                                "SHA-1 ピースハッシュ整合性検証: アクティブ"};

// ---- Refusals, in the order the import checks them ----

TEST(TorrentImport, RefusesBadDocumentsWithTheirKind) {
    const std::pair<std::string, ImportFailure> cases[] = {
        {"", {ImportError::EmptyFile, {}}},
        {"x", {ImportError::Malformed, {BencodeError::InvalidToken, 'x', {}}}},
        {"d4:info", {ImportError::Malformed, {BencodeError::UnexpectedEnd, 0, {}}}},
        {"i1e", {ImportError::RootNotDict, {}}},
        {"l4:infoe", {ImportError::RootNotDict, {}}},
        {"de", {ImportError::NoInfo, {}}},
        {"d4:infoi1ee", {ImportError::NoInfo, {}}},
        {"d1:ad4:infod6:pieces20:aaaaaaaaaaaaaaaaaaaaeee", {ImportError::NoInfo, {}}},
        {"d4:infodee", {ImportError::NoPieces, {}}},
        {"d4:infod6:piecesi20eee", {ImportError::NoPieces, {}}},
        {"d4:infod6:pieces19:aaaaaaaaaaaaaaaaaaaee", {ImportError::NoPieces, {}}},
    };
    for (const auto& [input, failure] : cases) {
        auto item = import_torrent_bytes(as_span(input), "/downloads");
        ASSERT_FALSE(item.has_value()) << input;
        EXPECT_EQ(item.error(), failure) << input;
    }
}

TEST(TorrentImport, SizeLimitIsSixteenMebibytesInclusive) {
    Bytes data = torrent(single_info("a.bin"));
    data.resize(kMaxTorrentFileBytes, 'x');  // trailing bytes after the root are ignored
    EXPECT_TRUE(import_torrent_bytes(data, "/d").has_value());
    data.push_back('x');
    auto refused = import_torrent_bytes(data, "/d");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ImportError::TooLarge);
    // Refused before decoding: a broken document of the same size gets the same answer.
    Bytes broken(kMaxTorrentFileBytes + 1, 'x');
    EXPECT_EQ(import_torrent_bytes(broken, "/d").error(), refused.error());
}

// ---- Info hash ----

TEST(TorrentImport, InfoHashCoversTheExactInfoBytes) {
    // Keys of info out of order: the hash is of these bytes, not a re-encoding.
    std::string info = "d6:pieces20:" + twenty('p') + "4:name5:a.txt6:lengthi3ee";
    // The info keys stand as pieces, name, length, the reverse of sorted order. An import that
    // decoded and re-encoded them would hash different bytes and fail here.
    std::string doc = "d8:announce28:http://198.51.100.7/announce4:info" + info + "e";
    TorrentItem item = import_ok(Bytes(doc.begin(), doc.end()));
    Sha1Digest expected = sha1(info);
    EXPECT_EQ(item.info_hash, to_hex(expected));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), item.info_hash_bytes.begin()));
    EXPECT_EQ(item.info_hash.size(), 40u);
}

// ---- Piece length and piece hashes ----

TEST(TorrentImport, PieceLengthRules) {
    // Integers from 0 up to 16383 are raised to 16384, and larger ones are kept as they are, even
    // 16385, which is no power of two. A negative number or a string, even one with digits in it,
    // is treated like a missing key and gives 262144.
    const std::pair<BencodeValue, uint64_t> cases[] = {
        {num(0), 16384},         {num(1), 16384},
        {num(16384), 16384},     {num(16385), 16385},
        {num(-5), 262144},       {str("65536"), 262144},
        {num(4194304), 4194304}, {num(1ll << 40), 1ull << 40},
    };
    for (const auto& [value, expected] : cases) {
        BencodeValue info =
            dict({{"name", str("a")}, {"pieces", str(twenty('a'))}, {"piece length", value}});
        EXPECT_EQ(import_ok(torrent(info)).piece_length, expected);
    }
    BencodeValue missing = dict({{"name", str("a")}, {"pieces", str(twenty('a'))}});
    EXPECT_EQ(import_ok(torrent(missing)).piece_length, 262144u);
}

TEST(TorrentImport, PiecesAreCutInto20ByteHashesIgnoringARemainder) {
    // 45 bytes make two whole hashes; the last five bytes are dropped and do not cause a refusal.
    std::string pieces = twenty('a') + twenty('b') + "12345";
    TorrentItem item = import_ok(torrent(dict({{"name", str("a")}, {"pieces", str(pieces)}})));
    ASSERT_EQ(item.piece_count, 2u);
    ASSERT_EQ(item.piece_hashes.size(), 2u);
    EXPECT_EQ(item.piece_hashes[1][0], 'b');
    EXPECT_EQ(item.piece_states, std::vector<PieceState>(2, PieceState::Pending));
}

// ---- Files ----

TEST(TorrentImport, MultiFileTorrentJoinsNameAndPath) {
    // Four entries give three files. The number is skipped, the negative length becomes 0, and the
    // integer inside the second path is left out, giving "Album/CD2/x.txt". The last entry has no
    // path, so it would land on "Album" itself, which is already a folder, and becomes "Album_2".
    BencodeValue info = dict({
        {"name", str("Album")},
        {"pieces", str(twenty('a'))},
        {"files",
         list({
             dict({{"length", num(100)}, {"path", list({str("CD1"), str("01.flac")})}}),
             num(7),  // not a dictionary: skipped
             dict({{"length", num(-4)}, {"path", list({str("CD2"), num(3), str("x.txt")})}}),
             dict({{"length", num(50)}}),
         })},
    });
    TorrentItem item = import_ok(torrent(info));
    ASSERT_EQ(item.files.size(), 3u);
    EXPECT_EQ(item.files[0].relative_path, "Album/CD1/01.flac");
    EXPECT_EQ(item.files[0].size_bytes, 100u);
    EXPECT_EQ(item.files[0].priority, FilePriority::Normal);
    EXPECT_EQ(item.files[0].safety_state, FileSafetyState::Safe);
    EXPECT_EQ(item.files[1].relative_path, "Album/CD2/x.txt");
    EXPECT_EQ(item.files[1].size_bytes, 0u);
    // A file at the torrent's own folder would clash with the files inside it.
    EXPECT_EQ(item.files[2].relative_path, "Album_2");
    // 100 + 0 + 50: the negative length adds nothing to the sum.
    EXPECT_EQ(item.total_bytes, 150u);
    EXPECT_EQ(item.category, TorrentCategory::Other);
    std::vector<std::string> notes = kInitialNotes;
    notes.push_back("重複パスのため名前を変更: Album_2");
    EXPECT_EQ(item.security_audit.audit_notes, notes);
}

// ---- Files that would share a path ----

BencodeValue file_at(std::initializer_list<BencodeValue> path) {
    return dict({{"length", num(10)}, {"path", list(path)}});
}

// The expected note names the new path, not the one that was given up.
std::string renamed_note(std::string_view path) {
    return "重複パスのため名前を変更: " + std::string(path);
}

// One torrent with its expected outcome. `paths`, `states` and `notes` run parallel to the
// imported files, in their order. An empty `notes` or `audit_notes` means that the part is not
// compared, not that it must be empty.
struct CollisionImportCase {
    const char* label;
    BencodeValue files;
    std::vector<std::string> paths;
    std::vector<FileSafetyState> states;
    std::vector<std::optional<std::string>> notes;
    uint64_t sanitized;
    std::vector<std::string> audit_notes;  // after the initial three
};

TEST(TorrentImport, CollidingPathsAreRenamed) {
    const std::string forbidden = "OS禁止文字またはNTFS代替データストリーム記号を無害化しました";
    const std::string traversal = "パストラバーサル攻撃パターン ('..') を検知・無害化しました";
    const std::string quarantine = "quarantined_traversal_item.bin";
    // An entry keeps its path unless an earlier one has taken it, and when a folder clashes with a
    // file the suffix goes on the folder: "d_2/e.txt". A generated name must also avoid later
    // entries: the second "x.txt" cannot become "x_2.txt", which the third entry owns, so it
    // becomes "x_3.txt". The sanitized count adds cleaned paths and renames: "a:b" is cleaned and
    // "a_b" renamed, giving 2; two quarantined entries and one rename give 3.
    const CollisionImportCase cases[] = {
        {"a:b and a_b",
         list({file_at({str("a:b")}), file_at({str("a_b")})}),
         {"pack/a_b", "pack/a_b_2"},
         {FileSafetyState::SanitizedPath, FileSafetyState::SanitizedPath},
         {forbidden, renamed_note("pack/a_b_2")},
         2,
         {forbidden, renamed_note("pack/a_b_2")}},
        {"file, then a folder of the same name",
         list({file_at({str("d")}), file_at({str("d"), str("e.txt")})}),
         {"pack/d", "pack/d_2/e.txt"},
         {FileSafetyState::Safe, FileSafetyState::SanitizedPath},
         {std::nullopt, renamed_note("pack/d_2/e.txt")},
         1,
         {renamed_note("pack/d_2/e.txt")}},
        {"folder, then a file of the same name",
         list({file_at({str("d"), str("e.txt")}), file_at({str("d")})}),
         {"pack/d/e.txt", "pack/d_2"},
         {FileSafetyState::Safe, FileSafetyState::SanitizedPath},
         {std::nullopt, renamed_note("pack/d_2")},
         1,
         {renamed_note("pack/d_2")}},
        {"several traversal entries keep their state and note",
         list({file_at({str(".."), str("x")}), file_at({str(".."), str("y")})}),
         {quarantine, "quarantined_traversal_item_2.bin"},
         {FileSafetyState::BlockedTraversal, FileSafetyState::BlockedTraversal},
         {traversal, traversal},
         3,
         {traversal, traversal, renamed_note("quarantined_traversal_item_2.bin")}},
        {"a renamed executable keeps its warning",
         list({file_at({str("run.exe")}), file_at({str("run.exe")})}),
         {"pack/run.exe", "pack/run_2.exe"},
         {FileSafetyState::ExecutableWarning, FileSafetyState::ExecutableWarning},
         {},
         1,
         {}},
        {"generated name that would collide again",
         list({file_at({str("x.txt")}), file_at({str("x.txt")}), file_at({str("x_2.txt")})}),
         {"pack/x.txt", "pack/x_3.txt", "pack/x_2.txt"},
         {FileSafetyState::Safe, FileSafetyState::SanitizedPath, FileSafetyState::Safe},
         {std::nullopt, renamed_note("pack/x_3.txt"), std::nullopt},
         1,
         {renamed_note("pack/x_3.txt")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        BencodeValue info =
            dict({{"name", str("pack")}, {"pieces", str(twenty('a'))}, {"files", c.files}});
        TorrentItem item = import_ok(torrent(info));
        std::vector<std::string> paths;
        std::vector<FileSafetyState> states;
        std::vector<std::optional<std::string>> notes;
        for (const auto& file : item.files) {
            paths.push_back(file.relative_path);
            states.push_back(file.safety_state);
            notes.push_back(file.warning_note);
        }
        EXPECT_EQ(paths, c.paths);
        EXPECT_EQ(states, c.states);
        if (!c.notes.empty()) {
            EXPECT_EQ(notes, c.notes);
        }
        EXPECT_EQ(item.security_audit.sanitized_path_count, c.sanitized);
        if (!c.audit_notes.empty()) {
            // The order counts as well. In the traversal case both quarantine notes come before
            // the rename note, so renaming has to follow the cleaning of all entries.
            std::vector<std::string> expected = kInitialNotes;
            expected.insert(expected.end(), c.audit_notes.begin(), c.audit_notes.end());
            EXPECT_EQ(item.security_audit.audit_notes, expected);
        }
    }
}

TEST(TorrentImport, FilesListWithoutDictionariesGivesNoFiles) {
    // A files list that is present settles the form of the torrent even if nothing in it is
    // usable: the import must not fall back to a single file named "x".
    BencodeValue info =
        dict({{"name", str("x")}, {"pieces", str(twenty('a'))}, {"files", list({num(1)})}});
    TorrentItem item = import_ok(torrent(info));
    EXPECT_TRUE(item.files.empty());
    EXPECT_EQ(item.total_bytes, 0u);
}

TEST(TorrentImport, TotalSizeSaturates) {
    // Three entries are needed: two of them sum to 2^64 - 2, which still fits in 64 bits, and the
    // third overflows. A sum that wrapped would come out as 2^63 - 3.
    auto big = dict({{"length", num(INT64_MAX)}, {"path", list({str("a")})}});
    BencodeValue info =
        dict({{"name", str("x")}, {"pieces", str(twenty('a'))}, {"files", list({big, big, big})}});
    EXPECT_EQ(import_ok(torrent(info)).total_bytes, UINT64_MAX);
}

TEST(TorrentImport, TraversalIsQuarantinedAndSkipped) {
    BencodeValue info = dict({
        {"name", str("Album")},
        {"pieces", str(twenty('a'))},
        {"files", list({dict({{"length", num(5)}, {"path", list({str(".."), str("evil.txt")})}})})},
    });
    TorrentItem item = import_ok(torrent(info));
    ASSERT_EQ(item.files.size(), 1u);
    // The whole path is replaced by a fixed name, without the "Album" folder in front. The file
    // stays in the list but is set to be skipped.
    EXPECT_EQ(item.files[0].relative_path, "quarantined_traversal_item.bin");
    EXPECT_EQ(item.files[0].priority, FilePriority::Skip);
    EXPECT_EQ(item.files[0].safety_state, FileSafetyState::BlockedTraversal);
    EXPECT_EQ(item.security_audit.risk_level, RiskLevel::BlockedThreat);
    EXPECT_EQ(item.security_audit.sanitized_path_count, 1u);
    ASSERT_EQ(item.security_audit.audit_notes.size(), 4u);
    EXPECT_EQ(item.security_audit.audit_notes[3],
              "パストラバーサル攻撃パターン ('..') を検知・無害化しました");
}

TEST(TorrentImport, TraversalOutranksExecutableInEitherOrder) {
    auto traversal = dict({{"length", num(1)}, {"path", list({str(".."), str("a")})}});
    auto exe = dict({{"length", num(1)}, {"path", list({str("setup.exe")})}});
    // The same two entries in both orders: the warning for the executable must not lower a level
    // that the traversal has already set. Both findings are still counted, and each adds one note
    // to the initial three.
    for (const auto& files : {list({traversal, exe}), list({exe, traversal})}) {
        BencodeValue info =
            dict({{"name", str("Pack")}, {"pieces", str(twenty('a'))}, {"files", files}});
        // Binding a reference to a member of the temporary item keeps that whole item alive until
        // the end of the loop body.
        const auto& audit = import_ok(torrent(info)).security_audit;
        EXPECT_EQ(audit.risk_level, RiskLevel::BlockedThreat);
        EXPECT_EQ(audit.sanitized_path_count, 1u);
        EXPECT_EQ(audit.executable_warning_count, 1u);
        EXPECT_EQ(audit.audit_notes.size(), 5u);
    }
}

TEST(TorrentImport, SingleFileExecutableIsCounted) {
    TorrentItem item = import_ok(torrent(single_info("setup.exe", 1234)));
    ASSERT_EQ(item.files.size(), 1u);
    EXPECT_EQ(item.files[0].relative_path, "setup.exe");
    EXPECT_EQ(item.files[0].size_bytes, 1234u);
    EXPECT_EQ(item.files[0].safety_state, FileSafetyState::ExecutableWarning);
    EXPECT_EQ(item.total_bytes, 1234u);
    EXPECT_EQ(item.security_audit.executable_warning_count, 1u);
    EXPECT_EQ(item.security_audit.risk_level, RiskLevel::CautionNotice);
    EXPECT_EQ(item.security_audit.audit_notes.size(), 4u);
    EXPECT_EQ(item.category, TorrentCategory::Software);
}

TEST(TorrentImport, SingleFileReservedNameIsRenamedButNotCounted) {
    TorrentItem item = import_ok(torrent(single_info("CON")));
    EXPECT_EQ(item.name, "safe_CON");
    ASSERT_EQ(item.files.size(), 1u);
    EXPECT_EQ(item.files[0].relative_path, "safe_CON");
    EXPECT_EQ(item.files[0].safety_state, FileSafetyState::SanitizedPath);
    EXPECT_TRUE(item.files[0].warning_note.has_value());
    // CON is a reserved device name on Windows. For a single-file torrent the cleaned name shows
    // in the file's state and in a note, but it neither raises this count nor changes the risk
    // level, unlike a cleaned path in a files list, which is counted.
    EXPECT_EQ(item.security_audit.sanitized_path_count, 0u);
    EXPECT_EQ(item.security_audit.risk_level, RiskLevel::SafeVerified);
    ASSERT_EQ(item.security_audit.audit_notes.size(), 4u);
    EXPECT_EQ(item.security_audit.audit_notes[3], *item.files[0].warning_note);
}

TEST(TorrentImport, LongNamesAreShortenedForSingleAndMultiFileTorrents) {
    const std::string long_name = std::string(300, 'n') + ".iso";
    TorrentItem single = import_ok(torrent(single_info(long_name)));
    // A path element may have 255 characters here, and the extension survives the cut: 251 + 4 for
    // ".iso".
    EXPECT_EQ(single.name, std::string(251, 'n') + ".iso");
    ASSERT_EQ(single.files.size(), 1u);
    EXPECT_EQ(single.files[0].relative_path, single.name);
    EXPECT_EQ(single.files[0].safety_state, FileSafetyState::SanitizedPath);
    EXPECT_EQ(single.files[0].warning_note, "長すぎるパス要素を短縮しました");

    // Two long names that differ only past the cut would share a path.
    BencodeValue info = dict({
        {"name", str(long_name)},
        {"pieces", str(twenty('a'))},
        {"files", list({file_at({str(std::string(300, 'f') + "1.txt")}),
                        file_at({str(std::string(300, 'f') + "2.txt")})})},
    });
    TorrentItem multi = import_ok(torrent(info));
    const std::string folder = std::string(251, 'n') + ".iso/";
    ASSERT_EQ(multi.files.size(), 2u);
    EXPECT_EQ(multi.files[0].relative_path, folder + std::string(251, 'f') + ".txt");
    // The suffix has to fit within the same limit, so the stem gives up two more characters: 249 +
    // 2 for "_2" + 4 for ".txt" = 255. The digits that told the names apart were cut away, hence
    // the clash.
    EXPECT_EQ(multi.files[1].relative_path, folder + std::string(249, 'f') + "_2.txt");
    // The file was both shortened and renamed; its own note stays with the first of these.
    EXPECT_EQ(multi.files[1].warning_note, "長すぎるパス要素を短縮しました");
    // Two shortened file names plus one rename.
    EXPECT_EQ(multi.security_audit.sanitized_path_count, 3u);
}

TEST(TorrentImport, SingleFileSizeAndName) {
    BencodeValue no_name = dict({{"pieces", str(twenty('a'))}, {"length", num(-1)}});
    TorrentItem item = import_ok(torrent(no_name));
    EXPECT_EQ(item.name, "Unnamed_Torrent");
    EXPECT_EQ(item.total_bytes, 0u);
    // The byte 0xff cannot occur in UTF-8. It is expected to turn into U+FFFD, which is the three
    // bytes ef bf bd, with the rest of the name kept.
    BencodeValue invalid_utf8 = dict({{"pieces", str(twenty('a'))}, {"name", str("a\xff.txt")}});
    EXPECT_EQ(import_ok(torrent(invalid_utf8)).name, "a\xef\xbf\xbd.txt");
}

// ---- Trackers ----

std::vector<std::pair<uint64_t, std::string>> tiers_of(const TorrentItem& item) {
    // Reduces trackers to pairs of tier and address in list order, so that one comparison covers
    // tiers, addresses, order and count.
    std::vector<std::pair<uint64_t, std::string>> out;
    out.reserve(item.trackers.size());
    for (const auto& t : item.trackers) out.emplace_back(t.tier, t.url);
    return out;
}

const char* const A = "http://198.51.100.7/announce";
const char* const B = "udp://198.51.100.8:6969/announce";
const char* const C = "https://198.51.100.9/announce";

TEST(TorrentImport, AnnounceRepeatedInFirstTierIsOneTracker) {
    // The single announce address belongs to tier 0, as does the first list of announce-list, so
    // the repeated address is dropped and the other joins the same tier.
    TorrentItem item =
        import_ok(torrent(single_info("a"), {{"announce", str(A)},
                                             {"announce-list", list({list({str(A), str(B)})})}}));
    EXPECT_EQ(tiers_of(item), (std::vector<std::pair<uint64_t, std::string>>{{0, A}, {0, B}}));
    EXPECT_EQ(item.trackers[0].status_text, "⏳ アナウンス待機中...");
}

TEST(TorrentImport, AnnounceListTiersArePositions) {
    // The tier is the position in the outer list, counting entries that give nothing: the number
    // at position 1 is skipped, yet the next list is still tier 2. A plain string stands for a
    // tier of its own, here 3. Position 4 holds one repeated address and two blank ones, so it
    // adds no tracker.
    TorrentItem item = import_ok(torrent(
        single_info("a"), {{"announce-list", list({list({str(A)}), num(7), list({str(B)}), str(C),
                                                   list({str(A), str(""), str("  ")})})}}));
    EXPECT_EQ(tiers_of(item),
              (std::vector<std::pair<uint64_t, std::string>>{{0, A}, {2, B}, {3, C}}));
}

TEST(TorrentImport, TrackerTextIsTrimmed) {
    // The address is preceded by an ideographic space (U+3000 in UTF-8) and a normal one, and
    // followed by a newline; all three must go.
    TorrentItem item = import_ok(
        torrent(single_info("a"), {{"announce", str("\xe3\x80\x80 " + std::string(A) + "\n")}}));
    EXPECT_EQ(tiers_of(item), (std::vector<std::pair<uint64_t, std::string>>{{0, A}}));
}

TEST(TorrentImport, RefusedTrackersAreCountedAndNoted) {
    TorrentItem item = import_ok(
        torrent(single_info("a"),
                {{"announce", str("http://127.0.0.1/a")},
                 {"announce-list", list({list({str("ftp://198.51.100.7/b"), str(A)})})}}));
    EXPECT_EQ(tiers_of(item), (std::vector<std::pair<uint64_t, std::string>>{{0, A}}));
    const auto& audit = item.security_audit;
    // One loopback address and one scheme that is not accepted. Both raise the same count, but
    // each has its own note, and announce is handled before announce-list.
    EXPECT_EQ(audit.blocked_tracker_count, 2u);
    ASSERT_EQ(audit.audit_notes.size(), 5u);
    EXPECT_EQ(audit.audit_notes[3],
              "SSRF防御: ローカル/内部トラッカー 'http://127.0.0.1/a' を遮断しました");
    EXPECT_EQ(audit.audit_notes[4], "不正スキーム遮断: 'ftp://198.51.100.7/b' を無視しました");
    // The magnet link must be built from the accepted trackers, or a blocked address would get
    // back in through it.
    EXPECT_EQ(item.magnet_uri.find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(audit.risk_level, RiskLevel::SafeVerified);
}

TEST(TorrentImport, MagnetLinkCarriesFirstFiveTrackers) {
    BencodeList tier;
    for (int i = 1; i <= 7; ++i)
        tier.push_back(str("http://198.51.100." + std::to_string(i) + "/announce"));
    TorrentItem item = import_ok(
        torrent(single_info("My File (1).mkv"), {{"announce-list", list({BencodeValue{tier}})}}));
    EXPECT_EQ(item.trackers.size(), 7u);
    // Names and tracker addresses are percent-encoded: a space becomes %20, parentheses %28 and
    // %29, and the colon and slashes of an address %3A and %2F, while dots stay. All seven
    // trackers are kept in the item; the link stops after the fifth.
    std::string expected = "magnet:?xt=urn:btih:" + item.info_hash + "&dn=My%20File%20%281%29.mkv";
    for (int i = 1; i <= 5; ++i)
        expected += "&tr=http%3A%2F%2F198.51.100." + std::to_string(i) + "%2Fannounce";
    EXPECT_EQ(item.magnet_uri, expected);
    EXPECT_EQ(item.category, TorrentCategory::Media);
}

// ---- Web seeds ----

TEST(TorrentImport, WebSeedsAreCollectedFilteredAndCounted) {
    // Nested lists are flattened, and httpseeds may be a plain string that follows the url-list
    // entries. The padded address is trimmed first and then recognised as a repeat. The ftp entry,
    // the upper-case scheme and the number disappear silently; just the private network address
    // counts as blocked.
    TorrentItem item = import_ok(torrent(
        single_info("a"),
        {{"url-list",
          list({str("http://198.51.100.7/seed"), str("ftp://198.51.100.7/x"),
                list({str(" http://198.51.100.7/seed "), list({str("https://198.51.100.8/s")})}),
                str("HTTP://198.51.100.9/upper"), str("http://192.168.1.2/lan"), num(5)})},
         {"httpseeds", str("http://198.51.100.10/hs")}}));
    EXPECT_EQ(item.web_seeds,
              (std::vector<std::string>{"http://198.51.100.7/seed", "https://198.51.100.8/s",
                                        "http://198.51.100.10/hs"}));
    const auto& audit = item.security_audit;
    EXPECT_EQ(audit.blocked_tracker_count, 1u);
    // The initial three, one for the blocked address and a closing summary whose number is that of
    // the seeds kept.
    ASSERT_EQ(audit.audit_notes.size(), 5u);
    EXPECT_EQ(audit.audit_notes[3],
              "SSRF防御: 内部IP WebSeed 'http://192.168.1.2/lan' を遮断しました");
    EXPECT_EQ(audit.audit_notes[4],
              "BEP-0019 公式WebSeedミラー検出: 3 件 (SHA-1ピース検証付き並列取得有効)");
}

TEST(TorrentImport, DuplicateWebSeedGivesOneSeedAndCountOne) {
    TorrentItem item = import_ok(torrent(
        single_info("a"),
        {{"url-list", list({str("http://198.51.100.7/s"), str("http://198.51.100.7/s")})}}));
    EXPECT_EQ(item.web_seeds, (std::vector<std::string>{"http://198.51.100.7/s"}));
    // The number is taken after repeats are removed, so it agrees with the list above.
    EXPECT_EQ(item.security_audit.audit_notes.back(),
              "BEP-0019 公式WebSeedミラー検出: 1 件 (SHA-1ピース検証付き並列取得有効)");
}

TEST(TorrentImport, OnlyFtpWebSeedLeavesNoTrace) {
    TorrentItem item =
        import_ok(torrent(single_info("a"), {{"url-list", str("ftp://198.51.100.7/x")}}));
    // An unsupported scheme among web seeds is dropped without a note or a count, unlike a refused
    // tracker scheme. With no seed left there is no summary note either.
    EXPECT_TRUE(item.web_seeds.empty());
    EXPECT_EQ(item.security_audit.audit_notes, kInitialNotes);
    EXPECT_EQ(item.security_audit.blocked_tracker_count, 0u);
}

TEST(TorrentImport, CollectWebSeedsKeepsRawTexts) {
    auto root = bencode_decode(torrent(
        single_info("a"),
        {{"url-list", list({str(" x "), str(" "), list({str("y")})})}, {"httpseeds", str("z")}}));
    ASSERT_TRUE(root.has_value());
    // collect_web_seeds flattens and joins the two keys but does not trim: " x " keeps its blanks,
    // and an entry that is blank altogether is left out. Trimming, filtering and removal of
    // repeats belong to the import.
    EXPECT_EQ(collect_web_seeds(root->value.as_dict()),
              (std::vector<std::string>{" x ", "y", "z"}));
}

// ---- Remaining fields ----

TEST(TorrentImport, CleanTorrentFillsEveryField) {
    TorrentItem item = import_ok(torrent(single_info("ubuntu-24.04.iso", 5000),
                                         {{"announce", str("udp://198.51.100.7:1337/announce")},
                                          {"comment", str("hello")},
                                          {"creation date", num(1700000000)}}));
    // The document has no "created by" key, so this is the fallback text; the second import below
    // shows that a given value replaces it.
    EXPECT_EQ(item.created_by, "BitTorrent");
    EXPECT_EQ(item.comment, "hello");
    EXPECT_EQ(item.category, TorrentCategory::OsIso);
    EXPECT_EQ(item.status, TorrentStatus::Downloading);
    EXPECT_EQ(item.save_dir, "/downloads");
    // The text form of a UUID: 32 hex digits and 4 hyphens. Index 14 opens the third group (8 + 1
    // + 4 + 1 characters come before it) and holds the version, 4 for a random one.
    EXPECT_EQ(item.id.size(), 36u);
    EXPECT_EQ(item.id[14], '4');
    EXPECT_EQ(item.added_at.size(), 19u);
    EXPECT_EQ(item.downloaded_bytes, 0u);
    EXPECT_TRUE(item.peers.empty());
    EXPECT_FALSE(item.error_detail.has_value());
    EXPECT_EQ(item.security_audit.risk_level, RiskLevel::SafeVerified);
    EXPECT_EQ(item.security_audit.audit_notes, kInitialNotes);
    EXPECT_EQ(item.security_audit.blocked_tracker_count, 0u);
    TorrentItem with_creator =
        import_ok(torrent(single_info("a"), {{"created by", str("mktorrent 1.1")}}));
    EXPECT_EQ(with_creator.created_by, "mktorrent 1.1");
    EXPECT_EQ(with_creator.comment, "");
    // The id is made anew for an import and must not repeat between items.
    EXPECT_NE(with_creator.id, item.id);
}

TEST(TorrentImport, DefaultTrackerIsAUdpTrackerOnPort1337) {
    // Scheme, port and path are fixed here; the host is left open.
    std::string_view url = default_tracker_url();
    EXPECT_TRUE(url.starts_with("udp://"));
    EXPECT_TRUE(url.ends_with(":1337/announce"));
}

// ---- Category ----

TEST(ClassifyCategory, FirstMatchingRuleWins) {
    // The order of the rules decides where several fit: "debian-12.exe" and "MyLinuxStuff.zip" are
    // OsIso because that rule comes before Software and Archive. Letter case is ignored. Endings
    // need their dot, so "iso" alone is Other, and ".gz" makes an archive only as part of
    // ".tar.gz".
    const std::pair<std::string_view, TorrentCategory> cases[] = {
        {"disk.ISO", TorrentCategory::OsIso},
        {"debian-12.exe", TorrentCategory::OsIso},
        {"MyLinuxStuff.zip", TorrentCategory::OsIso},
        {"setup.EXE", TorrentCategory::Software},
        {"pkg.msi", TorrentCategory::Software},
        {"App.dmg", TorrentCategory::Software},
        {"tool.AppImage", TorrentCategory::Software},
        {"a.zip", TorrentCategory::Archive},
        {"a.7z", TorrentCategory::Archive},
        {"a.tar.gz", TorrentCategory::Archive},
        {"a.rar", TorrentCategory::Archive},
        {"a.xz", TorrentCategory::Archive},
        {"a.mp4", TorrentCategory::Media},
        {"a.mkv", TorrentCategory::Media},
        {"a.FLAC", TorrentCategory::Media},
        {"a.mp3", TorrentCategory::Media},
        {"a.webm", TorrentCategory::Media},
        {"a.pdf", TorrentCategory::Document},
        {"a.epub", TorrentCategory::Document},
        {"README.md", TorrentCategory::Document},
        {"a.gz", TorrentCategory::Other},
        {"Album", TorrentCategory::Other},
        {"iso", TorrentCategory::Other},
        {"", TorrentCategory::Other},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(classify_category(name), expected) << name;
}

}  // namespace
}  // namespace velmora
