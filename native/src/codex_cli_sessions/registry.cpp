#include "codex_cli_sessions/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/hex.h"
#include "common/private_store.h"
#include "common/strict_json.h"
#include "common/utf8.h"

namespace wrenfold::codex_cli_sessions {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view receipt_extension = ".json";
constexpr std::uint32_t private_file_mode = 0600;

// The keys of the current schema version, in the order they are written. Each older version
// wrote a shorter start of the same list: version 1 stopped at "codex_home", version 2 at
// "sqlite_home".
constexpr std::array<std::string_view, 14> receipt_keys = {
    "schema_version",
    "owner",
    "session_id",
    "pid",
    "process_group_id",
    "tty",
    "process_start_signature",
    "terminal_window_id",
    "terminal_tab_index",
    "cwd",
    "codex_home",
    "sqlite_home",
    "resume_thread_id",
    "yolo",
};
constexpr std::span<const std::string_view> legacy_keys{receipt_keys.data(), 11};
constexpr std::span<const std::string_view> previous_keys{receipt_keys.data(), 12};
constexpr std::span<const std::string_view> current_keys{receipt_keys};
// The only key a version 3 reader lets be missing: older launches wrote no thread.
constexpr std::string_view optional_current_key = "resume_thread_id";

bool private_file_of_ours(const struct stat& info) noexcept {
    return S_ISREG(info.st_mode) && (info.st_mode & 07777) == private_file_mode && info.st_uid == ::geteuid();
}

// ---- Strict JSON reading ----

// The document and what the reader saw of repeated keys.
struct StrictDocument {
    Json value;
    bool duplicate_key = false;  // at any depth
    bool duplicate_schema_version = false;  // at the top level
};

// One JSON value and nothing after it but white space; nothing for broken text.
std::optional<StrictDocument> parse_document(std::string_view text) {
    if (!common::is_valid_utf8(text)) {
        return std::nullopt;
    }
    // A receipt is plain JSON text: a byte order mark is refused. Repeated keys are only noted
    // here, because an unknown schema version outranks them.
    constexpr common::JsonReadOptions options{
        .repeated_keys = common::RepeatedKeys::KeepLastAndReport,
        .byte_order_mark = common::ByteOrderMark::Refuse,
        .nul_byte = common::NulByte::Refuse,
        .max_depth = common::max_outside_json_depth,
    };
    auto read = common::read_json_document<Json>(text, options);
    if (!read) {
        return std::nullopt;
    }
    StrictDocument document;
    document.value = std::move(read->value);
    document.duplicate_key = !read->repeated_keys.empty();
    document.duplicate_schema_version = std::any_of(
        read->repeated_keys.begin(), read->repeated_keys.end(),
        [](const common::RepeatedKey& repeated) { return repeated.depth == 1 && repeated.key == "schema_version"; });
    return document;
}

// Integers of an exact width: a float (even 3.0) is no integer, and nothing is narrowed.
template <typename Int>
std::optional<Int> read_integer(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
            return std::nullopt;
        }
        return static_cast<Int>(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if constexpr (std::numeric_limits<Int>::is_signed) {
            if (number < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
                number > static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
                return std::nullopt;
            }
        } else {
            // Only "-0" reaches here without being negative.
            if (number < 0) {
                return std::nullopt;
            }
        }
        return static_cast<Int>(number);
    }
    return std::nullopt;
}

std::optional<std::string> read_string(const Json& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    return value.get<std::string>();
}

// Every key of the object is one of `keys`, and every one of `keys` but `optional_key` is there.
bool has_keys_of(const Json& object, std::span<const std::string_view> keys, std::string_view optional_key = {}) {
    for (const auto& item : object.items()) {
        if (std::find(keys.begin(), keys.end(), item.key()) == keys.end()) {
            return false;
        }
    }
    for (const auto key : keys) {
        if (key != optional_key && !object.contains(key)) {
            return false;
        }
    }
    return true;
}

enum class ParseOutcome { Parsed, Malformed, UnknownVersion };

struct ParsedReceipt {
    ParseOutcome outcome = ParseOutcome::Malformed;
    CodexCliSessionReceipt receipt;
};

