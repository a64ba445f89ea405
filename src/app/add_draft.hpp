// The add dialog's rules without a window: a .torrent chosen in the window
// is read and checked first, then the dialog lists its files (all fetched
// unless unticked), its save folder and whether it starts paused; adding
// gives the unticked files the priority Skip. With the setting
// show_add_dialog off the file is added at once. Interface thread.
#pragma once

#include <string>
#include <vector>

#include "app/client_app.hpp"

namespace velmora {

// A path chosen in the window (the toolbar's or the empty list's file
// dialog): the add dialog opens with it, or, with the dialog switched off
// or another dialog open, the task is added at once. A file that cannot be read or imported, or a
// task already listed, is reported as an add would report it, and no
// dialog opens.
void add_torrent_from_window(ClientApp& app, const std::string& path);

// The files the dialog lists (every one but pad files), in order.
std::vector<size_t> draft_file_indices(const TorrentAddDraft& draft);
// "すべて選択" / "すべて解除".
void set_all_draft_files(TorrentAddDraft& draft, bool wanted);
size_t wanted_file_count(const TorrentAddDraft& draft);
// One per file of the torrent: the imported priority for a ticked file (and
// for pad files), Skip for an unticked one.
std::vector<FilePriority> draft_priorities(const TorrentAddDraft& draft);

// "追加": adds the task with the dialog's choices (a blank save folder is
// the default one) and closes the dialog.
AddOutcome confirm_add_draft(ClientApp& app);
// "キャンセル", Escape or the window's close button: nothing is added.
void cancel_add_draft(ClientApp& app);

}  // namespace velmora
