#include "codex_hooks/settings_manager.h"

#include "common/digest.h"
#include "common/hex.h"
#include "common/entropy.h"
#include "common/strict_json.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

// Header-only, so that the relay executable, which links this module, loads no TOML library;
// only an install ever parses "config.toml".
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include "codex_hooks/hook_config.h"

namespace wrenfold::codex_hooks {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 13> receipt_keys = {
    "schemaVersion",  "owner",           "marker",
    "executablePath", "hooksConfigPath", "storePath",
    "receiptPath",    "relayCommand",    "originalConfigExisted",
    "originalConfig", "installedConfig", "trustConfigExisted",
    "trustBlock",
};

// The comment that opens the trust block, so a reader of "config.toml" knows whose it is.
constexpr std::string_view trust_block_header =
    "# Trust for the Wrenfold agent state hooks; Wrenfold removes this block together with them.\n";

// "PreToolUse" -> "pre_tool_use", the spelling Codex uses in its trust keys and hashes.
std::string snake_case(std::string_view event) {
    std::string text;
    for (std::size_t i = 0; i < event.size(); ++i) {
        const char c = event[i];
        if (c >= 'A' && c <= 'Z') {
            if (i != 0) text.push_back('_');
            text.push_back(static_cast<char>(c - 'A' + 'a'));
        } else {
            text.push_back(c);
        }
    }
    return text;
}

// A TOML basic string: the path may hold quotes, backslashes or control characters, none of which
// may end the key early.
std::string toml_quote(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted.push_back('\\');
            quoted.push_back(c);
        } else if (byte < 0x20 || byte == 0x7f) {
            quoted += "\\u00";
            common::append_hex(quoted, byte);
        } else {
            quoted.push_back(c);
        }
    }
    quoted.push_back('"');
    return quoted;
}

std::optional<toml::table> parse_toml(std::string_view text) {
#if TOML_EXCEPTIONS
    try {
        return toml::parse(text);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
#else
    auto result = toml::parse(text);
    if (!result) return std::nullopt;
    return std::move(result).table();
#endif
}

// "config.toml" as found: absent, or its bytes (an empty file is valid TOML) and mode.
struct CodexConfigText {
    bool existed = false;
    std::string bytes;
    std::optional<mode_t> mode;
};

Result<CodexConfigText, CodexHookError> read_codex_config(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return CodexConfigText{};
        return fail(CodexHookError::PersistenceFailed);
    }
    if (!S_ISREG(info.st_mode)) return fail(CodexHookError::UnsafePath);
    if (!common::permits(common::PermissionRule::NotSharedWritable, info.st_mode)) {
        return fail(CodexHookError::UnsafePermissions);
    }
    CodexConfigText text;
    text.existed = true;
    text.mode = static_cast<mode_t>(info.st_mode & 07777);
    if (info.st_size == 0) return text;
    auto bytes = common::read_bounded_file(path, codex_config_read_cap, common::PermissionRule::NotSharedWritable)
                     .map_error(bounded_read_error(CodexHookError::InvalidConfig));
    if (!bytes) return fail(bytes.error());
    text.bytes = std::move(*bytes);
    return text;
}

