// The words shown for each error kind of the lower modules.
#include "app/error_texts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace velmora {
namespace {

BencodeFailure fault(BencodeError kind) {
    return {kind, 0, {}};
}
BencodeFailure token(uint8_t byte) {
    return {BencodeError::InvalidToken, byte, {}};
}
BencodeFailure parse_error(std::string text) {
    return {BencodeError::IntegerParse, 0, std::move(text)};
}

TEST(ErrorTexts, BencodeKinds) {
    const std::pair<BencodeFailure, std::string> cases[] = {
        {fault(BencodeError::TooDeep),
         "セキュリティ保護: Bencodeネスト深さが上限を超えました (DoS防御)"},
        {fault(BencodeError::TooManyValues),
         "セキュリティ保護: Bencode要素数が上限を超えました (メモリ枯渇防御)"},
        {fault(BencodeError::UnexpectedEnd), "Bencode構文エラー: 予期しないデータ終端"},
        {token(0x2d), "Bencode構文エラー: 不正なトークン 0x2D"},
        {fault(BencodeError::UnclosedDict), "Bencode辞書が 'e' で閉じられていません"},
        {fault(BencodeError::UnclosedList), "Bencodeリストが 'e' で閉じられていません"},
        {fault(BencodeError::UnclosedInteger), "Bencode整数が 'e' で閉じられていません"},
        {fault(BencodeError::IntegerNotUtf8), "Bencode整数に非ASCII文字が含まれています"},
        {parse_error("-9223372036854775809"),
         "Bencode整数の解析に失敗しました: -9223372036854775809"},
        {fault(BencodeError::LengthNonDigit), "Bencodeバイト列長に数字以外が含まれています"},
        {fault(BencodeError::LengthNoColon), "Bencodeバイト列長に ':' がありません"},
        {fault(BencodeError::LengthTooLong), "Bencodeバイト列長が上限を超えています"},
        {fault(BencodeError::LengthOverflow), "Bencodeバイト列長オーバーフロー"},
        {fault(BencodeError::PastEnd), "Bencodeバイト列がファイル終端を超えています"},
    };
    static_assert(std::size(cases) == kBencodeErrorTexts.size());
    for (const auto& [failure, text] : cases) EXPECT_EQ(error_text(failure), text) << failure;
    EXPECT_EQ(error_text(token(0xff)), "Bencode構文エラー: 不正なトークン 0xFF");
    EXPECT_EQ(error_text(token(0x0a)), "Bencode構文エラー: 不正なトークン 0x0A");
}

TEST(ErrorTexts, ImportKinds) {
    const std::pair<ImportFailure, std::string> cases[] = {
        {{ImportError::EmptyFile, {}}, "空の .torrent ファイルです"},
        {{ImportError::TooLarge, {}},
         "セキュリティ保護: .torrent サイズが上限 (16 MB) を超えています"},
        // The bencode reader's words.
        {{ImportError::Malformed, token('x')}, "Bencode構文エラー: 不正なトークン 0x78"},
        {{ImportError::RootNotDict, {}}, "不正なBencode形式: ルート要素が辞書ではありません"},
        {{ImportError::NoInfo, {}}, "不正な .torrent: info 辞書が見つかりません"},
        {{ImportError::NoPieces, {}}, "不正な .torrent: pieces ハッシュが空です"},
        {{ImportError::V2Only, {}}, "BitTorrent v2 専用の .torrent には未対応です"},
        {{ImportError::HybridMismatch, {}}, "v1 と v2 のファイル構成が一致しません"},
        {{ImportError::InfoHashMismatch, {}}, "info_hash が一致しません"},
    };
    static_assert(std::size(cases) == kImportErrorTexts.size());
    for (const auto& [failure, text] : cases) EXPECT_EQ(error_text(failure), text) << failure;
}

TEST(ErrorTexts, CreateKinds) {
    const std::pair<CreateFailure, std::string> cases[] = {
        {{CreateError::SourceUnreadable, "No such file or directory"},
         "元ファイルの読み込みに失敗しました: No such file or directory"},
        {{CreateError::NoFilesInFolder, {}}, "フォルダに共有できるファイルがありません"},
        {{CreateError::BadPieceLength, {}},
         "ピースサイズは 16 KiB から 16 MiB までの 2 の累乗で指定してください"},
        {{CreateError::SaveFailed, "Not a directory"},
         ".torrent の保存に失敗しました: Not a directory"},
    };
    static_assert(std::size(cases) == kCreateErrorTexts.size());
    for (const auto& [failure, text] : cases) EXPECT_EQ(error_text(failure), text) << failure;
}

TEST(ErrorTexts, MagnetKinds) {
    EXPECT_EQ(error_text(MagnetError::NotMagnetLink),
              "マグネットリンクは 'magnet:?' で始まる必要があります");
    EXPECT_EQ(error_text(MagnetError::NoInfoHash),
              "マグネットリンク内に有効な xt=urn:btih: ハッシュがありません");
}

TEST(ErrorTexts, RegistrationKinds) {
    const std::pair<RegistrationFailure, std::string> cases[] = {
        {{RegistrationError::HelperNotStarted, "No such file or directory"},
         "velmora-reg 実行エラー: No such file or directory"},
        {{RegistrationError::KeyWriteFailed, "HKCU\\Software\\Classes\\magnet"},
         "レジストリキー 'HKCU\\Software\\Classes\\magnet' の登録に失敗しました"},
        {{RegistrationError::DesktopEntryFailed, "/home/u/.config/mimeapps.list"},
         "デスクトップエントリ '/home/u/.config/mimeapps.list' の登録に失敗しました"},
    };
    for (const auto& [failure, text] : cases) EXPECT_EQ(error_text(failure), text);
}

TEST(ErrorTexts, DialogKinds) {
    using platform::DialogError;
    EXPECT_EQ(error_text(platform::DialogFailure{DialogError::ProgramMissing, {}}),
              "ファイル選択ダイアログを開けません (zenity が見つかりません)");
    EXPECT_EQ(error_text(platform::DialogFailure{DialogError::StartFailed, "Permission denied"}),
              "ファイル選択ダイアログを開けません: Permission denied");
}

// The engine's failures that are never shown, worded for logs.
TEST(ErrorTexts, SessionKinds) {
    const std::pair<SessionError, std::string> cases[] = {
        {SessionError::ConnectTimeout, "接続タイムアウト"},
        {SessionError::HandshakeSendFailed, "ハンドシェイク送信失敗"},
        {SessionError::HandshakeReceiveFailed, "ハンドシェイク受信失敗"},
        {SessionError::NotBitTorrent, "非BitTorrentプロトコル応答"},
        {SessionError::InfoHashMismatch, "InfoHash不一致"},
        {SessionError::LengthReadFailed, "メッセージ長読込失敗"},
        {SessionError::LengthTooLarge, "メッセージ長が上限を超えています"},
        {SessionError::BodyReadFailed, "メッセージ本体読込失敗"},
        {SessionError::RequestSendFailed, "ブロックリクエスト送信失敗"},
        {SessionError::BlockTimeout, "ピースブロック受信タイムアウト"},
        {SessionError::ChokedByPeer, "ピアからChokeされました"},
        {SessionError::PieceNotHeld, "未検証ピース"},
        {SessionError::RequestOutOfRange, "範囲外リクエスト"},
        {SessionError::PieceSendFailed, "ピース送信失敗"},
        {SessionError::PieceReadFailed, "ピース読込失敗"},
        {SessionError::DuplicatePeer, "already connected to this peer"},
    };
    static_assert(std::size(cases) == kSessionErrorTexts.size());
    for (const auto& [error, text] : cases) EXPECT_EQ(error_text(error), text) << int(error);
}

TEST(ErrorTexts, WebSeedKinds) {
    const std::pair<WebSeedFailure, std::string> cases[] = {
        {{WebSeedError::RequestFailed, "Couldn't connect to server", 0},
         "WebSeed HTTPエラー: Couldn't connect to server"},
        {{WebSeedError::StatusRefused, {}, 203}, "WebSeed HTTP status 203"},
        {{WebSeedError::ReadFailed, "out of memory", 0}, "WebSeed 読込エラー: out of memory"},
        {{WebSeedError::ShortBody, {}, 0}, "WebSeed 受信サイズ不一致"},
        {{WebSeedError::PieceLength, {}, 0}, "WebSeed ピース長不一致"},
    };
    static_assert(std::size(cases) == kWebSeedErrorTexts.size());
    for (const auto& [failure, text] : cases) EXPECT_EQ(error_text(failure), text);
}

TEST(ErrorTexts, PieceReadKinds) {
    const std::pair<PieceReadError, std::string> cases[] = {
        {PieceReadError::FileMissing, "ファイル未作成"},
        {PieceReadError::SeekFailed, "Seek失敗"},
        {PieceReadError::ReadFailed, "Read失敗"},
        {PieceReadError::Incomplete, "ピース読込未完了"},
        {PieceReadError::BufferRefused, "ピースバッファ確保失敗"},
    };
    static_assert(std::size(cases) == kPieceReadErrorTexts.size());
    for (const auto& [error, text] : cases) EXPECT_EQ(error_text(error), text) << int(error);
}

TEST(ErrorTexts, TrackerRows) {
    const auto failed = [](TrackerError kind, BencodeFailure reader = {}) {
        return TrackerReport{TrackerFailure{kind, std::move(reader)}, 0, 0};
    };
    const std::pair<TrackerReport, std::string> cases[] = {
        {failed(TrackerError::UnsupportedScheme), "※ 未対応スキーム"},
        {failed(TrackerError::HttpConnectFailed), "※ HTTPトラッカー接続失敗"},
        {failed(TrackerError::HttpBodyReadFailed), "※ トラッカー応答読込失敗"},
        {failed(TrackerError::EmptyBody), "※ 空のBencodeデータです"},
        // The bencode reader's message is shown as it is.
        {failed(TrackerError::Malformed, {BencodeError::InvalidToken, 0x78, {}}),
         "※ Bencode構文エラー: 不正なトークン 0x78"},
        {failed(TrackerError::NotDictionary), "※ トラッカー応答形式不正"},
        {failed(TrackerError::UdpBadUrl), "※ UDP URL不正"},
        {failed(TrackerError::UdpResolveFailed), "※ UDPホスト解決失敗"},
        {failed(TrackerError::UdpSocketFailed), "※ UDPソケット作成失敗"},
        {failed(TrackerError::UdpConnectFailed), "※ UDP接続失敗"},
        {failed(TrackerError::UdpConnectSendFailed), "※ UDP Connect送信失敗"},
        {failed(TrackerError::UdpConnectTimeout), "※ UDP Connect応答タイムアウト"},
        {failed(TrackerError::UdpConnectShort), "※ UDP Connect応答長不足"},
        {failed(TrackerError::UdpConnectMismatch), "※ UDP Connectトランザクション不一致"},
        {failed(TrackerError::UdpAnnounceSendFailed), "※ UDP Announce送信失敗"},
        {failed(TrackerError::UdpAnnounceTimeout), "※ UDP Announce応答タイムアウト"},
        {failed(TrackerError::UdpAnnounceShort), "※ UDP Announce応答サイズ不足"},
        {failed(TrackerError::UdpAnnounceError), "※ UDP Announceエラー応答"},
        {{std::nullopt, 12, 345}, "✓ 応答OK (Seeds: 12, Peers: 345)"},
    };
    static_assert(std::size(cases) == kTrackerErrorTexts.size() + 1);
    for (const auto& [report, text] : cases) {
        EXPECT_EQ(tracker_status_text(report), text)
            << (report.failure ? tracker_error_name(report.failure->kind) : "answered");
    }
}

TEST(ErrorTexts, StoreKinds) {
    const std::pair<StoreFailure, std::string> cases[] = {
        {{StoreError::FolderNotCreated, "/save", "Not a directory"},
         "保存先への書き込みに失敗しました: Not a directory"},
        {{StoreError::LinkRefused, "pack/sub", {}},
         "保存先のシンボリックリンクへの書き込みを拒否しました: pack/sub"},
        {{StoreError::OpenFailed, "/save/f", "Permission denied"},
         "保存先への書き込みに失敗しました: Permission denied"},
        {{StoreError::SeekFailed, "/save/f", "Value too large for defined data type"},
         "保存先への書き込みに失敗しました: Value too large for defined data type"},
        {{StoreError::WriteFailed, "/save/f", "No space left on device"},
         "保存先への書き込みに失敗しました: No space left on device"},
    };
    for (const auto& [failure, text] : cases)
        EXPECT_EQ(error_text(failure), text) << store_error_name(failure.kind);
}

}  // namespace
}  // namespace velmora
