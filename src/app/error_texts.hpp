// The words for the error kinds that lower modules return: the bencode
// reader, the import of a .torrent file or a fetched info dictionary, a
// magnet link, the making of a .torrent, the desktop registration, the
// native file dialogs, and the engine's tracker rows and Error details (its
// RecordTexts). Made here, where the application shows them (status line,
// error detail, velmora-cli's messages); the lower modules return kinds and
// details only. The engine's peer session, web seed and piece read failures
// are never shown: their words are for logs. Constant data and pure
// functions; any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "bencode/torrent_create.hpp"
#include "bencode/torrent_import.hpp"
#include "bt_engine/torrent/piece_store.hpp"
#include "bt_engine/webseed/webseed.hpp"
#include "bt_engine/wire/peer_wire.hpp"
#include "bt_engine/wire/tracker_wire.hpp"
#include "magnet/magnet.hpp"
#include "platform/native_dialogs.hpp"
#include "shell/registration_error.hpp"

namespace velmora {

// By BencodeError value; InvalidToken is followed by the byte as two
// upper-case hex digits, IntegerParse by the integer's text.
inline constexpr std::array<std::string_view, 14> kBencodeErrorTexts = {
    "セキュリティ保護: Bencodeネスト深さが上限を超えました (DoS防御)",
    "セキュリティ保護: Bencode要素数が上限を超えました (メモリ枯渇防御)",
    "Bencode構文エラー: 予期しないデータ終端",
    "Bencode構文エラー: 不正なトークン 0x",
    "Bencode辞書が 'e' で閉じられていません",
    "Bencodeリストが 'e' で閉じられていません",
    "Bencode整数が 'e' で閉じられていません",
    "Bencode整数に非ASCII文字が含まれています",
    "Bencode整数の解析に失敗しました: ",
    "Bencodeバイト列長に数字以外が含まれています",
    "Bencodeバイト列長に ':' がありません",
    "Bencodeバイト列長が上限を超えています",
    "Bencodeバイト列長オーバーフロー",
    "Bencodeバイト列がファイル終端を超えています",
};

// By ImportError value; Malformed shows the bencode reader's words.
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

std::string error_text(const BencodeFailure& failure);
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

// For logs: why a peer session failed (by SessionError value), why a web
// seed attempt failed (RequestFailed and ReadFailed: before the reason,
// StatusRefused: before the status), why a piece read failed.
inline constexpr std::array<std::string_view, 16> kSessionErrorTexts = {
    "接続タイムアウト",
    "ハンドシェイク送信失敗",
    "ハンドシェイク受信失敗",
    "非BitTorrentプロトコル応答",
    "InfoHash不一致",
    "メッセージ長読込失敗",
    "メッセージ長が上限を超えています",
    "メッセージ本体読込失敗",
    "ブロックリクエスト送信失敗",
    "ピースブロック受信タイムアウト",
    "ピアからChokeされました",
    "未検証ピース",
    "範囲外リクエスト",
    "ピース送信失敗",
    "ピース読込失敗",
    "already connected to this peer",
};
inline constexpr std::array<std::string_view, 5> kWebSeedErrorTexts = {
    "WebSeed HTTPエラー: ",     "WebSeed HTTP status ",   "WebSeed 読込エラー: ",
    "WebSeed 受信サイズ不一致", "WebSeed ピース長不一致",
};
inline constexpr std::array<std::string_view, 5> kPieceReadErrorTexts = {
    "ファイル未作成", "Seek失敗", "Read失敗", "ピース読込未完了", "ピースバッファ確保失敗",
};
std::string error_text(SessionError error);
std::string error_text(const WebSeedFailure& failure);
std::string error_text(PieceReadError error);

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
