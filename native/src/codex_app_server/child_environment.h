#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex_protocol/codex_protocol.h"
#include "common/child_process.h"
#include "common/result.h"

namespace wrenfold::codex_app_server {

using codex_protocol::CodexAppServerError;
using common::ChildCommand;
using common::ChildExit;
using common::ChildInput;
using common::ChildProcess;
using common::current_environment;
using common::Environment;
using common::ignore_sigpipe;
using common::UniqueFd;

// Variables through which a Node or dynamic-linker runtime, or the API endpoint, could be
// redirected. No child that runs Codex inherits them.
inline constexpr std::array<std::string_view, 12> runtime_injection_variables = {
    "NODE_OPTIONS",          "NODE_PATH",         "NODE_REPL_EXTERNAL_MODULE",
    "ELECTRON_RUN_AS_NODE",  "LD_PRELOAD",        "LD_LIBRARY_PATH",
    "DYLD_INSERT_LIBRARIES", "DYLD_LIBRARY_PATH", "OPENAI_BASE_URL",
    "OPENAI_API_BASE",       "CODEX_BASE_URL",    "CODEX_API_BASE_URL",
};

// Credentials and the state location of whoever started us. The version check and the
// app-server must act only for the profile they were started for, so these never pass through.
inline constexpr std::array<std::string_view, 7> credential_variables = {
    "OPENAI_API_KEY",      "OPENAI_ACCESS_TOKEN",  "CODEX_API_KEY",     "CODEX_ACCESS_TOKEN",
    "CODEX_REFRESH_TOKEN", "CHATGPT_ACCESS_TOKEN", "CODEX_SQLITE_HOME",
};

// Removes the twelve runtime injection variables from the command's environment.
void scrub_runtime_injection(ChildCommand& command);

// Removes the seven credential variables from the command's environment.
void scrub_credentials(ChildCommand& command);

// Sets the command's PATH: the directory of a trusted `node` when the executable is a Node
// script and one is found above it, then the executable's own directory, then the inherited
// PATH of the command's environment. `Launch` when the executable has no parent directory or an
// entry holds the list separator.
[[nodiscard]] Result<void, CodexAppServerError> install_executable_runtime_path(
    ChildCommand& command, const std::filesystem::path& executable);

// Removes CODEX_HOME and CODEX_SQLITE_HOME, then sets each one that is given, so a child only
// ever sees the homes of the profile it was started for. A home holding a NUL byte cannot be
// passed intact through the environment and is `RejectedInput`.
[[nodiscard]] Result<void, CodexAppServerError> set_codex_homes(
    ChildCommand& command, const std::optional<std::filesystem::path>& codex_home,
    const std::optional<std::filesystem::path>& sqlite_home);

// Whether the app-server is told to keep credentials in a file of its Codex home rather than
// in a store of its own choosing.
enum class CredentialsStore { Default, ForceFile };

// The arguments after the program for an app-server child:
// [-c cli_auth_credentials_store="file"] app-server --stdio.
[[nodiscard]] std::vector<std::string> app_server_arguments(CredentialsStore store);

// The complete app-server command for an executable that already passed the trust test and
// the version check: PATH installed, injection and credential variables removed, the Codex
// homes set from the profile's, and the arguments of `app_server_arguments`.
[[nodiscard]] Result<ChildCommand, CodexAppServerError> app_server_command(
    const std::filesystem::path& trusted_executable, const Environment& parent, CredentialsStore store,
    const std::optional<std::filesystem::path>& codex_home, const std::optional<std::filesystem::path>& sqlite_home);

}  // namespace wrenfold::codex_app_server