// The fields every version shares; `object` holds them all, checked by the caller.
bool read_common_fields(const Json& object, CodexCliSessionReceipt& receipt) {
    auto owner = read_string(object.at("owner"));
    auto session_id = read_string(object.at("session_id"));
    auto pid = read_integer<std::int32_t>(object.at("pid"));
    auto group = read_integer<std::int32_t>(object.at("process_group_id"));
    auto tty = read_string(object.at("tty"));
    auto signature = read_string(object.at("process_start_signature"));
    auto window = read_integer<std::uint64_t>(object.at("terminal_window_id"));
    auto tab = read_integer<std::uint32_t>(object.at("terminal_tab_index"));
    auto cwd = read_string(object.at("cwd"));
    auto codex_home = read_string(object.at("codex_home"));
    if (!owner || !session_id || !pid || !group || !tty || !signature || !window || !tab || !cwd || !codex_home) {
        return false;
    }
    receipt.owner = std::move(*owner);
    receipt.session_id = std::move(*session_id);
    receipt.pid = *pid;
    receipt.process_group_id = *group;
    receipt.tty = std::move(*tty);
    receipt.process_start_signature = std::move(*signature);
    receipt.terminal_window_id = *window;
    receipt.terminal_tab_index = *tab;
    receipt.cwd = fs::path(std::move(*cwd));
    receipt.codex_home = fs::path(std::move(*codex_home));
    return true;
}

ParsedReceipt parse_any_version(std::string_view text) {
    ParsedReceipt parsed;
    auto document = parse_document(text);
    if (!document || !document->value.is_object()) {
        return parsed;
    }
    const Json& object = document->value;
    // The header: only `schema_version` is read; the version decides how the rest is read.
    const auto header = object.find("schema_version");
    if (header == object.end() || document->duplicate_schema_version) {
        return parsed;
    }
    const auto version = read_integer<std::uint16_t>(*header);
    if (!version) {
        return parsed;
    }
    if (*version < 1 || *version > receipt_schema_version) {
        parsed.outcome = ParseOutcome::UnknownVersion;
        return parsed;
    }
    if (document->duplicate_key) {
        return parsed;
    }
    CodexCliSessionReceipt& receipt = parsed.receipt;
    switch (*version) {
        case 1:
            if (!has_keys_of(object, legacy_keys) || !read_common_fields(object, receipt)) {
                return parsed;
            }
            receipt.sqlite_home = receipt.codex_home;
            break;
        case 2: {
            if (!has_keys_of(object, previous_keys) || !read_common_fields(object, receipt)) {
                return parsed;
            }
            auto sqlite_home = read_string(object.at("sqlite_home"));
            if (!sqlite_home) {
                return parsed;
            }
            receipt.sqlite_home = fs::path(std::move(*sqlite_home));
            break;
        }
        default: {
            if (!has_keys_of(object, current_keys, optional_current_key) || !read_common_fields(object, receipt)) {
                return parsed;
            }
            auto sqlite_home = read_string(object.at("sqlite_home"));
            const Json& yolo = object.at("yolo");
            if (!sqlite_home || !yolo.is_boolean()) {
                return parsed;
            }
            receipt.sqlite_home = fs::path(std::move(*sqlite_home));
            receipt.yolo = yolo.get<bool>();
            if (const auto resume = object.find(optional_current_key); resume != object.end() && !resume->is_null()) {
                auto thread = read_string(*resume);
                if (!thread) {
                    return parsed;
                }
                receipt.resume_thread_id = std::move(*thread);
            }
            break;
        }
    }
    // Older versions are read into the current form; they are never rewritten on disk.
    receipt.schema_version = receipt_schema_version;
    parsed.outcome = ParseOutcome::Parsed;
    return parsed;
}

// A path field: absolute, and without a NUL byte, which the operating system would silently
// take as the end of a different, shorter path.
bool valid_receipt_path(const fs::path& path) {
    return path.is_absolute() && path.native().find('\0') == std::string::npos;
}

enum class FileVerdict { Accepted, Delete, Keep };

