/*
 * Builds, compares and prints the settings under which Codex runs for one account. Equality goes
 * field by field, with the two optional homes passed to `same_optional_path`, which has both paths
 * split into steps and compares the lists as text. The debug rendering, shared by the stream
 * operator, replaces the homes and the binding with a presence word, so a new sensitive field
 * needs the same treatment there. Nothing here opens a file or keeps state between calls.
 */
#include "codex_protocol/profile_spec.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace wrenfold::codex_protocol {

namespace {

constexpr std::string_view redacted = "[REDACTED]";
constexpr std::string_view absent_text = "absent";

// The components of `path` as `same_path_components` counts them.
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> components;
    if (!path.empty() && path.front() == '/') {
        components.emplace_back("/");
    }
    std::size_t start = 0;
    // `<=` lets an empty path or a trailing separator yield one last empty step, which is then
    // dropped; a `start` of size + 1 ends the loop. "/a//b/./" gives "/", "a", "b".
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view step = path.substr(start, end - start);
        // "./a" gives ".", "a" and so differs from "a", while "a/./b" equals "a/b". A ".." is kept
        // as an ordinary step, so "a/../b" differs from "b".
        const bool leading_relative_dot = step == "." && start == 0;
        if (!step.empty() && (step != "." || leading_relative_dot)) {
            components.push_back(step);
        }
        start = end + 1;
    }
    return components;
}

bool same_optional_path(const std::optional<std::filesystem::path>& left,
                        const std::optional<std::filesystem::path>& right) {
    // An absent home equals only another absent one, so it differs from a present but empty path.
    // Past this check both sides agree, and testing `left` alone is enough before both are
    // dereferenced.
    if (left.has_value() != right.has_value()) {
        return false;
    }
    return !left.has_value() || same_path_components(*left, *right);
}

}  // namespace

CodexProfileSpec CodexProfileSpec::current_companion() {
    auto account_id = domain::AccountId::create("codex-current");
    auto generation = domain::CredentialGeneration::create(1);
    if (!account_id || !generation) {
        // Both values are built in; failing here means the identifier rules were broken.
        std::fputs("static companion account id must be valid\n", stderr);
        std::abort();
    }
    return CodexProfileSpec{
        .account_id = std::move(*account_id),
        .label = "Current Codex account",
        .codex_home = std::nullopt,
        .sqlite_home = std::nullopt,
        .mode = domain::ProviderMode::CodexSystemCompanion,
        .credential_generation = *generation,
        .force_file_credentials_store = false,
        .principal_binding = {},
    };
}

CodexProfileSpec CodexProfileSpec::with_sqlite_home(CodexProfileSpec spec, std::filesystem::path sqlite_home) {
    if (spec.codex_home.has_value()) {
        spec.sqlite_home = std::move(sqlite_home);
    }
    return spec;
}

bool operator==(const CodexProfileSpec& left, const CodexProfileSpec& right) {
    return left.force_file_credentials_store == right.force_file_credentials_store &&
           left.account_id == right.account_id && left.label == right.label &&
           same_optional_path(left.codex_home, right.codex_home) &&
           same_optional_path(left.sqlite_home, right.sqlite_home) && left.mode == right.mode &&
           left.credential_generation == right.credential_generation &&
           left.principal_binding == right.principal_binding;
}

bool same_path_components(const std::filesystem::path& left, const std::filesystem::path& right) {
    // The component views point into the strings held by `left` and `right`, which outlive the
    // comparison.
    return path_components(left.native()) == path_components(right.native());
}

std::string debug_text(const CodexProfileSpec& spec) {
    const auto presence = [](bool present) { return std::string(present ? redacted : absent_text); };
    return "CodexProfileSpec { account_id: " + domain::debug_text(spec.account_id) +
           ", label: " + domain::quoted_text(spec.label) + ", codex_home: " + presence(spec.codex_home.has_value()) +
           ", sqlite_home: " + presence(spec.sqlite_home.has_value()) + ", mode: " + domain::debug_text(spec.mode) +
           ", credential_generation: " + domain::debug_text(spec.credential_generation) +
           ", force_file_credentials_store: " + (spec.force_file_credentials_store ? "true" : "false") +
           ", principal_binding: " + presence(spec.principal_binding.salt.has_value()) + " }";
}

std::ostream& operator<<(std::ostream& out, const CodexProfileSpec& spec) { return out << debug_text(spec); }

}  // namespace wrenfold::codex_protocol
