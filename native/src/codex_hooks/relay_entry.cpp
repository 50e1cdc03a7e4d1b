/*
 * Takes one hook event per process from the command line to the lifecycle store. Options are
 * parsed without touching the file system, then bound to the install receipt and the current hooks
 * configuration, and only after that is standard input read and ingested. Parsing, binding and
 * reading each give an empty optional on refusal, which the entry function turns into an exit code
 * without the reason. The store is opened at the canonical path that binding checked, not at the
 * text of the option.
 */
#include "codex_hooks/relay_entry.h"

#include "codex_hooks/hook_config.h"
#include "codex_hooks/lifecycle_store.h"
#include "codex_hooks/private_state.h"
#include "codex_hooks/settings_manager.h"
#include "common/hex.h"
#include "common/utf8.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace wrenfold::codex_hooks {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view relay_argument = "codex-hook-relay";
constexpr std::size_t max_event_bytes = 65'536;

std::optional<fs::path> running_executable() {
    std::array<char, 4096> buffer{};
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    // `readlink` cuts a long target without an error and adds no NUL, so a result that fills the
    // buffer may be incomplete: 4,095 bytes are accepted, 4,096 are refused.
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
    return fs::path(std::string(buffer.data(), static_cast<std::size_t>(length)));
}

bool same_components(const fs::path& left, const fs::path& right) {
    auto strip = [](const fs::path& path) {
        fs::path normal = path.lexically_normal();
        // Normalising keeps a trailing slash, so "/a/./b/" becomes "/a/b/" and its parent "/a/b",
        // equal to a plain "/a/b". The root has no file name either and is left as it is. Links
        // are not resolved.
        if (!normal.empty() && !normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
        return normal;
    };
    return strip(left) == strip(right);
}

// At most one byte more than an event may hold, so an oversized input is told apart.
std::optional<std::string> read_event() {
    std::string input;
    std::array<char, 8192> buffer{};
    // An event of exactly 65,536 bytes needs one more read: end of input accepts it, a further
    // byte refuses it.
    while (input.size() <= max_event_bytes) {
        const ssize_t got = read(STDIN_FILENO, buffer.data(), buffer.size());
        if (got == 0) break;
        if (got < 0) {
            // A signal arrived before any data was read, so nothing is lost by trying again.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        input.append(buffer.data(), static_cast<std::size_t>(got));
    }
    if (input.empty() || input.size() > max_event_bytes) return std::nullopt;
    return input;
}

}  // namespace

std::optional<CodexHookRelayInvocation> parse_codex_hook_relay_options(std::span<char* const> arguments) {
    std::optional<std::string> owner;
    std::optional<std::string> store;
    std::optional<std::string> receipt;
    // Element 0 is the program and element 1 the relay word, which the entry function has already
    // compared.
    for (std::size_t i = 2; i < arguments.size(); ++i) {
        const std::string_view argument(arguments[i]);
        if (!common::is_valid_utf8(argument)) return std::nullopt;
        std::optional<std::string>* slot = nullptr;
        std::string_view prefix;
        if (argument.starts_with(relay_owner_option)) {
            slot = &owner;
            prefix = relay_owner_option;
        } else if (argument.starts_with(relay_store_option)) {
            slot = &store;
            prefix = relay_store_option;
        } else if (argument.starts_with(relay_receipt_option)) {
            slot = &receipt;
            prefix = relay_receipt_option;
        } else {
            return std::nullopt;
        }
        // An option with an empty value still fills its slot, so repeating it is refused too.
        if (slot->has_value()) return std::nullopt;
        *slot = std::string(argument.substr(prefix.size()));
    }
    if (!owner || !common::is_hex_token(*owner, owner_token_bytes) || !store || !receipt) return std::nullopt;
    CodexHookRelayInvocation invocation{*owner, fs::path(*store), fs::path(*receipt)};
    if (!valid_absolute_bound_path(invocation.store) || !valid_absolute_bound_path(invocation.receipt)) {
        return std::nullopt;
    }
    if (same_components(invocation.store, invocation.receipt)) return std::nullopt;
    return invocation;
}

std::optional<fs::path> bind_codex_hook_relay(const CodexHookRelayInvocation& invocation, const fs::path& executable) {
    // The reader binds the receipt to its own canonical path already, so that path is not
    // resolved a second time here.
    const auto receipt = read_codex_hook_install_receipt(invocation.receipt);
    if (!receipt) return std::nullopt;
    // The receipt records canonical paths, so both sides must be resolved before they are compared
    // as text; a link to the same file would otherwise not match.
    const auto canonical_exe = common::canonical_executable(executable);
    const auto canonical_store = common::canonical_candidate(invocation.store);
    if (!canonical_exe || !canonical_store) return std::nullopt;
    if (receipt->marker != invocation.owner) return std::nullopt;
    if (receipt->executable_path != canonical_exe->string() || receipt->store_path != canonical_store->string()) {
        return std::nullopt;
    }
    // The receipt reader has matched the recorded command against the recorded paths. Here it is
    // built again from this process's executable, store and token.
    const auto command = build_codex_hook_relay_command(*canonical_exe, *canonical_store,
                                                        fs::path(receipt->receipt_path), invocation.owner);
    if (!command || *command != receipt->relay_command) return std::nullopt;
    const fs::path hooks_config(receipt->hooks_config_path);
    const auto config = read_hook_config(hooks_config);
    if (!config) return std::nullopt;
    const auto binding = canonical_config_binding(hooks_config, config->existed);
    if (!binding || binding->string() != receipt->hooks_config_path) return std::nullopt;
    // `Absent` and `Mixed` both end the relay, so once the hooks are removed or altered no event
    // is stored.
    if (semantic_ownership(config->value, receipt->relay_command) != HookOwnership::Owned) return std::nullopt;
    // Taking the store lock requires a location that has passed this check.
    if (!common::validate_private_location(*canonical_store)) return std::nullopt;
    return *canonical_store;
}

std::optional<int> run_codex_hook_relay_from_process(std::span<char* const> arguments, const common::WallClock& clock) {
    const bool is_relay = arguments.size() >= 2 && std::string_view(arguments[1]) == relay_argument;
    const auto executable = running_executable();
    // A failed lookup ends only a relay; an ordinary start gets nothing and carries on.
    if (!executable) return is_relay ? std::optional<int>(relay_exit_failure) : std::nullopt;
    // An event stamped 0 is refused, so a clock at or before 1970 reads as 1.
    const std::uint64_t now = std::max<std::uint64_t>(common::unix_ms_now(clock), 1);
    if (!is_relay) return std::nullopt;

    // Nothing is ever written on standard output or error: Codex reads text on standard error
    // with exit code 2 as a request to block the tool call.
    const auto invocation = parse_codex_hook_relay_options(arguments);
    if (!invocation) return relay_exit_bad_arguments;
    const auto store_path = bind_codex_hook_relay(*invocation, *executable);
    if (!store_path) return relay_exit_failure;
    const auto input = read_event();
    if (!input) return relay_exit_failure;
    const CodexHookStore store(*store_path);
    // The stamp from the start serves as both times, so the time spent binding and waiting for
    // input adds nothing to the event's age.
    const auto outcome = store.ingest(*input, now, now);
    // An ignored event, such as a duplicate, is also a successful outcome and exits with 0; only
    // an error gives 1.
    return outcome ? relay_exit_stored : relay_exit_failure;
}

}  // namespace wrenfold::codex_hooks