FileVerdict check_receipt_file(const common::PrivateStore& store, const std::string& file_name,
                               CodexCliSessionReceipt& out) {
    struct stat info {};
    if (::lstat(store.path(file_name).c_str(), &info) != 0 || !private_file_of_ours(info)) {
        return FileVerdict::Delete;
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size < 1 || size > max_receipt_bytes) {
        return FileVerdict::Delete;
    }
    // The store's read opens without following links and reads the file looked at.
    auto text = store.read(file_name, common::ReadRule{.cap = max_receipt_bytes,
                                                       .bits = common::FoundBits::MustBePrivate,
                                                       .other_names = common::OtherNames::Allowed});
    if (!text || !*text || (*text)->empty()) {
        return FileVerdict::Delete;
    }
    auto parsed = parse_any_version(**text);
    if (parsed.outcome == ParseOutcome::UnknownVersion) {
        // A newer build's receipt: its proof of ownership is never destroyed, only counted.
        return FileVerdict::Keep;
    }
    if (parsed.outcome != ParseOutcome::Parsed || !validate_receipt(parsed.receipt)) {
        return FileVerdict::Delete;
    }
    const std::string_view stem = std::string_view(file_name).substr(0, file_name.size() - receipt_extension.size());
    if (stem != parsed.receipt.session_id) {
        return FileVerdict::Delete;
    }
    out = std::move(parsed.receipt);
    return FileVerdict::Accepted;
}

// The receipts' folder, made with `setup`. Receipts are only ever created whole under their own
// names, so the folder holds no temporary to sweep.
Result<common::PrivateStore, CodexCliSessionError> receipt_store(const fs::path& root, common::FolderSetup setup) {
    common::StoreOptions options;
    options.folder = setup;
    options.temporaries = common::StoreTemporaries::NeverMade;
    auto store = common::PrivateStore::open(root, std::move(options));
    if (!store) {
        return fail(CodexCliSessionError::RegistryUnavailable);
    }
    return std::move(*store);
}

}  // namespace

// ---- The lock ----

RegistryLock::Guard::Guard(RegistryLock& lock, std::unique_lock<std::mutex> held) noexcept
    : m_lock(&lock), m_held(std::move(held)), m_uncaught(std::uncaught_exceptions()) {}

RegistryLock::Guard::Guard(Guard&& other) noexcept
    : m_lock(other.m_lock), m_held(std::move(other.m_held)), m_uncaught(other.m_uncaught) {}

RegistryLock::Guard::~Guard() {
    // Leaving by an exception may have stopped a sequence halfway through the folder.
    if (m_held.owns_lock() && std::uncaught_exceptions() > m_uncaught) {
        m_lock->m_poisoned.store(true);
    }
}

Result<RegistryLock::Guard, CodexCliSessionError> RegistryLock::acquire() {
    std::unique_lock<std::mutex> held(m_mutex);
    if (m_poisoned.load()) {
        return fail(CodexCliSessionError::RegistryUnavailable);
    }
    return Guard(*this, std::move(held));
}

bool RegistryLock::poisoned() const noexcept { return m_poisoned.load(); }

// ---- The registry ----

Result<CodexCliSessionRegistry, CodexCliSessionError> CodexCliSessionRegistry::from_root(const fs::path& root) {
    fs::path folder = root;
    if (!folder.has_filename()) folder = folder.parent_path();
    return from_root(root, platform::default_terminal_layer(folder.parent_path() / "codex-cli-terminal",
                                                            common::current_environment()));
}

Result<CodexCliSessionRegistry, CodexCliSessionError> CodexCliSessionRegistry::from_root(
    const fs::path& root_in, platform::TerminalLayer terminal) {
    if (root_in.empty() || root_in.native().find('\0') != std::string::npos) {
        return fail(CodexCliSessionError::RegistryUnavailable);
    }
    auto store = receipt_store(root_in, common::FolderSetup::Make);
    if (!store) {
        return fail(store.error());
    }
    // The folder itself is no link; the canonical path resolves the links above it.
    std::error_code error;
    fs::path canonical = fs::canonical(store->folder(), error);
    if (error) {
        return fail(CodexCliSessionError::RegistryUnavailable);
    }
    return CodexCliSessionRegistry(std::move(canonical), std::make_shared<RegistryLock>(),
                                   std::make_shared<const platform::TerminalLayer>(std::move(terminal)));
}

