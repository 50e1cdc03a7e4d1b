#pragma once

#include <ostream>
#include <string_view>

namespace wrenfold::profile_registry {

// The one failure value of the profile registry. Callers turn it into a command error; none of
// its variants carries a path or an operating-system detail.
enum class ProfileRegistryError {
    // Any file-system or randomness failure, a path of the wrong type, a full registry.
    Unavailable,
    // A readable registry file of another schema version.
    UnsupportedSchema,
    // Content that does not parse or does not hold together; an unknown or unexpected account id.
    InvalidRegistry,
    InvalidLabel,
    DuplicateProfile,
};

// The bare variant name, for logs and test output.
[[nodiscard]] std::string_view debug_text(ProfileRegistryError error);
std::ostream& operator<<(std::ostream& out, ProfileRegistryError error);

}  // namespace wrenfold::profile_registry
