#include "model/state_file_schema.hpp"

namespace velmora::state_schema {

namespace {

using enum Presence;

// Names of RiskLevel as the file holds them (index = value), from the
// security module that owns the enum.
const std::array<std::string_view, 3>& risk_level_names() {
    // Static because the reader's targets and frames hold only a view of the names, which has to
    // stay valid throughout the parse.
    static const std::array<std::string_view, 3> names = {
        risk_level_name(RiskLevel::SafeVerified), risk_level_name(RiskLevel::CautionNotice),
        risk_level_name(RiskLevel::BlockedThreat)};
    return names;
}

// The reader marks the keys it has seen in a 64-bit mask.
template <size_t N>
std::span<const Field> checked(const std::array<Field, N>& table) {
    // A 65th field would need bit(64), a shift past the width of the mask, so the limit is
    // enforced at compile time. The span returned points into the argument, so pass a table with
    // static lifetime, never a temporary.
    static_assert(N <= 64, "a record holds at most 64 fields");
    return table;
}

// The root object. Both keys are required: a document holding just "settings" has seen mask 1 out
// of 3, and the reader reports "torrents" as missing.
std::span<const Field> state_fields() {
    static const std::array<Field, 2> table = {
        field<&PersistedState::settings>("settings"),
        field<&PersistedState::torrents>("torrents"),
    };
    return checked(table);
}

std::span<const Field> settings_fields() {
    static const std::array<Field, 27> table = {
        field<&AppSettings::theme>("theme", kThemeKindNames),
        field<&AppSettings::layout_mode>("layout_mode", kLayoutModeNames),
        field<&AppSettings::default_save_dir>("default_save_dir"),
        field<&AppSettings::max_download_mbps>("max_download_mbps"),
        field<&AppSettings::max_upload_mbps>("max_upload_mbps"),
        field<&AppSettings::listen_port>("listen_port"),
        field<&AppSettings::encryption_policy>("encryption_policy", kEncryptionPolicyNames),
        field<&AppSettings::path_traversal_guard>("path_traversal_guard", kGuardPolicyNames),
        field<&AppSettings::ssrf_tracker_guard>("ssrf_tracker_guard", kGuardPolicyNames),
        field<&AppSettings::quarantine_executables>("quarantine_executables", kGuardPolicyNames),
        field<&AppSettings::strict_sha1_piece_check>("strict_sha1_piece_check", kGuardPolicyNames),
        field<&AppSettings::auto_ban_poison_peers>("auto_ban_poison_peers", kGuardPolicyNames),
        field<&AppSettings::close_button_behavior>("close_button_behavior",
                                                   kCloseButtonBehaviorNames, Optional),
        field<&AppSettings::port_mapping_enabled>("port_mapping_enabled", Optional),
        field<&AppSettings::bind_interface>("bind_interface", Optional),
        field<&AppSettings::max_active_downloads>("max_active_downloads", Optional),
        field<&AppSettings::rpc_enabled>("rpc_enabled", Optional),
        field<&AppSettings::rpc_bind_address>("rpc_bind_address", Optional),
        field<&AppSettings::rpc_port>("rpc_port", Optional),
        field<&AppSettings::rpc_username>("rpc_username", Optional),
        field<&AppSettings::rpc_password_hash>("rpc_password_hash", Optional),
        field<&AppSettings::rpc_host_whitelist>("rpc_host_whitelist", Optional),
        field<&AppSettings::watch_dir>("watch_dir", Optional),
        field<&AppSettings::on_complete_command>("on_complete_command", Optional),
        field<&AppSettings::list_sort_column>("list_sort_column", kListSortColumnNames, Optional),
        field<&AppSettings::list_sort_descending>("list_sort_descending", Optional),
        field<&AppSettings::show_add_dialog>("show_add_dialog", Optional),
    };
    return checked(table);
}

// Four keys are optional: "info_hash_bytes", "web_seeds", "banned_peers" and "error_detail". When
// the hash bytes are all zero, repair_loaded tries to fill them from the hex text in "info_hash".
// The two current speeds must be present although repair_loaded resets them to 0 after each load.
std::span<const Field> item_fields() {
    // Keep this number equal to the count of rows; one row too many does not compile.
    static const std::array<Field, 29> table = {
        field<&TorrentItem::id>("id"),
        field<&TorrentItem::name>("name"),
        field<&TorrentItem::info_hash>("info_hash"),
        field<&TorrentItem::info_hash_bytes>("info_hash_bytes", Optional),
        field<&TorrentItem::magnet_uri>("magnet_uri"),
        field<&TorrentItem::category>("category", kTorrentCategoryNames),
        field<&TorrentItem::status>("status", kTorrentStatusNames),
        field<&TorrentItem::total_bytes>("total_bytes"),
        field<&TorrentItem::downloaded_bytes>("downloaded_bytes"),
        field<&TorrentItem::uploaded_bytes>("uploaded_bytes"),
        field<&TorrentItem::download_speed_bps>("download_speed_bps"),
        field<&TorrentItem::upload_speed_bps>("upload_speed_bps"),
        field<&TorrentItem::piece_length>("piece_length"),
        field<&TorrentItem::piece_count>("piece_count"),
        field<&TorrentItem::piece_hashes>("piece_hashes"),
        field<&TorrentItem::piece_states>("piece_states"),
        field<&TorrentItem::files>("files"),
        field<&TorrentItem::trackers>("trackers"),
        field<&TorrentItem::web_seeds>("web_seeds", Optional),
        field<&TorrentItem::peers>("peers"),
        field<&TorrentItem::banned_peers>("banned_peers", Optional),
        field<&TorrentItem::security_audit>("security_audit"),
        field<&TorrentItem::save_dir>("save_dir"),
        field<&TorrentItem::created_by>("created_by"),
        field<&TorrentItem::comment>("comment"),
        field<&TorrentItem::added_at>("added_at"),
        field<&TorrentItem::speed_history_down>("speed_history_down"),
        field<&TorrentItem::speed_history_up>("speed_history_up"),
        field<&TorrentItem::error_detail>("error_detail", Optional),
    };
    return checked(table);
}

std::span<const Field> file_fields() {
    static const std::array<Field, 7> table = {
        field<&TorrentFileEntry::relative_path>("relative_path"),
        field<&TorrentFileEntry::size_bytes>("size_bytes"),
        field<&TorrentFileEntry::downloaded_bytes>("downloaded_bytes"),
        field<&TorrentFileEntry::priority>("priority", kFilePriorityNames),
        field<&TorrentFileEntry::safety_state>("safety_state", kFileSafetyStateNames),
        field<&TorrentFileEntry::warning_note>("warning_note"),
        field<&TorrentFileEntry::kind>("kind", kFileKindNames, Optional),
    };
    return checked(table);
}

// No key is optional here, so the required mask is 0x3F, bits 0 to 5.
std::span<const Field> tracker_fields() {
    static const std::array<Field, 6> table = {
        field<&TrackerEntry::url>("url"),
        field<&TrackerEntry::tier>("tier"),
        field<&TrackerEntry::status_text>("status_text"),
        field<&TrackerEntry::seeders>("seeders"),
        field<&TrackerEntry::leechers>("leechers"),
        field<&TrackerEntry::next_announce_sec>("next_announce_sec"),
    };
    return checked(table);
}

// All eight keys are required, giving the mask 0xFF. Peers are part of the saved record, so one
// incomplete peer entry fails the load as well.
std::span<const Field> peer_fields() {
    static const std::array<Field, 8> table = {
        field<&PeerEntry::endpoint>("endpoint"),
        field<&PeerEntry::client_name>("client_name"),
        field<&PeerEntry::country_code>("country_code"),
        field<&PeerEntry::encryption_label>("encryption_label"),
        field<&PeerEntry::progress_ratio>("progress_ratio"),
        field<&PeerEntry::down_speed_bps>("down_speed_bps"),
        field<&PeerEntry::up_speed_bps>("up_speed_bps"),
        field<&PeerEntry::hash_fail_strikes>("hash_fail_strikes"),
    };
    return checked(table);
}

std::span<const Field> audit_fields() {
    // Building this table calls risk_level_names() first, so the names exist before a row refers
    // to them.
    static const std::array<Field, 9> table = {
        field<&SecurityAuditSummary::risk_level>("risk_level", risk_level_names()),
        field<&SecurityAuditSummary::bencode_depth_ok>("bencode_depth_ok"),
        field<&SecurityAuditSummary::path_traversal_check>("path_traversal_check"),
        field<&SecurityAuditSummary::sha1_integrity_state>("sha1_integrity_state"),
        field<&SecurityAuditSummary::ssrf_tracker_check>("ssrf_tracker_check"),
        field<&SecurityAuditSummary::executable_warning_count>("executable_warning_count"),
        field<&SecurityAuditSummary::sanitized_path_count>("sanitized_path_count"),
        field<&SecurityAuditSummary::blocked_tracker_count>("blocked_tracker_count"),
        field<&SecurityAuditSummary::audit_notes>("audit_notes"),
    };
    return checked(table);
}

}  // namespace

// Must cover the same kinds as is_record. A kind accepted there but absent here would get an empty
// table: the reader would treat its keys as unknown, find none missing, and drop the object's
// contents without an error.
std::span<const Field> fields_of(Kind record) {
    switch (record) {
        case Kind::State:
            return state_fields();
        case Kind::Settings:
            return settings_fields();
        case Kind::Item:
            return item_fields();
        case Kind::File:
            return file_fields();
        case Kind::Tracker:
            return tracker_fields();
        case Kind::Peer:
            return peer_fields();
        case Kind::Audit:
            return audit_fields();
        default:
            return {};
    }
}

}  // namespace velmora::state_schema
