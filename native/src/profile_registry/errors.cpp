/*
 * Maps each registry error to a string literal, so the view stays valid for good, and streams that
 * same text.
 */
#include "profile_registry/errors.h"

namespace wrenfold::profile_registry {

std::string_view debug_text(ProfileRegistryError error) {
    // Without a default label, compilers can warn about a variant missing here.
    switch (error) {
        case ProfileRegistryError::Unavailable: return "Unavailable";
        case ProfileRegistryError::UnsupportedSchema: return "UnsupportedSchema";
        case ProfileRegistryError::InvalidRegistry: return "InvalidRegistry";
        case ProfileRegistryError::InvalidLabel: return "InvalidLabel";
        case ProfileRegistryError::DuplicateProfile: return "DuplicateProfile";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return {};
}

std::ostream& operator<<(std::ostream& out, ProfileRegistryError error) { return out << debug_text(error); }

}  // namespace wrenfold::profile_registry
