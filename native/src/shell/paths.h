#pragma once

#include "common/result.h"

#include <string>

namespace wrenfold::shell {

// The standard user folders. The application's folders are named after its identifier, so they
// do not depend on the executable's name.
[[nodiscard]] Result<std::string, std::string> home_dir();
[[nodiscard]] Result<std::string, std::string> app_config_dir(const std::string& identifier);
[[nodiscard]] Result<std::string, std::string> app_data_dir(const std::string& identifier);
// Empty when the session has no runtime folder.
[[nodiscard]] std::string runtime_dir();
[[nodiscard]] Result<std::string, std::string> executable_path();

}  // namespace wrenfold::shell
