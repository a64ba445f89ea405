// The five pop-up menus. Entries either change the record at once, copy a
// text, reveal or open a path, or record a request the drawing code carries
// out after its area was drawn.
#include <imgui.h>

#include <cfloat>
#include <string>

#include "app/detail_rules.hpp"
#include "app/dialog_actions.hpp"
#include "app/list_rules.hpp"
#include "app/shell_actions.hpp"
#include "app/ui/panels.hpp"
#include "app/ui/texts.hpp"
#include "shell/reveal_open.hpp"

namespace velmora::ui {

namespace {

// A pop-up ID is hashed with the ImGui ID stack, so each open_ function must run in the same
// window and under the same PushID as the matching menu function. Otherwise the menu never
// appears.
constexpr const char* kTorrentMenuId = "##torrent_menu";
constexpr const char* kFileMenuId = "##file_menu";
constexpr const char* kPeerMenuId = "##peer_menu";
constexpr const char* kTrackerMenuId = "##tracker_menu";
constexpr const char* kPieceMenuId = "##piece_menu";

// Draws the entry as well as reporting its click, so a caller that skips the call also hides the
// entry.
bool entry(std::string_view label) {
    return ImGui::MenuItem(std::string(label).c_str());
}

void heading(std::string_view text) {
    // Passing both ends needs no terminator, and the text is not read as a format, so a percent
    // sign in a task name is harmless.
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::Separator();
}

void copy_to_clipboard(const std::string& text) {
    ImGui::SetClipboardText(text.c_str());
}

}  // namespace

void open_torrent_menu() {
    ImGui::OpenPopup(kTorrentMenuId);
}
void open_file_menu() {
    ImGui::OpenPopup(kFileMenuId);
}
void open_peer_menu() {
    ImGui::OpenPopup(kPeerMenuId);
}
void open_tracker_menu() {
    ImGui::OpenPopup(kTrackerMenuId);
}

void open_piece_menu(size_t index) {
    // The piece map has one menu for all its cells, so the clicked index is kept in the window's
    // storage under the menu's ID, where piece_menu reads it back on every frame.
    ImGui::GetStateStorage()->SetInt(ImGui::GetID(kPieceMenuId), int(index));
    ImGui::OpenPopup(kPieceMenuId);
}

void torrent_menu(DrawContext& dc, const TorrentItem& item, PendingListWork& work) {
    ImGui::SetNextWindowSizeConstraints(ImVec2(250, 0), ImVec2(FLT_MAX, FLT_MAX));
    if (!ImGui::BeginPopup(kTorrentMenuId)) return;
    // Copies: an entry may change the record the reference points at.
    const std::string id = item.id;
    heading(item.name);
    if (item.status == TorrentStatus::Paused) {
        if (entry(kMenuResume)) menu_toggle_pause(dc.app, id, work);
    } else if (entry(kMenuPause)) {
        menu_toggle_pause(dc.app, id, work);
    }
    if (entry(kMenuReannounce))
        work.action = TorrentAction{TorrentActionKind::ReAnnounce, id, false};
    if (entry(kMenuRecheck)) work.action = TorrentAction{TorrentActionKind::Recheck, id, false};
    ImGui::Separator();
    if (entry(kMenuRevealFolder)) reveal_task_quietly(dc.app, item);
    if (entry(kMenuOpenCompleted)) {
        if (auto confirmation = menu_open_first_file(dc.app, id))
            dc.ui.pending_open = std::move(confirmation);
    }
    ImGui::Separator();
    if (entry(kMenuCopyMagnet)) {
        copy_to_clipboard(item.magnet_uri);
        dc.app.status_message = magnet_copied_text(item);
    }
    if (entry(kMenuCopyInfoHash)) {
        copy_to_clipboard(item.info_hash);
        dc.app.status_message = info_hash_copied_text(item);
    }
    ImGui::Separator();
    if (entry(kMenuRemoveKeepFiles))
        work.action = TorrentAction{TorrentActionKind::Remove, id, false};
    if (entry(kMenuRemoveWithFiles)) ask_remove_with_files(dc.app, id);
    ImGui::EndPopup();
}

void file_menu(DrawContext& dc, const TorrentItem& item, TorrentFileEntry& file) {
    if (!ImGui::BeginPopup(kFileMenuId)) return;
    heading(file.relative_path);
    // Highest first, as the menu lists them.
    for (FilePriority priority :
         {FilePriority::Maximum, FilePriority::High, FilePriority::Normal, FilePriority::Skip}) {
        // entry() must stay on the left of the &&. With the comparison first, the entry of the
        // current priority would not be drawn at all. As it stands, choosing the current priority
        // again changes nothing and marks nothing as changed.
        if (entry(enum_text(kFilePriorityMenuEntries, priority)) && file.priority != priority) {
            file.priority = priority;
            dc.app.mark_changed();
        }
    }
    ImGui::Separator();
    if (entry(kMenuOpenFile)) {
        // The index is the distance from the start of the array, 3 for the fourth file. `file`
        // must therefore be an element of item.files itself and not a copy.
        const size_t index = size_t(&file - item.files.data());
        if (auto confirmation = open_task_file(dc.app, item, index, OpenCaller::FileRowMenu))
            dc.ui.pending_open = std::move(confirmation);
    }
    if (entry(kMenuCopyFileName)) copy_to_clipboard(file.relative_path);
    ImGui::EndPopup();
}

void peer_menu(const PeerEntry& peer, std::optional<std::string>& ban_request) {
    if (!ImGui::BeginPopup(kPeerMenuId)) return;
    heading(peer.endpoint);
    if (entry(kMenuCopyEndpoint)) copy_to_clipboard(peer.endpoint);
    // Only a request: `peer` refers into the list the caller is still walking, so the ban waits
    // until that loop has ended.
    if (entry(kMenuBanPeer)) ban_request = peer.endpoint;
    ImGui::EndPopup();
}

void tracker_menu(DrawContext& /*dc*/, const TorrentItem& item, const TrackerEntry& tracker,
                  size_t index, std::optional<TorrentAction>& pending,
                  std::optional<size_t>& removal_request) {
    if (!ImGui::BeginPopup(kTrackerMenuId)) return;
    heading(tracker.url);
    if (entry(kMenuReannounceNow))
        pending = TorrentAction{TorrentActionKind::ReAnnounce, item.id, false};
    if (entry(kMenuCopyTrackerUrl)) copy_to_clipboard(tracker.url);
    // Hands back the row's index. Removing the tracker here would shift the entries the caller has
    // yet to draw.
    if (entry(kMenuRemoveTracker)) removal_request = index;
    ImGui::EndPopup();
}

void piece_menu(DrawContext& dc, TorrentItem& item) {
    // Read in the panel's window, before the pop-up becomes the current one.
    const int stored = ImGui::GetStateStorage()->GetInt(ImGui::GetID(kPieceMenuId), -1);
    if (!ImGui::BeginPopup(kPieceMenuId)) return;
    // The record may have shrunk since the menu was opened.
    if (stored < 0 || size_t(stored) >= item.piece_states.size()) {
        ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
        return;
    }
    const auto index = size_t(stored);
    heading(std::string(kMenuPieceHeadingPrefix) + std::to_string(index));
    // The state is tested first on purpose: pieces that are not Pending do not get this entry at
    // all.
    if (item.piece_states[index] == PieceState::Pending && entry(kMenuPrioritizePiece))
        piece_menu_prioritize(dc.app, item, index);
    if (entry(kMenuCopyPieceHash)) {
        copy_to_clipboard(piece_expected_hash(item, index));
        dc.app.status_message = piece_hash_copied_text(index);
    }
    ImGui::EndPopup();
}

}  // namespace velmora::ui
