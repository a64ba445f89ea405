// Native file dialogs (file open, folder choice, file save) shown by the
// desktop's dialog program, zenity, started as a child process from an
// argument vector (never through a shell). The dialog runs beside the frame
// loop: start() returns at once and the interface thread polls the handle
// once per frame until the user has answered. Interface thread; the handle
// owns the child process and its pipe and ends the child when dropped.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace velmora::platform {

inline constexpr std::string_view kDialogProgram = "zenity";

// Why a dialog could not be shown; the interface makes the words
// (app/error_texts.hpp).
enum class DialogError : uint8_t {
    ProgramMissing,  // zenity is not on PATH
    StartFailed,     // it would not start; `reason` holds the system's words
};
struct DialogFailure {
    DialogError kind = DialogError::StartFailed;
    std::string reason;
    bool operator==(const DialogFailure&) const = default;
};

enum class NativeDialogKind : uint8_t { OpenFile = 0, PickFolder = 1, SaveFile = 2 };

// One named filter, e.g. {"Torrent", {"torrent"}}.
struct FileTypeFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
};

struct NativeDialogRequest {
    NativeDialogKind kind = NativeDialogKind::OpenFile;
    std::optional<FileTypeFilter> filter;  // OpenFile and SaveFile
    std::string suggested_name;            // SaveFile: file name offered
    bool confirm_overwrite = false;        // SaveFile: ask before replacing a file
};

// The dialog program's arguments after its name, for this request.
std::vector<std::string> zenity_arguments(const NativeDialogRequest& request);

enum class NativeDialogState : uint8_t { Open = 0, Chosen = 1, Cancelled = 2 };

class NativeDialog {
  public:
    // Starts the dialog, or says why it cannot be shown.
    static Result<NativeDialog, DialogFailure> start(const NativeDialogRequest& request);

    NativeDialog(NativeDialog&& other) noexcept;
    NativeDialog& operator=(NativeDialog&& other) noexcept;
    NativeDialog(const NativeDialog&) = delete;
    NativeDialog& operator=(const NativeDialog&) = delete;
    ~NativeDialog();

    // Never blocks: reads what the dialog has printed so far and looks
    // whether it has ended. Once not Open, the answer stays.
    NativeDialogState poll();
    // The chosen path as text (invalid UTF-8 becomes U+FFFD); set when
    // poll() returned Chosen.
    const std::string& chosen_path() const { return chosen_; }

  private:
    NativeDialog(pid_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}
    void drain();
    void finish(int status);
    void end_child();

    pid_t pid_ = -1;
    UniqueFd fd_;
    std::string output_;
    std::string chosen_;
    NativeDialogState state_ = NativeDialogState::Open;
};

}  // namespace velmora::platform
