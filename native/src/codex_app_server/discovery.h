#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex_app_server/child_environment.h"
#include "codex_protocol/codex_protocol.h"
#include "common/result.h"

namespace wrenfold::codex_app_server {

using codex_protocol::CodexAppServerError;

// The only Codex versions whose app-server protocol we speak; a later patch release is refused
// until it has been checked.
inline constexpr std::array<std::string_view, 2> supported_codex_versions = {"0.144.4", "0.144.6"};

// What `codex --version` prints before the version.
inline constexpr std::string_view codex_version_prefix = "codex-cli ";

// More output than any version line; a child that writes more is not the program we expect.
inline constexpr std::size_t max_version_output_bytes = 1'048'576;

// The version check's deadline when nobody gives another.
inline constexpr std::chrono::milliseconds default_version_timeout{5000};

// The first candidate that is a regular file (symbolic links followed), in this order:
// $HOME/.local/bin/codex, the fixed install locations, $LOCALAPPDATA's Windows location, each
// absolute directory of $PATH, and otherwise the bare name "codex". The path is returned as
// found, not canonicalised, and nothing is trusted here. HOME, LOCALAPPDATA and PATH entries
// that are empty or relative are skipped: they would resolve against whatever the working
// directory happens to be.
[[nodiscard]] std::filesystem::path discover_codex_executable(const Environment& environment);
// The candidates discovery tries, in its order.
[[nodiscard]] std::vector<std::filesystem::path> codex_search_locations(const Environment& environment);
[[nodiscard]] std::filesystem::path discover_codex_executable();

// The canonical path of `candidate` when it may be executed: an absolute path whose every link
// resolves to a regular file that neither group nor others may write, owned by the super-user
// or by the owner of this program's own executable. Nothing otherwise.
[[nodiscard]] std::optional<std::filesystem::path> trusted_codex_executable(const std::filesystem::path& candidate);

// Runs `<executable> --version` (which the caller has trusted) with the environment scrubbed
// of injection and credential variables and returns the version text, one of
// `supported_codex_versions`. `Launch` when it cannot start, `Timeout` when it neither exits nor
// closes its output in time, `Protocol` for a failed exit or any other output.
[[nodiscard]] Result<std::string, CodexAppServerError> verify_codex_executable_version(
    const std::filesystem::path& executable, std::chrono::milliseconds timeout, const Environment& parent);
[[nodiscard]] Result<std::string, CodexAppServerError> verify_codex_executable_version(
    const std::filesystem::path& executable, std::chrono::milliseconds timeout);

// Discovery, the trust test (`Launch` when untrusted) and the version check with the default
// timeout; the trusted canonical path.
[[nodiscard]] Result<std::filesystem::path, CodexAppServerError> trusted_current_codex_executable(
    const Environment& environment);
[[nodiscard]] Result<std::filesystem::path, CodexAppServerError> trusted_current_codex_executable();

// What the user is told about the Codex this program would run: where it is, which version it
// says it is, and why it cannot be used when it cannot.
enum class CodexInstallationProblem {
    None,
    NotFound,
    Untrusted,
    NoVersion,  // it could not be run, or `--version` printed no Codex version in time
    UnsupportedVersion,
};

struct CodexInstallation {
    std::filesystem::path path;  // as found; "codex" when nothing was found
    std::optional<std::string> version;  // as it printed it, when it printed one
    CodexInstallationProblem problem = CodexInstallationProblem::None;
    std::string detail;  // why it is not trusted, or why no version was read
    std::vector<std::filesystem::path> searched;  // where a missing Codex was looked for
};

// Discovery, the trust test and the version check as `trusted_current_codex_executable` runs
// them, each failure described.
[[nodiscard]] CodexInstallation describe_codex_installation(const Environment& environment,
                                                            std::chrono::milliseconds timeout);
[[nodiscard]] CodexInstallation describe_current_codex_installation();

// One line for the user, or nothing when the installation is usable and `failure` (how the system
// account's probe failed, if it did) is none. Paths and versions are shown with control characters
// replaced; nothing else of the environment is shown.
[[nodiscard]] std::optional<std::string> codex_problem_text(const CodexInstallation& installation,
                                                            std::optional<CodexAppServerError> failure = {});

// The line written to standard error: the path and version, or the problem when there is one.
[[nodiscard]] std::string codex_status_line(const CodexInstallation& installation,
                                            std::optional<CodexAppServerError> failure = {});

// The version in a user agent "name/version more words": the run of non-white-space after the
// first "/" and any white space. Nothing when there is no "/" or the run is empty.
[[nodiscard]] std::optional<std::string_view> primary_product_version(std::string_view user_agent);

// Everything needed to start an app-server child, produced only after the executable passed
// the trust test and the version check, so an unchecked program never gets that far.
struct AppServerLaunch {
    std::filesystem::path executable;  // trusted, canonical
    std::string version;  // as `--version` printed it
    ChildCommand command;
};

// Trust test (`Launch` when untrusted), version check with `timeout` (its error as it is), then
// `app_server_command` for the canonical path.
[[nodiscard]] Result<AppServerLaunch, CodexAppServerError> prepare_app_server_launch(
    const std::filesystem::path& executable, std::chrono::milliseconds timeout, const Environment& parent,
    CredentialsStore store, const std::optional<std::filesystem::path>& codex_home,
    const std::optional<std::filesystem::path>& sqlite_home);

}  // namespace wrenfold::codex_app_server
