/*
 * Runs the access gate on the built-in table and pins both its decisions and its exact refusal
 * text. Calls go through authorize_command as a command name, a window label, a web view label and
 * an origin; a pass returns pointers to the matching table entries, a refusal returns a message.
 * Hand-written rows cover the edges, then two sweeps walk the page commands and the shell commands
 * in the manifests, so a grant added or lost by accident shows up even if no row names it. The
 * tests only read the table, so their order does not matter.
 */
#include "shell/access_control.h"
#include "access/access_fixtures.h"
#include "support/row_name.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace wrenfold::shell {
namespace {

using access_fixtures::local_page;
using access_fixtures::remote;

// One call and its expected outcome. The refusal pointer does double duty: null selects the
// granted branch of the test, and otherwise it holds the complete message, so a change of wording
// fails as surely as a change of decision.
struct GateCase {
    const char* name;
    const char* command;
    const char* window;
    const char* webview;
    Origin origin;
    const char* refusal;  // nullptr when granted
};

class BuiltInGate : public testing::TestWithParam<GateCase> {};

// The two branches use ASSERT before touching the result, because reading a value from a refusal,
// or an error from a pass, is undefined.
TEST_P(BuiltInGate, GrantsOrRefusesWithTheAclText) {
    const auto& row = GetParam();
    const auto& table = default_access_table();
    const auto decision = authorize_command(table, row.command, row.window, row.webview, row.origin);
    if (row.refusal == nullptr) {
        // The error is streamed only when the assertion fails, so it is not read from a result
        // that holds a value.
        ASSERT_TRUE(decision.has_value()) << decision.error();
        // A granted call carries the entries it passed on, taken from the table itself.
        ASSERT_EQ(decision->size(), 1U);
        // The size check above must come first. A pass with an empty list is possible when own
        // commands go unchecked, and the lookup here could then find nothing to dereference.
        const auto& entries = table.allowed.find(row.command)->second;
        // Compares addresses, not contents: an equal copy of the entry would fail.
        EXPECT_EQ(decision->front(), &entries.front());
    } else {
        ASSERT_FALSE(decision.has_value());
        EXPECT_EQ(decision.error(), row.refusal);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, BuiltInGate,
    testing::Values(GateCase{"own_from_main", "managed_codex_start_turn", "main", "main", local_page, nullptr},
                    GateCase{"own_from_control_center", "managed_codex_start_turn", "control-center", "control-center",
                             local_page, nullptr},
                    GateCase{"own_from_another_window", "managed_codex_start_turn", "settings", "settings", local_page,
                             "Command managed_codex_start_turn not allowed by ACL"},
                    GateCase{"own_from_an_unnamed_window", "managed_codex_start_turn", "", "", local_page,
                             "Command managed_codex_start_turn not allowed by ACL"},
                    GateCase{"own_web_view_label_alone_is_not_enough", "managed_codex_start_turn", "settings", "main",
                             local_page, "Command managed_codex_start_turn not allowed by ACL"},
                    GateCase{"window_label_is_matched_whole", "managed_codex_start_turn", "main2", "main2", local_page,
                             "Command managed_codex_start_turn not allowed by ACL"},
                    GateCase{"window_label_case_matters", "managed_codex_start_turn", "Main", "Main", local_page,
                             "Command managed_codex_start_turn not allowed by ACL"},
                    GateCase{"own_from_a_remote_page", "managed_codex_start_turn", "main", "main",
                             remote("https://example.com/"), "Command managed_codex_start_turn not allowed by ACL"},
                    GateCase{"own_from_a_remote_page_posing_as_local", "workflow_list", "main", "main",
                             remote("wrenfold://localhost/index.html"), "Command workflow_list not allowed by ACL"},
                    GateCase{"misspelt_trailing_letter", "managed_codex_start_turnx", "main", "main", local_page,
                             "Command managed_codex_start_turnx not allowed by ACL"},
                    GateCase{"misspelt_case", "Managed_codex_start_turn", "main", "main", local_page,
                             "Command Managed_codex_start_turn not allowed by ACL"},
                    GateCase{"misspelt_leading_space", " managed_codex_start_turn", "main", "main", local_page,
                             "Command  managed_codex_start_turn not allowed by ACL"},
                    GateCase{"empty_name", "", "main", "main", local_page, "Command  not allowed by ACL"},
                    GateCase{"own_name_as_a_plugin_command", "plugin:__app-acl__|workflow_list", "main", "main",
                             local_page, "Command plugin:__app-acl__|workflow_list not allowed by ACL"},
                    GateCase{"denied_from_main", "plugin:window|internal_toggle_maximize", "main", "main", local_page,
                             "Command plugin:window|internal_toggle_maximize not allowed by ACL"},
                    GateCase{"denied_from_control_center", "plugin:window|internal_toggle_maximize", "control-center",
                             "control-center", local_page,
                             "Command plugin:window|internal_toggle_maximize not allowed by ACL"},
                    GateCase{"denied_from_another_window", "plugin:window|internal_toggle_maximize", "settings",
                             "settings", local_page,
                             "Command plugin:window|internal_toggle_maximize not allowed by ACL"},
                    GateCase{"window_scale_factor", "plugin:window|scale_factor", "main", "main", local_page,
                             "Command plugin:window|scale_factor not allowed by ACL"},
                    GateCase{"dialog_save", "plugin:dialog|save", "main", "main", local_page,
                             "Command plugin:dialog|save not allowed by ACL"},
                    GateCase{"dialog_message", "plugin:dialog|message", "control-center", "control-center", local_page,
                             "Command plugin:dialog|message not allowed by ACL"},
                    GateCase{"shortcut_is_registered", "plugin:global-shortcut|is_registered", "main", "main",
                             local_page, "Command plugin:global-shortcut|is_registered not allowed by ACL"},
                    GateCase{"shortcut_unregister_all", "plugin:global-shortcut|unregister_all", "main", "main",
                             local_page, "Command plugin:global-shortcut|unregister_all not allowed by ACL"},
                    GateCase{"deep_link_register", "plugin:deep-link|register", "main", "main", local_page,
                             "Command plugin:deep-link|register not allowed by ACL"},
                    GateCase{"opener_open_path", "plugin:opener|open_path", "main", "main", local_page,
                             "Command plugin:opener|open_path not allowed by ACL"},
                    GateCase{"opener_reveal", "plugin:opener|reveal_item_in_dir", "control-center", "control-center",
                             local_page, "Command plugin:opener|reveal_item_in_dir not allowed by ACL"},
                    GateCase{"namespace_with_core_prefix", "plugin:core:window|start_dragging", "main", "main",
                             local_page, "Command plugin:core:window|start_dragging not allowed by ACL"},
                    GateCase{"granted_shell_command_from_another_window", "plugin:window|start_dragging", "settings",
                             "settings", local_page, "Command plugin:window|start_dragging not allowed by ACL"},
                    GateCase{"granted_shell_command_from_a_remote_page", "plugin:event|listen", "main", "main",
                             remote("https://example.com/"), "Command plugin:event|listen not allowed by ACL"}),
    tests::RowName{});

// The parameter is the bare command name, with no row struct around it, which is why the
// instantiation below brings its own function for test names.
class GrantedShellCommand : public testing::TestWithParam<const char*> {};

// Complements the refusals above: the same table must let these commands through from either
// window, with the window and web view labels equal.
TEST_P(GrantedShellCommand, PassesFromBothWindows) {
    const auto& table = default_access_table();
    for (const auto* window : {"main", "control-center"}) {
        SCOPED_TRACE(window);
        const auto decision = authorize_command(table, GetParam(), window, window, local_page);
        ASSERT_TRUE(decision.has_value()) << decision.error();
        // One entry means the command was granted by a single permission in a single context. A
        // second grant of the same command would still pass the gate but fail here.
        EXPECT_EQ(decision->size(), 1U);
    }
}

// The names are written out instead of being read from the table, so they check it independently.
// Their number returns as 9U in UnlistedShellCommandsAreRefused; a new grant has to be added in
// both places.
INSTANTIATE_TEST_SUITE_P(Nine, GrantedShellCommand,
                         testing::Values("plugin:deep-link|get_current", "plugin:dialog|open", "plugin:event|listen",
                                         "plugin:event|unlisten", "plugin:global-shortcut|register",
                                         "plugin:global-shortcut|unregister", "plugin:path|resolve_directory",
                                         "plugin:window|start_dragging", "plugin:opener|open_url"),
                         [](const testing::TestParamInfo<const char*>& row) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique in the suite. "plugin:deep-link|get_current" becomes
                             // "plugin_deep_link_get_current".
                             std::string name;
                             for (const char* c = row.param; *c != '\0'; ++c) {
                                 // The cast matters because isalnum is undefined for negative
                                 // values, which a plain char can hold.
                                 name += (std::isalnum(static_cast<unsigned char>(*c)) != 0) ? *c : '_';
                             }
                             return name;
                         });

// A plain TEST can reuse the name BuiltInGate because the parameterized suite is registered with
// its prefix, as Calls/BuiltInGate.
TEST(BuiltInGate, EveryPageCommandPassesOnlyFromTheTwoWindows) {
    const auto& table = default_access_table();
    // Takes the names from page_commands, so a command added there without a matching grant in the
    // table fails without any new row.
    for (const auto command : page_commands()) {
        SCOPED_TRACE(command);
        for (const auto* window : {"main", "control-center"}) {
            SCOPED_TRACE(window);
            // EXPECT lets the sweep go on and report each missing grant; the ASSERT further down
            // ends the whole test, since the error text cannot be read from a pass.
            EXPECT_TRUE(authorize_command(table, command, window, window, local_page).has_value());
        }
        const auto refused = authorize_command(table, command, "settings", "settings", local_page);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "Command " + std::string(command) + " not allowed by ACL");
        // The window label is a granted one here, so only the remote origin can cause the refusal.
        EXPECT_FALSE(authorize_command(table, command, "main", "main", remote("https://example.com/")).has_value());
    }
}

