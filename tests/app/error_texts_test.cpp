// The words shown for each error kind of the lower modules.
#include "app/error_texts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace velmora {
namespace {

TEST(ErrorTexts, ImportKinds) {
    const std::pair<ImportFailure, std::string> cases[] = {
        {{ImportError::EmptyFile, {}}, "空の .torrent ファイルです"},
        {{ImportError::TooLarge, {}},
         "セキュリティ保護: .torrent サイズが上限 (16 MB) を超えています"},
        // The bencode reader's message is shown as it is.
        {{ImportError::Malformed, "Bencode構文エラー: 予期しないデータ終端"},
         "Bencode構文エラー: 予期しないデータ終端"},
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

TEST(ErrorTexts, TrackerRows) {
    const auto failed = [](TrackerError kind, std::string detail = {}) {
        return TrackerReport{TrackerFailure{kind, std::move(detail)}, 0, 0};
    };
    const std::pair<TrackerReport, std::string> cases[] = {
        {failed(TrackerError::UnsupportedScheme), "※ 未対応スキーム"},
        {failed(TrackerError::HttpConnectFailed), "※ HTTPトラッカー接続失敗"},
        {failed(TrackerError::HttpBodyReadFailed), "※ トラッカー応答読込失敗"},
        {failed(TrackerError::EmptyBody), "※ 空のBencodeデータです"},
        // The bencode reader's message is shown as it is.
        {failed(TrackerError::Malformed, "Bencode構文エラー: 予期しないデータ終端"),
         "※ Bencode構文エラー: 予期しないデータ終端"},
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
