/*
 * Pins the shell's built-in access table to written-out expectations: the commands it allows and
 * denies, the windows and scopes of those grants, and the permission manifests behind them. Some
 * tests read the shared table from `default_access_table`; others take `permission_manifests` and
 * look permissions up in them, or resolve them with the built-in capability or with one made in
 * the test. Parameterized suites check one permission, namespace or command name per row. The
 * counts hang together: 77 page commands give 154 own permissions and, with nine shell commands,
 * 86 allowed commands, so a new page command changes the numbers in several tests.
 */
#include "shell/access_control.h"
#include "access/access_fixtures.h"
#include "support/row_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace wrenfold::shell {
namespace {

using access_fixtures::Strings;

using tests::PrintTo;

// The names are in the table's form, where "core:window" has become "plugin:window". Their order
// is free, since the test copies them into a set, but a command added or removed here also changes
// the count of 86.
const std::vector<std::string> granted_shell_commands = {
    "plugin:deep-link|get_current",
    "plugin:dialog|open",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:global-shortcut|register",
    "plugin:global-shortcut|unregister",
    "plugin:path|resolve_directory",
    "plugin:window|start_dragging",
    "plugin:opener|open_url",
};

// Compares scopes as JSON text, which keeps their order significant and makes a failed expectation
// readable.
std::vector<std::string> dumps(const std::vector<ScopeValue>& values) {
    std::vector<std::string> texts;
    for (const auto& value : values) texts.push_back(value.dump());
    return texts;
}

TEST(PageCommands, AreTheSeventySevenInManifestOrder) {
    const auto& commands = page_commands();
    // Stops the test on a wrong size, since `front`, `back` and the index 35 below need the
    // elements to be there.
    ASSERT_EQ(commands.size(), 77U);
    EXPECT_EQ(commands.front(), "active_experience");
    EXPECT_EQ(commands[35], "managed_codex_start_turn");
    EXPECT_EQ(commands.back(), "workflow_validate");
    // `is_sorted` accepts equal neighbours, so a command listed twice would pass it; the set on
    // the next line would then hold 76 names against 77 and fail.
    EXPECT_TRUE(std::is_sorted(commands.begin(), commands.end()));
    EXPECT_EQ(std::set<std::string_view>(commands.begin(), commands.end()).size(), commands.size());
}

TEST(DefaultAccessTable, AllowsTheOwnCommandsAndNineShellCommands) {
    const auto& table = default_access_table();
    std::set<std::string> expected(granted_shell_commands.begin(), granted_shell_commands.end());
    // Page commands stand in the table under their bare names, without a "plugin:" prefix.
    for (const auto command : page_commands()) expected.emplace(command);

    std::set<std::string> allowed;
    for (const auto& [command, entries] : table.allowed) allowed.insert(command);
    // 77 page commands and nine shell commands. Both expectations hold only while the two lists
    // share no name: one common name would leave 85 in the set.
    EXPECT_EQ(table.allowed.size(), 86U);
    EXPECT_EQ(allowed, expected);
}

TEST(DefaultAccessTable, DeniesOnlyTheMaximizeToggle) {
    const auto& table = default_access_table();
    // Makes sure there is an element before `begin()` is dereferenced. The denied command is also
    // absent from the expected set of the test above, so it is not allowed at the same time.
    ASSERT_EQ(table.denied.size(), 1U);
    EXPECT_EQ(table.denied.begin()->first, "plugin:window|internal_toggle_maximize");
    ASSERT_EQ(table.denied.begin()->second.size(), 1U);
}

TEST(DefaultAccessTable, EveryEntryIsOneLocalGrantForBothWindows) {
    const auto& table = default_access_table();
    // Pointers let one loop put the allowed and the denied commands through the same checks
    // without copying either map.
    for (const auto* commands : {&table.allowed, &table.denied}) {
        for (const auto& [command, entries] : *commands) {
            SCOPED_TRACE(command);
            // `front()` below needs an entry, and a second one would go unchecked, so the test
            // ends here for any other count.
            ASSERT_EQ(entries.size(), 1U);
            const auto& entry = entries.front();
            EXPECT_EQ(entry.context.kind, GrantContext::Kind::Local);
            EXPECT_EQ(entry.window_patterns, (Strings{"control-center", "main"}));
            EXPECT_TRUE(entry.webview_patterns.empty());
            // The one command with a scope. Its id 1 is the key under which the next test finds
            // the URL patterns in `command_scopes`.
            if (command == "plugin:opener|open_url") {
                EXPECT_EQ(entry.scope_id, 1U);
            } else {
                EXPECT_FALSE(entry.scope_id.has_value());
            }
        }
    }
}

TEST(DefaultAccessTable, HoldsTheOpenerUrlScopeAsScopeOne) {
    const auto& table = default_access_table();
    ASSERT_EQ(table.command_scopes.size(), 1U);
    // Ends the test with a plain failure where `at(1)` would throw.
    ASSERT_TRUE(table.command_scopes.contains(1));
    const auto& scope = table.command_scopes.at(1);
    // These patterns belong to the grant in the built-in capability. They differ from the opener's
    // own "allow-default-urls", which also carries "mailto:*" and "tel:*".
    EXPECT_EQ(dumps(scope.allow),
              (Strings{R"({"url":"https://*"})", R"({"url":"http://localhost:*"})", R"({"url":"http://localhost/*"})",
                       R"({"url":"http://127.0.0.1:*"})", R"({"url":"http://127.0.0.1/*"})",
                       R"({"url":"x-apple.systempreferences:*"})"}));
    EXPECT_EQ(dumps(scope.deny), (Strings{R"({"url":"http://*@*"})"}));
    // The URL scope is tied to a command, so no namespace has a scope of its own here.
    // `EveryDefaultSetResolves` shows the other case, where the opener's URLs land in
    // `global_scopes`.
    EXPECT_TRUE(table.global_scopes.empty());
}

TEST(DefaultAccessTable, KeepsTheFifteenManifestsBeside) {
    const auto& table = default_access_table();
    EXPECT_TRUE(table.own_manifest_present);
    Strings namespaces;
    // The names are gathered in the map's own order, so the expected list has to stay sorted:
    // "core" comes before "core:app". The fifteen are the application's own manifest and the
    // fourteen that the rows of `ShellManifest` cover.
    for (const auto& [name, manifest] : table.manifests) {
        namespaces.push_back(name);
        EXPECT_EQ(manifest.namespace_name, name);
    }
    EXPECT_EQ(namespaces, (Strings{"__app-acl__", "core", "core:app", "core:event", "core:image", "core:menu",
                                   "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                                   "deep-link", "dialog", "global-shortcut", "opener"}));
}

TEST(DefaultAccessTable, IsBuiltOnceAndMatchesAFreshResolution) {
    const auto& first = default_access_table();
    // Compares addresses, not contents: a table built anew for each call could be equal and would
    // still fail.
    EXPECT_EQ(&first, &default_access_table());
    const auto fresh = resolve_access_table(permission_manifests(), default_capability());
    // `fresh` is dereferenced below, so a failed resolution has to end the test. GoogleTest
    // evaluates the streamed message only on failure, so `error()` is not called on a good result.
    ASSERT_TRUE(fresh.has_value()) << fresh.error();
    EXPECT_EQ(fresh->allowed, first.allowed);
    EXPECT_EQ(fresh->denied, first.denied);
    EXPECT_EQ(fresh->command_scopes, first.command_scopes);
}

TEST(OwnManifest, HasAnAllowAndADenyPerPageCommandAndNothingElse) {
    // Held in a local because `own` refers into it; the map has to outlive that reference.
    const auto manifests = permission_manifests();
    const auto& own = manifests.at("__app-acl__");
    EXPECT_EQ(own.namespace_name, "__app-acl__");
    // Two for each of the 77 page commands. `EveryPageCommandHasItsPair` finds 154 distinct names,
    // so together the two tests leave no room for another permission.
    EXPECT_EQ(own.permissions.size(), 154U);
    EXPECT_FALSE(own.default_set.has_value());
    EXPECT_TRUE(own.named_sets.empty());
    EXPECT_FALSE(own.scope_schema.has_value());
    for (const auto& [identifier, permission] : own.permissions) {
        SCOPED_TRACE(identifier);
        EXPECT_EQ(permission.identifier, identifier);
        EXPECT_FALSE(permission.description.has_value());
        EXPECT_FALSE(permission.scope_allow.has_value());
        EXPECT_FALSE(permission.scope_deny.has_value());
        EXPECT_FALSE(permission.platforms.has_value());
        EXPECT_FALSE(permission.version.has_value());
        // The sum admits one allowed or one denied command. A permission that names no command
        // gives 0, and one that both allows and denies gives 2.
        EXPECT_EQ(permission.commands_allowed.size() + permission.commands_denied.size(), 1U);
    }
}

// A row gives both lists in full, so an allowing permission must also have an empty denied list,
// and the reverse. `name` is spelled with underscores because GoogleTest takes no dashes in the
// name of a parameterized test.
struct OwnPermissionCase {
    const char* name;
    const char* identifier;
    Strings allowed;
    Strings denied;
};

class OwnPermission : public testing::TestWithParam<OwnPermissionCase> {};

TEST_P(OwnPermission, NamesTheCommandWithDashes) {
    const auto& row = GetParam();
    const auto manifests = permission_manifests();
    const auto& own = manifests.at("__app-acl__");
    const auto found = own.permissions.find(row.identifier);
    // `find` with an assertion reports a missing permission as a failure of this row, where `at`
    // would throw.
    ASSERT_NE(found, own.permissions.end());
    EXPECT_EQ(found->second.commands_allowed, row.allowed);
    EXPECT_EQ(found->second.commands_denied, row.denied);
}

// The identifiers are written by hand, so the naming rule is checked without being computed again.
// The rows take the first and the last page command, the one at index 35 and names of two to five
// words.
INSTANTIATE_TEST_SUITE_P(
    Names, OwnPermission,
    testing::Values(
        OwnPermissionCase{"allow_start_turn", "allow-managed-codex-start-turn", {"managed_codex_start_turn"}, {}},
        OwnPermissionCase{"deny_start_turn", "deny-managed-codex-start-turn", {}, {"managed_codex_start_turn"}},
        OwnPermissionCase{"allow_first", "allow-active-experience", {"active_experience"}, {}},
        OwnPermissionCase{"deny_last", "deny-workflow-validate", {}, {"workflow_validate"}},
        OwnPermissionCase{"allow_many_words",
                          "allow-respond-codex-desktop-followup-approval",
                          {"respond_codex_desktop_followup_approval"},
                          {}},
        OwnPermissionCase{"deny_short", "deny-workflow-list", {}, {"workflow_list"}}),
    tests::RowName{});

TEST(OwnManifest, EveryPageCommandHasItsPair) {
    const auto manifests = permission_manifests();
    const auto& own = manifests.at("__app-acl__");
    for (const auto command : page_commands()) {
        SCOPED_TRACE(command);
        std::string dashed(command);
        // Only the identifier gets dashes: "workflow_list" is looked up as "allow-workflow-list"
        // and "deny-workflow-list", while the command inside the permission keeps its underscore.
        std::replace(dashed.begin(), dashed.end(), '_', '-');
        ASSERT_TRUE(own.permissions.contains("allow-" + dashed));
        ASSERT_TRUE(own.permissions.contains("deny-" + dashed));
        EXPECT_EQ(own.permissions.at("allow-" + dashed).commands_allowed, Strings{std::string(command)});
        EXPECT_EQ(own.permissions.at("deny-" + dashed).commands_denied, Strings{std::string(command)});
    }
}

// `commands` holds bare names in any order, as they end up in a set. `default_set` is compared as
// a list, so its order counts; its entries name permissions of the same namespace or, for "core",
// the default sets of other namespaces.
struct ShellManifestCase {
    const char* name;
    const char* namespace_name;
    Strings commands;
    Strings default_set;
};

// The rows run as "Namespaces/ShellManifest", apart from the plain tests further down that use the
// suite name `ShellManifest` without this fixture.
class ShellManifest : public testing::TestWithParam<ShellManifestCase> {};

TEST_P(ShellManifest, PairsEveryCommandAndHasItsDefaultSet) {
    const auto& row = GetParam();
    const auto manifests = permission_manifests();
    ASSERT_TRUE(manifests.contains(row.namespace_name));
    const auto& manifest = manifests.at(row.namespace_name);
    EXPECT_TRUE(manifest.named_sets.empty());
    EXPECT_FALSE(manifest.scope_schema.has_value());

    // Collects the names the row accounts for, so that surplus permissions can be found after the
    // loop, which by itself proves only that the expected ones exist.
    std::set<std::string> expected_permissions;
    for (const auto& command : row.commands) {
        std::string dashed = command;
        // "emit_to" becomes "allow-emit-to" and "deny-emit-to"; the expectations below still want
        // the command as "emit_to".
        std::replace(dashed.begin(), dashed.end(), '_', '-');
        expected_permissions.insert("allow-" + dashed);
        expected_permissions.insert("deny-" + dashed);
        SCOPED_TRACE(command);
        ASSERT_TRUE(manifest.permissions.contains("allow-" + dashed));
        ASSERT_TRUE(manifest.permissions.contains("deny-" + dashed));
        const auto& allow = manifest.permissions.at("allow-" + dashed);
        const auto& deny = manifest.permissions.at("deny-" + dashed);
        EXPECT_EQ(allow.commands_allowed, Strings{command});
        EXPECT_TRUE(allow.commands_denied.empty());
        EXPECT_TRUE(deny.commands_allowed.empty());
        EXPECT_EQ(deny.commands_denied, Strings{command});
    }
    // The conversion to `std::string` matters, because comparing two `const char*` would compare
    // addresses. This permission belongs to no command, so the loop cannot add it, and the opener
    // ends with 3 * 2 + 1 = 7 names.
    if (row.namespace_name == std::string("opener")) expected_permissions.insert("allow-default-urls");
    std::set<std::string> permissions;
    for (const auto& [identifier, permission] : manifest.permissions) permissions.insert(identifier);
    EXPECT_EQ(permissions, expected_permissions);

    // The set has to exist even where the row lists nothing in it, as for "core:webview" and
    // "global-shortcut": an empty default set is not the same as none.
    ASSERT_TRUE(manifest.default_set.has_value());
    EXPECT_EQ(manifest.default_set->identifier, "default");
    EXPECT_EQ(manifest.default_set->description, "");
    EXPECT_EQ(manifest.default_set->permissions, row.default_set);
}

// "core" has no commands and only points at the default sets of its nine sub-namespaces. The
// default of "core:window" leaves out "start_dragging", so the grant of that command in the
// built-in table cannot come from it. A new command needs its name in `commands`, and in
// `default_set` just when the default is to grant it.
INSTANTIATE_TEST_SUITE_P(
    Namespaces, ShellManifest,
    testing::Values(
        ShellManifestCase{"core",
                          "core",
                          {},
                          {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                           "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                           "core:tray:default"}},
        ShellManifestCase{"event",
                          "core:event",
                          {"listen", "unlisten", "emit", "emit_to"},
                          {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
        ShellManifestCase{
            "path",
            "core:path",
            {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
            {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
             "allow-extname", "allow-basename", "allow-is-absolute"}},
        ShellManifestCase{
            "window",
            "core:window",
            {"start_dragging", "internal_toggle_maximize", "scale_factor", "show", "hide", "close", "set_focus",
             "set_size", "set_position", "inner_size", "outer_size", "is_visible", "is_focused", "minimize", "maximize",
             "unmaximize", "set_always_on_top", "set_title", "title"},
            {"allow-scale-factor", "allow-inner-size", "allow-outer-size", "allow-is-visible", "allow-is-focused",
             "allow-title"}},
        ShellManifestCase{"webview",
                          "core:webview",
                          {"create_webview", "webview_close", "set_webview_size", "set_webview_position"},
                          {}},
        ShellManifestCase{"app",
                          "core:app",
                          {"version", "name", "identifier", "app_show", "app_hide", "default_window_icon"},
                          {"allow-version", "allow-name", "allow-identifier", "allow-default-window-icon"}},
        ShellManifestCase{"image",
                          "core:image",
                          {"new", "from_bytes", "from_path", "rgba", "size"},
                          {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
        ShellManifestCase{"resources", "core:resources", {"close"}, {"allow-close"}},
        ShellManifestCase{"menu",
                          "core:menu",
                          {"new", "append", "popup", "remove", "items"},
                          {"allow-new", "allow-append", "allow-popup", "allow-remove", "allow-items"}},
        ShellManifestCase{"tray",
                          "core:tray",
                          {"new", "set_icon", "set_menu", "set_tooltip", "set_visible"},
                          {"allow-new", "allow-set-icon", "allow-set-menu", "allow-set-tooltip", "allow-set-visible"}},
        ShellManifestCase{"deep_link",
                          "deep-link",
                          {"get_current", "register", "unregister", "is_registered"},
                          {"allow-get-current"}},
        ShellManifestCase{"dialog",
                          "dialog",
                          {"open", "save", "message", "ask", "confirm"},
                          {"allow-open", "allow-save", "allow-message"}},
        ShellManifestCase{
            "global_shortcut", "global-shortcut", {"register", "unregister", "unregister_all", "is_registered"}, {}},
        ShellManifestCase{"opener",
                          "opener",
                          {"open_url", "open_path", "reveal_item_in_dir"},
                          {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}}),
    tests::RowName{});

// A permission can carry a scope and name no command. Such a scope has no command to attach to,
// and the next test shows it resolved into the scope of the whole "opener" namespace.
TEST(ShellManifest, OpenerDefaultUrlsAllowNoCommandButCarryUrls) {
    const auto manifests = permission_manifests();
    const auto& permission = manifests.at("opener").permissions.at("allow-default-urls");
    EXPECT_TRUE(permission.commands_allowed.empty());
    EXPECT_TRUE(permission.commands_denied.empty());
    // The optional is dereferenced on the next line, so its absence has to end the test here.
    ASSERT_TRUE(permission.scope_allow.has_value());
    EXPECT_EQ(dumps(*permission.scope_allow), (Strings{R"({"url":"mailto:*"})", R"({"url":"tel:*"})",
                                                       R"({"url":"http://*"})", R"({"url":"https://*"})"}));
    EXPECT_FALSE(permission.scope_deny.has_value());
}

// The default sets are not granted by the built-in capability, but each must still resolve, and
// "core:default" must reach through every core namespace's own default set.
TEST(ShellManifest, EveryDefaultSetResolves) {
    Capability capability;
    capability.identifier = "all-defaults";
    capability.windows = {"main"};
    // Five references are enough for the fourteen shell manifests, because "core:default" leads on
    // to nine further default sets.
    for (const auto* reference :
         {"core:default", "deep-link:default", "dialog:default", "global-shortcut:default", "opener:default"}) {
        capability.permissions.push_back({reference, std::nullopt});
    }
    const auto table = resolve_access_table(permission_manifests(), capability);
    ASSERT_TRUE(table.has_value()) << table.error();

    Strings allowed;
    for (const auto& [command, entries] : table->allowed) allowed.push_back(command);
    // 44 commands in the order of the table's keys. None is from "webview" or "global-shortcut",
    // whose default sets are empty: those references resolve without an error and grant nothing.
    EXPECT_EQ(allowed, (Strings{"plugin:app|default_window_icon",
                                "plugin:app|identifier",
                                "plugin:app|name",
                                "plugin:app|version",
                                "plugin:deep-link|get_current",
                                "plugin:dialog|message",
                                "plugin:dialog|open",
                                "plugin:dialog|save",
                                "plugin:event|emit",
                                "plugin:event|emit_to",
                                "plugin:event|listen",
                                "plugin:event|unlisten",
                                "plugin:image|from_bytes",
                                "plugin:image|from_path",
                                "plugin:image|new",
                                "plugin:image|rgba",
                                "plugin:image|size",
                                "plugin:menu|append",
                                "plugin:menu|items",
                                "plugin:menu|new",
                                "plugin:menu|popup",
                                "plugin:menu|remove",
                                "plugin:opener|open_url",
                                "plugin:opener|reveal_item_in_dir",
                                "plugin:path|basename",
                                "plugin:path|dirname",
                                "plugin:path|extname",
                                "plugin:path|is_absolute",
                                "plugin:path|join",
                                "plugin:path|normalize",
                                "plugin:path|resolve",
                                "plugin:path|resolve_directory",
                                "plugin:resources|close",
                                "plugin:tray|new",
                                "plugin:tray|set_icon",
                                "plugin:tray|set_menu",
                                "plugin:tray|set_tooltip",
                                "plugin:tray|set_visible",
                                "plugin:window|inner_size",
                                "plugin:window|is_focused",
                                "plugin:window|is_visible",
                                "plugin:window|outer_size",
                                "plugin:window|scale_factor",
                                "plugin:window|title"}));
    EXPECT_TRUE(table->denied.empty());
    // "allow-default-urls" names no command, so its URLs become a global scope, unlike the scope
    // of the built-in capability, which sits in `command_scopes`.
    EXPECT_TRUE(table->command_scopes.empty());
    ASSERT_EQ(table->global_scopes.size(), 1U);
    ASSERT_TRUE(table->global_scopes.contains("opener"));
    EXPECT_EQ(table->global_scopes.find("opener")->second.allow.size(), 4U);
}

TEST(DefaultCapability, GrantsTheTwoWindowsLocally) {
    const auto capability = default_capability();
    EXPECT_EQ(capability.identifier, "default");
    EXPECT_TRUE(capability.local);
    EXPECT_TRUE(capability.remote_urls.empty());
    EXPECT_EQ(capability.windows, (Strings{"control-center", "main"}));
    EXPECT_TRUE(capability.webviews.empty());
    // One grant for each page command and ten more, as many as the nine shell commands the table
    // allows and the one it denies.
    ASSERT_EQ(capability.permissions.size(), 77U + 10U);
    // The single grant with a scope agrees with the single entry of `command_scopes` in the
    // default table. `count_if` returns a signed number, hence the plain 1 below.
    const auto scoped = std::count_if(capability.permissions.begin(), capability.permissions.end(),
                                      [](const CapabilityPermission& grant) { return grant.scope.has_value(); });
    EXPECT_EQ(scoped, 1);
}

struct NameCase {
    const char* name;
    const char* namespace_name;
    const char* command;
    const char* table_name;
};

class TableCommandName : public testing::TestWithParam<NameCase> {};

// The application's own namespace gives the bare command; another one gives "plugin:", the
// namespace without a leading "core:", a "|" and the command. A change of this form also breaks
// the names listed in the table tests above.
TEST_P(TableCommandName, IsTheNameThePageSends) {
    const auto& row = GetParam();
    EXPECT_EQ(table_command_name(row.namespace_name, row.command), row.table_name);
}

// The last row fixes how much is cut: "core:core:x" loses one "core:" and keeps the other, giving
// "plugin:core:x|y". Dashes in a namespace and underscores in a command stay as they are.
INSTANTIATE_TEST_SUITE_P(
    Names, TableCommandName,
    testing::Values(NameCase{"own_is_bare", "__app-acl__", "workflow_start", "workflow_start"},
                    NameCase{"core_prefix_dropped", "core:window", "start_dragging", "plugin:window|start_dragging"},
                    NameCase{"plain_namespace", "opener", "open_url", "plugin:opener|open_url"},
                    NameCase{"dashed_namespace", "global-shortcut", "unregister_all",
                             "plugin:global-shortcut|unregister_all"},
                    NameCase{"only_the_leading_core_prefix", "core:core:x", "y", "plugin:core:x|y"}),
    tests::RowName{});

}  // namespace
}  // namespace wrenfold::shell