LoadedReceipts CodexCliSessionRegistry::load_receipts(const fs::path& root) {
    LoadedReceipts loaded;
    const auto store = receipt_store(root, common::FolderSetup::LookOnly);
    DIR* directory = store ? ::opendir(store->folder().c_str()) : nullptr;
    if (directory == nullptr) {
        loaded.rejected = 1;
        return loaded;
    }
    std::vector<std::string> names;
    try {
        // An entry that cannot be read ends the listing; what was listed is still checked.
        while (const dirent* entry = ::readdir(directory)) {
            std::string name = entry->d_name;
            if (fs::path(name).extension() == receipt_extension) {
                names.push_back(std::move(name));
            }
        }
    } catch (...) {
        ::closedir(directory);
        loaded.rejected = 1;
        return loaded;
    }
    ::closedir(directory);
    // std::string orders by unsigned bytes.
    std::sort(names.begin(), names.end());
    if (names.size() > max_receipt_files) {
        // More than this system ever writes: something else owns the folder, so nothing is
        // read and nothing deleted.
        loaded.rejected = names.size();
        return loaded;
    }
    for (const auto& name : names) {
        CodexCliSessionReceipt receipt;
        switch (check_receipt_file(*store, name, receipt)) {
            case FileVerdict::Accepted: loaded.receipts.push_back(std::move(receipt)); break;
            case FileVerdict::Delete:
                (void)store->remove(name);
                ++loaded.rejected;
                break;
            case FileVerdict::Keep: ++loaded.rejected; break;
        }
    }
    return loaded;
}

Result<void, CodexCliSessionError> CodexCliSessionRegistry::remove_receipt(const fs::path& root,
                                                                           std::string_view session_id) {
    // The id becomes part of a path; anything but the receipt form could name another file.
    if (!valid_session_id(session_id)) {
        return fail(CodexCliSessionError::RegistryUnavailable);
    }
    const auto store = receipt_store(root, common::FolderSetup::LookOnly);
    if (!store) {
        return fail(store.error());
    }
    std::string name(session_id);
    name += receipt_extension;
    struct stat info {};
    if (::lstat(store->path(name).c_str(), &info) != 0 || !private_file_of_ours(info)) {
        return fail(CodexCliSessionError::RegistryUnavailable);
    }
    const auto removed = store->remove(name);
    if (!removed || !*removed) {
        return fail(CodexCliSessionError::RegistryUnavailable);
    }
    return {};
}

Result<void, CodexCliSessionError> CodexCliSessionRegistry::write_receipt(const fs::path& root,
                                                                          const CodexCliSessionReceipt& receipt) {
    if (auto valid = validate_receipt(receipt); !valid) {
        return valid;
    }
    const auto text = serialize_receipt(receipt);
    if (!text || text->size() > max_receipt_bytes) {
        return fail(CodexCliSessionError::RegistryUnavailable);
    }
    const auto store = receipt_store(root, common::FolderSetup::LookOnly);
    if (!store) {
        return fail(store.error());
    }
    std::string name = receipt.session_id;
    name += receipt_extension;
    // Create-new: a receipt is written once under its final name, and an existing file or link
    // of that name is never replaced or followed. A load accepts exactly 0600, and a partial
    // receipt, which only the next load would delete, goes at once.
    if (!store->create(name, *text)) {
        return fail(CodexCliSessionError::RegistryUnavailable);
    }
    struct stat info {};
    if (::lstat(store->path(name).c_str(), &info) != 0 || !private_file_of_ours(info)) {
        return fail(CodexCliSessionError::RegistryUnavailable);
    }
    return {};
}

Result<void, CodexCliSessionError> sync_private_root(const fs::path& root) {
    if (root.empty() || !common::sync_directory(root)) {
        return fail(CodexCliSessionError::RegistryUnavailable);
    }
    return {};
}

Result<void, CodexCliSessionError> validate_receipt(const CodexCliSessionReceipt& receipt) {
    const auto signature_size = receipt.process_start_signature.size();
    const bool valid = receipt.schema_version == receipt_schema_version && receipt.owner == receipt_owner &&
                       valid_session_id(receipt.session_id) && receipt.pid >= platform::lowest_accepted_process_id &&
                       receipt.pid == receipt.process_group_id && platform::valid_terminal_path(receipt.tty) &&
                       signature_size >= 1 && signature_size <= max_start_signature_bytes &&
                       receipt.terminal_window_id != 0 && receipt.terminal_tab_index != 0 &&
                       valid_receipt_path(receipt.cwd) && valid_receipt_path(receipt.codex_home) &&
                       valid_receipt_path(receipt.sqlite_home) &&
                       (!receipt.resume_thread_id || valid_resume_thread_id(*receipt.resume_thread_id));
    if (!valid) {
        return fail(CodexCliSessionError::RegistryUnavailable);
    }
    return {};
}

