/*
 * Turns each AppSenseError into fixed English text, in one wording for a failed start and another
 * for the page. Both functions return views of string literals, so callers may keep the result
 * without copying it.
 */
#include "app_sense/errors.h"

namespace wrenfold::app_sense {

std::string_view display_text(AppSenseError error) {
    switch (error) {
        case AppSenseError::ForegroundUnavailable: return "the foreground application is unavailable";
        case AppSenseError::AppCannotBeAssigned: return "the foreground application cannot be assigned";
        case AppSenseError::InvalidBinding: return "the application experience binding is invalid";
        case AppSenseError::BindingLimit: return "the application experience binding limit was reached";
        case AppSenseError::UnsafeStore: return "the application experience store is unsafe";
        case AppSenseError::CorruptStore: return "the application experience store is corrupt";
        case AppSenseError::Persistence: return "the application experience store could not be persisted";
    }
    // Reached only by a value outside the enumerators; the view is then empty. With no default
    // case, compilers can warn when a new enumerator lacks its text.
    return {};
}

std::string_view command_text(AppSenseError error) {
    switch (error) {
        case AppSenseError::ForegroundUnavailable: return "The foreground application is unavailable";
        case AppSenseError::AppCannotBeAssigned:
            return "The foreground application cannot be assigned to a custom experience";
        case AppSenseError::BindingLimit: return "The five custom application experience limit was reached";
        // These four share one sentence, so the page learns that nothing was changed but not which
        // check or file problem stopped it.
        case AppSenseError::InvalidBinding:
        case AppSenseError::UnsafeStore:
        case AppSenseError::CorruptStore:
        case AppSenseError::Persistence: return "Application experience settings were not changed";
    }
    return {};
}

}  // namespace wrenfold::app_sense
