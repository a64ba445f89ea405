// The per-task security audit: filled once by the import that creates a
// task, stored with it, and only read afterwards (risk badge, report lines).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

enum class RiskLevel : uint8_t { SafeVerified = 0, CautionNotice = 1, BlockedThreat = 2 };

struct SecurityAuditSummary {
    RiskLevel risk_level = RiskLevel::SafeVerified;
    std::string bencode_depth_ok;
    std::string path_traversal_check;
    std::string sha1_integrity_state;
    std::string ssrf_tracker_check;
    uint64_t executable_warning_count = 0;
    uint64_t sanitized_path_count = 0;
    uint64_t blocked_tracker_count = 0;
    std::vector<std::string> audit_notes;

    bool operator==(const SecurityAuditSummary&) const = default;
};

// The initial content every import starts from.
SecurityAuditSummary new_security_audit();

// JSON name of a risk level ("SafeVerified", ...); the list badge text.
std::string_view risk_level_name(RiskLevel level);
std::string_view risk_badge_text(RiskLevel level);

// The numbered report of the detail panel. verified_pieces is the number of
// Verified entries of the live piece states.
std::vector<std::string> audit_report_lines(const SecurityAuditSummary& audit,
                                            uint64_t verified_pieces, uint64_t piece_count);

}  // namespace velmora
