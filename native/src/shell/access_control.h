#pragma once

// Which commands a page may call. The permissions, the capability that grants them and the
// resolved access table are fixed when the application is built; the table is resolved once at
// start-up and never changes afterwards, so any thread may consult it without locking.
//
// Every call from a page passes `authorize_command` before anything of its arguments is decoded.

#include "common/result.h"
#include "shell/shell.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::shell {

// One value of a scope: whatever the command that reads the scope understands. The opener reads
// objects of the form {"url": "<glob pattern>"}.
using ScopeValue = nlohmann::json;

struct ScopeValues {
    std::vector<ScopeValue> allow;
    std::vector<ScopeValue> deny;

    bool operator==(const ScopeValues&) const = default;
};

// A named grant of commands inside one manifest. Command names are as the manifest's namespace
// knows them ("listen"), not as the page sends them ("plugin:event|listen").
struct CommandPermission {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> commands_allowed;
    std::vector<std::string> commands_denied;
    std::optional<std::vector<ScopeValue>> scope_allow;
    std::optional<std::vector<ScopeValue>> scope_deny;
    // When present, the permission applies only on the platforms named ("linux" here).
    std::optional<std::vector<std::string>> platforms;
    std::optional<std::uint64_t> version;
};

// A named group of permission references. A bare reference names a permission or set of the
// set's own manifest; "namespace:identifier" names one of another manifest.
struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> permissions;
};

struct PermissionManifest {
    std::string namespace_name;
    std::optional<PermissionSet> default_set;  // referenced as "<namespace>:default"
    std::map<std::string, CommandPermission> permissions;
    std::map<std::string, PermissionSet> named_sets;
    std::optional<nlohmann::json> scope_schema;
};

// Every manifest, by namespace.
using ManifestMap = std::map<std::string, PermissionManifest>;

// The namespace of the system's own commands. Its permissions are referenced by their bare
// identifier, and its commands stand in the access table under their bare names.
inline constexpr std::string_view own_manifest_namespace = "__app-acl__";

// The platform a permission's `platforms` list must name for the permission to apply.
inline constexpr std::string_view current_platform = "linux";

// One permission a capability grants: a reference ("core:event:allow-listen", "opener:default",
// or a bare identifier of the system's own manifest), optionally with scope values of its own.
struct CapabilityPermission {
    std::string reference;
    std::optional<ScopeValues> scope;
};

// Grants permissions to the pages shown in some windows or web views.
struct Capability {
    std::string identifier;
    std::string description;
    // Whether the system's own pages are granted, and which remote pages (URL glob patterns).
    bool local = true;
    std::vector<std::string> remote_urls;
    std::vector<std::string> windows;  // window label patterns
    std::vector<std::string> webviews;  // web view label patterns
    std::vector<CapabilityPermission> permissions;
};

struct GrantContext {
    enum class Kind { Local, Remote };
    Kind kind = Kind::Local;
    std::string url_pattern;  // Remote only: the pages it applies to

    bool operator==(const GrantContext&) const = default;
};

// One reason a command may (or, in the denied table, may not) be called.
struct CommandGrant {
    GrantContext context;
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
    std::optional<std::uint64_t> scope_id;  // a key of `AccessTable::command_scopes`

    bool operator==(const CommandGrant&) const = default;
};

struct AccessTable {
    // By command name as the page sends it.
    std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
    std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
    std::map<std::uint64_t, ScopeValues> command_scopes;
    // Scopes of granted permissions that allow no command: they apply to every command of the
    // namespace.
    std::map<std::string, ScopeValues, std::less<>> global_scopes;
    // Whether the system's own commands are subject to the table at all.
    bool own_manifest_present = false;
    ManifestMap manifests;
};

// The system's own page commands, in manifest order: the page contract (shell/page_contract.h).
[[nodiscard]] std::span<const std::string_view> page_commands();

// The built-in manifests: the system's own and the shell's.
[[nodiscard]] ManifestMap permission_manifests();

// The built-in capability "default".
[[nodiscard]] Capability default_capability();

// The name a command of a namespace stands under in the access table: the bare name for the
// system's own commands, "plugin:<namespace without core:>|<command>" for the shell's.
[[nodiscard]] std::string table_command_name(std::string_view namespace_name, std::string_view command);

// Resolves a capability against the manifests. Fails, naming the reference, when a granted
// reference names an unknown manifest, permission or set.
[[nodiscard]] Result<AccessTable, std::string> resolve_access_table(const ManifestMap& manifests,
                                                                    const Capability& capability);

// The table of the built-in manifests and capability, resolved on first use.
[[nodiscard]] const AccessTable& default_access_table();

// The entries of the table that let the call through; they point into the table. A granted
// result with no entries means the call was let through without a lookup (an own command from
// the system's page when the table holds no own manifest).
using GrantedEntries = std::vector<const CommandGrant*>;

// The gate. Refuses with `acl_refusal(command)`.
[[nodiscard]] Result<GrantedEntries, std::string> authorize_command(const AccessTable& table, std::string_view command,
                                                                    std::string_view window_label,
                                                                    std::string_view webview_label,
                                                                    const Origin& origin);
[[nodiscard]] Result<GrantedEntries, std::string> authorize_command(const AccessTable& table, const CommandCall& call);

// "Command {command} not allowed by ACL", with the name exactly as sent.
[[nodiscard]] std::string acl_refusal(std::string_view command);

// The scopes that apply to a granted call: the command scopes of its entries, in entry order,
// then the global scope of the namespace ("opener").
[[nodiscard]] ScopeValues collect_scopes(const AccessTable& table, std::span<const CommandGrant* const> grants,
                                         std::string_view namespace_name);

// Whether the opener may open `url`: refused when any deny value matches, allowed when an allow
// value does, refused otherwise. A value matches when its "url" is a glob pattern matching the
// whole URL and the call names no application to open it with.
[[nodiscard]] bool url_allowed_by_scopes(const ScopeValues& scopes, std::string_view url,
                                         std::optional<std::string_view> with_app);
[[nodiscard]] bool url_allowed_by_scopes(const AccessTable& table, std::span<const CommandGrant* const> grants,
                                         std::string_view namespace_name, std::string_view url,
                                         std::optional<std::string_view> with_app);

// Whether the opener may open `url` for a page of this window, web view and origin: the gate
// must let the page call "plugin:opener|open_url", and the scopes of the entries that let it
// through must allow the URL. Both a page's call and a link clicked in a page are checked here.
[[nodiscard]] bool opener_allows(const AccessTable& table, std::string_view window_label,
                                 std::string_view webview_label, const Origin& origin, std::string_view url,
                                 std::optional<std::string_view> with_app);

// "Not allowed to open url {url}", with the URL as passed.
[[nodiscard]] std::string url_refusal(std::string_view url);

}  // namespace wrenfold::shell
