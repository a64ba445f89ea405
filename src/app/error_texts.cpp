#include "app/error_texts.hpp"

#include "common/hex.hpp"
#include "model/records.hpp"

namespace velmora {

std::string error_text(const BencodeFailure& failure) {
    std::string text(enum_text(kBencodeErrorTexts, failure.kind));
    if (failure.kind == BencodeError::InvalidToken) text += to_hex_upper({&failure.byte, 1});
    if (failure.kind == BencodeError::IntegerParse) text += failure.text;
    return text;
}

std::string error_text(const ImportFailure& failure) {
    if (failure.kind == ImportError::Malformed) return error_text(failure.reader);
    return std::string(enum_text(kImportErrorTexts, failure.kind));
}

std::string error_text(const CreateFailure& failure) {
    return std::string(enum_text(kCreateErrorTexts, failure.kind)) + failure.reason;
}

std::string error_text(MagnetError error) {
    return std::string(enum_text(kMagnetErrorTexts, error));
}

std::string error_text(const RegistrationFailure& failure) {
    switch (failure.kind) {
        case RegistrationError::HelperNotStarted:
            return std::string(kRegStartErrorPrefix) + failure.detail;
        case RegistrationError::KeyWriteFailed:
            return std::string(kKeyWriteFailedPrefix) + failure.detail +
                   std::string(kRegistrationFailedSuffix);
        case RegistrationError::DesktopEntryFailed:
            break;
    }
    return std::string(kDesktopEntryFailedPrefix) + failure.detail +
           std::string(kRegistrationFailedSuffix);
}

std::string error_text(const platform::DialogFailure& failure) {
    if (failure.kind == platform::DialogError::ProgramMissing)
        return std::string(kDialogProgramMissing);
    return std::string(kDialogStartFailedPrefix) + failure.reason;
}

std::string error_text(SessionError error) {
    return std::string(enum_text(kSessionErrorTexts, error));
}

std::string error_text(const WebSeedFailure& failure) {
    std::string text(enum_text(kWebSeedErrorTexts, failure.kind));
    switch (failure.kind) {
        case WebSeedError::RequestFailed:
        case WebSeedError::ReadFailed:
            return text + failure.detail;
        case WebSeedError::StatusRefused:
            return text + std::to_string(failure.status);
        case WebSeedError::ShortBody:
        case WebSeedError::PieceLength:
            return text;
    }
    return failure.detail;  // no kind of this build
}

std::string error_text(PieceReadError error) {
    return std::string(enum_text(kPieceReadErrorTexts, error));
}

static_assert(kTrackerErrorTexts.size() == size_t(TrackerError::UdpAnnounceError) + 1);

std::string tracker_status_text(const TrackerReport& report) {
    if (!report.failure) {
        return std::string(kTrackerAnswered) + " (Seeds: " + std::to_string(report.seeders) +
               ", Peers: " + std::to_string(report.leechers) + ")";
    }
    const TrackerFailure& failure = *report.failure;
    if (failure.kind == TrackerError::Malformed) return "※ " + error_text(failure.reader);
    return "※ " + std::string(enum_text(kTrackerErrorTexts, failure.kind));
}

std::string error_text(const StoreFailure& failure) {
    if (failure.kind == StoreError::LinkRefused)
        return std::string(kLinkRefusedText) + failure.path;
    return std::string(kWriteFailedText) + failure.reason;
}

}  // namespace velmora
