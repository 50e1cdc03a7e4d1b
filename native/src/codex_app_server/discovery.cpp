/*
 * Finds a `codex` executable, decides whether it may be run, asks it for its version and turns the
 * outcome into a launch, an error or a sentence for the user. A candidate path passes from the
 * search list through the trust test, which makes it canonical, to the version check and the
 * comparison with the supported versions. The version check executes the file, so the trust test
 * has to come first; `verify_codex_executable_version` leaves that to its caller. The launching
 * and the describing functions share the same private helpers, so they reach the same verdict and
 * differ only in how much of the reason they keep. No state is held between calls.
 */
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

// An unset, empty or relative value gives nothing; an empty path is not absolute, so it needs no
// test of its own.
std::optional<std::filesystem::path> absolute_directory(const Environment& environment, std::string_view name) {
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    std::filesystem::path directory(found->second);
    if (!directory.is_absolute()) return std::nullopt;
    return directory;
}

// The `error_code` overload makes a missing or unreadable path a plain false, so the search moves
// on to the next candidate instead of throwing.
bool regular_file_exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

bool is_ascii_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The canonical path, or why the candidate is not run.
Result<std::filesystem::path, std::string_view> trust_codex_executable(const std::filesystem::path& candidate) {
    // A relative path would be resolved against the working directory, which is not a place
    // we chose to run programs from.
    if (!candidate.is_absolute()) return fail(std::string_view("it is not an absolute path"));
    std::error_code error;
    // The tests below and the later run use this resolved path, so they concern the file at the
    // end of the links and not a link that could point elsewhere.
    auto canonical = std::filesystem::canonical(candidate, error);
    if (error) return fail(std::string_view("its links do not resolve"));
    struct stat target {};
    if (::stat(canonical.c_str(), &target) != 0) return fail(std::string_view("it cannot be examined"));
    if (!S_ISREG(target.st_mode)) return fail(std::string_view("it is not a regular file"));
    // 022 is the write bit of the group and of others: mode 0755 leaves 0 and passes, 0775 leaves
    // 020 and is refused.
    if ((target.st_mode & 022) != 0) return fail(std::string_view("others than its owner may change it"));
    if (target.st_uid != 0) {
        struct stat own {};
        // The comparison is with the owner of this program's file, not with the user running it.
        // Where this link cannot be examined, only a file of the super-user passes.
        if (::stat("/proc/self/exe", &own) != 0) return fail(std::string_view("its owner cannot be compared"));
        if (target.st_uid != own.st_uid) {
            return fail(std::string_view("it belongs to another user than the super-user or this program's owner"));
        }
    }
    return canonical;
}

// What `--version` printed after the prefix, or why it printed nothing usable.
struct VersionOutput {
    // When this is set, `version` is empty. When it is not, `version` is whatever followed the
    // prefix, supported or not.
    std::optional<CodexAppServerError> error;
    std::string version;
};

// Executes the file, so the caller must have passed it through the trust test. It does not consult
// the supported list: `describe_codex_installation` needs the text of an unsupported version to
// name it.
VersionOutput run_version_check(const std::filesystem::path& executable, std::chrono::milliseconds timeout,
                                const Environment& parent) {
    ChildCommand command(executable, parent);
    if (auto installed = install_executable_runtime_path(command, executable); !installed) {
        return {installed.error(), {}};
    }
    command.add_argument("--version");
    scrub_runtime_injection(command);
    scrub_credentials(command);

    auto run = common::run_captured(command, timeout, max_version_output_bytes);
    if (!run) {
        // A failed start and a missed deadline stay distinct because the description words them
        // differently. A new `ChildError` value needs a case here, since leaving the switch would
        // go on to read `run->exit` without a result.
        switch (run.error()) {
            case common::ChildError::StartFailed: return {CodexAppServerError::Launch, {}};
            case common::ChildError::TimedOut: return {CodexAppServerError::Timeout, {}};
            case common::ChildError::WaitFailed:
            case common::ChildError::OutputTooLarge: return {CodexAppServerError::Protocol, {}};
        }
    }
    // A failed exit is refused even when the output looks right.
    if (!run->exit.success()) return {CodexAppServerError::Protocol, {}};
    const auto trimmed = common::trim_white_space(run->output);
    // "codex-cli 0.144.6" and a newline is trimmed, then loses the 10 characters of the prefix and
    // leaves "0.144.6".
    if (!trimmed || !trimmed->starts_with(codex_version_prefix)) return {CodexAppServerError::Protocol, {}};
    return {std::nullopt, std::string(trimmed->substr(codex_version_prefix.size()))};
}