TEST(BuiltInGate, UnlistedShellCommandsAreRefused) {
    // Every shell command the capability does not grant, from every manifest.
    const auto& table = default_access_table();
    // Counts refusals that were actually confirmed, since it goes up only after both checks below.
    std::size_t refused = 0;
    for (const auto& [namespace_name, manifest] : table.manifests) {
        // Own commands carry no plugin prefix and are covered by the page command sweep above.
        if (namespace_name == "__app-acl__") continue;
        for (const auto& [identifier, permission] : manifest.permissions) {
            // A command listed by two permissions would be visited and counted twice, so the total
            // at the end counts listings, not distinct names.
            for (const auto& command : permission.commands_allowed) {
                // Turns the manifest's namespace and bare command into the form used as a key in
                // the table, so the lookups below and the call to the gate use the same name.
                const auto name = table_command_name(namespace_name, command);
                SCOPED_TRACE(name);
                const auto decision = authorize_command(table, name, "main", "main", local_page);
                // The expectation is read from the table: allowed and not denied. The window is
                // main throughout, so the window rule does not blur the result.
                if (table.allowed.contains(name) && !table.denied.contains(name)) {
                    EXPECT_TRUE(decision.has_value());
                } else {
                    ASSERT_FALSE(decision.has_value());
                    EXPECT_EQ(decision.error(), "Command " + name + " not allowed by ACL");
                    ++refused;
                }
            }
        }
    }
    // 73 shell commands, 9 of them granted.
    EXPECT_EQ(refused, 73U - 9U);
}

// Exercises the overload that takes a whole CommandCall. Only the labels change between the two
// calls, so they alone turn the pass into a refusal.
TEST(BuiltInGate, TakesTheCallAsTheShellReceivesIt) {
    CommandCall call;
    call.command = "plugin:dialog|open";
    call.window_label = "control-center";
    call.webview_label = "control-center";
    call.origin = local_page;
    EXPECT_TRUE(authorize_command(default_access_table(), call).has_value());
    // Both labels are changed, so neither one can still match.
    call.window_label = "settings";
    call.webview_label = "settings";
    const auto refused = authorize_command(default_access_table(), call);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Command plugin:dialog|open not allowed by ACL");
}

// The name goes into the message verbatim, with no quoting, trimming or escaping; the last case
// keeps both its space and its tab.
TEST(AclRefusal, NamesTheCommandAsSent) {
    EXPECT_EQ(acl_refusal("workflow_start"), "Command workflow_start not allowed by ACL");
    EXPECT_EQ(acl_refusal("plugin:opener|open_path"), "Command plugin:opener|open_path not allowed by ACL");
    EXPECT_EQ(acl_refusal("a b\tc"), "Command a b\tc not allowed by ACL");
}

}  // namespace
}  // namespace wrenfold::shell
