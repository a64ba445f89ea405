// The words for the error kinds that lower modules return: the import of a
// .torrent file or a fetched info dictionary, a magnet link, the making of a
// .torrent, the desktop registration, the native file dialogs, and the
// engine's tracker rows and Error details (its RecordTexts). Made here,
// where the application shows them (status line, error detail, velmora-cli's
// messages); the lower modules return kinds and details only. Constant data
// and pure functions; any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "bencode/torrent_create.hpp"
#include "bencode/torrent_import.hpp"
#include "bt_engine/torrent/piece_store.hpp"
#include "bt_engine/wire/tracker_wire.hpp"
#include "magnet/magnet.hpp"
#include "platform/native_dialogs.hpp"
#include "shell/registration_error.hpp"

namespace velmora {

// By ImportError value; Malformed shows the bencode reader's own message.
inline constexpr std::array<std::string_view, 9> kImportErrorTexts = {
    "空の .torrent ファイルです",
    "セキュリティ保護: .torrent サイズが上限 (16 MB) を超えています",
    "",
    "不正なBencode形式: ルート要素が辞書ではありません",
    "不正な .torrent: info 辞書が見つかりません",
    "不正な .torrent: pieces ハッシュが空です",
    "BitTorrent v2 専用の .torrent には未対応です",
    "v1 と v2 のファイル構成が一致しません",
    "info_hash が一致しません",
};

// By MagnetError value.
inline constexpr std::array<std::string_view, 2> kMagnetErrorTexts = {
    "マグネットリンクは 'magnet:?' で始まる必要があります",
    "マグネットリンク内に有効な xt=urn:btih: ハッシュがありません",
};

// By CreateError value; SourceUnreadable and SaveFailed are followed by the
// system's reason.
inline constexpr std::string_view kNoFilesInFolder = "フォルダに共有できるファイルがありません";
inline constexpr std::string_view kBadPieceLength =
    "ピースサイズは 16 KiB から 16 MiB までの 2 の累乗で指定してください";
inline constexpr std::array<std::string_view, 4> kCreateErrorTexts = {
    "元ファイルの読み込みに失敗しました: ",
    kNoFilesInFolder,
    kBadPieceLength,
    ".torrent の保存に失敗しました: ",
};

std::string error_text(const ImportFailure& failure);
std::string error_text(const CreateFailure& failure);
std::string error_text(MagnetError error);

// Desktop registration: before the helper's reason, or around the key or file.
inline constexpr std::string_view kRegStartErrorPrefix = "velmora-reg 実行エラー: ";
inline constexpr std::string_view kKeyWriteFailedPrefix = "レジストリキー '";
inline constexpr std::string_view kDesktopEntryFailedPrefix = "デスクトップエントリ '";
inline constexpr std::string_view kRegistrationFailedSuffix = "' の登録に失敗しました";
std::string error_text(const RegistrationFailure& failure);

// A native dialog that cannot be shown (StartFailed: before the reason).
inline constexpr std::string_view kDialogProgramMissing =
    "ファイル選択ダイアログを開けません (zenity が見つかりません)";
inline constexpr std::string_view kDialogStartFailedPrefix = "ファイル選択ダイアログを開けません: ";
std::string error_text(const platform::DialogFailure& failure);

// A tracker row after an announce: kTrackerAnswered and the counts, or "※ "
// and the words of the failure's TrackerError value (Malformed shows the
// bencode reader's own message).
inline constexpr std::string_view kTrackerAnswered = "✓ 応答OK";
inline constexpr std::array<std::string_view, 18> kTrackerErrorTexts = {
    "未対応スキーム",
    "HTTPトラッカー接続失敗",
    "トラッカー応答読込失敗",
    "空のBencodeデータです",
    "",
    "トラッカー応答形式不正",
    "UDP URL不正",
    "UDPホスト解決失敗",
    "UDPソケット作成失敗",
    "UDP接続失敗",
    "UDP Connect送信失敗",
    "UDP Connect応答タイムアウト",
    "UDP Connect応答長不足",
    "UDP Connectトランザクション不一致",
    "UDP Announce送信失敗",
    "UDP Announce応答タイムアウト",
    "UDP Announce応答サイズ不足",
    "UDP Announceエラー応答",
};
std::string tracker_status_text(const TrackerReport& report);

// A task's Error detail after a failed write: before the refused link's
// path, or before the system's reason.
inline constexpr std::string_view kLinkRefusedText =
    "保存先のシンボリックリンクへの書き込みを拒否しました: ";
inline constexpr std::string_view kWriteFailedText = "保存先への書き込みに失敗しました: ";
std::string error_text(const StoreFailure& failure);

}  // namespace velmora
