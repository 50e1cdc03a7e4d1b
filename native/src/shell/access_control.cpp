/*
 * Decides which window, at which origin, may run which command, and which URLs the opener may
 * open. permission_manifests describes what can be granted and default_capability what is granted;
 * resolve_access_table expands the second against the first into a table keyed by command name.
 * authorize_command then picks the entries that fit a call, collect_scopes gathers the scopes
 * those entries point to, and url_allowed_by_scopes judges a URL by them. The entries are handed
 * out as pointers into the table, so the table must outlive them and stay unchanged meanwhile.
 */
#include "shell/access_control.h"

#include "shell/page_contract.h"
#include "shell/url_scope.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <set>
#include <utility>

namespace wrenfold::shell {

namespace {

// Also the mark by which authorize_command tells a plugin's command from one of the system's own,
// so table_command_name has to put it on every name outside the own manifest.
constexpr std::string_view plugin_prefix = "plugin:";
constexpr std::string_view core_prefix = "core:";
constexpr std::string_view default_set_identifier = "default";

// "managed_codex_start_turn" -> "managed-codex-start-turn", the form permission names use.
std::string dashed(std::string_view command) {
    std::string name(command);
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

// Manifests and the references to them both build names here, so the spellings agree: "emit_to" is
// "allow-emit-to" in either place. A name spelled differently would make the whole capability fail
// to resolve.
std::string allow_name(std::string_view command) { return "allow-" + dashed(command); }
std::string deny_name(std::string_view command) { return "deny-" + dashed(command); }

// The two permissions of every command: one allowing exactly it, one denying exactly it.
void add_command_pair(PermissionManifest& manifest, std::string_view command, bool described) {
    CommandPermission allow;
    allow.identifier = allow_name(command);
    allow.commands_allowed.emplace_back(command);
    CommandPermission deny;
    deny.identifier = deny_name(command);
    deny.commands_denied.emplace_back(command);
    // The own manifest is built without descriptions, the shell's manifests with them. Resolving
    // never reads the text.
    if (described) {
        allow.description = "Allows the " + std::string(command) + " command.";
        deny.description = "Denies the " + std::string(command) + " command.";
    }
    manifest.permissions.emplace(allow.identifier, std::move(allow));
    manifest.permissions.emplace(deny.identifier, std::move(deny));
}

// References may be bare, and are then looked up in the manifest that holds the set, or carry a
// namespace, as the "core" manifest's do.
PermissionSet default_set(std::vector<std::string> references) {
    return PermissionSet{std::string(default_set_identifier), "", std::move(references)};
}

// A manifest of the shell: the command pairs, and a default set allowing `defaults`.
PermissionManifest shell_manifest(std::string_view namespace_name, std::initializer_list<std::string_view> commands,
                                  std::initializer_list<std::string_view> defaults) {
    PermissionManifest manifest;
    manifest.namespace_name = std::string(namespace_name);
    for (const auto command : commands) add_command_pair(manifest, command, true);
    std::vector<std::string> references;
    references.reserve(defaults.size());
    for (const auto command : defaults) references.push_back(allow_name(command));
    manifest.default_set = default_set(std::move(references));
    return manifest;
}

// A manifest added under a name already present replaces the earlier one whole; the two are not
// merged. The key is copied out first because the manifest is moved from in the same call.
void add(ManifestMap& manifests, PermissionManifest manifest) {
    auto key = manifest.namespace_name;
    manifests.insert_or_assign(std::move(key), std::move(manifest));
}

// An object with the single member "url", the shape value_matches looks for.
ScopeValue url_value(std::string_view pattern) { return ScopeValue{{"url", std::string(pattern)}}; }

// A reference split into the manifest it names and the identifier inside it. Identifiers hold no
// ":", so the namespace is everything before the last one.
struct Reference {
    std::string namespace_name;
    std::string identifier;
};

// "core:event:allow-listen" splits into "core:event" and "allow-listen". A reference without a
// colon, such as "allow-listen", belongs to bare_namespace.
Reference split_reference(std::string_view reference, std::string_view bare_namespace) {
    const auto colon = reference.rfind(':');
    if (colon == std::string_view::npos) return {std::string(bare_namespace), std::string(reference)};
    return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

// Both pointers lead into the manifest map given to the Expander and are valid only as long as
// that map is. The manifest is kept beside the permission because its namespace decides the
// command's name in the table and where a global scope goes.
struct ExpandedPermission {
    const PermissionManifest* manifest;
    const CommandPermission* permission;
};

// Expands a reference to the permissions it stands for, depth first in set order. Each
// permission and set is taken once per expansion, which also ends a set that contains itself.
class Expander {
public:
    Expander(const ManifestMap& manifests, std::string_view top_reference)
        : m_manifests(manifests), m_top_reference(top_reference) {}

    // Returns nullopt on success and the error text on failure. A permission is looked for before
    // a set of the same name. Meeting something already taken is a success that adds nothing, and
    // the first unknown name ends the whole expansion.
    [[nodiscard]] std::optional<std::string> expand(std::string_view reference, std::string_view bare_namespace) {
        const auto [namespace_name, identifier] = split_reference(reference, bare_namespace);
        const auto manifest = m_manifests.find(namespace_name);
        if (manifest == m_manifests.end()) {
            return failure("unknown permission manifest \"" + namespace_name + "\"", reference);
        }
        const auto& found = manifest->second;
        if (const auto permission = found.permissions.find(identifier); permission != found.permissions.end()) {
            // The key is built from the resolved namespace, so a bare and a full spelling of the
            // same permission count as one.
            if (m_seen.insert(namespace_name + ":" + identifier).second) {
                m_expanded.push_back({&found, &permission->second});
            }
            return std::nullopt;
        }
        const PermissionSet* set = nullptr;
        // The manifest's default set comes before a named set called "default", which is reached
        // only where there is no default set.
        if (identifier == default_set_identifier && found.default_set) {
            set = &*found.default_set;
        } else if (const auto named = found.named_sets.find(identifier); named != found.named_sets.end()) {
            set = &named->second;
        }
        if (set == nullptr) {
            return failure("unknown permission \"" + identifier + "\" in manifest \"" + namespace_name + "\"",
                           reference);
        }
        // The "#set" ending keeps a set's key apart from that of a permission with the same
        // identifier. The set is marked before its members are visited; marking it afterwards
        // would let a set that contains itself recurse without end.
        if (!m_seen.insert(namespace_name + ":" + identifier + "#set").second) return std::nullopt;
        for (const auto& member : set->permissions) {
            // Bare members are resolved in the manifest of this set, not in the one the expansion
            // started from.
            if (auto error = expand(member, namespace_name)) return error;
        }
        return std::nullopt;
    }

    [[nodiscard]] const std::vector<ExpandedPermission>& expanded() const { return m_expanded; }

private:
    // Names the reference that failed and, when it sits inside a set, the capability's own
    // reference that led there, since only the latter appears in the capability.
    [[nodiscard]] std::string failure(std::string what, std::string_view reference) const {
        std::string text = std::move(what) + " (reference \"" + std::string(reference) + "\"";
        if (reference != m_top_reference) text += ", reached from \"" + m_top_reference + "\"";
        return text + ")";
    }

    const ManifestMap& m_manifests;
    std::string m_top_reference;
    // Lives as long as one Expander, and resolve_access_table makes one for each grant. A
    // permission reached through two grants is therefore entered twice, each time with that
    // grant's scope.
    std::set<std::string> m_seen;
    std::vector<ExpandedPermission> m_expanded;
};

// A missing platform list means everywhere, whereas a list that is present but empty means
// nowhere.
bool applies_here(const CommandPermission& permission) {
    if (!permission.platforms) return true;
    const auto& platforms = *permission.platforms;
    return std::find(platforms.begin(), platforms.end(), current_platform) != platforms.end();
}

void append(std::vector<ScopeValue>& to, const std::vector<ScopeValue>& values) {
    to.insert(to.end(), values.begin(), values.end());
}

// The scope a granted permission comes with: the manifest's own values, then the capability's.
std::optional<ScopeValues> granted_scope(const CommandPermission& permission, const CapabilityPermission& grant) {
    // Nothing at all differs from an empty scope: a scope that is present but holds no values
    // still gets an id in the table.
    if (!permission.scope_allow && !permission.scope_deny && !grant.scope) return std::nullopt;
    ScopeValues scope;
    if (permission.scope_allow) append(scope.allow, *permission.scope_allow);
    if (permission.scope_deny) append(scope.deny, *permission.scope_deny);
    if (grant.scope) {
        append(scope.allow, grant.scope->allow);
        append(scope.deny, grant.scope->deny);
    }
    return scope;
}

// One context for the local page and one for each remote URL pattern. A capability with neither
// yields none, and its allowed commands then end up with no entries, which authorize_command
// refuses.
std::vector<GrantContext> contexts_of(const Capability& capability) {
    std::vector<GrantContext> contexts;
    if (capability.local) contexts.push_back({GrantContext::Kind::Local, {}});
    for (const auto& url : capability.remote_urls) contexts.push_back({GrantContext::Kind::Remote, url});
    return contexts;
}

// An empty pattern list matches no label, so a capability that names no webviews can apply through
// its window labels only.
bool any_label_matches(const std::vector<std::string>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& pattern) { return glob_match(pattern, label); });
}

// A local grant looks at the kind of origin alone; a remote one also needs the origin's URL to fit
// its pattern. Neither kind of grant serves the other kind of origin.
bool context_matches(const GrantContext& context, const Origin& origin) {
    switch (context.kind) {
        case GrantContext::Kind::Local: return origin.kind == Origin::Kind::Local;
        case GrantContext::Kind::Remote:
            return origin.kind == Origin::Kind::Remote && glob_match(context.url_pattern, origin.url);
    }
    // Reached only if the kind holds none of the enumerators; it then matches nothing.
    return false;
}

// A value that is not an object with a string "url" matches nothing. The type is checked first
// because get_ref throws on a value of another type.
bool value_matches(const ScopeValue& value, std::string_view url) {
    if (!value.is_object()) return false;
    const auto pattern = value.find("url");
    if (pattern == value.end() || !pattern->is_string()) return false;
    return glob_match(pattern->get_ref<const std::string&>(), url);
}

}  // namespace

std::span<const std::string_view> page_commands() { return page_contract; }

// Builds a new map on every call. The order of the additions doesn't matter, since sets refer to
// other manifests by name and those names are looked up only when a capability is resolved.
ManifestMap permission_manifests() {
    ManifestMap manifests;

    PermissionManifest own;
    own.namespace_name = std::string(own_manifest_namespace);
    // Each page command gets its allow and deny permission here, and default_capability refers to
    // the allow ones, both from the same list. This manifest has no default set.
    for (const auto command : page_commands()) add_command_pair(own, command, false);
    add(manifests, std::move(own));

    // Has no commands of its own: its default set leads on to the nine default sets below. The
    // references carry their namespace because a bare "default" would be looked up in "core"
    // itself.
    PermissionManifest core;
    core.namespace_name = "core";
    core.default_set = default_set({"core:path:default", "core:event:default", "core:window:default",
                                    "core:webview:default", "core:app:default", "core:image:default",
                                    "core:resources:default", "core:menu:default", "core:tray:default"});
    add(manifests, std::move(core));

    add(manifests, shell_manifest("core:event", {"listen", "unlisten", "emit", "emit_to"},
                                  {"listen", "unlisten", "emit", "emit_to"}));
    add(manifests,
        shell_manifest(
            "core:path",
            {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
            {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}));
    // The default set holds only what reads the window; whatever changes it is granted one by one.
    add(manifests,
        shell_manifest("core:window",
                       {"start_dragging", "internal_toggle_maximize", "scale_factor", "show", "hide", "close",
                        "set_focus", "set_size", "set_position", "inner_size", "outer_size", "is_visible", "is_focused",
                        "minimize", "maximize", "unmaximize", "set_always_on_top", "set_title", "title"},
                       {"scale_factor", "inner_size", "outer_size", "is_visible", "is_focused", "title"}));
    // The default set is empty but has to exist: "core:default" refers to it, and an unknown
    // reference would make the expansion fail.
    add(manifests, shell_manifest("core:webview",
                                  {"create_webview", "webview_close", "set_webview_size", "set_webview_position"}, {}));
    add(manifests,
        shell_manifest("core:app", {"version", "name", "identifier", "app_show", "app_hide", "default_window_icon"},
                       {"version", "name", "identifier", "default_window_icon"}));
    add(manifests, shell_manifest("core:image", {"new", "from_bytes", "from_path", "rgba", "size"},
                                  {"new", "from_bytes", "from_path", "rgba", "size"}));
    add(manifests, shell_manifest("core:resources", {"close"}, {"close"}));
    add(manifests, shell_manifest("core:menu", {"new", "append", "popup", "remove", "items"},
                                  {"new", "append", "popup", "remove", "items"}));
    add(manifests, shell_manifest("core:tray", {"new", "set_icon", "set_menu", "set_tooltip", "set_visible"},
                                  {"new", "set_icon", "set_menu", "set_tooltip", "set_visible"}));
    // By default a page may only read the current link; changing the registrations needs grants of
    // its own.
    add(manifests,
        shell_manifest("deep-link", {"get_current", "register", "unregister", "is_registered"}, {"get_current"}));
    add(manifests,
        shell_manifest("dialog", {"open", "save", "message", "ask", "confirm"}, {"open", "save", "message"}));
    // With an empty default set, "global-shortcut:default" resolves but grants nothing, so each
    // shortcut command has to be granted by name.
    add(manifests,
        shell_manifest("global-shortcut", {"register", "unregister", "unregister_all", "is_registered"}, {}));

    // Kept in a variable because its default set and permissions are extended before it goes into
    // the map.
    auto opener = shell_manifest("opener", {"open_url", "open_path", "reveal_item_in_dir"},
                                 {"open_url", "reveal_item_in_dir"});
    // Allows no command: granted, its URLs widen every opener command.
    CommandPermission default_urls;
    default_urls.identifier = "allow-default-urls";
    default_urls.description = "Allows opening mail, phone and web addresses.";
    default_urls.scope_allow = std::vector<ScopeValue>{url_value("mailto:*"), url_value("tel:*"), url_value("http://*"),
                                                       url_value("https://*")};
    opener.permissions.emplace(default_urls.identifier, std::move(default_urls));
    // shell_manifest has filled default_set, so it can be dereferenced here. These URLs come only
    // with "opener:default" or their own name; a grant of "opener:allow-open-url" alone does not
    // bring them.
    opener.default_set->permissions.emplace_back("allow-default-urls");
    add(manifests, std::move(opener));

    return manifests;
}

// Grants to the local page in two windows and adds no remote URLs or webview labels. Every
// reference has to exist in permission_manifests, otherwise default_access_table aborts the
// process.
Capability default_capability() {
    Capability capability;
    capability.identifier = "default";
    capability.description = "The widget and the control center.";
    capability.local = true;
    capability.windows = {"control-center", "main"};
    // These names are bare, so resolve_access_table looks them up in the own manifest.
    for (const auto command : page_commands()) capability.permissions.push_back({allow_name(command), std::nullopt});

    const auto grant = [&](std::string_view reference) {
        capability.permissions.push_back({std::string(reference), std::nullopt});
    };
    grant("core:event:allow-listen");
    grant("core:event:allow-unlisten");
    grant("core:path:allow-resolve-directory");
    grant("core:window:allow-start-dragging");
    // The window is never maximised, not even by a double click on a drag region.
    grant("core:window:deny-internal-toggle-maximize");
    grant("deep-link:allow-get-current");
    grant("dialog:allow-open");
    grant("global-shortcut:allow-register");
    grant("global-shortcut:allow-unregister");

    // Web pages, the sign-in callback on the loopback address, and the privacy settings pane; a
    // user name in an http address could hide the real host, so it is refused.
    ScopeValues urls;
    urls.allow = {url_value("https://*"),          url_value("http://localhost:*"),
                  url_value("http://localhost/*"), url_value("http://127.0.0.1:*"),
                  url_value("http://127.0.0.1/*"), url_value("x-apple.systempreferences:*")};
    urls.deny = {url_value("http://*@*")};
    capability.permissions.push_back({"opener:allow-open-url", std::move(urls)});
    return capability;
}

// The name under which a call arrives: "core:event" with "listen" gives "plugin:event|listen",
// "opener" with "open_url" gives "plugin:opener|open_url", and an own command keeps its bare name.
// Table keys have to be built here, since authorize_command looks up the exact text.
std::string table_command_name(std::string_view namespace_name, std::string_view command) {
    if (namespace_name == own_manifest_namespace) return std::string(command);
    if (namespace_name.starts_with(core_prefix)) namespace_name.remove_prefix(core_prefix.size());
    std::string name(plugin_prefix);
    name.append(namespace_name).append("|").append(command);
    return name;
}

// Either every grant resolves or the result is an error naming the capability; a partly filled
// table is never returned. The table takes its own copy of the manifests, so nothing in it depends
// on the arguments afterwards.
Result<AccessTable, std::string> resolve_access_table(const ManifestMap& manifests, const Capability& capability) {
    AccessTable table;
    table.own_manifest_present = manifests.contains(std::string(own_manifest_namespace));
    table.manifests = manifests;

    const auto contexts = contexts_of(capability);
    // Ids are unique within one table only and mean nothing in another.
    std::uint64_t next_scope_id = 1;

    for (const auto& grant : capability.permissions) {
        Expander expander(manifests, grant.reference);
        if (auto error = expander.expand(grant.reference, own_manifest_namespace)) {
            return fail("capability \"" + capability.identifier + "\": " + *error);
        }
        for (const auto& [manifest, permission] : expander.expanded()) {
            // A permission for another platform is skipped without an error, so one capability can
            // serve several platforms.
            if (!applies_here(*permission)) continue;
            auto scope = granted_scope(*permission, grant);
            // A permission that names no command has nothing to attach its scope to, so its
            // values, together with the grant's, go to the whole namespace.
            if (permission->commands_allowed.empty() && permission->commands_denied.empty()) {
                if (scope) {
                    // Keyed by the full namespace, "core:" included, unlike the command names,
                    // which lose that prefix.
                    auto& global = table.global_scopes[manifest->namespace_name];
                    append(global.allow, scope->allow);
                    append(global.deny, scope->deny);
                }
                continue;
            }
            // Stays empty when neither the permission nor the grant has a scope, and
            // collect_scopes then skips the entry.
            std::optional<std::uint64_t> scope_id;
            if (scope) {
                scope_id = next_scope_id++;
                table.command_scopes.emplace(*scope_id, std::move(*scope));
            }
            // The pointer gets a capture of its own because manifest is a structured binding,
            // which not every compiler lets a lambda capture by reference.
            const auto enter = [&, manifest = manifest](auto& into, const std::vector<std::string>& commands) {
                for (const auto& command : commands) {
                    // The lookup creates the key even when there are no contexts. For a denied
                    // command the key alone is enough to refuse it.
                    auto& entries = into[table_command_name(manifest->namespace_name, command)];
                    // A local capability with two remote URLs gives three entries for each
                    // command, all sharing one scope id.
                    for (const auto& context : contexts) {
                        entries.push_back({context, capability.windows, capability.webviews, scope_id});
                    }
                }
            };
            enter(table.allowed, permission->commands_allowed);
            enter(table.denied, permission->commands_denied);
        }
    }
    return table;
}

// Built on the first call and kept until the process ends; the language makes that first call safe
// under several threads. Pointers that authorize_command hands out from this table therefore stay
// valid.
const AccessTable& default_access_table() {
    static const AccessTable table = [] {
        auto resolved = resolve_access_table(permission_manifests(), default_capability());
        if (!resolved) {
            // The built-in data is fixed at build time and covered by the tests; reaching this is
            // a programming error, and running without an access table is not an option.
            std::fprintf(stderr, "wrenfold: the built-in access table does not resolve: %s\n",
                         resolved.error().c_str());
            std::abort();
        }
        // The table is moved out explicitly because returning *resolved by itself would copy it.
        return std::move(*resolved);
    }();
    return table;
}

// The steps narrow down: first the case without an own manifest, then denials, then whether the
// command is known, then whether an entry fits the origin and the labels. On success the result
// points at the fitting entries in the table.
Result<GrantedEntries, std::string> authorize_command(const AccessTable& table, std::string_view command,
                                                      std::string_view window_label, std::string_view webview_label,
                                                      const Origin& origin) {
    // Without an own manifest the table says nothing about the system's own commands, and its own
    // page may call them all.
    if (!command.starts_with(plugin_prefix) && !table.own_manifest_present && origin.kind == Origin::Kind::Local) {
        // A success without entries. Callers have to test the result itself and not whether the
        // list is empty.
        return GrantedEntries{};
    }
    // A denial counts for every window and origin, because only the key is looked up and not the
    // contexts or labels stored under it. It also beats any number of allowing entries.
    if (table.denied.contains(command)) return fail(acl_refusal(command));
    const auto allowed = table.allowed.find(command);
    if (allowed == table.allowed.end()) return fail(acl_refusal(command));

    GrantedEntries kept;
    for (const auto& entry : allowed->second) {
        if (!context_matches(entry.context, origin)) continue;
        // One matching label is enough: a grant to a window covers the webviews in it, whatever
        // their labels.
        if (any_label_matches(entry.webview_patterns, webview_label) ||
            any_label_matches(entry.window_patterns, window_label)) {
            kept.push_back(&entry);
        }
    }
    // The text is the same for a denied command, an unknown one and one granted elsewhere, so a
    // caller can't tell these cases apart by it.
    if (kept.empty()) return fail(acl_refusal(command));
    return kept;
}

Result<GrantedEntries, std::string> authorize_command(const AccessTable& table, const CommandCall& call) {
    return authorize_command(table, call.command, call.window_label, call.webview_label, call.origin);
}

std::string acl_refusal(std::string_view command) {
    std::string text = "Command ";
    text.append(command).append(" not allowed by ACL");
    return text;
}

// Joins the scopes of the given entries with those of the namespace. The namespace's own values
// come in even when there are no entries. Two entries sharing an id add the same values twice,
// which changes nothing, since the values are only searched for a match.
ScopeValues collect_scopes(const AccessTable& table, std::span<const CommandGrant* const> grants,
                           std::string_view namespace_name) {
    ScopeValues scopes;
    for (const auto* grant : grants) {
        // An entry without a scope adds nothing; it does not stand for "everything allowed".
        if (grant == nullptr || !grant->scope_id) continue;
        const auto scope = table.command_scopes.find(*grant->scope_id);
        if (scope == table.command_scopes.end()) continue;
        append(scopes.allow, scope->second.allow);
        append(scopes.deny, scope->second.deny);
    }
    if (const auto global = table.global_scopes.find(namespace_name); global != table.global_scopes.end()) {
        append(scopes.allow, global->second.allow);
        append(scopes.deny, global->second.deny);
    }
    return scopes;
}

// A URL needs at least one allowing value and no denying one, so empty scopes refuse every URL.
bool url_allowed_by_scopes(const ScopeValues& scopes, std::string_view url, std::optional<std::string_view> with_app) {
    // The scopes speak of the system's default handler; no value vouches for a named application.
    if (with_app) return false;
    const auto matches = [&](const ScopeValue& value) { return value_matches(value, url); };
    // Denials are checked first so that a broad allowing pattern can't outweigh a narrower denying
    // one.
    if (std::any_of(scopes.deny.begin(), scopes.deny.end(), matches)) return false;
    return std::any_of(scopes.allow.begin(), scopes.allow.end(), matches);
}

bool url_allowed_by_scopes(const AccessTable& table, std::span<const CommandGrant* const> grants,
                           std::string_view namespace_name, std::string_view url,
                           std::optional<std::string_view> with_app) {
    return url_allowed_by_scopes(collect_scopes(table, grants, namespace_name), url, with_app);
}

// Both questions have to be answered with yes: whether the window may run the command at all, and
// whether its scopes cover the URL. A refused command stops at the first, and its scopes are never
// read.
bool opener_allows(const AccessTable& table, std::string_view window_label, std::string_view webview_label,
                   const Origin& origin, std::string_view url, std::optional<std::string_view> with_app) {
    // The name is written out and has to match what table_command_name makes of "opener" and
    // "open_url"; a difference would refuse every URL.
    const auto granted = authorize_command(table, "plugin:opener|open_url", window_label, webview_label, origin);
    return granted && url_allowed_by_scopes(table, *granted, "opener", url, with_app);
}

std::string url_refusal(std::string_view url) {
    std::string text = "Not allowed to open url ";
    text.append(url);
    return text;
}

}  // namespace wrenfold::shell
