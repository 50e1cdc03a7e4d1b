#pragma once

#include "shell/app_context.h"

#include <string>

namespace wrenfold::app {

inline constexpr const char* app_identifier = "com.wrenfold.desktop";

// The content security policy of every HTML answer.
[[nodiscard]] std::string content_security_policy(const std::string& web_endpoint);

// Builds the application context from the embedded page files; called once, on the context
// thread. Throws when the context cannot be built.
[[nodiscard]] shell::AppContext build_context(const shell::PageTable& page, const shell::PageTable* test_fixtures);

}  // namespace wrenfold::app
