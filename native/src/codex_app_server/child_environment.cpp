/*
 * Assembles the command that starts an app-server child: its PATH, the variables it must not
 * inherit, its Codex homes and its arguments. One command object, built from the executable and
 * the parent environment, is passed through the steps and edited in place. Credentials are
 * scrubbed before the homes are set, because both steps touch CODEX_SQLITE_HOME. The PATH and home
 * steps can fail, and each checks its input before it changes the command.
 */
#include "codex_app_server/child_environment.h"

#include <fstream>
#include <utility>

#include "codex_app_server/discovery.h"

namespace wrenfold::codex_app_server {

namespace {

constexpr char path_list_separator = ':';

// A Node launcher script starts with exactly this line.
constexpr std::string_view node_script_first_line = "#!/usr/bin/env node\n";
// The launcher line is 20 bytes with its newline, so 64 bytes always cover it without reading a
// large native binary whole.
constexpr std::size_t script_head_bytes = 64;

// The executable's own path and its 11 nearest ancestors: far enough for a package installed
// under a prefix's lib/node_modules, near enough not to wander over the whole disk.
constexpr int node_search_paths = 12;

std::optional<std::string> read_head(const std::filesystem::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(limit, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(limit));
    // A file shorter than the limit sets the end and fail bits but not the bad bit, so it is no
    // error; the resize below cuts the buffer to the bytes that were read.
    if (in.bad()) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// The bin directory of a trusted `node` next to a Node launcher script, if there is one.
std::optional<std::filesystem::path> node_directory_for(const std::filesystem::path& executable) {
    const auto head = read_head(executable, script_head_bytes);
    if (!head || !head->starts_with(node_script_first_line)) return std::nullopt;
    std::filesystem::path current = executable;
    // For /usr/lib/node_modules/pkg/bin/codex.js the first candidate is codex.js/bin/node, which
    // lies under a file, and the sixth is /usr/bin/node. The nearest candidate that passes the
    // trust test wins.
    for (int tested = 0; tested < node_search_paths; ++tested) {
        if (const auto node = trusted_codex_executable(current / "bin" / "node")) {
            return node->parent_path();
        }
        const auto parent = current.parent_path();
        // A relative path runs out into an empty parent, while the root is its own parent; without
        // both tests the loop would repeat useless candidates.
        if (parent.empty() || parent == current) break;  // the root was the last one
        current = parent;
    }
    return std::nullopt;
}

// Empty fields are kept in place: "/usr/bin::/bin" gives three entries with an empty one in the
// middle, and an empty list gives one empty entry.
std::vector<std::string> split_path_list(std::string_view list) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (true) {
        const auto end = list.find(path_list_separator, start);
        entries.emplace_back(list.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return entries;
}

}  // namespace

void scrub_runtime_injection(ChildCommand& command) {
    for (const auto name : runtime_injection_variables) command.remove_variable(name);
}

void scrub_credentials(ChildCommand& command) {
    for (const auto name : credential_variables) command.remove_variable(name);
}

Result<void, CodexAppServerError> install_executable_runtime_path(ChildCommand& command,
                                                                  const std::filesystem::path& executable) {
    // A bare name such as "codex" has an empty parent, and "/" is its own parent; neither gives a
    // directory to put on PATH.
    const auto executable_directory = executable.parent_path();
    if (executable_directory.empty() || executable_directory == executable) return fail(CodexAppServerError::Launch);

    std::vector<std::filesystem::path> entries;
    if (auto node_directory = node_directory_for(executable)) entries.push_back(std::move(*node_directory));
    bool listed = false;
    // With codex and node both in /usr/local/bin, the search can return that same directory, which
    // is then listed once. Inherited entries are not compared, so a directory may appear again
    // later in PATH.
    for (const auto& entry : entries) listed = listed || entry == executable_directory;
    if (!listed) entries.push_back(executable_directory);
    if (const auto inherited = command.variable("PATH")) {
        for (auto& entry : split_path_list(*inherited)) entries.emplace_back(std::move(entry));
    }

    std::string joined;
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const std::string entry = entries[index].string();
        // Inherited entries were split at the separator and cannot contain it, so only the node
        // directory or the executable's own can fail here. PATH is set after the loop, so a
        // failure leaves it as it was.
        if (entry.find(path_list_separator) != std::string::npos) return fail(CodexAppServerError::Launch);
        if (index > 0) joined += path_list_separator;
        joined += entry;
    }
    command.set_variable("PATH", std::move(joined));
    return {};
}

Result<void, CodexAppServerError> set_codex_homes(ChildCommand& command,
                                                  const std::optional<std::filesystem::path>& codex_home,
                                                  const std::optional<std::filesystem::path>& sqlite_home) {
    // Both homes are checked before either variable is removed, so a rejected home leaves the
    // command unchanged.
    for (const auto& home : {codex_home, sqlite_home}) {
        if (home && home->native().find('\0') != std::string::npos) return fail(CodexAppServerError::RejectedInput);
    }
    command.remove_variable("CODEX_HOME");
    command.remove_variable("CODEX_SQLITE_HOME");
    if (codex_home) command.set_variable("CODEX_HOME", codex_home->string());
    if (sqlite_home) command.set_variable("CODEX_SQLITE_HOME", sqlite_home->string());
    return {};
}

std::vector<std::string> app_server_arguments(CredentialsStore store) {
    std::vector<std::string> arguments;
    switch (store) {
        case CredentialsStore::Default: break;
        // ForceFile yields four arguments and Default two. The inner quotes are part of the
        // argument's text.
        case CredentialsStore::ForceFile:
            arguments.emplace_back("-c");
            arguments.emplace_back("cli_auth_credentials_store=\"file\"");
            break;
    }
    arguments.emplace_back("app-server");
    arguments.emplace_back("--stdio");
    return arguments;
}

Result<ChildCommand, CodexAppServerError> app_server_command(const std::filesystem::path& trusted_executable,
                                                             const Environment& parent, CredentialsStore store,
                                                             const std::optional<std::filesystem::path>& codex_home,
                                                             const std::optional<std::filesystem::path>& sqlite_home) {
    ChildCommand command(trusted_executable, parent);
    if (auto installed = install_executable_runtime_path(command, trusted_executable); !installed) {
        return fail(installed.error());
    }
    scrub_runtime_injection(command);
    // This must stay ahead of set_codex_homes: CODEX_SQLITE_HOME is among the credential
    // variables, so scrubbing later would remove the profile's own value. CODEX_HOME is not in
    // that list; set_codex_homes clears the inherited one.
    scrub_credentials(command);
    for (auto& argument : app_server_arguments(store)) command.add_argument(std::move(argument));
    if (auto homes = set_codex_homes(command, codex_home, sqlite_home); !homes) return fail(homes.error());
    return command;
}

}  // namespace wrenfold::codex_app_server
