#include "app/error_texts.hpp"

namespace velmora {

std::string error_text(const BencodeFailure& failure) {
    const size_t kind = size_t(failure.kind);
    std::string text(kind < kBencodeErrorTexts.size() ? kBencodeErrorTexts[kind] : "");
    if (failure.kind == BencodeError::InvalidToken) {
        static constexpr char hex[] = "0123456789ABCDEF";
        text += hex[failure.byte >> 4];
        text += hex[failure.byte & 15];
    }
    if (failure.kind == BencodeError::IntegerParse) text += failure.text;
    return text;
}

std::string error_text(const ImportFailure& failure) {
    if (failure.kind == ImportError::Malformed) return error_text(failure.reader);
    const size_t kind = size_t(failure.kind);
    return kind < kImportErrorTexts.size() ? std::string(kImportErrorTexts[kind]) : std::string();
}

std::string error_text(const CreateFailure& failure) {
    const size_t kind = size_t(failure.kind);
    if (kind >= kCreateErrorTexts.size()) return failure.reason;
    return std::string(kCreateErrorTexts[kind]) + failure.reason;
}

std::string error_text(MagnetError error) {
    const size_t kind = size_t(error);
    return kind < kMagnetErrorTexts.size() ? std::string(kMagnetErrorTexts[kind]) : std::string();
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
    const size_t kind = size_t(error);
    return kind < kSessionErrorTexts.size() ? std::string(kSessionErrorTexts[kind]) : std::string();
}

std::string error_text(const WebSeedFailure& failure) {
    const size_t kind = size_t(failure.kind);
    if (kind >= kWebSeedErrorTexts.size()) return failure.detail;
    std::string text(kWebSeedErrorTexts[kind]);
    switch (failure.kind) {
        case WebSeedError::RequestFailed:
        case WebSeedError::ReadFailed:
            return text + failure.detail;
        case WebSeedError::StatusRefused:
            return text + std::to_string(failure.status);
        case WebSeedError::ShortBody:
        case WebSeedError::PieceLength:
            break;
    }
    return text;
}

std::string error_text(PieceReadError error) {
    const size_t kind = size_t(error);
    return kind < kPieceReadErrorTexts.size() ? std::string(kPieceReadErrorTexts[kind])
                                              : std::string();
}

static_assert(kTrackerErrorTexts.size() == size_t(TrackerError::UdpAnnounceError) + 1);

std::string tracker_status_text(const TrackerReport& report) {
    if (!report.failure) {
        return std::string(kTrackerAnswered) + " (Seeds: " + std::to_string(report.seeders) +
               ", Peers: " + std::to_string(report.leechers) + ")";
    }
    const TrackerFailure& failure = *report.failure;
    const size_t kind = size_t(failure.kind);
    if (failure.kind == TrackerError::Malformed) return "※ " + error_text(failure.reader);
    if (kind >= kTrackerErrorTexts.size()) return "※ ";
    return "※ " + std::string(kTrackerErrorTexts[kind]);
}

std::string error_text(const StoreFailure& failure) {
    if (failure.kind == StoreError::LinkRefused)
        return std::string(kLinkRefusedText) + failure.path;
    return std::string(kWriteFailedText) + failure.reason;
}

}  // namespace velmora