// The whole text must match: "0.144.5" and "0.144.6-beta" are both refused, with no ordering or
// range of versions.
bool is_supported_version(std::string_view version) {
    return std::find(supported_codex_versions.begin(), supported_codex_versions.end(), version) !=
           supported_codex_versions.end();
}

// A version as another Codex may print it: short, of digits, letters, dots, pluses and dashes.
bool is_showable_version(std::string_view version) {
    // The empty text is tested separately because `all_of` is true for an empty range.
    return !version.empty() && version.size() <= 64 && std::all_of(version.begin(), version.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
               c == '-';
    });
}

// A path for a line of text: control characters would break the line or fake another.
std::string shown_path(const std::filesystem::path& path) {
    std::string text = path.string();
    if (text.size() > 512) text = text.substr(0, 512) + "\u2026";
    for (char& c : text) {
        // Where `char` is signed, a UTF-8 byte such as 0xE2 is negative and would count as below
        // 0x20. The cast keeps such bytes, including those of the ellipsis just added.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return text;
}

}  // namespace

// Only builds paths and looks at no file, so it can be called again to report where a missing
// Codex was sought. Duplicates stay in the list.
std::vector<std::filesystem::path> codex_search_locations(const Environment& environment) {
    std::vector<std::filesystem::path> places;
    if (const auto home = absolute_directory(environment, "HOME")) places.push_back(*home / ".local/bin/codex");
    for (const auto fixed : fixed_candidates) places.emplace_back(fixed);
    if (const auto local_app_data = absolute_directory(environment, "LOCALAPPDATA")) {
        places.push_back(*local_app_data / "Programs/OpenAI/Codex/bin/codex.exe");
    }
    if (const auto path = environment.find("PATH"); path != environment.end()) {
        std::string_view list = path->second;
        while (true) {
            const auto end = list.find(':');
            const std::filesystem::path directory(list.substr(0, end));
            // An empty entry means the working directory, as does any relative one; a program
            // found there is whatever the current folder happens to hold.
            if (directory.is_absolute()) places.push_back(directory / "codex");
            // The last entry has been handled by now. The loop must stop before the next line,
            // where `npos + 1` wraps to 0 and would remove nothing, repeating the entry forever.
            // "/a::/b" yields "/a", an empty entry that is skipped, and "/b".
            if (end == std::string_view::npos) break;
            list.remove_prefix(end + 1);
        }
    }
    return places;
}

std::filesystem::path discover_codex_executable(const Environment& environment) {
    for (auto& candidate : codex_search_locations(environment)) {
        if (regular_file_exists(candidate)) return std::move(candidate);
    }
    // This relative name marks a failed search. The trust test refuses it as not absolute, and
    // `describe_codex_installation` compares against it.
    return "codex";
}

std::filesystem::path discover_codex_executable() { return discover_codex_executable(current_environment()); }

// Drops the reason for a refusal; `describe_codex_installation` calls the private function
// directly to keep it.
std::optional<std::filesystem::path> trusted_codex_executable(const std::filesystem::path& candidate) {
    auto trusted = trust_codex_executable(candidate);
    if (!trusted) return std::nullopt;
    return std::move(*trusted);
}

Result<std::string, CodexAppServerError> verify_codex_executable_version(const std::filesystem::path& executable,
                                                                         std::chrono::milliseconds timeout,
                                                                         const Environment& parent) {
    auto output = run_version_check(executable, timeout, parent);
    if (output.error) return fail(*output.error);
    // An unsupported version gives the same error as unreadable output; only the description tells
    // the two apart.
    if (!is_supported_version(output.version)) return fail(CodexAppServerError::Protocol);
    return std::move(output.version);
}

Result<std::string, CodexAppServerError> verify_codex_executable_version(const std::filesystem::path& executable,
                                                                         std::chrono::milliseconds timeout) {
    return verify_codex_executable_version(executable, timeout, current_environment());
}

// The same environment serves the search and the child that prints its version. A search that
// finds nothing ends as `Launch`, because the bare name fails the trust test.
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

// "name/ 0.144.6 (Linux)" gives "0.144.6". The result is a view into `user_agent`, so that text
// must outlive it.
std::optional<std::string_view> primary_product_version(std::string_view user_agent) {
    const auto slash = user_agent.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    // With the slash as the last character this is empty, and the length test below returns
    // nothing.
    auto rest = user_agent.substr(slash + 1);
    while (!rest.empty() && is_ascii_white_space(rest.front())) rest.remove_prefix(1);
    std::size_t length = 0;
    while (length < rest.size() && !is_ascii_white_space(rest[length])) ++length;
    if (length == 0) return std::nullopt;
    return rest.substr(0, length);
}

