// Every Japanese text the window draws itself, in one place: window and
// dialog titles, the dialogs, the toolbar, the side panel, the task list,
// the detail panel and the context menus. Texts that model, shell and app
// code return (status messages, labels) stay next to that code;
// all_interface_texts() gathers both, so the fonts can be checked against
// the whole vocabulary.
// Constant data; any thread.
#pragma once

#include <array>
#include <string_view>
#include <vector>

namespace velmora::ui {

// Repeats the application name in full instead of building on kApplicationName, so a new name has
// to be entered in both constants.
inline constexpr std::string_view kWindowTitle =
    "Velmora BitTorrent Client - Tavrin Real P2P & WebSeed Engine";
inline constexpr std::string_view kApplicationName = "Velmora BitTorrent Client";

// Modal window titles by ActiveDialog value (index 0, None, has no window).
inline constexpr std::array<std::string_view, 7> kDialogTitles = {
    "",
    "マグネットリンクから直接ダウンロード",
    "新規 .torrent ファイル作成ウィザード",
    ".torrent ファイル関連付け・右クリックメニュー & Magnet設定",
    "⚙ クライアント環境設定 & セキュリティポリシー",
    "■ ウィンドウ閉じるボタンの確認（自動終了防止中）",
    "＋ .torrent を追加",
};
struct DialogSize {
    float width;
    float height;
};
inline constexpr std::array<DialogSize, 7> kDialogSizes = {
    DialogSize{0, 0},     DialogSize{560, 200}, DialogSize{560, 260}, DialogSize{610, 320},
    DialogSize{590, 380}, DialogSize{540, 225}, DialogSize{640, 380},
};

// Toolbar entry to the association dialog.
inline constexpr std::string_view kAssociationToolbarButton = "関連付け・Magnet設定";
// The wording names three things the dialog sets up: the file association, the context menu and
// the direct start of magnet links. It has to follow if one of them is dropped.
inline constexpr std::string_view kAssociationToolbarTooltip =
    "デスクトップの .torrent ファイル関連付け・右クリックメニュー・magnet: 直接起動を設定します";

// Association dialog.
inline constexpr std::string_view kAssociationIntro =
    "デスクトップの関連付け (MIME) (HKCU\\Software\\Classes) に .torrent "
    "関連付け、ファイルマネージャー右クリックメニュー、"
    "magnet: URLプロトコルを登録します（管理者権限不要）。";
// The trailing spaces are part of the text. This line and the next two are padded by different
// amounts, so trimming one shifts whatever is drawn right behind it.
inline constexpr std::string_view kAssociationTorrentLine = "• .torrent ファイル関連付け:  ";
inline constexpr std::string_view kAssociationMagnetLine = "• magnet: リンク直接起動:     ";
inline constexpr std::string_view kAssociationExeLine = "• 起動対象バイナリ:           ";
// The check mark is a glyph of kInterfaceGlyphs; another symbol used here would have to be added
// there too.
inline constexpr std::string_view kAssociationTorrentRegistered =
    "✓ 登録済み (.torrent ダブルクリック & 右クリックメニュー対応)";
inline constexpr std::string_view kAssociationMagnetRegistered = "✓ 登録済み (URL:Magnet Protocol)";
// Names neither .torrent nor magnet, unlike the two registered texts, so the same words fit both
// rows.
inline constexpr std::string_view kAssociationNotRegistered = "未登録";
inline constexpr std::string_view kAssociationRegisterButton =
    "✓ .torrent & magnet: を今すぐ一括登録する";
inline constexpr std::string_view kAssociationUnregisterButton = "関連付けをすべて解除する";
inline constexpr std::string_view kAssociationRecheckButton = "状態を再確認";

// Close confirmation.
inline constexpr std::string_view kCloseDialogLead =
    "「閉じる（×）ボタンを押しても自動終了しない」オプションが有効になっているため、自動終了を防止"
    "しました。";
// Quotes shortened forms of the continue and minimize buttons. If those labels are reworded, this
// hint must change with them or it points to choices the user cannot find.
inline constexpr std::string_view kCloseDialogHint =
    "ダウンロードやシード共有を続ける場合は「そのまま継続」または「最小化して継続」を選択してくださ"
    "い。";
inline constexpr std::string_view kCloseContinueButton = "▶ 閉じずにそのまま継続する";
inline constexpr std::string_view kCloseMinimizeButton = "■ 最小化してバックグラウンドで継続";
// The only one of the three choices that ends the program; its wording says that transfers stop,
// which the other two promise to avoid.
inline constexpr std::string_view kCloseExitButton = "× 通信を停止してアプリを完全終了する";
// Same words as kSettingsCloseComboLabel but with a colon, as a label that stands before its
// control; the settings version is the combo's own side label.
inline constexpr std::string_view kCloseBehaviorLabel = "×ボタン押下時の動作:";

// Confirmation before a file flagged as executable is opened.
inline constexpr std::string_view kOpenConfirmTitle = "※ 実行可能ファイルを開く前の確認";
inline constexpr std::string_view kOpenConfirmLead =
    "このファイルは実行可能形式として警告されています。内容を確認してから開いてください。";
inline constexpr std::string_view kOpenConfirmButton = "▶ 確認済み・開く";
inline constexpr std::string_view kOpenCancelButton = "キャンセル";

// Every non-ASCII character the interface uses, including those of texts
// composed elsewhere that all_interface_texts() does not list (such as the
// piece tooltip of the app module), so the glyph ranges hold them all.
inline constexpr std::string_view kInterfaceGlyphs =
    "×ü–•…※↑→↓↔−∞≡≤≥⏳■▲▶◆●★⚙⚠✅✓、。「」あいえかがきくぐけこご"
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
// Shows the form of a BitTorrent magnet link: the xt parameter carries the info hash after
// urn:btih:, and the dots stand for that hash.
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
inline constexpr std::string_view kSettingsQueueLabel = "同時ダウンロード数 (0=無制限):";
inline constexpr std::string_view kSettingsPortLabel = "待受ポート (TCP/UDP):          ";
inline constexpr std::string_view kSettingsPortMappingLabel = "ポート自動開放 (UPnP / NAT-PMP)";
inline constexpr std::string_view kSettingsBindInterfaceLabel =
    "通信インターフェース (空欄=すべて):";
inline constexpr std::string_view kSettingsCloseHeading = "ウィンドウ閉じる (×) ボタンの動作設定";
inline constexpr std::string_view kSettingsCloseComboLabel = "×ボタン押下時の動作";
// Remote control (the RPC server, its web page, watch folder, completion command).
inline constexpr std::string_view kSettingsRemoteHeading = "リモート操作";
inline constexpr std::string_view kSettingsRemoteEnabled =
    "ウィンドウ起動中もリモート操作を受け付ける";
inline constexpr std::string_view kSettingsRemoteAddress = "待受アドレス:";
inline constexpr std::string_view kSettingsRemotePort = "ポート:";
inline constexpr std::string_view kSettingsRemoteUser = "ユーザー名:";
inline constexpr std::string_view kSettingsRemotePassword = "新しいパスワード:";
inline constexpr std::string_view kSettingsRemoteSetPassword = "パスワードを設定";
inline constexpr std::string_view kSettingsRemotePasswordSet =
    "✓ リモート操作のパスワードを設定しました";
inline constexpr std::string_view kSettingsRemoteHosts = "許可ホスト名:";
inline constexpr std::string_view kSettingsWatchDir = "監視フォルダ:";
inline constexpr std::string_view kSettingsOnComplete = "完了時コマンド:";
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
inline constexpr std::string_view kSettingsCancelButton = "キャンセル";
inline constexpr std::string_view kRemoveConfirmButton = "削除する";
inline constexpr std::string_view kRemoveCancelButton = "キャンセル";

// Add dialog (a .torrent chosen in the window).
inline constexpr std::string_view kAddFilesLabel = "ファイル:";
inline constexpr std::string_view kAddSelectAllButton = "すべて選択";
inline constexpr std::string_view kAddSelectNoneButton = "すべて解除";
inline constexpr std::string_view kAddSaveDirLabel = "保存先:";
inline constexpr std::string_view kAddPausedLabel = "一時停止状態で追加";
inline constexpr std::string_view kAddConfirmButton = "▶ 追加";
inline constexpr std::string_view kAddCancelButton = "キャンセル";
inline constexpr std::string_view kSettingsAddDialogLabel = "追加時にダイアログを表示";

// Create-torrent wizard.
inline constexpr std::string_view kWizardLead =
    "ローカルのファイルまたはフォルダをSHA-1ピース分割し、標準Bencode形式の .torrent "
    "を生成します。";
inline constexpr std::string_view kWizardSourceLabel = "対象ファイル:";
inline constexpr std::string_view kWizardBrowseButton = "ファイルを選択";
inline constexpr std::string_view kWizardBrowseFolderButton = "フォルダを選択";
inline constexpr std::string_view kWizardTrackerLabel = "トラッカーURL:";
// The spaces at the end widen this short label towards the length of the tracker label above it.
inline constexpr std::string_view kWizardCommentLabel = "コメント:      ";
inline constexpr std::string_view kWizardGenerateButton = "▶ .torrent を生成してシード開始";
// Same text as kOpenCancelButton but a constant of its own, so one dialog can be reworded without
// touching the other.
inline constexpr std::string_view kWizardCancelButton = "キャンセル";

// Toolbar.
inline constexpr std::string_view kToolbarStartButton = "▶ 開始";
// Names both uses of the one field, searching the list and entering a magnet link.
inline constexpr std::string_view kToolbarSearchHint = "検索 / magnet:?xt=...";
// The plus sign is the full-width character, not the ASCII one. The two are different glyphs, so a
// search for "+" does not find these labels.
inline constexpr std::string_view kToolbarAddTorrentButton = "＋ .torrent追加";
inline constexpr std::string_view kToolbarAddTorrentTooltip =
    ".torrentファイルを選択して実ファイルのダウンロードを開始します";
inline constexpr std::string_view kToolbarMagnetButton = "＋ マグネット起動";
inline constexpr std::string_view kToolbarMagnetTooltip =
    "magnet:?xt=urn:btih:... リンクを直接入力または貼り付けます";
inline constexpr std::string_view kToolbarCreateButton = "＋ .torrent作成";
inline constexpr std::string_view kToolbarCreateTooltip =
    "ローカルファイルから新しい .torrent ファイルを作成します";
// The pieces are joined by the compiler with nothing in between; a space or line break wanted at a
// seam has to be written into one of them.
inline constexpr std::string_view kToolbarCloseBehaviorTooltip =
    "クリックでウィンドウの「×（閉じる）」ボタンを押した際の自動終了防止モードを"
    "切り替えます"
    "（環境設定からも変更可能）";
inline constexpr std::string_view kToolbarSettingsButton = "⚙ 環境設定";

// Side panel.
inline constexpr std::string_view kSideTelemetryHeading = "◆ ライブ転送テレメトリ";
// Ends in a space because the side panel appends the port number directly: port 6881 gives "待受ポート:
// TCP/UDP 6881".
inline constexpr std::string_view kSideListenPortPrefix = "待受ポート: TCP/UDP ";
inline constexpr std::string_view kSideStatusFilterHeading = "ステータスフィルター";
inline constexpr std::string_view kSideCategoryHeading = "カテゴリ";
inline constexpr std::string_view kSideEngineHeading = "◆ エンジン & セキュリティ";
// BEP 3 is the base protocol, 15 the UDP tracker protocol and 19 HTTP seeding. The side panel
// hands this line and the next two to the toolkit by data(), without a length, so they must remain
// whole literals that end in a null character.
inline constexpr std::string_view kSideProtocolLine = "• プロトコル: BEP-03/15/19 実通信";
inline constexpr std::string_view kSideSafetyLine =
    "• 安全性: すべての入力を検証 (パス / URL / ピア)";
inline constexpr std::string_view kSidePieceCheckLine = "• SHA-1 ピース検証: 常時有効";

// Task list.
inline constexpr std::string_view kListHeading = "アクティブ転送リスト";
inline constexpr std::string_view kListResumeAllButton = "▶ すべて再開";
inline constexpr std::string_view kListPauseAllButton = "■ すべて一時停止";
inline constexpr std::string_view kListOpenSaveFolderButton = "保存先フォルダを開く";
inline constexpr std::string_view kListHeaderHint =
    "（カード右クリックで詳細メニュー / .torrent ドロップ追加対応）";
inline constexpr std::string_view kListEmptyTitle = "トレントタスクはまだ追加されていません";
inline constexpr std::string_view kListEmptyHint =
    "上部の「＋ .torrent追加」ボタン、または .torrent "
    "ファイルのドラッグ＆ドロップでダウンロードを開始できます。";
inline constexpr std::string_view kListEmptyAddButton = "＋ .torrent ファイルを選択して開始する";
inline constexpr std::string_view kListResumeButton = "▶ 再開";
inline constexpr std::string_view kListResumeTooltip =
    "このトレントのダウンロード / シードを再開します";
inline constexpr std::string_view kListRetryButton = "▶ 再試行";
inline constexpr std::string_view kListRetryTooltip =
    "このトレントをもう一度開始します（保存先の実ファイルを SHA-1 再検証してから再開）";
inline constexpr std::string_view kListPauseButton = "■ 一時停止";
inline constexpr std::string_view kListPauseTooltip = "このトレントを一時停止します";
inline constexpr std::string_view kListRecheckButton = "SHA-1検証";
inline constexpr std::string_view kListRecheckTooltip =
    "保存先の実ファイルの全ピースSHA-1ハッシュを再検証します";
inline constexpr std::string_view kListRevealButton = "保存先を開く";
inline constexpr std::string_view kListRevealTooltip =
    "保存先フォルダをファイルマネージャーで開きます";
inline constexpr std::string_view kListRemoveButton = "× 削除";
inline constexpr std::string_view kListRemoveTooltip =
    "リストから削除します（実ファイルごと削除する場合は「≡ "
    "メニュー」または右クリックから選択）";
inline constexpr std::string_view kListMenuButton = "≡ メニュー";
// Headers of the list table's columns, in ListSortColumn order.
inline constexpr std::array<std::string_view, 9> kListTableHeaders = {
    "名前", "サイズ", "進捗", "状態", "↓速度", "↑速度", "残り時間", "比率", "追加日時"};

// Context menus.
inline constexpr std::string_view kMenuResume = "▶ ダウンロード / シードを再開 (Resume)";
inline constexpr std::string_view kMenuPause = "■ 一時停止 (Pause)";
inline constexpr std::string_view kMenuReannounce =
    "◆ トラッカーへ強制再アナウンス (Force Re-announce)";
inline constexpr std::string_view kMenuRecheck = "◆ 全ピース SHA-1 再チェック (Force Re-check)";
inline constexpr std::string_view kMenuRevealFolder = "保存先フォルダをファイルマネージャーで開く";
inline constexpr std::string_view kMenuOpenCompleted = "▶ 完了ファイルを開く / 実行する";
inline constexpr std::string_view kMenuCopyMagnet = "マグネットリンクをクリップボードにコピー";
inline constexpr std::string_view kMenuCopyInfoHash = "InfoHash (SHA-1) をコピー";
// This entry and the next differ in whether the downloaded files survive. Mixing them up in a menu
// would delete data the user meant to keep, so check the pairing with the action when moving
// either.
inline constexpr std::string_view kMenuRemoveKeepFiles =
    "× リストから削除 (ダウンロードファイルは残す)";
inline constexpr std::string_view kMenuRemoveWithFiles =
    "× 保存ファイルごと完全削除 (ディスクからも削除)";
inline constexpr std::string_view kMenuOpenFile = "▶ このファイルを直接開く";
inline constexpr std::string_view kMenuCopyFileName = "ファイル名をコピー";
inline constexpr std::string_view kMenuCopyEndpoint = "エンドポイントをコピー";
inline constexpr std::string_view kMenuBanPeer = "× このピアをBAN遮断する";
inline constexpr std::string_view kMenuReannounceNow = "今すぐ再アナウンス";
inline constexpr std::string_view kMenuCopyTrackerUrl = "トラッカーURLをコピー";
inline constexpr std::string_view kMenuRemoveTracker = "× このトラッカーを削除";
// Only the start of the heading: the piece number is to follow the # directly, as in "ピース #12".
inline constexpr std::string_view kMenuPieceHeadingPrefix = "ピース #";
inline constexpr std::string_view kMenuPrioritizePiece = "★ 最優先で取得する";
inline constexpr std::string_view kMenuCopyPieceHash = "期待 SHA-1 ハッシュをコピー";

// Detail panel.
inline constexpr std::string_view kDetailSpeedGraphHeading =
    "◆ リアルタイム実測速度グラフ (MB/s: シアン=下り / パープル=上り)";
inline constexpr std::string_view kDetailMetadataHeading = "◆ トレント・メタデータ & InfoHash";
inline constexpr std::string_view kDetailCopyButton = "コピー";
inline constexpr std::string_view kDetailSaveFolderLabel = "保存先フォルダ:";
inline constexpr std::string_view kDetailOpenButton = "開く";
inline constexpr std::string_view kDetailPiecesLabel = "ピース構成:";
inline constexpr std::string_view kDetailCreatedByLabel = "作成ツール:";
inline constexpr std::string_view kDetailAddedAtLabel = "追加日時:";
inline constexpr std::string_view kDetailCommentLabel = "コメント:";
// Explains the mouse actions on the map, so it has to keep in step with how clicks are handled.
inline constexpr std::string_view kDetailPieceMapHeading =
    "◆ 2D ピースマトリクス (左クリック/右クリックで最優先ピース指定・SHA-1コピー)";
// The four legend entries start with the same square; only the colour they are drawn in links them
// to the cells of the map.
inline constexpr std::string_view kDetailLegendVerified = "■ 検証済";
inline constexpr std::string_view kDetailLegendDownloading = "■ 取得中";
inline constexpr std::string_view kDetailLegendPriority = "■ 最優先予約";
inline constexpr std::string_view kDetailLegendPending = "■ 待機中";
inline constexpr std::string_view kDetailPriorityTooltip = "クリックで取得優先度を切り替えます";
inline constexpr std::string_view kDetailOpenFileButton = "ファイルを開く";
inline constexpr std::string_view kDetailPeersHeading =
    "◆ 接続中ピア & WebSeedミラー (右クリックでコピー/BAN遮断)";
inline constexpr std::string_view kDetailNoPeers = "ピア / WebSeed に接続待機中...";
inline constexpr std::string_view kDetailTrackersHeading = "◆ トラッカー (右クリックで操作)";
// Shows two accepted forms of tracker address; the dots are placeholders and not part of a real
// URL.
inline constexpr std::string_view kDetailTrackerInputHint = "udp://... または https://...";
inline constexpr std::string_view kDetailAddTrackerButton = "＋ 追加";
// The number of layers is written into the text, not counted, so it does not follow when the
// report gains or loses a row.
inline constexpr std::string_view kDetailAuditHeading =
    "◆ 7層セキュリティ・ハードニング監査レポート";
inline constexpr std::string_view kDetailRecheckButton =
    "ディスク上の実ファイル全ピース SHA-1 再検証を実行";
// Asks for a card to be selected, while kDetailSelectTaskHint asks for a torrent; they are two
// texts for the state with no selection.
inline constexpr std::string_view kDetailSelectCardHint =
    "トレントカードを選択すると詳細テレメトリが表示されます。";
inline constexpr std::string_view kDetailSelectTaskHint = "トレントを選択してください。";

// Detail tabs by DetailTab value.
inline constexpr std::array<std::string_view, 5> kDetailTabLabels = {
    "◆ 速度グラフ & 概要", "◆ 2Dピースマップ", "◆ ファイル一覧 & 優先度", "◆ ピア & トラッカー通信",
    "◆ セキュリティ監査"};

// Status filters by StatusFilter value; the count and ")" follow.
inline constexpr std::array<std::string_view, 5> kSideStatusFilterLabels = {
    "● すべて (", "↓ ダウンロード中 (", "↑ シード共有中 (", "✓ 完了済 (", "■ 一時停止 ("};

// Every interface text: the ones above and those of the other modules.
std::vector<std::string_view> all_interface_texts();

}  // namespace velmora::ui
