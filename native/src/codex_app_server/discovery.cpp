#include "codex_app_server/discovery.h"

#include "common/utf8.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

namespace wrenfold::codex_app_server {

namespace {

// Fixed install locations, after the user's own and before PATH.
constexpr std::array<std::string_view, 4> fixed_candidates = {
    "/Applications/Codex.app/Contents/Resources/codex",
    "/opt/homebrew/bin/codex",
    "/usr/local/bin/codex",
    "/usr/bin/codex",
};

std::optional<std::filesystem::path> absolute_directory(const Environment& environment, std::string_view name) {
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    std::filesystem::path directory(found->second);
    if (!directory.is_absolute()) return std::nullopt;
    return directory;
}

bool regular_file_exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

bool is_ascii_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::filesystem::path discover_codex_executable(const Environment& environment) {
    if (const auto home = absolute_directory(environment, "HOME")) {
        if (auto candidate = *home / ".local/bin/codex"; regular_file_exists(candidate)) return candidate;
    }
    for (const auto fixed : fixed_candidates) {
        if (std::filesystem::path candidate(fixed); regular_file_exists(candidate)) return candidate;
    }
    if (const auto local_app_data = absolute_directory(environment, "LOCALAPPDATA")) {
        if (auto candidate = *local_app_data / "Programs/OpenAI/Codex/bin/codex.exe"; regular_file_exists(candidate)) {
            return candidate;
        }
    }
    if (const auto path = environment.find("PATH"); path != environment.end()) {
        std::string_view list = path->second;
        while (true) {
            const auto end = list.find(':');
            const std::filesystem::path directory(list.substr(0, end));
            // An empty entry means the working directory, as does any relative one; a program
            // found there is whatever the current folder happens to hold.
            if (directory.is_absolute()) {
                if (auto candidate = directory / "codex"; regular_file_exists(candidate)) return candidate;
            }
            if (end == std::string_view::npos) break;
            list.remove_prefix(end + 1);
        }
    }
    return "codex";
}

std::filesystem::path discover_codex_executable() { return discover_codex_executable(current_environment()); }

std::optional<std::filesystem::path> trusted_codex_executable(const std::filesystem::path& candidate) {
    // A relative path would be resolved against the working directory, which is not a place
    // we chose to run programs from.
    if (!candidate.is_absolute()) return std::nullopt;
    std::error_code error;
    auto canonical = std::filesystem::canonical(candidate, error);
    if (error) return std::nullopt;
    struct stat target {};
    if (::stat(canonical.c_str(), &target) != 0) return std::nullopt;
    if (!S_ISREG(target.st_mode)) return std::nullopt;
    if ((target.st_mode & 022) != 0) return std::nullopt;
    if (target.st_uid != 0) {
        struct stat own {};
        if (::stat("/proc/self/exe", &own) != 0) return std::nullopt;
        if (target.st_uid != own.st_uid) return std::nullopt;
    }
    return canonical;
}

Result<std::string, CodexAppServerError> verify_codex_executable_version(const std::filesystem::path& executable,
                                                                         std::chrono::milliseconds timeout,
                                                                         const Environment& parent) {
    ChildCommand command(executable, parent);
    if (auto installed = install_executable_runtime_path(command, executable); !installed) {
        return fail(installed.error());
    }
    command.add_argument("--version");
    scrub_runtime_injection(command);
    scrub_credentials(command);

    auto run = common::run_captured(command, timeout, max_version_output_bytes);
    if (!run) {
        switch (run.error()) {
            case common::ChildError::StartFailed: return fail(CodexAppServerError::Launch);
            case common::ChildError::TimedOut: return fail(CodexAppServerError::Timeout);
            case common::ChildError::WaitFailed:
            case common::ChildError::OutputTooLarge: return fail(CodexAppServerError::Protocol);
        }
    }
    if (!run->exit.success()) return fail(CodexAppServerError::Protocol);
    const std::string& output = run->output;

    const auto trimmed = common::trim_white_space(output);
    if (!trimmed || !trimmed->starts_with(codex_version_prefix)) return fail(CodexAppServerError::Protocol);
    const auto version = trimmed->substr(codex_version_prefix.size());
    const bool supported = std::find(supported_codex_versions.begin(), supported_codex_versions.end(), version) !=
                           supported_codex_versions.end();
    if (!supported) return fail(CodexAppServerError::Protocol);
    return std::string(version);
}

Result<std::string, CodexAppServerError> verify_codex_executable_version(const std::filesystem::path& executable,
                                                                         std::chrono::milliseconds timeout) {
    return verify_codex_executable_version(executable, timeout, current_environment());
}

Result<std::filesystem::path, CodexAppServerError> trusted_current_codex_executable(const Environment& environment) {
    const auto trusted = trusted_codex_executable(discover_codex_executable(environment));
    if (!trusted) return fail(CodexAppServerError::Launch);
    if (auto version = verify_codex_executable_version(*trusted, default_version_timeout, environment); !version) {
        return fail(version.error());
    }
    return *trusted;
}

Result<std::filesystem::path, CodexAppServerError> trusted_current_codex_executable() {
    return trusted_current_codex_executable(current_environment());
}

std::optional<std::string_view> primary_product_version(std::string_view user_agent) {
    const auto slash = user_agent.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto rest = user_agent.substr(slash + 1);
    while (!rest.empty() && is_ascii_white_space(rest.front())) rest.remove_prefix(1);
    std::size_t length = 0;
    while (length < rest.size() && !is_ascii_white_space(rest[length])) ++length;
    if (length == 0) return std::nullopt;
    return rest.substr(0, length);
}

Result<AppServerLaunch, CodexAppServerError> prepare_app_server_launch(
    const std::filesystem::path& executable, std::chrono::milliseconds timeout, const Environment& parent,
    CredentialsStore store, const std::optional<std::filesystem::path>& codex_home,
    const std::optional<std::filesystem::path>& sqlite_home) {
    auto trusted = trusted_codex_executable(executable);
    if (!trusted) return fail(CodexAppServerError::Launch);
    auto version = verify_codex_executable_version(*trusted, timeout, parent);
    if (!version) return fail(version.error());
    auto command = app_server_command(*trusted, parent, store, codex_home, sqlite_home);
    if (!command) return fail(command.error());
    return AppServerLaunch{std::move(*trusted), std::move(*version), std::move(*command)};
}

}  // namespace wrenfold::codex_app_server
