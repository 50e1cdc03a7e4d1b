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

}  // namespace wrenfold::shell
