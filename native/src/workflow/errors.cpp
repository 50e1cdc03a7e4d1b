/*
 * Builds a migration error's display text from its kind alone; only the NoActions text also quotes
 * the stored name.
 */
#include "workflow/errors.h"

namespace wrenfold::workflow {

std::string MigrationError::display_text() const {
    switch (m_kind) {
        case Kind::EmptyName: return "legacy custom command name must not be empty";
        case Kind::NoActions: return "legacy custom command `" + m_name + "` has no actions";
        case Kind::LimitExceeded: return "legacy custom command exceeds the migration depth or step limit";
        case Kind::InvalidResult: return "legacy custom command produced an invalid workflow";
    }
    // Reached only when m_kind holds none of the enumerators.
    return {};
}

}  // namespace wrenfold::workflow
