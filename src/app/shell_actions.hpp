// The interface's actions on the desktop shell, without a window: the three
// buttons of the association dialog, and opening a task's file with the
// check that a file flagged as executable is only opened after the user
// confirmed it. Interface thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/client_app.hpp"
#include "shell/association.hpp"

namespace velmora {

inline constexpr std::string_view kRegisterFailedPrefix = "※ 登録失敗: ";
inline constexpr std::string_view kUnregisterFailedPrefix = "※ 解除失敗: ";

// Association dialog buttons. Register: on success the dialog's status and
// the status line take the result; on error only the status line changes.
// Unregister: both take the result. Recheck: the status only.
void association_register(ClientApp& app, const AssociationEnvironment& env);
void association_unregister(ClientApp& app, const AssociationEnvironment& env);
void association_recheck(ClientApp& app, const AssociationEnvironment& env);
void association_register(ClientApp& app);
void association_unregister(ClientApp& app);
void association_recheck(ClientApp& app);

// Who asks to open a file decides the messages.
enum class OpenCaller : uint8_t {
    TaskMenu = 0,     // "▶ 完了ファイルを開く / 実行する" (first file)
    FileList = 1,     // "ファイルを開く" of the file list
    FileRowMenu = 2,  // a file row's menu
};

inline constexpr std::string_view kOpenedFilePrefix = "▶ ファイルを開きました: ";
inline constexpr std::string_view kTaskFileMissing = "※ 対象ファイルがまだ保存先に存在しません";
inline constexpr std::string_view kListFileMissing = "※ ファイルがまだ保存先に存在しません";
inline constexpr std::string_view kRowFileMissing = "※ ファイルがまだ完了していません";
inline constexpr std::string_view kRevealedPrefix = "✓ 保存先を開きました: ";
inline constexpr std::string_view kOpenFailedPrefix = "※ 開けませんでした: ";
// Shown when a flagged file carries no note of its own.
inline constexpr std::string_view kExecutableDefaultNote =
    "実行可能ファイルの可能性があります。内容を確認してから開いてください";

// A file flagged ExecutableWarning waits for this confirmation.
struct OpenConfirmation {
    std::string path;
    std::string warning_note;
    std::string status_after_open;  // empty: the status line stays as it is

    bool operator==(const OpenConfirmation&) const = default;
};

// Opens file `file_index` of the task as `caller` does (missing file: the
// caller's message). A file flagged ExecutableWarning is not opened: the
// confirmation to show is returned instead.
std::optional<OpenConfirmation> open_task_file(ClientApp& app, const TorrentItem& item,
                                               size_t file_index, OpenCaller caller);
// The user confirmed: open it now.
void confirm_open(ClientApp& app, const OpenConfirmation& confirmation);

// "保存先を開く" of cards and rows: reveal and say so.
void reveal_task_folder(ClientApp& app, const TorrentItem& item);
// The reveals of the detail panel and the task menu: silent unless they fail.
void reveal_task_quietly(ClientApp& app, const TorrentItem& item);
// The status line for a reveal or an open that did not happen (also for one
// that failed later, on the background runner: ClientApp reports those at
// its next tick).
std::string open_failed_text(std::string_view reason);

}  // namespace velmora
