#include "app/ui/texts.hpp"

#include "app/client_app.hpp"
#include "app/close_request.hpp"
#include "app/detail_rules.hpp"
#include "app/dialog_actions.hpp"
#include "app/download_notice.hpp"
#include "app/error_texts.hpp"
#include "app/list_rules.hpp"
#include "app/shell_actions.hpp"
#include "model/records.hpp"
#include "model/settings.hpp"
#include "shell/association.hpp"

namespace velmora::ui {

namespace {
// The length N is deduced from the argument, so tables of different sizes go through the same call
// and a table that grows needs no change here.
template <size_t N>
void add_all(std::vector<std::string_view>& out, const std::array<std::string_view, N>& table) {
    // Copies only pointer and length of each view, so the tables must outlive the list; constants
    // at namespace scope do.
    out.insert(out.end(), table.begin(), table.end());
}
}  // namespace

std::vector<std::string_view> all_interface_texts() {
    std::vector<std::string_view> out = {
        kWindowTitle, kApplicationName, kAssociationToolbarButton, kAssociationToolbarTooltip,
        kAssociationIntro, kAssociationTorrentLine, kAssociationMagnetLine, kAssociationExeLine,
        kAssociationTorrentRegistered, kAssociationMagnetRegistered, kAssociationNotRegistered,
        kAssociationRegisterButton, kAssociationUnregisterButton, kAssociationRecheckButton,
        kCloseDialogLead, kCloseDialogHint, kCloseContinueButton, kCloseMinimizeButton,
        kCloseExitButton, kCloseBehaviorLabel, kOpenConfirmTitle, kOpenConfirmLead,
        kOpenConfirmButton, kOpenCancelButton,
        // Other modules' texts.
        kDefaultStatusMessage, kDefaultStatusMessageUnprotected, kDefaultWizardComment,
        kCloseBlockedMessage, kCloseMinimizedMessage, kRegisterFailedPrefix,
        kUnregisterFailedPrefix, kOpenedFilePrefix, kTaskFileMissing, kListFileMissing,
        kRowFileMissing, kRevealedPrefix, kExecutableDefaultNote, kRegStartErrorPrefix,
        kKeyWriteFailedPrefix, kDesktopEntryFailedPrefix, kRegistrationFailedSuffix,
        kAssociationCheckedMessage, kAssociationRegisteredMessage, kAssociationRemovedMessage,
        kOpenVerbText, kExtraVerbText, kTrackerWaitingText, kDhtRowLabel, kDhtSearchingText,
        "✓ DHT: ノード 0 / ピア 0", "ポート開放: UPnP NAT-PMP ✓ 外部ポート 0123456789 失敗 ()",
        kPortMappingNoRouterText, kPortMappingRefusedText, kPortMappingNoAnswerText,
        kSettingsPortMappingLabel, kSettingsBindInterfaceLabel, kInterfaceMissingPrefix,
        kAllCategoriesLabel, kLayoutToggleTooltip,
        // Dialogs and wizard.
        kMagnetDialogLead, kMagnetInputHint, kMagnetPasteButton, kMagnetStartButton,
        kMagnetCloseButton, kSettingsStorageHeading, kSettingsSaveDirLabel,
        kSettingsChangeDirButton, kSettingsDownloadLabel, kSettingsUploadLabel, kSettingsQueueLabel,
        kSettingsPortLabel, kSettingsCloseHeading, kSettingsCloseComboLabel,
        kSettingsSecurityHeading, kSettingsRemoteHeading, kSettingsRemoteEnabled,
        kSettingsRemoteAddress, kSettingsRemotePort, kSettingsRemoteUser, kSettingsRemotePassword,
        kSettingsRemoteSetPassword, kSettingsRemotePasswordSet, kSettingsRemoteHosts,
        kSettingsWatchDir, kSettingsOnComplete, kSettingsEncryptionComboLabel, kSettingsSaveButton,
        kSettingsCancelButton, kListenPortRangeMessage, kRemoveFilesQuestion, kRemoveConfirmButton,
        kListNoMatchMessage, kUnknownValueText, kRemoveCancelButton, kWizardLead,
        kWizardSourceLabel, kWizardBrowseButton, kWizardBrowseFolderButton, kWizardTrackerLabel,
        kWizardCommentLabel, kWizardGenerateButton, kWizardCancelButton,
        kMinimizedToBackgroundMessage, kWizardSourceMissingMessage, kWizardOutputIsSourceMessage,
        kDialogProgramMissing, kDialogStartFailedPrefix,
        // Panels, list and menus.
        kToolbarStartButton, kToolbarSearchHint, kToolbarAddTorrentButton,
        kToolbarAddTorrentTooltip, kToolbarMagnetButton, kToolbarMagnetTooltip,
        kToolbarCreateButton, kToolbarCreateTooltip, kToolbarCloseBehaviorTooltip,
        kToolbarSettingsButton, kSideTelemetryHeading, kSideListenPortPrefix,
        kSideStatusFilterHeading, kSideCategoryHeading, kSideEngineHeading, kSideProtocolLine,
        kSideSafetyLine, kSidePieceCheckLine, kListHeading, kListResumeAllButton,
        kListPauseAllButton, kListOpenSaveFolderButton, kListHeaderHint, kListEmptyTitle,
        kListEmptyHint, kListEmptyAddButton, kListResumeButton, kListResumeTooltip,
        kListPauseButton, kListPauseTooltip, kListRecheckButton, kListRecheckTooltip,
        kListRevealButton, kListRevealTooltip, kListRemoveButton, kListRemoveTooltip,
        kListMenuButton, kMenuResume, kMenuPause, kMenuReannounce, kMenuRecheck, kMenuRevealFolder,
        kMenuOpenCompleted, kMenuCopyMagnet, kMenuCopyInfoHash, kMenuRemoveKeepFiles,
        kMenuRemoveWithFiles, kMenuOpenFile, kMenuCopyFileName, kMenuCopyEndpoint, kMenuBanPeer,
        kMenuReannounceNow, kMenuCopyTrackerUrl, kMenuRemoveTracker, kMenuPieceHeadingPrefix,
        kMenuPrioritizePiece, kMenuCopyPieceHash, kDetailSpeedGraphHeading, kDetailMetadataHeading,
        kDetailCopyButton, kDetailSaveFolderLabel, kDetailOpenButton, kDetailPiecesLabel,
        kDetailCreatedByLabel, kDetailAddedAtLabel, kDetailCommentLabel, kDetailPieceMapHeading,
        kDetailLegendVerified, kDetailLegendDownloading, kDetailLegendPriority,
        kDetailLegendPending, kDetailPriorityTooltip, kDetailOpenFileButton, kDetailPeersHeading,
        kDetailNoPeers, kDetailTrackersHeading, kDetailTrackerInputHint, kDetailAddTrackerButton,
        kDetailAuditHeading, kDetailRecheckButton, kDetailSelectCardHint, kDetailSelectTaskHint,
        kFetchingMetadataLabel};
    out.insert(out.end(), {kListRetryButton, kListRetryTooltip});
    out.insert(out.end(), {kAddFilesLabel, kAddSelectAllButton, kAddSelectNoneButton,
                           kAddSaveDirLabel, kAddPausedLabel, kAddConfirmButton, kAddCancelButton,
                           kSettingsAddDialogLabel, kDownloadDoneNoticePrefix});
    add_all(out, kSettingsGuardDescriptions);
    add_all(out, kDetailTabLabels);
    add_all(out, kListTableHeaders);
    add_all(out, kSideStatusFilterLabels);
    add_all(out, kDialogTitles);
    add_all(out, kBencodeErrorTexts);
    add_all(out, kImportErrorTexts);
    add_all(out, kMagnetErrorTexts);
    add_all(out, kCreateErrorTexts);
    add_all(out, kTrackerErrorTexts);
    out.insert(out.end(), {kTrackerAnswered, kLinkRefusedText, kWriteFailedText});
    add_all(out, kTorrentStatusLabels);
    add_all(out, kTorrentCategoryFilterLabels);
    add_all(out, kFilePriorityTags);
    add_all(out, kFilePriorityMenuEntries);
    add_all(out, kFileSafetyStateLabels);
    add_all(out, kThemeKindLabels);
    add_all(out, kLayoutModeToggleLabels);
    add_all(out, kEncryptionPolicyLabels);
    add_all(out, kGuardPolicyLabels);
    add_all(out, kCloseButtonBehaviorDescriptions);
    add_all(out, kCloseButtonToggleLabels);
    out.push_back(kInterfaceGlyphs);
    return out;
}

}  // namespace velmora::ui
