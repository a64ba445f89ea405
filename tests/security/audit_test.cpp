/*
 * Pins the texts and counters of a new audit, the name and badge of each risk level, and the
 * report lines built from an audit and two piece counts. The report has four numbered lines,
 * followed by one bullet per audit note in the order of the notes. Most texts are compared whole,
 * so a change of wording has to be made here as well.
 */
#include "security/audit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

TEST(NewSecurityAudit, InitialContent) {
    SecurityAuditSummary a = new_security_audit();
    EXPECT_EQ(a.risk_level, RiskLevel::SafeVerified);
    EXPECT_EQ(a.bencode_depth_ok, "合格 (深さ制限・サイズ制限内)");
    EXPECT_EQ(a.path_traversal_check, "合格 (ディレクトリトラバーサル・予約語なし)");
    EXPECT_EQ(a.sha1_integrity_state, "有効 (RFC 3174 SHA-1 ピース検証待機/完了)");
    EXPECT_EQ(a.ssrf_tracker_check, "合格 (ローカルループバック・不正スキーム遮断済)");
    EXPECT_EQ(a.executable_warning_count, 0u);
    EXPECT_EQ(a.sanitized_path_count, 0u);
    EXPECT_EQ(a.blocked_tracker_count, 0u);
    EXPECT_EQ(a.audit_notes,
              (std::vector<std::string>{"Bencode構文解析ガード: 正常",
                                        "パストラバーサル & NTFS ADS 検査: 安全",
                                        "SHA-1 ピースハッシュ整合性検証: アクティブ"}));
}

TEST(RiskLevelTexts, NamesAndBadges) {
    struct Case {
        RiskLevel level;
        const char* name;
        const char* badge;
    };
    const Case cases[] = {
        {RiskLevel::SafeVerified, "SafeVerified", "✓ SHA-1 & Path 安全検証済"},
        {RiskLevel::CautionNotice, "CautionNotice", "※ 実行ファイル注意"},
        {RiskLevel::BlockedThreat, "BlockedThreat", "※ 脅威パス隔離済"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(risk_level_name(c.level), c.name);
        EXPECT_EQ(risk_badge_text(c.level), c.badge);
    }
    // A value outside the three levels above gives empty text from both functions.
    EXPECT_EQ(risk_level_name(static_cast<RiskLevel>(7)), "");
    EXPECT_EQ(risk_badge_text(static_cast<RiskLevel>(7)), "");
}

TEST(AuditReportLines, InitialAuditWithFourOfTenVerified) {
    // The verified count comes before the total, so 4 and 10 are shown as "(4/10 ...)" on the
    // third line.
    std::vector<std::string> lines = audit_report_lines(new_security_audit(), 4, 10);
    // Long lines are split across literals on purpose.
    // NOLINTBEGIN(bugprone-suspicious-missing-comma)
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "1. Bencodeパーサー爆弾防御: 合格 (深さ制限・サイズ制限内)",
                         "2. パストラバーサル & OS予約名検査: 合格 "
                         "(ディレクトリトラバーサル・予約語なし) (無害化件数: 0件)",
                         "3. SHA-1 ピースハッシュ検証: 有効 (RFC 3174 SHA-1 ピース検証待機/完了) "
                         "(4/10 実ファイル検証済)",
                         "4. SSRF / ローカルネットワーク遮断: 合格 "
                         "(ローカルループバック・不正スキーム遮断済) (遮断トラッカー: 0件)",
                         "   • Bencode構文解析ガード: 正常",
                         "   • パストラバーサル & NTFS ADS 検査: 安全",
                         "   • SHA-1 ピースハッシュ整合性検証: アクティブ",
                     }));
    // NOLINTEND(bugprone-suspicious-missing-comma)
}

TEST(AuditReportLines, CountersAndExtraNotesInPlainDecimal) {
    SecurityAuditSummary a = new_security_audit();
    a.sanitized_path_count = 12345;
    // This is the largest 64-bit unsigned value, 2^64 - 1. It shows that the counter is printed
    // unsigned, in full and without digit grouping.
    a.blocked_tracker_count = 18446744073709551615u;
    a.audit_notes.push_back("extra");
    std::vector<std::string> lines = audit_report_lines(a, 0, 1);
    // Four numbered lines, three initial notes and the extra one make 8. The test has to stop here
    // on a shorter list, because index 7 is read below.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_TRUE(lines[1].ends_with(" (無害化件数: 12345件)"));
    EXPECT_TRUE(lines[2].ends_with(" (0/1 実ファイル検証済)"));
    EXPECT_TRUE(lines[3].ends_with(" (遮断トラッカー: 18446744073709551615件)"));
    EXPECT_EQ(lines[7], "   • extra");
}

}  // namespace
}  // namespace velmora
