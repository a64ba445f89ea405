#include "magnet/magnet_metadata.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "bencode/torrent_import.hpp"
#include "common/text.hpp"

namespace velmora {

namespace {

// Keeps the higher risk level and adds the counters, which stick at the maximum instead of
// wrapping. The link's own blocked trackers therefore stay counted.
void merge_audit(SecurityAuditSummary& into, const SecurityAuditSummary& from) {
    into.risk_level = std::max(into.risk_level, from.risk_level);
    into.executable_warning_count =
        saturating_add(into.executable_warning_count, from.executable_warning_count);
    into.sanitized_path_count =
        saturating_add(into.sanitized_path_count, from.sanitized_path_count);
    into.blocked_tracker_count =
        saturating_add(into.blocked_tracker_count, from.blocked_tracker_count);
    // Both audits open with the same standing notes: each is kept once.
    for (const std::string& note : from.audit_notes) {
        if (std::find(into.audit_notes.begin(), into.audit_notes.end(), note) ==
            into.audit_notes.end()) {
            into.audit_notes.push_back(note);
        }
    }
}

}  // namespace

Result<void, ImportFailure> adopt_info_dictionary(TorrentItem& item,
                                                  std::span<const uint8_t> info) {
    // The dictionary as the one key of a metainfo file: the import then
    // computes the info hash over exactly these bytes.
    constexpr std::string_view kOpen = "d4:info";
    std::vector<uint8_t> wrapped;
    wrapped.reserve(kOpen.size() + info.size() + 1);
    wrapped.insert(wrapped.end(), kOpen.begin(), kOpen.end());
    wrapped.insert(wrapped.end(), info.begin(), info.end());
    wrapped.push_back('e');
    auto imported = import_torrent_bytes(wrapped, item.save_dir);
    if (!imported) return fail(imported.error());
    if (imported->info_hash_bytes != item.info_hash_bytes)
        return fail(ImportFailure{ImportError::InfoHashMismatch, {}});
    item.name = std::move(imported->name);
    item.files = std::move(imported->files);
    item.total_bytes = imported->total_bytes;
    item.piece_length = imported->piece_length;
    item.piece_count = imported->piece_count;
    item.piece_hashes = std::move(imported->piece_hashes);
    item.piece_states = std::move(imported->piece_states);
    item.category = imported->category;
    item.downloaded_bytes = 0;
    merge_audit(item.security_audit, imported->security_audit);
    return {};
}

}  // namespace velmora