// The compact text of the owned handler, as Codex hashes it inside each group: the same for every
// event, so it is written once for all seven.
std::string trust_handler_text(std::string_view relay_command) {
    // nlohmann::json sorts keys and dump() is compact: the form Codex hashes.
    const nlohmann::json handler = {
        {"async", false},
        {"command", std::string(relay_command)},
        {"statusMessage", std::string(owned_status_message)},
        {"timeout", owned_hook_timeout},
        {"type", "command"},
    };
    return handler.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "sha256:<hex>" of the compact group of `event` around the handler's text, written as dump()
// writes it: the key "event_name" sorts before "hooks".
std::string trust_hash_of(std::string_view event, std::string_view handler_text) {
    const std::string name =
        nlohmann::json(snake_case(event)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return "sha256:" +
           common::hex_text(common::sha256({R"({"event_name":)", name, R"(,"hooks":[)", handler_text, "]}"}));
}

// One trust table of the block: its key and its exact text.
struct TrustEntry {
    std::string key;
    std::string text;
};

// The trust tables of the seven owned groups, at their places in the installed configuration.
Result<std::vector<TrustEntry>, CodexHookError> trust_entries(std::string_view hooks_config_path,
                                                              const nlohmann::json& installed,
                                                              std::string_view relay_command) {
    const nlohmann::json owned = owned_matcher_group(relay_command);
    if (!installed.is_object() || !installed.contains("hooks") || !installed["hooks"].is_object()) {
        return fail(CodexHookError::InvalidReceipt);
    }
    const nlohmann::json& hooks = installed["hooks"];
    const std::string handler_text = trust_handler_text(relay_command);
    std::vector<TrustEntry> entries;
    for (std::string_view event : owned_hook_events) {
        const auto member = hooks.find(std::string(event));
        if (member == hooks.end() || !member->is_array()) return fail(CodexHookError::InvalidReceipt);
        std::optional<std::size_t> index;
        for (std::size_t i = 0; i < member->size(); ++i) {
            if ((*member)[i] == owned) {
                index = i;
                break;
            }
        }
        if (!index) return fail(CodexHookError::InvalidReceipt);
        std::string key = codex_hook_trust_key(hooks_config_path, event, *index);
        std::string text = "[hooks.state." + toml_quote(key) + "]\ntrusted_hash = \"" +
                           trust_hash_of(event, handler_text) + "\"\n";
        entries.push_back({std::move(key), std::move(text)});
    }
    return entries;
}

// The recorded block must be what an install of this receipt could have appended: up to two
// separating line feeds, the header, then some of the expected tables in order.
bool trust_block_matches(std::string_view block, const std::vector<TrustEntry>& entries) {
    if (block.empty()) return true;
    for (int i = 0; i < 2 && !block.empty() && block.front() == '\n'; ++i) block.remove_prefix(1);
    if (!block.starts_with(trust_block_header)) return false;
    block.remove_prefix(trust_block_header.size());
    bool any = false;
    for (const TrustEntry& entry : entries) {
        if (block.starts_with(entry.text)) {
            block.remove_prefix(entry.text.size());
            any = true;
        }
    }
    return any && block.empty();
}

Result<void, CodexHookError> persisted(Result<void, CodexHookError> result) {
    if (!result) return fail(CodexHookError::PersistenceUncertain);
    return {};
}

}  // namespace

std::string_view wire_name(CodexHookInstallStatus status) {
    switch (status) {
        case CodexHookInstallStatus::NotConfigured: return "not_configured";
        case CodexHookInstallStatus::Configured: return "configured";
        case CodexHookInstallStatus::Recoverable: return "recoverable";
        case CodexHookInstallStatus::Drifted: return "drifted";
    }
    return "drifted";
}

std::string codex_hook_trust_key(std::string_view hooks_config_path, std::string_view event, std::size_t group_index) {
    return std::string(hooks_config_path) + ":" + snake_case(event) + ":" + std::to_string(group_index) + ":0";
}

std::string codex_hook_trust_hash(std::string_view event, std::string_view relay_command) {
    return trust_hash_of(event, trust_handler_text(relay_command));
}

Result<std::string, CodexHookError> make_codex_hook_owner_token() {
    auto token = common::random_hex_token(owner_token_bytes);
    if (!token) return fail(CodexHookError::PersistenceFailed);
    return std::move(*token);
}

Result<std::string, CodexHookError> write_install_receipt(const CodexHookInstallReceipt& receipt) {
    try {
        nlohmann::ordered_json document = nlohmann::ordered_json::object();
        document["schemaVersion"] = receipt.schema_version;
        document["owner"] = receipt.owner;
        document["marker"] = receipt.marker;
        document["executablePath"] = receipt.executable_path;
        document["hooksConfigPath"] = receipt.hooks_config_path;
        document["storePath"] = receipt.store_path;
        document["receiptPath"] = receipt.receipt_path;
        document["relayCommand"] = receipt.relay_command;
        document["originalConfigExisted"] = receipt.original_config_existed;
        // Through text so the nested objects keep the sorted order they were read in.
        document["originalConfig"] = nlohmann::ordered_json::parse(receipt.original_config.dump());
        document["installedConfig"] = nlohmann::ordered_json::parse(receipt.installed_config.dump());
        document["trustConfigExisted"] = receipt.trust_config_existed;
        document["trustBlock"] = receipt.trust_block;
        std::string bytes = document.dump(2);
        if (bytes.size() > max_install_receipt_bytes) return fail(CodexHookError::InvalidReceipt);
        return bytes;
    } catch (const nlohmann::json::exception&) {
        return fail(CodexHookError::InvalidReceipt);
    }
}

Result<void, CodexHookError> validate_receipt_schema(const CodexHookInstallReceipt& receipt) {
    constexpr auto invalid = CodexHookError::InvalidReceipt;
    if (receipt.schema_version != install_receipt_schema_version || receipt.owner != install_receipt_owner ||
        !common::is_hex_token(receipt.marker, owner_token_bytes) || !receipt.original_config.is_object() ||
        !receipt.installed_config.is_object()) {
        return fail(invalid);
    }
    auto executable = receipt_bound_path(receipt.executable_path);
    auto hooks_config = receipt_bound_path(receipt.hooks_config_path);
    auto store = receipt_bound_path(receipt.store_path);
    auto own = receipt_bound_path(receipt.receipt_path);
    if (!executable || !hooks_config || !store || !own) return fail(invalid);
    if (*store == *own || store->parent_path() != own->parent_path()) return fail(invalid);
    if (*executable == *hooks_config || *executable == *store || *executable == *own) return fail(invalid);

    auto command = build_codex_hook_relay_command(*executable, *store, *own, receipt.marker);
    if (!command || *command != receipt.relay_command) return fail(invalid);

    if (config_contains_vellumgate_owner(receipt.original_config) ||
        semantic_ownership(receipt.original_config, receipt.relay_command) != HookOwnership::Absent ||
        semantic_ownership(receipt.installed_config, receipt.relay_command) != HookOwnership::Owned) {
        return fail(invalid);
    }
    try {
        auto plan = plan_codex_hook_install(receipt.original_config.dump(), receipt.relay_command);
        if (!plan) return fail(invalid);
        // The recorded configuration is written as the plan writes its own, which is cheaper than
        // reading the plan back; a value that reads back the same is written the same.
        if (write_hook_config_document(receipt.installed_config) != plan->installed_bytes) return fail(invalid);
    } catch (const nlohmann::json::exception&) {
        return fail(invalid);
    }

    auto entries = trust_entries(receipt.hooks_config_path, receipt.installed_config, receipt.relay_command);
    if (!entries || !trust_block_matches(receipt.trust_block, *entries)) return fail(invalid);
    return {};
}

Result<CodexHookInstallReceipt, CodexHookError> read_codex_hook_install_receipt(const fs::path& path) {
    auto store = open_hook_store(path);
    if (!store) return fail(store.error());
    auto read_bytes = store->read(path.filename().native(),
                                  common::ReadRule{.cap = install_receipt_read_cap,
                                                   .bits = common::FoundBits::MustBePrivate,
                                                   .other_names = common::OtherNames::Allowed});
    if (!read_bytes) return fail(bounded_read_error(CodexHookError::InvalidReceipt)(read_bytes.error()));
    if (!*read_bytes) return fail(CodexHookError::PersistenceFailed);
    if ((*read_bytes)->empty()) return fail(CodexHookError::InvalidReceipt);
    const auto& bytes = *read_bytes;

    // A key given twice at the top would otherwise silently keep its last value; nested values
    // (the configurations) are read as the library reads them. The receipt holds each
    // configuration one level below its top, so it takes one level more than a configuration.
    constexpr common::JsonReadOptions options{
        .repeated_keys = common::RepeatedKeys::KeepLastAndReport,
        .byte_order_mark = common::ByteOrderMark::Skip,
        .nul_byte = common::NulByte::Refuse,
        .max_depth = common::max_outside_json_depth + 1,
    };
    auto read = common::read_json_document<nlohmann::json>(*bytes, options);
    if (!read) return fail(CodexHookError::InvalidReceipt);
    const bool duplicate = std::any_of(read->repeated_keys.begin(), read->repeated_keys.end(),
                                       [](const common::RepeatedKey& repeated) { return repeated.depth == 1; });
    nlohmann::json& document = read->value;
    if (duplicate || !document.is_object() || document.size() != receipt_keys.size()) {
        return fail(CodexHookError::InvalidReceipt);
    }
    for (std::string_view key : receipt_keys) {
        if (!document.contains(std::string(key))) return fail(CodexHookError::InvalidReceipt);
    }
    const auto text = [&](const char* key) -> const nlohmann::json& { return document[key]; };
    for (const char* key : {"owner", "marker", "executablePath", "hooksConfigPath", "storePath", "receiptPath",
                            "relayCommand", "trustBlock"}) {
        if (!text(key).is_string()) return fail(CodexHookError::InvalidReceipt);
    }
    for (const char* key : {"originalConfigExisted", "trustConfigExisted"}) {
        if (!text(key).is_boolean()) return fail(CodexHookError::InvalidReceipt);
    }
    const nlohmann::json& version = document["schemaVersion"];
    if (!version.is_number_unsigned() || version.get<std::uint64_t>() > UINT32_MAX) {
        return fail(CodexHookError::InvalidReceipt);
    }

    CodexHookInstallReceipt receipt;
    receipt.schema_version = static_cast<std::uint32_t>(version.get<std::uint64_t>());
    receipt.owner = document["owner"].get<std::string>();
    receipt.marker = document["marker"].get<std::string>();
    receipt.executable_path = document["executablePath"].get<std::string>();
    receipt.hooks_config_path = document["hooksConfigPath"].get<std::string>();
    receipt.store_path = document["storePath"].get<std::string>();
    receipt.receipt_path = document["receiptPath"].get<std::string>();
    receipt.relay_command = document["relayCommand"].get<std::string>();
    receipt.original_config_existed = document["originalConfigExisted"].get<bool>();
    receipt.original_config = std::move(document["originalConfig"]);
    receipt.installed_config = std::move(document["installedConfig"]);
    receipt.trust_config_existed = document["trustConfigExisted"].get<bool>();
    receipt.trust_block = document["trustBlock"].get<std::string>();

    if (auto valid = validate_receipt_schema(receipt); !valid) return fail(valid.error());
    auto canonical = common::canonical_existing_private_file(path).map_error(to_codex_hook_error);
    if (!canonical) return fail(canonical.error());
    // Byte for byte: the relay takes this text as the receipt's canonical path.
    if (receipt.receipt_path != canonical->native()) return fail(CodexHookError::InvalidOwnership);
    return receipt;
}

Result<CodexHookSettingsManager, CodexHookError> CodexHookSettingsManager::create(fs::path executable,
                                                                                  fs::path hooks_config_path,
                                                                                  fs::path store_path,
                                                                                  fs::path receipt_path) {
    const std::array<const fs::path*, 4> paths = {&executable, &hooks_config_path, &store_path, &receipt_path};
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!valid_absolute_bound_path(*paths[i])) return fail(CodexHookError::UnsafePath);
        for (std::size_t j = i + 1; j < paths.size(); ++j) {
            if (*paths[i] == *paths[j]) return fail(CodexHookError::UnsafePath);
        }
    }
    if (store_path.parent_path() != receipt_path.parent_path()) return fail(CodexHookError::UnsafePath);
    return CodexHookSettingsManager(std::move(executable), std::move(hooks_config_path), std::move(store_path),
                                    std::move(receipt_path));
}

