// The gate and the dispatcher read one list of the page's commands: the gate grants exactly the
// contract's names, each row of the system's own names one of them, the dispatcher's bounds are
// the contract's, and a contract name that no row serves passes the gate and is not found.

#include "command_dispatch/command_dispatch.h"
#include "shell/access_control.h"
#include "shell/page_contract.h"
#include "tools/headless_app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

namespace wrenfold::command_dispatch {
namespace {

// Holds three things against each other: the contract array, the access gate and the dispatcher's
// rows. The first tests compare names and lengths without running a command; the last one sends
// calls through a Dispatcher and reads the answers from a PairReply. Most gate questions go
// through gate_allows, which asks as window "main" showing this local page. Rows with the shell
// prefix are held against the shell's manifests instead of the contract.
const shell::Origin own_page{shell::Origin::Kind::Local, "app://localhost/index.html"};

// Drops the refusal text; a test that needs it calls authorize_command itself.
bool gate_allows(std::string_view command) {
    return shell::authorize_command(shell::default_access_table(), command, "main", "main", own_page).has_value();
}

// Every command of the shell's manifests, under the name the page sends.
std::set<std::string> shell_manifest_commands() {
    std::set<std::string> names;
    for (const auto& [namespace_name, manifest] : shell::permission_manifests()) {
        // The own namespace holds the contract's names, which would blur the two kinds of row if
        // they were collected here.
        if (namespace_name == shell::own_manifest_namespace) continue;
        for (const auto& [identifier, permission] : manifest.permissions) {
            // Denied commands count too: the set tells which names the manifests know, not which
            // are granted.
            for (const auto* commands : {&permission.commands_allowed, &permission.commands_denied}) {
                for (const auto& command : *commands) names.insert(shell::table_command_name(namespace_name, command));
            }
        }
    }
    return names;
}

TEST(PageContract, IsTheListTheGatesOwnManifestIsBuiltFrom) {
    const auto commands = shell::page_commands();
    // Comparing addresses shows that page_commands() is a view of the contract array itself; a
    // copy with equal names would fail.
    EXPECT_EQ(commands.data(), std::data(shell::page_contract));
    EXPECT_EQ(commands.size(), std::size(shell::page_contract));
    const auto manifests = shell::permission_manifests();
    // A reference into manifests, which therefore has to stay alive through the loop below.
    const auto& own = manifests.at(std::string(shell::own_manifest_namespace));
    std::set<std::string> granted;
    for (const auto& [identifier, permission] : own.permissions) {
        granted.insert(permission.commands_allowed.begin(), permission.commands_allowed.end());
    }
    // Equality of sets catches a missing name as well as an extra one, but not a name listed
    // twice.
    EXPECT_EQ(granted, std::set<std::string>(std::begin(shell::page_contract), std::end(shell::page_contract)));
    // Being in the manifest is not enough: the default access table must also let the main window
    // use the name.
    for (const auto command : shell::page_contract) {
        SCOPED_TRACE(std::string(command));
        EXPECT_TRUE(gate_allows(command));
    }
}

TEST(PageContract, EveryDispatcherRowIsAContractNameOrAShellCommand) {
    const auto shell_commands = shell_manifest_commands();
    std::size_t own_rows = 0;
    for (const auto& spec : command_table()) {
        const std::string name(spec.name);
        SCOPED_TRACE(name);
        if (name.starts_with(shell_command_prefix)) {
            // For a shell row it is enough that a manifest knows the name; whether the gate lets
            // it through is not asked here.
            EXPECT_TRUE(shell_commands.contains(name)) << "no shell manifest knows the row's name";
            continue;
        }
        ++own_rows;
        EXPECT_TRUE(shell::in_page_contract(name));
        EXPECT_TRUE(gate_allows(name)) << "the default access table does not allow the row's name";
    }
    // Without this, a table with no rows of its own would pass the loop unchecked.
    EXPECT_GT(own_rows, 0U);
}

TEST(PageContract, BoundsTheDispatcherByItsShortestAndLongestNames) {
    // Orders by length, not alphabet: provider_snapshot (17) comes before poll_codex_profile_login
    // (24). Names of equal length may tie, which does no harm as only sizes are compared below.
    const auto by_size = [](std::string_view left, std::string_view right) { return left.size() < right.size(); };
    const auto [shortest, longest] = std::minmax_element(std::begin(shell::page_contract),
                                                         std::end(shell::page_contract), by_size);
    EXPECT_EQ(shortest_command, shortest->size());
    EXPECT_EQ(longest_command, longest->size());
}

// Writes the answer into the caller's slot: true with the body for a resolve, false with the text
// for a reject. The slot must outlive the reply, and stays empty until an answer comes. A second
// answer would replace the first.
class PairReply final : public shell::CommandReply {
public:
    explicit PairReply(std::optional<std::pair<bool, std::string>>& slot) : m_slot(slot) {}
    void resolve_json(std::string text) override { m_slot.emplace(true, std::move(text)); }
    void resolve_bytes(std::string bytes) override { m_slot.emplace(true, std::move(bytes)); }
    void reject(std::string text) override { m_slot.emplace(false, std::move(text)); }

private:
    std::optional<std::pair<bool, std::string>>& m_slot;
};

TEST(PageContract, ANameOutsideItIsRefusedByTheGateAndOneWithoutARowIsNotFound) {
    // Near misses: one letter too many, a capital, an unknown name, the empty name and a plugin
    // prefix without the bar. Matching by prefix or without regard to case would let some through.
    for (const auto* outside : {"provider_snapshotx", "Workflow_list", "x_y", "", "plugin:workflow_list"}) {
        SCOPED_TRACE(outside);
        const auto refused = shell::authorize_command(shell::default_access_table(), outside, "main", "main", own_page);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), shell::acl_refusal(outside));
    }

