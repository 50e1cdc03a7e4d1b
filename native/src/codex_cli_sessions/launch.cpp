/*
 * Opens a Codex session in a terminal, waits until the process in front there proves to be that
 * session, and saves a receipt for it. The proof rests on a fresh session id, which is handed to
 * the terminal layer and then looked for in the process's environment together with the two home
 * directories. Resuming a thread wraps these steps in the registry lock and first checks every
 * saved receipt, so that a thread already open in an owned session is not opened again. A failure
 * at one step ends the launch with an error and skips the later steps.
 */
#include "codex_cli_sessions/launch.h"

#include <sys/stat.h>

#include <charconv>
#include <thread>
#include <vector>

#include "codex_app_server/codex_app_server.h"
#include "codex_cli_sessions/ownership.h"
#include "common/entropy.h"
#include "common/utf8.h"

namespace wrenfold::codex_cli_sessions {

namespace {

// A fixed ASCII set, so the result depends neither on the locale nor on whether char is signed.
bool white_space(char character) {
    return character == ' ' || character == '\t' || character == '\n' || character == '\r' || character == '\f' ||
           character == '\v';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && white_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && white_space(text.back())) text.remove_suffix(1);
    return text;
}

// Decimal digits with an optional leading "+", not 0, within the type.
template <typename Number>
std::optional<Number> positive_decimal(std::string_view text) {
    // The number parser does not accept a plus sign, so one is removed here; a second one fails
    // the digit check below.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up and the value must fit the type. For 32 bits "+12" gives 12,
    // while "12x", "0" and "4294967296" give nothing.
    if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

// Halved because each random byte is spelled with two hex digits.
std::optional<std::string> new_session_id() { return common::random_hex_token(session_id_length / 2); }

bool variable_is(const platform::ProcessIdentity& identity, std::string_view name, std::string_view value) {
    // A missing variable counts as a mismatch, just like a different value.
    const auto found = identity.environment.find(name);
    return found != identity.environment.end() && found->second == value;
}

}  // namespace

std::optional<std::filesystem::path> canonical_directory(const std::filesystem::path& path) {
    struct stat status {};
    // Looks at the path itself without following a link in its last component; links in the parent
    // directories are allowed and resolved below.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    if (error) return std::nullopt;
    return canonical;
}

Result<TerminalReceipt, CodexCliSessionError> parse_terminal_receipt(std::string_view text) {
    text = trim(text);
    std::vector<std::string_view> fields;
    while (true) {
        const auto tab = text.find('\t');
        // Without a further tab the search gives npos, and the substring is then the whole rest,
        // so the last field is kept too. Empty fields are kept as well, so two tabs in a row shift
        // nothing and fail later as a missing number.
        fields.push_back(text.substr(0, tab));
        if (tab == std::string_view::npos) break;
        text.remove_prefix(tab + 1);
    }
    if (fields.size() != 4 || fields[0] != platform::terminal_reply_tag) {
        return fail(CodexCliSessionError::InvalidTerminalReceipt);
    }
    const auto window = positive_decimal<std::uint64_t>(fields[1]);
    const auto tab = positive_decimal<std::uint32_t>(fields[2]);
    if (!window || !tab || !platform::valid_terminal_path(fields[3])) {
        return fail(CodexCliSessionError::InvalidTerminalReceipt);
    }
    // The terminal path is copied because the fields only point into the caller's text.
    return TerminalReceipt{*window, *tab, std::string(fields[3])};
}

std::string terminal_title(const std::filesystem::path& working_directory) {
    // The last component is empty for "/" and for a path ending in a slash, so both get the
    // fallback title; "/work/app" gives "Codex — app".
    const std::string name = working_directory.filename().string();
    const bool usable = !name.empty() && common::is_valid_utf8(name);
    return "Codex \u2014 " + (usable ? name : std::string("Project"));
}

Result<TerminalReceipt, CodexCliSessionError> launch_terminal(
    const platform::TerminalLayer& layer, const std::filesystem::path& working_directory,
    const std::filesystem::path& codex_home, const std::filesystem::path& sqlite_home, std::string_view session_id,
    const std::optional<std::string>& thread_id, bool yolo, std::optional<pid_t> predecessor, SessionWindow* window) {
    // Looked up before anything is opened, so a missing program leaves no terminal behind.
    auto codex = codex_app_server::trusted_current_codex_executable(layer.environment);
    if (!codex) return fail(CodexCliSessionError::TerminalLaunchFailed);

    platform::TerminalLaunchRequest request;
    request.working_directory = working_directory;
    request.title = terminal_title(working_directory);
    request.codex_home = codex_home;
    request.sqlite_home = sqlite_home;
    request.session_id = std::string(session_id);
    // A launch without a thread is passed on as an empty id.
    request.thread_id = thread_id.value_or(std::string());
    request.yolo = yolo;
    request.predecessor = predecessor;
    request.codex_executable = *codex;
    auto launched = platform::launch_terminal_session(layer, request);
    if (!launched) return fail(CodexCliSessionError::TerminalLaunchFailed);
    if (!common::is_valid_utf8(launched->reply)) return fail(CodexCliSessionError::InvalidTerminalReceipt);
    // Filled before the reply is parsed, so the caller can learn about the window even when the
    // receipt turns out to be invalid.
    if (window != nullptr) *window = SessionWindow{launched->window_opened, std::move(launched->attach_command)};
    return parse_terminal_receipt(launched->reply);
}

Result<platform::ProcessIdentity, CodexCliSessionError> wait_for_owned_process(const TerminalReceipt& terminal,
                                                                               const std::filesystem::path& codex_home,
                                                                               const std::filesystem::path& sqlite_home,
                                                                               std::string_view session_id,
                                                                               const common::SteadyClock& clock) {
    const std::string codex_home_text = common::lossy_utf8(codex_home.native());
    const std::string sqlite_home_text = common::lossy_utf8(sqlite_home.native());
    const auto started = clock.now();
    while (true) {
        // The time is taken before the look, so at least one look is made, and a slow one is not
        // cut off. If a look begun at 4,990 ms finds nothing, another follows after the pause;
        // that one is late, may still succeed, and is the last.
        const bool late = clock.now() - started >= owned_process_wait;
        if (const auto group = platform::terminal_foreground_group(terminal.tty)) {
            if (auto identity = platform::inspect_process(*group)) {
                // All conditions must hold at once. For foreground group 4100, the process must
                // have pid 4100 and lead group 4100 on this terminal. The session id is new for
                // each launch, so a process of an earlier session on the same terminal does not
                // match.
                const bool accepted = identity->pid == *group && identity->process_group_id == *group &&
                                      identity->tty == terminal.tty &&
                                      variable_is(*identity, "VELLUMGATE_CLI_SESSION_ID", session_id) &&
                                      variable_is(*identity, "CODEX_HOME", codex_home_text) &&
                                      variable_is(*identity, "CODEX_SQLITE_HOME", sqlite_home_text);
                if (accepted) return std::move(*identity);
            }
        }
        if (late) return fail(CodexCliSessionError::ProcessUnverified);
        std::this_thread::sleep_for(process_poll_interval);
    }
}

Result<CodexCliSessionReceipt, CodexCliSessionError> launch_and_register(
    const CodexCliSessionRegistry& registry, const std::filesystem::path& working_directory,
    const std::filesystem::path& codex_home, const std::filesystem::path& sqlite_home, std::string_view thread_id,
    bool yolo, std::optional<pid_t> predecessor, SessionWindow* window) {
    // Created before the terminal opens, as the same id goes into the launch, the proof and the
    // receipt.
    const auto session_id = new_session_id();
    if (!session_id) return fail(CodexCliSessionError::RegistryUnavailable);
    auto terminal = launch_terminal(registry.terminal(), working_directory, codex_home, sqlite_home, *session_id,
                                    std::string(thread_id), yolo, predecessor, window);
    if (!terminal) return fail(terminal.error());
    // A process that is not proven ours is left alone, its terminal open.
    auto identity = wait_for_owned_process(*terminal, codex_home, sqlite_home, *session_id);
    if (!identity) return fail(identity.error());

    CodexCliSessionReceipt receipt;
    receipt.session_id = *session_id;
    // The process facts come from the inspected identity, while the window and tab come from the
    // terminal's reply.
    receipt.pid = identity->pid;
    receipt.process_group_id = identity->process_group_id;
    receipt.tty = identity->tty;
    receipt.process_start_signature = identity->start_signature;
    receipt.terminal_window_id = terminal->window_id;
    receipt.terminal_tab_index = terminal->tab_index;
    receipt.cwd = working_directory;
    receipt.codex_home = codex_home;
    receipt.sqlite_home = sqlite_home;
    receipt.resume_thread_id = std::string(thread_id);
    receipt.yolo = yolo;
    if (!CodexCliSessionRegistry::write_receipt(registry.root(), receipt)) {
        // Without its receipt the session could never be proven ours again.
        (void)terminate_owned(receipt);
        // The caller gets the registry error whether or not the session could be stopped.
        return fail(CodexCliSessionError::RegistryUnavailable);
    }
    return receipt;
}

Result<SessionWindow, CodexCliSessionError> launch_resume_with_options(
    const CodexCliSessionRegistry& registry, const std::filesystem::path& working_directory, std::string_view thread_id,
    const std::filesystem::path& codex_home, const std::filesystem::path& sqlite_home, bool yolo) {
    if (!valid_resume_thread_id(thread_id)) return fail(CodexCliSessionError::RegistryUnavailable);
    // The guard lives until the function returns, so the checks, the removals and the launch
    // happen under one hold of the lock.
    auto guard = registry.lock().acquire();
    if (!guard) return fail(guard.error());

    const auto directory = canonical_directory(working_directory);
    const auto home = canonical_directory(codex_home);
    const auto sqlite = canonical_directory(sqlite_home);
    // The canonical paths found here are used for the launch, the environment check and the
    // receipt.
    if (!directory || !home || !sqlite) return fail(CodexCliSessionError::RegistryUnavailable);

    const auto loaded = CodexCliSessionRegistry::load_receipts(registry.root());
    // One unreadable receipt is enough to refuse, since it might belong to a running session with
    // this very thread.
    if (loaded.rejected != 0) return fail(CodexCliSessionError::OwnershipUnverified);
    // Holds pointers into the loaded receipts, which stay unchanged until the function ends.
    // Removal waits until all are classified, so a refusal in the loop below deletes nothing.
    std::vector<const CodexCliSessionReceipt*> stale;
    for (const auto& receipt : loaded.receipts) {
        switch (classify_ownership(receipt, observe_receipt(receipt))) {
            case ReceiptOwnership::Unverified: return fail(CodexCliSessionError::OwnershipUnverified);
            case ReceiptOwnership::Owned:
                // An owned session with another thread does not stand in the way; only the same
                // thread refuses the launch.
                if (receipt.resume_thread_id == thread_id) return fail(CodexCliSessionError::RelaunchIncomplete);
                break;
            case ReceiptOwnership::Exited:
            case ReceiptOwnership::Reused: stale.push_back(&receipt); break;
        }
    }
    for (const auto* receipt : stale) {
        // The first failed removal ends the call before a terminal is opened; receipts removed
        // before it stay removed.
        if (auto removed = CodexCliSessionRegistry::remove_receipt(registry.root(), receipt->session_id); !removed) {
            return fail(removed.error());
        }
    }
    SessionWindow window;
    // No predecessor is given, as this launch replaces no running session.
    auto launched = launch_and_register(registry, *directory, *home, *sqlite, thread_id, yolo, std::nullopt, &window);
    if (!launched) return fail(launched.error());
    return window;
}

}  // namespace wrenfold::codex_cli_sessions