fs::path CodexHookSettingsManager::codex_config_path() const {
    return m_hooks_config_path.parent_path() / "config.toml";
}

Result<CodexHookInstallReceipt, CodexHookError> CodexHookSettingsManager::load_bound_receipt() const {
    auto receipt = read_codex_hook_install_receipt(m_receipt_path);
    if (!receipt) return fail(receipt.error());
    auto executable = common::canonical_executable(m_executable).map_error(to_codex_hook_error);
    if (!executable) return fail(executable.error());
    auto snapshot = read_hook_config(m_hooks_config_path);
    if (!snapshot) return fail(snapshot.error());
    auto binding = canonical_config_binding(m_hooks_config_path, snapshot->existed);
    if (!binding) return fail(binding.error());
    auto store = common::canonical_private_candidate(m_store_path).map_error(to_codex_hook_error);
    if (!store) return fail(store.error());
    auto own = common::canonical_existing_private_file(m_receipt_path).map_error(to_codex_hook_error);
    if (!own) return fail(own.error());
    if (fs::path(receipt->executable_path) != *executable || fs::path(receipt->hooks_config_path) != *binding ||
        fs::path(receipt->store_path) != *store || fs::path(receipt->receipt_path) != *own) {
        return fail(CodexHookError::InvalidOwnership);
    }
    return receipt;
}

