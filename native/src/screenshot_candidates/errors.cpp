/*
 * Gives each error of the two enums its fixed text. The views returned point at string literals,
 * so they stay valid for the whole run and callers need not copy them.
 */
#include "screenshot_candidates/errors.h"

namespace wrenfold::screenshot_candidates {

std::string_view display_text(ScreenshotCandidateError error) {
    switch (error) {
        case ScreenshotCandidateError::InvalidFolder: return "the screenshot folder is invalid";
        case ScreenshotCandidateError::FolderUnavailable: return "the screenshot folder is unavailable";
        case ScreenshotCandidateError::CouldNotBeSaved: return "the screenshot folder could not be saved";
        case ScreenshotCandidateError::SettingNotRemoved: return "the screenshot folder setting could not be removed";
        case ScreenshotCandidateError::DetectionUnavailable: return "screenshot detection is unavailable";
        // This word and the next are spelled as `scan_json` spells the same two statuses, so a
        // change here has to be made there too.
        case ScreenshotCandidateError::PermissionRequired: return "permission_required";
        case ScreenshotCandidateError::ListingUnavailable: return "unavailable";
    }
    // Reached only by a value that is none of the enumerators, and gives an empty view. Without a
    // `default` case, compilers can warn when a new enumerator has no text.
    return {};
}

std::string_view display_text(ScreenshotStoreError error) {
    switch (error) {
        case ScreenshotStoreError::DirectoryUnsafe: return "screenshot candidate store directory is unsafe";
        case ScreenshotStoreError::FileUnsafe: return "screenshot candidate store file is unsafe";
        case ScreenshotStoreError::NotPersistable: return "screenshot folder cannot be persisted";
        case ScreenshotStoreError::TooLarge: return "screenshot candidate store is too large";
        case ScreenshotStoreError::WriteFailed: return "the screenshot candidate store could not be written";
        case ScreenshotStoreError::Busy: return "the screenshot candidate store is in use by another process";
    }
    return {};
}

}  // namespace wrenfold::screenshot_candidates
