/*
 * Supplies the starting content of an audit record and turns records and risk levels into display
 * text. The lookups and the report only read what they are given, so the report reflects whatever
 * the record holds at the time of the call.
 */
#include "security/audit.hpp"

#include <array>

namespace velmora {

namespace {

// Indexed by the numeric value of RiskLevel, as is the badge table below; a new level needs an
// entry at the same position in both.
constexpr std::array<std::string_view, 3> kRiskLevelNames = {"SafeVerified", "CautionNotice",
                                                             "BlockedThreat"};
constexpr std::array<std::string_view, 3> kRiskBadges = {"✓ SHA-1 & Path 安全検証済",
                                                         "※ 実行ファイル注意", "※ 脅威パス隔離済"};

}  // namespace

// These are fixed starting texts; no check runs here. The three counts keep their zero defaults.
SecurityAuditSummary new_security_audit() {
    SecurityAuditSummary audit;
    audit.risk_level = RiskLevel::SafeVerified;
    audit.bencode_depth_ok = "合格 (深さ制限・サイズ制限内)";
    audit.path_traversal_check = "合格 (ディレクトリトラバーサル・予約語なし)";
    audit.sha1_integrity_state = "有効 (RFC 3174 SHA-1 ピース検証待機/完了)";
    audit.ssrf_tracker_check = "合格 (ローカルループバック・不正スキーム遮断済)";
    audit.audit_notes = {"Bencode構文解析ガード: 正常", "パストラバーサル & NTFS ADS 検査: 安全",
                         "SHA-1 ピースハッシュ整合性検証: アクティブ"};
    return audit;
}

std::string_view risk_level_name(RiskLevel level) {
    // A value outside the enum, such as 3, gives an empty view and no out-of-range read. Returned
    // views point at constants, so they stay valid.
    auto index = static_cast<size_t>(level);
    return index < kRiskLevelNames.size() ? kRiskLevelNames[index] : std::string_view{};
}

std::string_view risk_badge_text(RiskLevel level) {
    auto index = static_cast<size_t>(level);
    return index < kRiskBadges.size() ? kRiskBadges[index] : std::string_view{};
}

std::vector<std::string> audit_report_lines(const SecurityAuditSummary& audit,
                                            uint64_t verified_pieces, uint64_t piece_count) {
    std::vector<std::string> lines;
    // Four numbered lines plus one per note: the three initial notes make seven.
    lines.reserve(4 + audit.audit_notes.size());
    lines.push_back("1. Bencodeパーサー爆弾防御: " + audit.bencode_depth_ok);
    lines.push_back("2. パストラバーサル & OS予約名検査: " + audit.path_traversal_check +
                    " (無害化件数: " + std::to_string(audit.sanitized_path_count) + "件)");
    // The piece counts come from the caller because the record does not hold them; 12 of 40 prints
    // as "12/40".
    lines.push_back("3. SHA-1 ピースハッシュ検証: " + audit.sha1_integrity_state + " (" +
                    std::to_string(verified_pieces) + "/" + std::to_string(piece_count) +
                    " 実ファイル検証済)");
    lines.push_back("4. SSRF / ローカルネットワーク遮断: " + audit.ssrf_tracker_check +
                    " (遮断トラッカー: " + std::to_string(audit.blocked_tracker_count) + "件)");
    for (const std::string& note : audit.audit_notes) lines.push_back("   • " + note);
    return lines;
}

}  // namespace velmora
