#pragma once

// The registry of the Codex command-line sessions this system launched: one private receipt
// file per session in a private folder, and one lock that every reader and writer of that folder
// takes. The folder is the only state; every operation reads it afresh.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex_cli_sessions/errors.h"
#include "common/result.h"
#include "platform/processes.h"
#include "platform/terminal.h"

namespace wrenfold::codex_cli_sessions {

inline constexpr std::uint16_t receipt_schema_version = 3;
inline constexpr std::string_view receipt_owner = "vellumgate-codex-cli";
inline constexpr std::uint64_t max_receipt_bytes = 16'384;
inline constexpr std::size_t max_receipt_files = 64;
inline constexpr std::size_t session_id_length = 64;
inline constexpr std::size_t max_start_signature_bytes = 128;

// A receipt in its current form (schema version 3, the only one written).
struct CodexCliSessionReceipt {
    std::uint16_t schema_version = receipt_schema_version;
    std::string owner{receipt_owner};
    std::string session_id;  // 64 lowercase hexadecimal digits
    std::int32_t pid = 0;
    std::int32_t process_group_id = 0;
    std::string tty;
    std::string process_start_signature;
    std::uint64_t terminal_window_id = 0;
    std::uint32_t terminal_tab_index = 0;
    std::filesystem::path cwd;
    std::filesystem::path codex_home;
    std::filesystem::path sqlite_home;
    std::optional<std::string> resume_thread_id;
    bool yolo = false;

    friend bool operator==(const CodexCliSessionReceipt&, const CodexCliSessionReceipt&) = default;
};

// The result of a load: accepted receipts in file-name order, and how many files were refused.
struct LoadedReceipts {
    std::vector<CodexCliSessionReceipt> receipts;
    std::uint64_t rejected = 0;
};

// What observing a receipt's process gave.
struct ProcessObservation {
    std::optional<platform::ProcessIdentity> identity;  // absent when gone or not inspectable
    std::optional<pid_t> foreground_process_group;  // of the receipt's terminal
    bool process_exists = false;
};

enum class ReceiptOwnership { Owned, Exited, Reused, Unverified };

// The registry's lock. It guards no data; it serialises every sequence that reads or changes the
// folder. A holder that leaves by an exception poisons it, and every later holder then treats
// the registry as unavailable, since the folder may be half changed.
class RegistryLock {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

    private:
        friend class RegistryLock;
        Guard(RegistryLock& lock, std::unique_lock<std::mutex> held) noexcept;
        RegistryLock* m_lock;
        std::unique_lock<std::mutex> m_held;
        int m_uncaught;
    };

    // `RegistryUnavailable` when poisoned (the mutex is released again at once).
    [[nodiscard]] Result<Guard, CodexCliSessionError> acquire();
    [[nodiscard]] bool poisoned() const noexcept;

private:
    std::mutex m_mutex;
    // Set only while m_mutex is held; atomic so that `poisoned()` needs no lock, since a caller
    // holding a guard may ask it.
    std::atomic<bool> m_poisoned{false};
};

// A cheap copyable handle: the canonical root, the shared lock and the terminal layer sessions
// are launched through. Copies share all three.
class CodexCliSessionRegistry {
public:
    // Prepares the folder (created with its parents when missing, forced to 0700, and then its
    // canonical path must be a 0700 directory of ours); any failure is `RegistryUnavailable`.
    // Sessions run on the private tmux server in "codex-cli-terminal" beside the folder.
    [[nodiscard]] static Result<CodexCliSessionRegistry, CodexCliSessionError> from_root(
        const std::filesystem::path& root);
    [[nodiscard]] static Result<CodexCliSessionRegistry, CodexCliSessionError> from_root(
        const std::filesystem::path& root, platform::TerminalLayer terminal);

    [[nodiscard]] const std::filesystem::path& root() const noexcept { return m_root; }
    [[nodiscard]] RegistryLock& lock() const noexcept { return *m_lock; }
    [[nodiscard]] const platform::TerminalLayer& terminal() const noexcept { return *m_terminal; }

    // The caller holds the lock for these three.
    [[nodiscard]] static LoadedReceipts load_receipts(const std::filesystem::path& root);
    // Deletes "<session_id>.json" only when it is a private receipt file; the id's form is checked
    // before any path is built from it. A missing file is `RegistryUnavailable`.
    [[nodiscard]] static Result<void, CodexCliSessionError> remove_receipt(const std::filesystem::path& root,
                                                                           std::string_view session_id);
    // Validates, serialises and stores a new receipt with create-new semantics, flushed.
    [[nodiscard]] static Result<void, CodexCliSessionError> write_receipt(const std::filesystem::path& root,
                                                                          const CodexCliSessionReceipt& receipt);

private:
    CodexCliSessionRegistry(std::filesystem::path root, std::shared_ptr<RegistryLock> lock,
                            std::shared_ptr<const platform::TerminalLayer> terminal)
        : m_root(std::move(root)), m_lock(std::move(lock)), m_terminal(std::move(terminal)) {}
    std::filesystem::path m_root;
    std::shared_ptr<RegistryLock> m_lock;  // shared by every copy, across threads
    std::shared_ptr<const platform::TerminalLayer> m_terminal;
};

// Opens the folder read-only and flushes it; `RegistryUnavailable` on any failure.
[[nodiscard]] Result<void, CodexCliSessionError> sync_private_root(const std::filesystem::path& root);

// The receipt rules, in the order of the fields; the first failure is `RegistryUnavailable`.
[[nodiscard]] Result<void, CodexCliSessionError> validate_receipt(const CodexCliSessionReceipt& receipt);

// 64 lowercase hexadecimal digits.
[[nodiscard]] bool valid_session_id(std::string_view text) noexcept;

// 36 bytes in the 8-4-4-4-12 layout of hexadecimal digits of either case.
[[nodiscard]] bool valid_resume_thread_id(std::string_view text) noexcept;

// The compact JSON of a receipt, keys in their fixed order; nothing when a path is not UTF-8.
[[nodiscard]] std::optional<std::string> serialize_receipt(const CodexCliSessionReceipt& receipt);

// Parses a receipt file's text in any of the three schema versions into the current form
// (versions 1 and 2 converted); nothing for text breaking the format. Not validated.
[[nodiscard]] std::optional<CodexCliSessionReceipt> parse_receipt(std::string_view text);

// Whether the observed process is the receipt's session.
[[nodiscard]] ReceiptOwnership classify_ownership(const CodexCliSessionReceipt& receipt,
                                                  const ProcessObservation& observation);

}  // namespace wrenfold::codex_cli_sessions
