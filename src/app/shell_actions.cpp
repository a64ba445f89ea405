#include "app/shell_actions.hpp"

#include <filesystem>
#include <system_error>

#include "app/error_texts.hpp"
#include "shell/reveal_open.hpp"

namespace velmora {

void association_register(ClientApp& app, const AssociationEnvironment& env) {
    auto registered = register_association(env);
    if (!registered) {
        app.status_message = std::string(kRegisterFailedPrefix) + error_text(registered.error());
        return;
    }
    app.association_status = std::move(*registered);
    app.status_message = app.association_status.message;
}

void association_unregister(ClientApp& app, const AssociationEnvironment& env) {
    app.association_status = unregister_association(env);
    app.status_message = app.association_status.message;
}

void association_recheck(ClientApp& app, const AssociationEnvironment& env) {
    app.association_status = query_association_status(env);
}

void association_register(ClientApp& app) {
    association_register(app, default_association_environment());
}
void association_unregister(ClientApp& app) {
    association_unregister(app, default_association_environment());
}
void association_recheck(ClientApp& app) {
    association_recheck(app, default_association_environment());
}

std::optional<OpenConfirmation> open_task_file(ClientApp& app, const TorrentItem& item,
                                               size_t file_index, OpenCaller caller) {
    // The task menu entry does nothing for a task without files.
    if (file_index >= item.files.size()) return std::nullopt;
    const TorrentFileEntry& file = item.files[file_index];
    const std::filesystem::path path = task_file_path(item, file);
    std::error_code ec;
    // With the error_code overload, a lookup that fails counts as a missing file instead of
    // throwing into the interface code.
    if (!std::filesystem::exists(path, ec)) {
        switch (caller) {
            case OpenCaller::TaskMenu:
                app.status_message = std::string(kTaskFileMissing);
                break;
            case OpenCaller::FileList:
                app.status_message = std::string(kListFileMissing);
                break;
            case OpenCaller::FileRowMenu:
                app.status_message = std::string(kRowFileMissing);
                break;
        }
        return std::nullopt;
    }
    // status_after_open stays empty for the two file list callers, and confirm_open then leaves
    // the status line alone.
    OpenConfirmation open{path.string(), "", ""};
    if (caller == OpenCaller::TaskMenu)
        open.status_after_open = std::string(kOpenedFilePrefix) + open.path;
    // The client itself warns that such a file must be checked before it is
    // run, so it is never started on a single click.
    if (file.safety_state == FileSafetyState::ExecutableWarning) {
        // The default note replaces only an absent note; one that is present but empty is kept.
        open.warning_note = file.warning_note.value_or(std::string(kExecutableDefaultNote));
        return open;
    }
    confirm_open(app, open);
    return std::nullopt;
}

void confirm_open(ClientApp& app, const OpenConfirmation& confirmation) {
    if (auto failed = open_in_explorer(confirmation.path, app.shell_services)) {
        app.status_message = open_failed_text(*failed);
        return;
    }
    if (!confirmation.status_after_open.empty())
        app.status_message = confirmation.status_after_open;
}

void reveal_task_folder(ClientApp& app, const TorrentItem& item) {
    if (auto failed = reveal_in_explorer(item, app.shell_services)) {
        app.status_message = open_failed_text(*failed);
        return;
    }
    app.status_message = std::string(kRevealedPrefix) + item.save_dir;
}

void reveal_task_quietly(ClientApp& app, const TorrentItem& item) {
    if (auto failed = reveal_in_explorer(item, app.shell_services))
        app.status_message = open_failed_text(*failed);
}

std::string open_failed_text(std::string_view reason) {
    return std::string(kOpenFailedPrefix) + std::string(reason);
}

}  // namespace velmora
