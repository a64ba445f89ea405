#include "magnet/magnet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bencode/torrent_import.hpp"
#include "common/hex.hpp"
#include "common/sha1.hpp"

namespace velmora {
namespace {

constexpr std::string_view kHex = "0123456789abcdef0123456789abcdef01234567";
const std::string kLink = "magnet:?xt=urn:btih:" + std::string(kHex);

TorrentItem import_ok(const std::string& text) {
    auto r = import_magnet_text(text, "/save");
    EXPECT_TRUE(r.has_value()) << text;
    return r ? *r : TorrentItem{};
}

std::vector<std::string> tracker_urls(const TorrentItem& item) {
    std::vector<std::string> urls;
    urls.reserve(item.trackers.size());
    for (const TrackerEntry& t : item.trackers) urls.push_back(t.url);
    return urls;
}

std::vector<uint64_t> tracker_tiers(const TorrentItem& item) {
    std::vector<uint64_t> tiers;
    tiers.reserve(item.trackers.size());
    for (const TrackerEntry& t : item.trackers) tiers.push_back(t.tier);
    return tiers;
}

// ---- percent_decode ----

TEST(PercentDecode, Table) {
    struct Case {
        const char* in;
        const char* out;
    };
    // An escape needs two hex digits after the percent sign, otherwise its characters stay as they
    // are. Decoding yields bytes, which are then checked as UTF-8: E3 81 82 is a whole character,
    // E3 81 only its first two bytes, and FF can never occur in UTF-8.
    const Case cases[] = {
        {"My+Movie%20%282024%29", "My Movie (2024)"},
        {"%2f%2F", "//"},
        {"100%", "100%"},
        {"%zz%4", "%zz%4"},
        {"%E3%81%82", "あ"},
        {"%FFok", "\uFFFDok"},
        {"%E3%81", "\uFFFD"},  // one replacement for the one truncated sequence
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

// ---- Failures ----

TEST(ImportMagnetText, Refusals) {
    struct Case {
        const char* text;
        MagnetError error;
    };
    const Case cases[] = {
        {"http://198.51.100.7/x", MagnetError::NotMagnetLink},
        {"magnet:", MagnetError::NotMagnetLink},
        {"", MagnetError::NotMagnetLink},
        {"magnet:?dn=x", MagnetError::NoInfoHash},
        {"magnet:?xt=urn:sha1:abc", MagnetError::NoInfoHash},
        {"magnet:?xtx=urn:btih:abc", MagnetError::NoInfoHash},
        {"magnet:?", MagnetError::NoInfoHash},
    };
    for (const Case& c : cases) {
        auto r = import_magnet_text(c.text, "/save");
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

// ---- Info hash ----

TEST(ImportMagnetText, InfoHashForms) {
    struct Case {
        std::string text;
        std::string hash;
    };
    // The expected value for both "abc" and "ABC": text that is neither hex nor Base32 of the
    // right length is lower-cased and then hashed.
    const std::string sha_of_abc = to_hex(sha1(std::string_view("abc")));
    // Base32 carries 5 bits a character, so 32 characters make the 160 bits of a hash, while the
    // 31 before the padding sign make 155 bits, or 19 whole bytes. The value is not
    // percent-decoded: with "%20" in front, those three characters are hashed as well. Because of
    // the fallback, a later "abc" counts as a valid xt and replaces a proper hash, whereas
    // urn:sha1 does not.
    const Case cases[] = {
        {"MAGNET:?XT=URN:BTIH:0123456789ABCDEF0123456789ABCDEF01234567", std::string(kHex)},
        // Base32 of the same 20 bytes, both cases.
        {"magnet:?xt=urn:btih:AERUKZ4JVPG66AJDIVTYTK6N54ASGRLH", std::string(kHex)},
        {"magnet:?xt=urn:btih:aeruKZ4JVPG66AJDIVTYTK6N54ASGRLH", std::string(kHex)},
        {"magnet:?xt=urn:btih:abc", sha_of_abc},
        {"magnet:?xt=urn:btih:ABC", sha_of_abc},
        // The fallback hashes the untrimmed text; the forms above are trimmed.
        {"magnet:?xt=urn:btih: abc", to_hex(sha1(std::string_view(" abc")))},
        {"magnet:?xt=urn:btih:%20" + std::string(kHex), to_hex(sha1("%20" + std::string(kHex)))},
        {"magnet:?xt=urn:btih:" + std::string(kHex) + "\u3000", std::string(kHex)},
        // Padding stops decoding short of 20 bytes: fallback.
        {"magnet:?xt=urn:btih:AERUKZ4JVPG66AJDIVTYTK6N54ASGRL=",
         to_hex(sha1(std::string_view("aerukz4jvpg66ajdivtytk6n54asgrl=")))},
        // The last valid xt wins; an invalid later one does not count.
        {"magnet:?xt=urn:btih:abc&xt=urn:btih:" + std::string(kHex) + "&xt=urn:sha1:zz",
         std::string(kHex)},
        {"magnet:?xt=urn:btih:" + std::string(kHex) + "&xt=urn:btih:abc", sha_of_abc},
    };
    for (const Case& c : cases) {
        TorrentItem item = import_ok(c.text);
        EXPECT_EQ(item.info_hash, c.hash) << c.text;
        // Text and bytes are stored separately and must describe the same hash, also after the
        // fallback.
        EXPECT_EQ(to_hex(item.info_hash_bytes), c.hash) << c.text;
    }
}

// ---- Display name ----

TEST(ImportMagnetText, DisplayNames) {
    struct Case {
        std::string query;
        std::string name;
        FileSafetyState state;
    };
    // A missing dn and an empty one differ: the first gives a name built from the hash, the second
    // goes through the name cleaning and comes out as a replaced name. An escaped slash is decoded
    // before cleaning, so it becomes an underscore and never a folder. The shortened name is 251 +
    // 4 = 255 bytes long.
    const Case cases[] = {
        {"&dn=My+Movie%20%282024%29", "My Movie (2024)", FileSafetyState::Safe},
        {"&dn=a%2Fb", "a_b", FileSafetyState::SanitizedPath},
        {"", "Magnet_01234567", FileSafetyState::Safe},
        {"&dn=first&DN=second", "second", FileSafetyState::Safe},
        {"&dn=setup.exe", "setup.exe", FileSafetyState::ExecutableWarning},
        {"&dn=..", "quarantined_traversal_item.bin", FileSafetyState::BlockedTraversal},
        {"&dn=", "unnamed_file.dat", FileSafetyState::SanitizedPath},
        // A name longer than Linux allows is shortened, keeping its extension.
        {"&dn=" + std::string(300, 'v') + ".mkv", std::string(251, 'v') + ".mkv",
         FileSafetyState::SanitizedPath},
    };
    for (const Case& c : cases) {
        TorrentItem item = import_ok(kLink + c.query);
        EXPECT_EQ(item.name, c.name) << c.query;
        ASSERT_EQ(item.files.size(), 1u);
        // The task has a single file until its metadata arrives, and the cleaned name serves as
        // that file's path as well.
        EXPECT_EQ(item.files[0].relative_path, c.name);
        EXPECT_EQ(item.files[0].safety_state, c.state) << c.query;
        EXPECT_EQ(item.category, classify_category(c.name));
    }
}

// The counters and the risk level stay untouched here, unlike after adopting a dictionary, where
// an executable file is counted.
TEST(ImportMagnetText, NameNoteGoesToFileAndAuditOnly) {
    TorrentItem item = import_ok(kLink + "&dn=setup.exe");
    const std::string note =
        "実行可能・スクリプト形式 ('setup.exe') が含まれています。実行前に確認してください";
    EXPECT_EQ(item.files[0].warning_note, note);
    ASSERT_EQ(item.security_audit.audit_notes.size(), 4u);
    EXPECT_EQ(item.security_audit.audit_notes[3], note);
    EXPECT_EQ(item.security_audit.risk_level, RiskLevel::SafeVerified);
    EXPECT_EQ(item.security_audit.executable_warning_count, 0u);
    EXPECT_EQ(item.security_audit.sanitized_path_count, 0u);
    EXPECT_EQ(item.category, TorrentCategory::Software);
}

// ---- Size and placeholder pieces ----

TEST(ImportMagnetText, ExactLength) {
    struct Case {
        std::string query;
        uint64_t total;
        uint64_t pieces;
    };
    // The piece count is the size divided by 262144, rounded up, and at least 1: 1000000 gives
    // 3.8, so 4, and 262145 gives 2. One leading plus sign is allowed, but digits must follow it.
    // 838860 x 262144 is exactly 219902115840, so one byte more needs another piece and the value
    // is dropped. 18446744073709551616 no longer fits 64 bits. A dropped value does not clear an
    // earlier valid one, as "xl=5&xl=abc" shows.
    const Case cases[] = {
        {"&xl=1000000", 1000000, 4},
        {"", 0, 1},
        {"&xl=0", 0, 1},
        {"&xl=abc", 0, 1},
        {"&xl=+262144", 262144, 1},
        {"&xl=262145", 262145, 2},
        {"&xl=", 0, 1},
        {"&xl=+", 0, 1},
        {"&xl=-5", 0, 1},
        {"&xl=%31", 0, 1},  // not percent-decoded
        {"&xl= 5", 0, 1},
        {"&xl=5&xl=abc", 5, 1},
        {"&xl=5&XL=524288", 524288, 2},
        // The largest believed size: 838860 pieces.
        {"&xl=219902115840", 219902115840, 838860},
        // Anything needing more pieces is ignored like an invalid value.
        {"&xl=219902115841", 0, 1},
        {"&xl=18446744073709551615", 0, 1},
        {"&xl=18446744073709551616", 0, 1},
        {"&xl=7&xl=18446744073709551615", 7, 1},
        {"&xl=18446744073709551615&xl=7", 7, 1},
    };
    for (const Case& c : cases) {
        TorrentItem item = import_ok(kLink + c.query);
        EXPECT_EQ(item.total_bytes, c.total) << c.query;
        EXPECT_EQ(item.piece_count, c.pieces) << c.query;
        EXPECT_EQ(item.piece_length, 262144u);
        // Both lists must match piece_count even when the size is unknown.
        EXPECT_EQ(item.piece_hashes.size(), c.pieces);
        EXPECT_EQ(item.piece_states.size(), c.pieces);
        EXPECT_EQ(item.files.at(0).size_bytes, c.total);
    }
}

TEST(ImportMagnetText, PlaceholderPiecesAreZeroAndPending) {
    // 600000 / 262144 is 2.3, so three pieces. A link carries no piece hashes, which leaves only
    // zeros to store.
    TorrentItem item = import_ok(kLink + "&xl=600000");
    ASSERT_EQ(item.piece_count, 3u);
    for (const InfoHashBytes& h : item.piece_hashes) EXPECT_EQ(h, InfoHashBytes{});
    for (PieceState s : item.piece_states) EXPECT_EQ(s, PieceState::Pending);
}

// ---- Trackers ----

TEST(ImportMagnetText, TrackersDedupedAndNumberedWithGaps) {
    // Values are decoded before they are compared, so the second spelling of the udp address is a
    // duplicate.
    TorrentItem item = import_ok(kLink +
                                 "&tr=udp%3A%2F%2F198.51.100.7%3A1337%2Fannounce"
                                 "&tr=udp://198.51.100.7:1337/announce"
                                 "&tr="
                                 "&tr=http://127.0.0.1/announce"
                                 "&tr=ftp://198.51.100.9/"
                                 "&TR=http://198.51.100.8/a");
    EXPECT_EQ(tracker_urls(item), (std::vector<std::string>{"udp://198.51.100.7:1337/announce",
                                                            "http://198.51.100.8/a"}));
    // Numbers go to distinct, non-empty values before the filter runs: udp gets 0, the loopback
    // address 1, ftp 2 and the last one 3. The refused ones keep their numbers, which leaves the
    // gap.
    EXPECT_EQ(tracker_tiers(item), (std::vector<uint64_t>{0, 3}));
    for (const TrackerEntry& t : item.trackers) {
        EXPECT_EQ(t.status_text, "⏳ アナウンス待機中...");
        EXPECT_EQ(t.seeders, 0u);
        EXPECT_EQ(t.leechers, 0u);
        EXPECT_EQ(t.next_announce_sec, 0u);
    }
    const SecurityAuditSummary& audit = item.security_audit;
    // The ftp address counts as blocked although it gets no note, so this counter and the number
    // of notes may differ.
    EXPECT_EQ(audit.blocked_tracker_count, 2u);
    ASSERT_EQ(audit.audit_notes.size(), 4u);  // only the internal one is noted
    EXPECT_EQ(audit.audit_notes[3],
              "SSRF防御: 不正トラッカー 'http://127.0.0.1/announce' を遮断しました");
}

TEST(ImportMagnetText, OnlyBlockedTrackerGivesDefaultTracker) {
    TorrentItem item = import_ok(kLink + "&tr=http%3A%2F%2F127.0.0.1%2Fannounce");
    ASSERT_EQ(item.trackers.size(), 1u);
    EXPECT_EQ(item.trackers[0].url, default_tracker_url());
    // The default tracker starts at tier 0; it does not continue after the number used up by the
    // refused one.
    EXPECT_EQ(item.trackers[0].tier, 0u);
    EXPECT_EQ(item.trackers[0].status_text, "⏳ アナウンス待機中...");
    EXPECT_EQ(item.security_audit.blocked_tracker_count, 1u);
    EXPECT_EQ(item.security_audit.audit_notes.size(), 4u);
    EXPECT_EQ(item.security_audit.risk_level, RiskLevel::SafeVerified);
    EXPECT_TRUE(item.trackers[0].url.starts_with("udp://"));
}

TEST(ImportMagnetText, NoTrackerGivesDefaultTracker) {
    TorrentItem item = import_ok(kLink);
    EXPECT_EQ(tracker_urls(item), std::vector<std::string>{std::string(default_tracker_url())});
    // Comparing the whole audit shows that adding the default tracker leaves no note and no count.
    EXPECT_EQ(item.security_audit, new_security_audit());
}

TEST(ImportMagnetText, NumericSpellingOfLoopbackTrackerIsRefused) {
    TorrentItem item =
        import_ok(kLink + "&tr=http://2130706433/announce&tr=http://[::ffff:127.0.0.1]/a");
    EXPECT_EQ(tracker_urls(item), std::vector<std::string>{std::string(default_tracker_url())});
    EXPECT_EQ(item.security_audit.blocked_tracker_count, 2u);
    EXPECT_EQ(item.security_audit.audit_notes.size(), 5u);
}

// ---- Web seeds ----

TEST(ImportMagnetText, WebSeedsFilteredWithoutNotes) {
    // Both ws and as feed one list in link order. Five entries drop out: the third as a duplicate
    // once the first is decoded, then one each for the upper-case scheme, ftp, a private address
    // and user information in the host part. In contrast to trackers, the audit records none of
    // this.
    TorrentItem item = import_ok(kLink +
                                 "&ws=http%3A%2F%2F198.51.100.7%2Ff"
                                 "&as=https://198.51.100.8/g"
                                 "&ws=http://198.51.100.7/f"
                                 "&ws=HTTP://198.51.100.9/upper"
                                 "&ws=ftp://198.51.100.9/f"
                                 "&as=http://192.168.1.1/f"
                                 "&ws=http://user@198.51.100.9/f");
    EXPECT_EQ(item.web_seeds,
              (std::vector<std::string>{"http://198.51.100.7/f", "https://198.51.100.8/g"}));
    EXPECT_EQ(item.security_audit, new_security_audit());
}

// ---- Remaining fields ----

TEST(ImportMagnetText, FillsRemainingFields) {
    const std::string text = "  Magnet:?XT=urn:btih:" + std::string(kHex) + "&dn=Ubuntu.iso&ws=x\t";
    TorrentItem item = import_ok(text);
    // Only the white space around the link is removed. The stored link keeps its own spelling and
    // even the web seed that was not accepted.
    EXPECT_EQ(item.magnet_uri, "Magnet:?XT=urn:btih:" + std::string(kHex) + "&dn=Ubuntu.iso&ws=x");
    EXPECT_EQ(item.category, TorrentCategory::OsIso);
    EXPECT_EQ(item.created_by, "Magnet URI (BEP-0009)");
    EXPECT_EQ(item.comment, "");
    EXPECT_EQ(item.status, TorrentStatus::Downloading);
    EXPECT_EQ(item.save_dir, "/save");
    EXPECT_EQ(item.id.size(), 36u);
    // In the text form of a UUID, index 14 holds the version digit; 4 means a random one.
    EXPECT_EQ(item.id[14], '4');
    EXPECT_EQ(item.added_at.size(), 19u);
    EXPECT_EQ(item.files[0].priority, FilePriority::Normal);
    EXPECT_EQ(item.files[0].downloaded_bytes, 0u);
    EXPECT_EQ(item.downloaded_bytes, 0u);
    EXPECT_TRUE(item.peers.empty());
    EXPECT_TRUE(item.banned_peers.empty());
    EXPECT_TRUE(item.speed_history_down.empty());
    EXPECT_FALSE(item.error_detail.has_value());
    // Importing the same text again must give a new id, so ids cannot be derived from the link.
    EXPECT_NE(import_ok(text).id, item.id);
}

TEST(ImportMagnetText, OtherParametersIgnored) {
    TorrentItem plain = import_ok(kLink);
    // Covers an empty parameter between two ampersands, a value without a name, a tr without a
    // value, and dnx, which must not be taken for dn.
    TorrentItem noisy = import_ok(kLink + "&&kt=a&x.pe=198.51.100.7:1&dnx=n&=v&tr");
    // Fields are compared one by one because each import has its own id, so whole items would
    // never be equal.
    EXPECT_EQ(noisy.name, plain.name);
    EXPECT_EQ(noisy.trackers, plain.trackers);
    EXPECT_EQ(noisy.web_seeds, plain.web_seeds);
}

}  // namespace
}  // namespace velmora
