#include "magnet/magnet_metadata.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hex.hpp"
#include "common/sha1.hpp"
#include "magnet/magnet.hpp"

namespace velmora {
namespace {

std::vector<uint8_t> bytes_of(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// A magnet task for `info`, with one accepted and one refused tracker.
TorrentItem magnet_for(const std::vector<uint8_t>& info) {
    // The name and the xl size disagree with the dictionary used below on purpose: a task that
    // still says "provisional" or 999 bytes after adoption was not rebuilt.
    const std::string link = "magnet:?xt=urn:btih:" + to_hex(sha1(info)) +
                             "&dn=provisional&tr=http%3A%2F%2F198.51.100.9%2Fannounce" +
                             "&tr=http%3A%2F%2F127.0.0.1%2Fannounce&ws=http%3A%2F%2F198.51.100."
                             "8%2Ffiles&xl=999";
    auto item = import_magnet_text(link, "/save");
    // A fatal ASSERT needs a function returning void, so a failed import is only recorded here and
    // an empty item goes back.
    EXPECT_TRUE(item.has_value());
    return item ? *item : TorrentItem{};
}

TEST(AdoptInfoDictionary, RebuildsTheLayoutThroughTheImportAndKeepsTheTask) {
    // Two files, one with a traversal in its path, one executable; two pieces.
    const std::string pieces(40, 'p');
    // The length prefixes must match the text, or the parse fails before the layout is tested. The
    // sizes give 20000 + 300 = 20300 bytes, which is two pieces of 16384, hence 2 x 20 hash bytes.
    const auto info = bytes_of(
        "d5:filesld6:lengthi20000e4:pathl2:..6:escapeee"
        "d6:lengthi300e4:pathl9:setup.exeeee"
        "4:name5:Album12:piece lengthi16384e6:pieces40:" +
        pieces + "e");
    TorrentItem item = magnet_for(info);
    // Values a fresh import would not give, so a reset would show. They must be set before the
    // copy is taken.
    item.status = TorrentStatus::Paused;
    item.uploaded_bytes = 77;
    const TorrentItem before = item;
    ASSERT_TRUE(awaiting_metadata(item));

    ASSERT_TRUE(adopt_info_dictionary(item, info).has_value());
    EXPECT_FALSE(awaiting_metadata(item));
    EXPECT_EQ(item.name, "Album");
    ASSERT_EQ(item.files.size(), 2u);
    EXPECT_EQ(item.files[0].relative_path, "quarantined_traversal_item.bin");
    EXPECT_EQ(item.files[0].priority, FilePriority::Skip);
    EXPECT_EQ(item.files[1].relative_path, "Album/setup.exe");
    EXPECT_EQ(item.total_bytes, 20300u);
    EXPECT_EQ(item.piece_length, 16384u);
    EXPECT_EQ(item.piece_count, 2u);
    EXPECT_EQ(item.piece_hashes.size(), 2u);
    EXPECT_EQ(item.piece_states, std::vector<PieceState>(2, PieceState::Pending));
    // What the task is stays: identity, link, trackers, web seeds, status, counters.
    EXPECT_EQ(item.id, before.id);
    EXPECT_EQ(item.added_at, before.added_at);
    EXPECT_EQ(item.save_dir, before.save_dir);
    EXPECT_EQ(item.magnet_uri, before.magnet_uri);
    EXPECT_EQ(item.trackers, before.trackers);
    EXPECT_EQ(item.web_seeds, before.web_seeds);
    EXPECT_EQ(item.status, TorrentStatus::Paused);
    EXPECT_EQ(item.uploaded_bytes, 77u);
    EXPECT_EQ(item.created_by, before.created_by);
    // The audit: the link's refused tracker, then the dictionary's findings.
    const auto& audit = item.security_audit;
    EXPECT_EQ(audit.blocked_tracker_count, 1u);
    EXPECT_EQ(audit.sanitized_path_count, 1u);
    EXPECT_EQ(audit.executable_warning_count, 1u);
    EXPECT_EQ(audit.risk_level, RiskLevel::BlockedThreat);
    // The three-iterator std::equal reads as many notes from the second list as the first one
    // holds, so this size check has to stop the test first.
    ASSERT_GE(audit.audit_notes.size(), before.security_audit.audit_notes.size() + 2);
    EXPECT_TRUE(std::equal(before.security_audit.audit_notes.begin(),
                           before.security_audit.audit_notes.end(), audit.audit_notes.begin()));
}

TEST(AdoptInfoDictionary, ADictionaryThatDoesNotImportChangesNothing) {
    const char* kOther =
        "d6:lengthi1e4:name1:b12:piece lengthi16384e6:pieces20:bbbbbbbbbbbbbbbbbbbbe";
    struct Case {
        const char* info;
        ImportError error;
        const char* link_of = nullptr;  // the link's dictionary, when not `info`
    };
    for (const Case c :
         {Case{"d4:name1:ae", ImportError::NoPieces}, Case{"li1ee", ImportError::NoInfo},
          Case{kOther, ImportError::InfoHashMismatch, "d4:name1:ae"}}) {
        SCOPED_TRACE(c.info);
        const auto info = bytes_of(c.info);
        TorrentItem item = magnet_for(c.link_of ? bytes_of(c.link_of) : info);
        const TorrentItem before = item;
        auto adopted = adopt_info_dictionary(item, info);
        ASSERT_FALSE(adopted.has_value());
        EXPECT_EQ(adopted.error().kind, c.error);
        EXPECT_EQ(item, before);
    }
}

}  // namespace
}  // namespace velmora
