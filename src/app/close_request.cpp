#include "app/close_request.hpp"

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

}  // namespace velmora
