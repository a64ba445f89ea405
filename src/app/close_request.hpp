// What the window's close button does, decided without a window: the front
// end reports a close request and carries out the returned outcome.
// Interface thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/client_app.hpp"

namespace velmora {

enum class CloseOutcome : uint8_t {
    Close = 0,     // the state was saved; let the window close
    Cancel = 1,    // keep the window (the close dialog is open now)
    Minimize = 2,  // keep the window and minimise it
};

inline constexpr std::string_view kCloseBlockedMessage =
    "■ 自動終了防止設定により、×ボタンでの自動終了をブロックしました";
inline constexpr std::string_view kCloseMinimizedMessage =
    "■ 自動終了せず最小化しました（バックグラウンドで転送継続中）";

// A full exit the user confirmed, or ExitImmediately: save and close.
// PreventAutoExitWithDialog: open the close dialog. MinimizeToTaskbarOnClose:
// minimise, saving nothing.
CloseOutcome handle_close_request(ClientApp& app);

// The part of a frame that comes before any drawing, in this order: the
// close request (when the close button was pressed in this frame), the
// periodic tick (400 ms, with histories and the 5 s save), then the dropped
// files, each added as a .torrent file in drop order.
struct FrameStart {
    std::optional<CloseOutcome> close;  // set when a close request was handled
    bool ticked = false;
};
FrameStart run_frame_start(ClientApp& app, bool close_requested, ClientApp::Clock::time_point now,
                           const std::vector<std::string>& dropped_paths);

}  // namespace velmora
