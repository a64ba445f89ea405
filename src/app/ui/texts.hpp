// Every Japanese text the window draws itself, in one place: window and
// dialog titles, the association dialog, the close confirmation and the
// executable-file confirmation. Texts that model, shell and app code return
// (status messages, labels) stay next to that code; all_interface_texts()
// gathers both, so the fonts can be checked against the whole vocabulary.
// Constant data; any thread.
#pragma once

#include <array>
#include <string_view>
#include <vector>

namespace velmora::ui {

inline constexpr std::string_view kWindowTitle =
    "Velmora BitTorrent Client - Tavrin Real P2P & WebSeed Engine";
inline constexpr std::string_view kApplicationName = "Velmora BitTorrent Client";

// Modal window titles by ActiveDialog value (index 0, None, has no window).
inline constexpr std::array<std::string_view, 6> kDialogTitles = {
    "",
    "マグネットリンクから直接ダウンロード",
    "新規 .torrent ファイル作成ウィザード",
    ".torrent ファイル関連付け・右クリックメニュー & Magnet設定",
    "⚙ クライアント環境設定 & セキュリティポリシー",
    "■ ウィンドウ閉じるボタンの確認（自動終了防止中）",
};
struct DialogSize {
    float width;
    float height;
};
inline constexpr std::array<DialogSize, 6> kDialogSizes = {
    DialogSize{0, 0},     DialogSize{560, 200}, DialogSize{560, 260},
    DialogSize{610, 320}, DialogSize{590, 380}, DialogSize{540, 225},
};

// Toolbar entry to the association dialog.
inline constexpr std::string_view kAssociationToolbarButton = "関連付け・Magnet設定";
inline constexpr std::string_view kAssociationToolbarTooltip =
    "デスクトップの .torrent ファイル関連付け・右クリックメニュー・magnet: 直接起動を設定します";

// Association dialog.
inline constexpr std::string_view kAssociationIntro =
    "デスクトップの関連付け (MIME) (HKCU\\Software\\Classes) に .torrent "
    "関連付け、ファイルマネージャー右クリックメニュー、"
    "magnet: URLプロトコルを登録します（管理者権限不要）。";
inline constexpr std::string_view kAssociationTorrentLine = "• .torrent ファイル関連付け:  ";
inline constexpr std::string_view kAssociationMagnetLine = "• magnet: リンク直接起動:     ";
inline constexpr std::string_view kAssociationExeLine = "• 起動対象バイナリ:           ";
inline constexpr std::string_view kAssociationTorrentRegistered =
    "✓ 登録済み (.torrent ダブルクリック & 右クリックメニュー対応)";
inline constexpr std::string_view kAssociationMagnetRegistered = "✓ 登録済み (URL:Magnet Protocol)";
inline constexpr std::string_view kAssociationNotRegistered = "未登録";
inline constexpr std::string_view kAssociationRegisterButton =
    "✓ .torrent & magnet: を今すぐ一括登録する";
inline constexpr std::string_view kAssociationUnregisterButton = "関連付けをすべて解除する";
inline constexpr std::string_view kAssociationRecheckButton = "状態を再確認";

// Close confirmation.
inline constexpr std::string_view kCloseDialogLead =
    "「閉じる（×）ボタンを押しても自動終了しない」オプションが有効になっているため、自動終了を防止"
    "しました。";
inline constexpr std::string_view kCloseDialogHint =
    "ダウンロードやシード共有を続ける場合は「そのまま継続」または「最小化して継続」を選択してくださ"
    "い。";
inline constexpr std::string_view kCloseContinueButton = "▶ 閉じずにそのまま継続する";
inline constexpr std::string_view kCloseMinimizeButton = "■ 最小化してバックグラウンドで継続";
inline constexpr std::string_view kCloseExitButton = "× 通信を停止してアプリを完全終了する";
inline constexpr std::string_view kCloseMinimizedStatus =
    "✓ ウィンドウを最小化しバックグラウンドで転送を継続しています";
inline constexpr std::string_view kCloseBehaviorLabel = "×ボタン押下時の動作:";

// Confirmation before a file flagged as executable is opened.
inline constexpr std::string_view kOpenConfirmTitle = "※ 実行可能ファイルを開く前の確認";
inline constexpr std::string_view kOpenConfirmLead =
    "このファイルは実行可能形式として警告されています。内容を確認してから開いてください。";
inline constexpr std::string_view kOpenConfirmButton = "▶ 確認済み・開く";
inline constexpr std::string_view kOpenCancelButton = "キャンセル";

// Placeholder panel texts until the panels get their full content.
inline constexpr std::string_view kNoTorrentSelected = "トレントが選択されていません";

// Every non-ASCII character the interface texts use (including those of
// panels still to come), so the glyph ranges hold them all.
inline constexpr std::string_view kInterfaceGlyphs =
    "×ü–•※↑→↓↔−∞≡≤≥⏳■▲▶◆●★⚙⚠✅✓、。「」あいえかがきくぐけこご"
    "さしじすずせそただちっつてでとなにのはへべまみめもやよらりるれをんァアィイウェエ"
    "ォオカガキギクグケコゴサザシジスズセソタダチッツテデトドナニネノハバパヒピフブプ"
    "ホボポマミムメモャュョラリルレロワン・ー一上下不並中了予互今付代以件体作保信個停"
    "働像優元先入全公共内再出分切列制削前割力加効動化即参取受可右号合同名含告和囲在場"
    "境変外大失始威字存学安完定実害対小層左常平度座式強弾形待得御必応性意態成所択押括"
    "指接換撃操攻敗数整文断新既日映時暗更書替最有期未本析枯査格検楽概構標権機止正残比"
    "求決注深渇済測準無照爆状理環生疫登的監直知確示禁秒稼空端等答箇管範籍約素索細終継"
    "続緩置者能脅自致行表要見規視覧角解記設許証詳認語読警護象貼起超足転辞込追送通速連"
    "遮選部録長閉開間関防限除隔際離非音須高！＆（）＋🧹";

// Magnet dialog.
inline constexpr std::string_view kMagnetDialogLead =
    "magnet:?xt=urn:btih:... 形式のリンクを入力またはクリップボードから貼り付けてください。";
inline constexpr std::string_view kMagnetInputHint = "magnet:?xt=urn:btih:...";
inline constexpr std::string_view kMagnetPasteButton = "貼り付け";
inline constexpr std::string_view kMagnetStartButton = "▶ セキュリティ検証して直ちに開始";
inline constexpr std::string_view kMagnetCloseButton = "閉じる";

// Settings dialog.
inline constexpr std::string_view kSettingsStorageHeading = "保存先と待受ポート";
inline constexpr std::string_view kSettingsSaveDirLabel = "デフォルト保存先:";
inline constexpr std::string_view kSettingsChangeDirButton = "変更...";
inline constexpr std::string_view kSettingsDownloadLabel = "最大下り速度 (MB/s, 0=無制限):";
inline constexpr std::string_view kSettingsUploadLabel = "最大上り速度 (MB/s, 0=無制限):";
inline constexpr std::string_view kSettingsPortLabel = "待受ポート (TCP/UDP):          ";
inline constexpr std::string_view kSettingsCloseHeading = "ウィンドウ閉じる (×) ボタンの動作設定";
inline constexpr std::string_view kSettingsCloseComboLabel = "×ボタン押下時の動作";
inline constexpr std::string_view kSettingsSecurityHeading = "セキュリティ・ハードニング設定";
inline constexpr std::string_view kSettingsEncryptionComboLabel = "ピア通信暗号化 (MSE/PE)";
// Guard rows in order: path traversal, SSRF, quarantine, strict SHA-1.
inline constexpr std::array<std::string_view, 4> kSettingsGuardDescriptions = {
    "ディレクトリ・トラバーサル & OS予約デバイス名無害化",
    "SSRF / ローカルループバック不正トラッカー遮断",
    "実行可能スクリプト形式 (.exe/.bat/.ps1等) の警告・検疫",
    "全ピース RFC 3174 SHA-1 暗号学的整合性検証",
};
inline constexpr std::string_view kSettingsSaveButton = "✓ 設定を保存して閉じる";

// Create-torrent wizard.
inline constexpr std::string_view kWizardLead =
    "ローカルファイルをSHA-1ピース分割し、標準Bencode形式の .torrent を生成します。";
inline constexpr std::string_view kWizardSourceLabel = "対象ファイル:";
inline constexpr std::string_view kWizardBrowseButton = "参照...";
inline constexpr std::string_view kWizardTrackerLabel = "トラッカーURL:";
inline constexpr std::string_view kWizardCommentLabel = "コメント:      ";
inline constexpr std::string_view kWizardGenerateButton = "▶ .torrent を生成してシード開始";
inline constexpr std::string_view kWizardCancelButton = "キャンセル";

// Every interface text: the ones above and those of the other modules.
std::vector<std::string_view> all_interface_texts();

}  // namespace velmora::ui