namespace {

// Whether the recorded trust block is still in "config.toml" exactly as appended.
Result<bool, CodexHookError> trust_block_in_place(const fs::path& config_path, const CodexHookInstallReceipt& receipt) {
    if (receipt.trust_block.empty()) return true;
    auto config = read_codex_config(config_path);
    if (!config) return fail(config.error());
    return config->existed && config->bytes.find(receipt.trust_block) != std::string::npos;
}

// "config.toml" without the recorded block; absent when the block is not there.
Result<std::optional<std::string>, CodexHookError> config_without_block(const CodexConfigText& config,
                                                                        const CodexHookInstallReceipt& receipt) {
    if (receipt.trust_block.empty() || !config.existed) return std::optional<std::string>{};
    const auto at = config.bytes.rfind(receipt.trust_block);
    if (at == std::string::npos) return std::optional<std::string>{};
    std::string rest = config.bytes;
    rest.erase(at, receipt.trust_block.size());
    return std::optional<std::string>(std::move(rest));
}

// Writes "config.toml" without the block, or deletes it when the install created it and nothing
// else is left.
Result<void, CodexHookError> write_config_without_block(const fs::path& path, const CodexConfigText& config,
                                                        const CodexHookInstallReceipt& receipt,
                                                        const std::string& rest) {
    if (rest.empty() && !receipt.trust_config_existed) return remove_hook_config_file(path);
    return atomic_hook_config_write(path, rest, config.mode);
}

// One file an install writes, with what was there before so that a failure can put it back.
struct InstallWrite {
    enum class Kind { Receipt, CodexFile };