    shell::AppContext context;
    shell::WindowConfig main;
    main.label = "main";
    context.windows.push_back(main);
    tools::HeadlessApp app(std::move(context));
    Dispatcher dispatcher(command_table());
    for (const auto command : shell::page_contract) {
        // Served names are skipped, since handling them would run the real commands.
        if (dispatcher.serves(command)) continue;
        SCOPED_TRACE(std::string(command));
        // Settles that the gate grants the name, so the rejection below comes from the missing row
        // and not from a refusal.
        ASSERT_TRUE(gate_allows(command));
        shell::CommandCall call;
        call.command = std::string(command);
        call.window_label = "main";
        call.webview_label = "main";
        std::optional<std::pair<bool, std::string>> answer;
        dispatcher.handle(app, std::move(call), std::make_unique<PairReply>(answer));
        // Nothing pumps the app's posted work here, so the answer has to arrive within handle
        // itself.
        ASSERT_TRUE(answer.has_value());
        EXPECT_FALSE(answer->first);
        // The body is JSON text, so the quotation marks belong to it.
        EXPECT_EQ(answer->second, "\"Command " + std::string(command) + " not found\"");
    }

    // Whether or not the full table leaves any name unserved, a granted name missing from a
    // table is not found, and nothing of the table runs for it.
    bool ran = false;
    // The row holds a plain function, so its lambda can capture nothing and reaches the flag
    // through this static pointer. It is set separately because ran is a new local in each run.
    static bool* ran_slot = nullptr;
    ran_slot = &ran;
    constexpr CommandSpec one_row[] = {
        {"provider_contract", RunsOn::MainThread, [](Invocation&) { *ran_slot = true; }, ""}};
    Dispatcher partial(one_row);
    // provider_snapshot is as long as provider_contract, 17 letters, and shares its first nine, so
    // a lookup by length or prefix would wrongly run the row.
    for (const char* command : {"provider_snapshot", "poll_codex_profile_login"}) {
        SCOPED_TRACE(command);
        ASSERT_TRUE(gate_allows(command));
        shell::CommandCall call;
        call.command = command;
        call.window_label = "main";
        call.webview_label = "main";
        std::optional<std::pair<bool, std::string>> answer;
        partial.handle(app, std::move(call), std::make_unique<PairReply>(answer));
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, std::make_pair(false, "\"Command " + std::string(command) + " not found\""));
    }
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace wrenfold::command_dispatch