// `timeout` bounds the version check only. The first step to fail ends the preparation, and its
// error is returned.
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
    // The moves wait until here because `app_server_command` still reads the trusted path above.
    return AppServerLaunch{std::move(*trusted), std::move(*version), std::move(*command)};
}

// Stops at the first failure and records it in `problem`; `None` remains only when all the steps
// have passed.
CodexInstallation describe_codex_installation(const Environment& environment, std::chrono::milliseconds timeout) {
    CodexInstallation installation;
    installation.path = discover_codex_executable(environment);
    // A found candidate is absolute, so it cannot equal this bare name.
    if (installation.path == "codex") {
        installation.problem = CodexInstallationProblem::NotFound;
        installation.searched = codex_search_locations(environment);
        return installation;
    }
    auto trusted = trust_codex_executable(installation.path);
    if (!trusted) {
        installation.problem = CodexInstallationProblem::Untrusted;
        installation.detail = trusted.error();
        return installation;
    }
    // Up to here the path is the one discovered, which a refusal shows; from here on it is the
    // canonical one, which is also the one executed.
    installation.path = std::move(*trusted);
    auto output = run_version_check(installation.path, timeout, environment);
    if (output.error) {
        installation.problem = CodexInstallationProblem::NoVersion;
        switch (*output.error) {
            case CodexAppServerError::Launch: installation.detail = "it could not be run"; break;
            case CodexAppServerError::Timeout: installation.detail = "it did not tell its version in time"; break;
            default: installation.detail = "it printed no Codex version"; break;
        }
        return installation;
    }
    // This text comes from the program's own output and ends up in a message, so it is tested
    // before it is stored.
    if (!is_showable_version(output.version)) {
        installation.problem = CodexInstallationProblem::NoVersion;
        installation.detail = "it printed no Codex version";
        return installation;
    }
    // Stored before the supported test so that the message about an unsupported version can name
    // it.
    installation.version = std::move(output.version);
    if (!is_supported_version(*installation.version))
        installation.problem = CodexInstallationProblem::UnsupportedVersion;
    return installation;
}

CodexInstallation describe_current_codex_installation() {
    return describe_codex_installation(current_environment(), default_version_timeout);
}

// A problem of the installation outranks `failure`, which is looked at only when `problem` is
// `None`.
std::optional<std::string> codex_problem_text(const CodexInstallation& installation,
                                              std::optional<CodexAppServerError> failure) {
    const std::string path = shown_path(installation.path);
    switch (installation.problem) {
        case CodexInstallationProblem::NotFound: {
            // PATH often names a folder twice or one of the fixed ones again.
            std::vector<std::string> folders;
            for (const auto& place : installation.searched) {
                auto folder = shown_path(place.parent_path());
                // Compares the texts as shown and keeps the first occurrence, so the order of the
                // search is preserved. A PATH of "/usr/bin:/usr/local/bin" adds nothing to the
                // fixed folders.
                if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
            }
            std::string text = "Codex was not found: looked in ";
            for (std::size_t i = 0; i < folders.size(); ++i) {
                // Three folders read "a, b and c": a comma before the second, "and" before the
                // last.
                if (i > 0) text += i + 1 == folders.size() ? " and " : ", ";
                text += folders[i];
            }
            return text;
        }
        case CodexInstallationProblem::Untrusted: return "Codex at " + path + " is not run: " + installation.detail;
        case CodexInstallationProblem::NoVersion: return "Codex at " + path + " cannot be used: " + installation.detail;
        case CodexInstallationProblem::UnsupportedVersion: {
            std::string text = "Codex " + installation.version.value_or("") + " was found at " + path +
                               "; this version of Wrenfold works with Codex ";
            for (std::size_t i = 0; i < supported_codex_versions.size(); ++i) {
                if (i > 0) text += i + 1 == supported_codex_versions.size() ? " and " : ", ";
                text += supported_codex_versions[i];
            }
            return text;
        }
        case CodexInstallationProblem::None: break;
    }
    if (!failure) return std::nullopt;
    const std::string found = "Codex " + installation.version.value_or("") + " at " + path;
    // A signed-out account has its own wording because the user can remedy it; other failures use
    // the protocol's display text.
    if (*failure == CodexAppServerError::NoAccount) return found + " is signed out: sign in to Codex to use it";
    return found + " could not be used: " + std::string(codex_protocol::display_text(*failure));
}

// Has a line for a usable installation too, where `codex_problem_text` returns nothing.
std::string codex_status_line(const CodexInstallation& installation, std::optional<CodexAppServerError> failure) {
    if (auto problem = codex_problem_text(installation, failure)) return "wrenfold: " + *problem;
    return "wrenfold: Codex " + installation.version.value_or("") + " at " + shown_path(installation.path);
}

}  // namespace wrenfold::codex_app_server