    fs::path path;
    std::string bytes;
    std::optional<mode_t> mode;  // the mode the file had, when it existed
    std::optional<std::string> previous;  // its bytes before, when it existed
    Kind kind = Kind::CodexFile;
};

// Puts the files of `writes` back as they were, the last one first, so that the receipt, written
// first, goes last and an interrupted restore stays recoverable. A file that may or may not have
// been replaced is restored all the same: writing its old bytes again is harmless.
Result<void, CodexHookError> restore_install_writes(std::span<const InstallWrite> writes) {
    bool restored = true;
    for (auto step = writes.rbegin(); step != writes.rend(); ++step) {
        if (step->kind == InstallWrite::Kind::Receipt) {
            // The install starts only without a receipt, so none was there before.
            auto exists = common::private_file_exists(step->path);
            if (!exists || (*exists && !common::remove_private_file(step->path))) restored = false;
        } else if (step->previous) {
            if (!atomic_hook_config_write(step->path, *step->previous, step->mode)) restored = false;
        } else {
            struct stat info {};
            if (::lstat(step->path.c_str(), &info) == 0) {
                if (!remove_hook_config_file(step->path)) restored = false;
            } else if (errno != ENOENT) {
                restored = false;
            }
        }
    }
    return fail(restored ? CodexHookError::PersistenceFailed : CodexHookError::PersistenceUncertain);
}

}  // namespace

