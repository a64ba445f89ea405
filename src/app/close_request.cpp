#include "app/close_request.hpp"

#include "app/add_draft.hpp"

namespace velmora {

CloseOutcome handle_close_request(ClientApp& app) {
    if (!app.exit_confirmed) {
        switch (app.settings.close_button_behavior) {
            case CloseButtonBehavior::PreventAutoExitWithDialog:
                app.active_dialog = ActiveDialog::CloseConfirm;
                app.status_message = std::string(kCloseBlockedMessage);
                return CloseOutcome::Cancel;
            case CloseButtonBehavior::MinimizeToTaskbarOnClose:
                app.status_message = std::string(kCloseMinimizedMessage);
                return CloseOutcome::Minimize;
            case CloseButtonBehavior::ExitImmediately:
                break;
        }
    }
    app.save_state();
    return CloseOutcome::Close;
}

FrameStart run_frame_start(ClientApp& app, bool close_requested, ClientApp::Clock::time_point now,
                           const std::vector<std::string>& dropped_paths) {
    FrameStart start;
    if (close_requested) start.close = handle_close_request(app);
    start.ticked = app.tick_if_due(now);
    // One file dropped is added as one chosen with the toolbar (its files
    // and folder asked first); several are added at once, in drop order.
    if (dropped_paths.size() == 1 && !dropped_paths.front().empty()) {
        add_torrent_from_window(app, dropped_paths.front());
        return start;
    }
    for (const std::string& path : dropped_paths)
        if (!path.empty()) app.add_torrent_file(path);
    return start;
}

}  // namespace velmora
