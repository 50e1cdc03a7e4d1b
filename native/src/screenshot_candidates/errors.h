#pragma once

#include <string_view>

namespace wrenfold::screenshot_candidates {

// Why a screenshot command failed, as the page reads it.
enum class ScreenshotCandidateError {
    InvalidFolder,
    FolderUnavailable,
    CouldNotBeSaved,
    SettingNotRemoved,
    DetectionUnavailable,
    // A configure whose listing of the folder failed answers the scan's bare status word.
    PermissionRequired,
    ListingUnavailable,
};

[[nodiscard]] std::string_view display_text(ScreenshotCandidateError error);

// Why `folder.json` could not be written, or its folder prepared. The page sees only
// "the screenshot folder could not be saved"; at start-up these stop the application.
enum class ScreenshotStoreError {
    DirectoryUnsafe,
    FileUnsafe,
    NotPersistable,  // a folder path that is not UTF-8
    TooLarge,
    WriteFailed,
    Busy,  // another process held the store's lock for the whole wait
};

[[nodiscard]] std::string_view display_text(ScreenshotStoreError error);

}  // namespace wrenfold::screenshot_candidates