Result<CodexHookInstallStatus, CodexHookError> CodexHookSettingsManager::status() const {
    auto snapshot = read_hook_config(m_hooks_config_path);
    if (!snapshot) return fail(snapshot.error());
    auto exists = common::private_file_exists(m_receipt_path).map_error(to_codex_hook_error);
    if (!exists) return fail(exists.error());
    if (!*exists) {
        return config_contains_vellumgate_owner(snapshot->value) ? CodexHookInstallStatus::Drifted
                                                                 : CodexHookInstallStatus::NotConfigured;
    }
    auto receipt = load_bound_receipt();
    if (!receipt) return fail(receipt.error());
    switch (semantic_ownership(snapshot->value, receipt->relay_command)) {
        case HookOwnership::Owned: {
            auto trusted = trust_block_in_place(codex_config_path(), *receipt);
            if (!trusted) return fail(trusted.error());
            return *trusted ? CodexHookInstallStatus::Configured : CodexHookInstallStatus::Drifted;
        }
        case HookOwnership::Absent: return CodexHookInstallStatus::Recoverable;
        case HookOwnership::Mixed: return CodexHookInstallStatus::Drifted;
    }
    return CodexHookInstallStatus::Drifted;
}

Result<void, CodexHookError> CodexHookSettingsManager::install(std::string_view owner_token) const {
    return install(owner_token,
                   [](const fs::path&, const std::function<Result<void, CodexHookError>()>& write) { return write(); });
}

