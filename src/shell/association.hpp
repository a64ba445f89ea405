// The per-user `.torrent` and `magnet:` association. Every registry access
// runs the `reg` stand-in `velmora-reg` as a child process (argument vector,
// output captured), one call after the other on the interface thread; a
// successful registration also installs a desktop entry and makes it the
// default handler in mimeapps.list, and removal takes both away again.
// Returns values only; owns nothing between calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "shell/registration_error.hpp"

namespace velmora {

inline constexpr std::string_view kClassRoot = "HKCU\\Software\\Classes";
inline constexpr std::string_view kProgId = "Velmora.BitTorrent.1";
inline constexpr std::string_view kProgIdDescription = "Velmora BitTorrent Metadata File";
inline constexpr std::string_view kOpenVerbText = "Velmora BitTorrent Client でダウンロード";
inline constexpr std::string_view kExtraVerbKey = "VelmoraBT";
inline constexpr std::string_view kExtraVerbText = "Velmora BitTorrent でダウンロード";
inline constexpr std::string_view kMagnetDescription = "URL:Magnet Protocol";
// Set by the build to the installed client's path.
#ifndef VELMORA_INSTALLED_EXE
#define VELMORA_INSTALLED_EXE "/usr/local/bin/VelmoraBitTorrent"
#endif
inline constexpr std::string_view kInstalledExePath = VELMORA_INSTALLED_EXE;
inline constexpr std::string_view kClientMarker = "velmorabittorrent";

inline constexpr std::string_view kAssociationCheckedMessage =
    "レジストリ状態 (HKCU\\Software\\Classes) を確認しました";
inline constexpr std::string_view kAssociationRegisteredMessage =
    "✅ .torrent 関連付け・ファイルマネージャー右クリックメニュー & magnet: "
    "プロトコルを登録しました！";
inline constexpr std::string_view kAssociationRemovedMessage =
    "🧹 .torrent 関連付けと magnet: プロトコル登録を解除しました";

struct AssociationStatus {
    std::string exe_path;
    std::string message;
    bool torrent_registered = false;
    bool magnet_registered = false;

    bool operator==(const AssociationStatus&) const = default;
};

// Where the association machinery looks and writes. The default one is the
// running client's; tests point it at scratch folders and their own helper.
struct AssociationEnvironment {
    std::filesystem::path reg_program;  // the `reg` stand-in
    std::string exe_path;               // what registration writes
    std::filesystem::path data_home;    // desktop entries go to <data_home>/applications
    std::filesystem::path config_home;  // <config_home>/mimeapps.list
};
AssociationEnvironment default_association_environment();

// The installed path when a file exists there, else the running executable,
// else the installed path.
std::string resolve_exe_path();
std::string resolve_exe_path_from(bool installed_exists,
                                  const std::optional<std::filesystem::path>& running);

// `"<exe>",0` and `"<exe>" "%1"`.
std::string icon_value(std::string_view exe_path);
std::string command_value(std::string_view exe_path);

Result<void, RegistrationFailure> reg_set_value(const AssociationEnvironment& env,
                                                std::string_view key,
                                                const std::optional<std::string>& value_name,
                                                std::string_view data);
bool reg_default_value_mentions_client(const AssociationEnvironment& env, std::string_view key);

AssociationStatus query_association_status(const AssociationEnvironment& env);
Result<AssociationStatus, RegistrationFailure> register_association(
    const AssociationEnvironment& env);
AssociationStatus unregister_association(const AssociationEnvironment& env);

// The same with the running client's environment.
AssociationStatus query_association_status();
Result<AssociationStatus, RegistrationFailure> register_association();
AssociationStatus unregister_association();

}  // namespace velmora
