#include "app/add_draft.hpp"

#include <algorithm>

#include "app/file_read.hpp"
#include "bencode/torrent_import.hpp"
#include "common/local_time.hpp"
#include "common/text.hpp"

namespace velmora {

void add_torrent_from_window(ClientApp& app, const std::string& path) {
    // Another dialog open (the pick came back meanwhile) keeps its place.
    if (!app.settings.show_add_dialog || app.active_dialog != ActiveDialog::None) {
        app.add_torrent_file(path);
        return;
    }
    auto bytes = read_torrent_source(path);
    if (!bytes) {
        // The add's own report of the same failure.
        app.add_torrent_file(path);
        return;
    }
    auto imported = import_torrent(*bytes, app.settings.default_save_dir);
    const bool listed = imported && std::any_of(app.torrents.begin(), app.torrents.end(),
                                                [&](const TorrentItem& t) {
                                                    return t.info_hash == imported->item.info_hash;
                                                });
    if (!imported || listed) {
        // The add reports the error, or selects the listed task.
        app.add_imported_torrent(std::move(imported));
        return;
    }
    TorrentAddDraft draft;
    draft.info_offset = size_t(imported->info_bytes.data() - bytes->data());
    draft.info_length = imported->info_bytes.size();
    draft.bytes = std::move(*bytes);
    draft.wanted.assign(imported->item.files.size(), 1);
    draft.save_dir = app.settings.default_save_dir;
    draft.preview = std::move(imported->item);
    app.add_draft = std::move(draft);
    app.active_dialog = ActiveDialog::AddTorrent;
}

std::vector<size_t> draft_file_indices(const TorrentAddDraft& draft) {
    std::vector<size_t> out;
    for (size_t i = 0; i < draft.preview.files.size(); ++i)
        if (draft.preview.files[i].kind != FileKind::Pad) out.push_back(i);
    return out;
}

void set_all_draft_files(TorrentAddDraft& draft, bool wanted) {
    std::fill(draft.wanted.begin(), draft.wanted.end(), wanted ? 1 : 0);
}

size_t wanted_file_count(const TorrentAddDraft& draft) {
    size_t count = 0;
    for (size_t i : draft_file_indices(draft)) count += draft.wanted[i] != 0 ? 1 : 0;
    return count;
}

std::vector<FilePriority> draft_priorities(const TorrentAddDraft& draft) {
    std::vector<FilePriority> out;
    out.reserve(draft.preview.files.size());
    for (size_t i = 0; i < draft.preview.files.size(); ++i) {
        const TorrentFileEntry& file = draft.preview.files[i];
        const bool skipped =
            file.kind != FileKind::Pad && i < draft.wanted.size() && draft.wanted[i] == 0;
        out.push_back(skipped ? FilePriority::Skip : file.priority);
    }
    return out;
}

AddOutcome confirm_add_draft(ClientApp& app) {
    if (!app.add_draft) return {};
    TorrentAddDraft draft = std::move(*app.add_draft);
    app.add_draft.reset();
    app.active_dialog = ActiveDialog::None;
    std::string folder(trim_unicode(draft.save_dir));
    const std::vector<FilePriority> priorities = draft_priorities(draft);
    ImportedTorrent imported{
        std::move(draft.preview),
        std::span<const uint8_t>(draft.bytes).subspan(draft.info_offset, draft.info_length)};
    imported.item.save_dir = folder.empty() ? app.settings.default_save_dir : std::move(folder);
    imported.item.added_at = local_time_now_text();  // added now, not when the dialog opened
    return app.add_imported_torrent(std::move(imported), draft.paused, priorities);
}

void cancel_add_draft(ClientApp& app) {
    app.add_draft.reset();
    if (app.active_dialog == ActiveDialog::AddTorrent) app.active_dialog = ActiveDialog::None;
}

}  // namespace velmora