Result<void, CodexHookError> CodexHookSettingsManager::install(std::string_view owner_token,
                                                               const InstallWriteRunner& run_write) const {
    if (!common::is_hex_token(owner_token, owner_token_bytes)) return fail(CodexHookError::InvalidOwnership);
    const fs::path directory = m_receipt_path.parent_path();
    if (directory.empty() || directory == m_receipt_path) return fail(CodexHookError::UnsafePath);
    if (auto made = common::ensure_private_directory(directory); !made) {
        return fail(to_codex_hook_error(made.error()));
    }

    auto snapshot = read_hook_config(m_hooks_config_path);
    if (!snapshot) return fail(snapshot.error());
    auto exists = common::private_file_exists(m_receipt_path).map_error(to_codex_hook_error);
    if (!exists) return fail(exists.error());
    if (*exists) {
        auto receipt = load_bound_receipt();
        if (!receipt) return fail(receipt.error());
        if (receipt->marker != owner_token) return fail(CodexHookError::InvalidOwnership);
        switch (semantic_ownership(snapshot->value, receipt->relay_command)) {
            case HookOwnership::Owned: {
                auto trusted = trust_block_in_place(codex_config_path(), *receipt);
                if (!trusted) return fail(trusted.error());
                return fail(*trusted ? CodexHookError::AlreadyInstalled : CodexHookError::DriftDetected);
            }
            case HookOwnership::Mixed: return fail(CodexHookError::DriftDetected);
            // A receipt whose hooks are gone is never completed in place: it is removed first,
            // and a new installation gets a new token.
            case HookOwnership::Absent: return fail(CodexHookError::PersistenceUncertain);
        }
    } else if (config_contains_vellumgate_owner(snapshot->value)) {
        return fail(CodexHookError::DriftDetected);
    }

    auto executable = common::canonical_executable(m_executable).map_error(to_codex_hook_error);
    if (!executable) return fail(executable.error());
    auto binding = canonical_config_binding(m_hooks_config_path, snapshot->existed);
    if (!binding) return fail(binding.error());
    auto store = common::canonical_private_candidate(m_store_path).map_error(to_codex_hook_error);
    if (!store) return fail(store.error());
    auto own = common::canonical_private_candidate(m_receipt_path).map_error(to_codex_hook_error);
    if (!own) return fail(own.error());

    auto command = build_codex_hook_relay_command(*executable, *store, *own, owner_token);
    if (!command) return fail(command.error());
    auto plan = plan_codex_hook_install(snapshot->bytes, *command);
    if (!plan) return fail(plan.error());
    nlohmann::json installed;
    try {
        installed = nlohmann::json::parse(plan->installed_bytes);
    } catch (const nlohmann::json::exception&) {
        return fail(CodexHookError::InvalidConfig);
    }

    CodexHookInstallReceipt receipt;
    receipt.owner = std::string(install_receipt_owner);
    receipt.marker = std::string(owner_token);
    for (auto [from, to] :
         {std::pair{&*executable, &receipt.executable_path}, std::pair{&*binding, &receipt.hooks_config_path},
          std::pair{&*store, &receipt.store_path}, std::pair{&*own, &receipt.receipt_path}}) {
        auto text = path_to_bound_string(*from);
        if (!text) return fail(CodexHookError::UnsafePath);
        *to = std::move(*text);
    }
    receipt.relay_command = *command;
    receipt.original_config_existed = snapshot->existed;
    receipt.original_config = snapshot->value;
    receipt.installed_config = installed;

    // Trust for exactly the owned groups, appended once to "config.toml". A file Codex could not
    // read is not ours to edit, and a table the user already has is never written twice.
    const fs::path config_path = codex_config_path();
    auto config = read_codex_config(config_path);
    if (!config) return fail(config.error());
    auto parsed = parse_toml(config->bytes);
    if (!parsed) return fail(CodexHookError::InvalidConfig);
    auto entries = trust_entries(receipt.hooks_config_path, installed, *command);
    if (!entries) return fail(CodexHookError::InvalidConfig);
    const toml::table* states = nullptr;
    if (const toml::table* hooks_table = (*parsed)["hooks"].as_table()) states = (*hooks_table)["state"].as_table();
    std::string tables;
    for (const TrustEntry& entry : *entries) {
        if (states != nullptr && states->contains(entry.key)) continue;
        tables += entry.text;
    }
    std::string block;
    if (!tables.empty()) {
        if (!config->bytes.empty()) block = config->bytes.ends_with('\n') ? "\n" : "\n\n";
        block += trust_block_header;
        block += tables;
        // "hooks.state" defined some other way (an inline table, a value) would make the appended
        // tables invalid; refuse rather than leave Codex a file it cannot read.
        if (!parse_toml(config->bytes + block)) return fail(CodexHookError::InvalidConfig);
    }
    receipt.trust_config_existed = config->existed;
    receipt.trust_block = block;

    if (auto valid = validate_receipt_schema(receipt); !valid) return fail(valid.error());
    auto bytes = write_install_receipt(receipt);
    if (!bytes) return fail(bytes.error());
    // Nothing is written that its own reader would refuse afterwards: status, removal and every
    // relay would then fail for good, with no way to see or remove what was installed.
    if (plan->installed_bytes.size() > hooks_config_read_cap) return fail(CodexHookError::InvalidConfig);
    if (config->bytes.size() + block.size() > codex_config_read_cap) return fail(CodexHookError::InvalidConfig);

    // The receipt first and "hooks.json" last, so an interrupted install is recoverable and never
    // leaves hooks without a receipt.
    std::vector<InstallWrite> writes;
    writes.push_back({m_receipt_path, std::move(*bytes), std::nullopt, std::nullopt, InstallWrite::Kind::Receipt});
    if (!block.empty()) {
        writes.push_back({config_path, config->bytes + block, config->mode,
                          config->existed ? std::optional<std::string>(config->bytes) : std::nullopt,
                          InstallWrite::Kind::CodexFile});
    }
    writes.push_back({m_hooks_config_path, std::move(plan->installed_bytes), snapshot->mode,
                      snapshot->existed ? std::optional<std::string>(std::move(snapshot->bytes)) : std::nullopt,
                      InstallWrite::Kind::CodexFile});

    for (std::size_t done = 0; done < writes.size(); ++done) {
        const InstallWrite& step = writes[done];
        const auto write = [&step]() -> Result<void, CodexHookError> {
            if (step.kind == InstallWrite::Kind::Receipt) {
                auto receipts = open_hook_store(step.path);
                if (!receipts) return fail(receipts.error());
                return receipts->replace(step.path.filename().native(), step.bytes).map_error(to_codex_hook_error);
            }
            return atomic_hook_config_write(step.path, step.bytes, step.mode);
        };
        // A failed write may still have replaced its file (the rename done, the flush failed), so
        // it is put back together with the ones before it.
        if (!run_write(step.path, write)) return restore_install_writes(std::span(writes).first(done + 1));
    }

    auto after = status();
    if (!after || *after != CodexHookInstallStatus::Configured) return restore_install_writes(writes);
    return {};
}

