#pragma once

#include <string_view>

namespace wrenfold::app_sense {

enum class AppSenseError {
    ForegroundUnavailable,
    AppCannotBeAssigned,
    InvalidBinding,
    BindingLimit,
    UnsafeStore,
    CorruptStore,
    Persistence,
};

// The description, which only a failed start shows.
[[nodiscard]] std::string_view display_text(AppSenseError error);
// The sentence the commands answer the page with.
[[nodiscard]] std::string_view command_text(AppSenseError error);

}  // namespace wrenfold::app_sense