bool valid_session_id(std::string_view text) noexcept { return common::is_hex_token(text, session_id_length / 2); }

bool valid_resume_thread_id(std::string_view text) noexcept {
    constexpr std::size_t thread_id_length = 36;
    if (text.size() != thread_id_length) {
        return false;
    }
    for (std::size_t index = 0; index < text.size(); ++index) {
        const bool hyphen_place = index == 8 || index == 13 || index == 18 || index == 23;
        if (hyphen_place ? text[index] != '-' : !common::is_hex_digit(text[index])) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> serialize_receipt(const CodexCliSessionReceipt& receipt) {
    for (const auto* path : {&receipt.cwd, &receipt.codex_home, &receipt.sqlite_home}) {
        if (!common::is_valid_utf8(path->native())) {
            return std::nullopt;
        }
    }
    nlohmann::ordered_json object;
    object["schema_version"] = receipt.schema_version;
    object["owner"] = receipt.owner;
    object["session_id"] = receipt.session_id;
    object["pid"] = receipt.pid;
    object["process_group_id"] = receipt.process_group_id;
    object["tty"] = receipt.tty;
    object["process_start_signature"] = receipt.process_start_signature;
    object["terminal_window_id"] = receipt.terminal_window_id;
    object["terminal_tab_index"] = receipt.terminal_tab_index;
    object["cwd"] = receipt.cwd.native();
    object["codex_home"] = receipt.codex_home.native();
    object["sqlite_home"] = receipt.sqlite_home.native();
    object["resume_thread_id"] = receipt.resume_thread_id ? nlohmann::ordered_json(*receipt.resume_thread_id)
                                                          : nlohmann::ordered_json(nullptr);
    object["yolo"] = receipt.yolo;
    try {
        // Any other text that is not UTF-8 makes the strict dump throw.
        return object.dump();
    } catch (const nlohmann::ordered_json::exception&) {
        return std::nullopt;
    }
}

std::optional<CodexCliSessionReceipt> parse_receipt(std::string_view text) {
    auto parsed = parse_any_version(text);
    if (parsed.outcome != ParseOutcome::Parsed) {
        return std::nullopt;
    }
    return std::move(parsed.receipt);
}

ReceiptOwnership classify_ownership(const CodexCliSessionReceipt& receipt, const ProcessObservation& observation) {
    if (!observation.identity) {
        return observation.process_exists ? ReceiptOwnership::Unverified : ReceiptOwnership::Exited;
    }
    const platform::ProcessIdentity& identity = *observation.identity;
    if (identity.pid != receipt.pid || identity.start_signature != receipt.process_start_signature) {
        return ReceiptOwnership::Reused;
    }
    if (identity.process_group_id != receipt.process_group_id || identity.tty != receipt.tty) {
        return ReceiptOwnership::Unverified;
    }
    // Only the foreground job of its own terminal is taken for the session; a shell left behind
    // after Codex exited has the same id but no longer holds the terminal.
    if (!observation.foreground_process_group || *observation.foreground_process_group != identity.process_group_id) {
        return ReceiptOwnership::Unverified;
    }
    const auto carries = [&](std::string_view name, std::string_view expected) {
        const auto found = identity.environment.find(name);
        return found != identity.environment.end() && found->second == expected;
    };
    if (!carries("VELLUMGATE_CLI_SESSION_ID", receipt.session_id) ||
        !carries("CODEX_HOME", common::lossy_utf8(receipt.codex_home.native())) ||
        !carries("CODEX_SQLITE_HOME", common::lossy_utf8(receipt.sqlite_home.native()))) {
        return ReceiptOwnership::Unverified;
    }
    return ReceiptOwnership::Owned;
}

}  // namespace wrenfold::codex_cli_sessions