Result<void, CodexHookError> CodexHookSettingsManager::uninstall() const {
    auto snapshot = read_hook_config(m_hooks_config_path);
    if (!snapshot) return fail(snapshot.error());
    auto exists = common::private_file_exists(m_receipt_path).map_error(to_codex_hook_error);
    if (!exists) return fail(exists.error());
    if (!*exists) {
        return fail(config_contains_vellumgate_owner(snapshot->value) ? CodexHookError::DriftDetected
                                                                      : CodexHookError::NotInstalled);
    }
    auto receipt = load_bound_receipt();
    if (!receipt) return fail(receipt.error());

    const fs::path config_path = codex_config_path();
    auto config = read_codex_config(config_path);
    if (!config) return fail(config.error());
    auto rest = config_without_block(*config, *receipt);
    if (!rest) return fail(rest.error());

    switch (semantic_ownership(snapshot->value, receipt->relay_command)) {
        case HookOwnership::Absent:
            // The hooks are gone already; an interrupted install or removal may have left the
            // trust block, which goes before the receipt.
            if (*rest) {
                if (auto wrote = persisted(write_config_without_block(config_path, *config, *receipt, **rest));
                    !wrote) {
                    return wrote;
                }
            }
            return common::remove_private_file(m_receipt_path).map_error(to_codex_hook_error);
        case HookOwnership::Mixed: return fail(CodexHookError::DriftDetected);
        case HookOwnership::Owned: break;
    }
    if (!receipt->trust_block.empty() && !*rest) return fail(CodexHookError::DriftDetected);

    auto removed = plan_codex_hook_removal(snapshot->value, receipt->original_config, receipt->relay_command);
    if (!removed) return fail(removed.error());
    const bool delete_config = !receipt->original_config_existed && removed->is_object() && removed->empty();
    std::string bytes;
    if (!delete_config) {
        auto written = write_hook_config_document(*removed);
        // A compact file the user wrote since may grow when written out again; one its reader
        // would refuse is never written.
        if (!written || written->size() > hooks_config_read_cap) return fail(CodexHookError::InvalidConfig);
        bytes = std::move(*written);
    }

    // "hooks.json" first and the receipt last, so an interrupted removal stays recoverable.
    if (auto wrote = persisted(delete_config ? remove_hook_config_file(m_hooks_config_path)
                                             : atomic_hook_config_write(m_hooks_config_path, bytes, snapshot->mode));
        !wrote) {
        return wrote;
    }
    if (*rest) {
        if (auto wrote = persisted(write_config_without_block(config_path, *config, *receipt, **rest)); !wrote) {
            return wrote;
        }
    }
    return persisted(common::remove_private_file(m_receipt_path).map_error(to_codex_hook_error));
}

}  // namespace wrenfold::codex_hooks
