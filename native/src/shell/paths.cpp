#include "shell/paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace wrenfold::shell {
namespace {

std::string absolute_env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

Result<std::string, std::string> xdg_dir(const char* variable, const char* fallback, const std::string& identifier) {
    std::string base = absolute_env(variable);
    if (base.empty()) {
        auto home = home_dir();
        if (!home) return fail(home.error());
        base = *home + "/" + fallback;
    }
    return base + "/" + identifier;
}

}  // namespace

Result<std::string, std::string> home_dir() {
    std::string home = absolute_env("HOME");
    if (home.empty()) return fail(std::string("no home directory: HOME is unset or not an absolute path"));
    return home;
}

Result<std::string, std::string> app_config_dir(const std::string& identifier) {
    return xdg_dir("XDG_CONFIG_HOME", ".config", identifier);
}

Result<std::string, std::string> app_data_dir(const std::string& identifier) {
    return xdg_dir("XDG_DATA_HOME", ".local/share", identifier);
}

std::string runtime_dir() { return absolute_env("XDG_RUNTIME_DIR"); }

Result<std::string, std::string> executable_path() {
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) return fail(std::string("cannot read /proc/self/exe: ") + std::strerror(errno));
        if (static_cast<std::size_t>(length) < buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(length));
        buffer.resize(buffer.size() * 2);
    }
}

std::string temp_dir() {
    const char* value = std::getenv("TMPDIR");
    return value != nullptr && value[0] != '\0' ? std::string(value) : std::string("/tmp");
}

DesktopPaths desktop_paths(const std::string& identifier) {
    DesktopPaths paths;
    paths.home_dir = home_dir().value_or("");
    paths.config_dir = app_config_dir(identifier).value_or("");
    paths.data_dir = app_data_dir(identifier).value_or("");
    paths.runtime_dir = runtime_dir();
    paths.temp_dir = temp_dir();
    return paths;
}

Result<std::string, DirectoryRefusal> resolve_directory(const DesktopPaths& paths, std::string_view directory,
                                                        std::string_view relative) {
    std::string base;
    if (directory == "home") base = paths.home_dir;
    else if (directory == "appConfig") base = paths.config_dir;
    else if (directory == "appData") base = paths.data_dir;
    else if (directory == "temp") base = paths.temp_dir;
    if (base.empty()) return fail(DirectoryRefusal::UnknownDirectory);
    if (relative.empty()) return base;
    std::string segments = "/";
    segments.append(relative).append("/");
    if (relative.starts_with('/') || segments.find("/../") != std::string::npos) {
        return fail(DirectoryRefusal::NotRelative);
    }
    base.append("/").append(relative);
    return base;
}

}  // namespace wrenfold::shell
