#pragma once

#include "common/result.h"

#include <string>
#include <string_view>

namespace wrenfold::shell {

// The folders the desktop module is handed. Each is absolute, or empty when it cannot be named.
struct DesktopPaths {
    std::string home_dir;
    std::string config_dir;
    std::string data_dir;  // web views' storage
    std::string runtime_dir;  // empty when the session has none
    std::string temp_dir;
};

// The standard user folders. The application's folders are named after its identifier, so they
// do not depend on the executable's name.
[[nodiscard]] Result<std::string, std::string> home_dir();
[[nodiscard]] Result<std::string, std::string> app_config_dir(const std::string& identifier);
[[nodiscard]] Result<std::string, std::string> app_data_dir(const std::string& identifier);
// Empty when the session has no runtime folder.
[[nodiscard]] std::string runtime_dir();
[[nodiscard]] Result<std::string, std::string> executable_path();
// TMPDIR when it is set, "/tmp" otherwise, as the desktop's own libraries choose it.
[[nodiscard]] std::string temp_dir();

// The folders of the running user and of the application named `identifier`.
[[nodiscard]] DesktopPaths desktop_paths(const std::string& identifier);

enum class DirectoryRefusal { UnknownDirectory, NotRelative };

// The folder that the page's path command names: a directory ("home", "appConfig", "appData" or
// "temp") and a path inside it. The path must be relative and hold no ".." segment, so that the
// page names nothing outside the directory. A directory whose folder cannot be named (no HOME)
// is as unknown as a name the command does not know.
[[nodiscard]] Result<std::string, DirectoryRefusal> resolve_directory(const DesktopPaths& paths,
                                                                      std::string_view directory,
                                                                      std::string_view relative);

}  // namespace wrenfold::shell
