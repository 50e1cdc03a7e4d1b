/*
 * Tests how a capability and a set of manifests become an access table, and how the gate then
 * reads that table. Most tests follow one path: small_manifests supplies a fixed world,
 * capability_of lists permission references, resolved turns both into a table, and the test
 * inspects its maps or hands rows of calls to expect_calls. The Resolver tests look at the names,
 * entries, scopes and errors produced; the FixtureGate tests look at decisions. Each test builds
 * its own table, so it can change a capability or a flag without affecting the others.
 */
#include "shell/access_control.h"
#include "access/access_fixtures.h"
#include "support/row_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wrenfold::shell {
namespace {

using access_fixtures::local_page;
using access_fixtures::remote;
using access_fixtures::Strings;
using access_fixtures::url;

// Scope and platform lists stay unset, so the permission applies everywhere and carries no scope
// until the caller fills them in.
CommandPermission allowing(std::string identifier, Strings commands) {
    CommandPermission permission;
    permission.identifier = std::move(identifier);
    permission.commands_allowed = std::move(commands);
    return permission;
}

// Fills only the denied list. Denials are permissions of their own, which lets a capability allow
// and deny the same command by naming both.
CommandPermission denying(std::string identifier, Strings commands) {
    CommandPermission permission;
    permission.identifier = std::move(identifier);
    permission.commands_denied = std::move(commands);
    return permission;
}

void put(PermissionManifest& manifest, CommandPermission permission) {
    // The key is a copy because the permission is moved into the map right after and must keep its
    // own identifier. Moving the identifier out for the key would leave the stored permission
    // without it.
    auto identifier = permission.identifier;
    // A second permission with the same identifier replaces the first instead of being dropped.
    manifest.permissions.insert_or_assign(std::move(identifier), std::move(permission));
}

// A small world: own commands ping, pong and secret; a "tools" namespace with run and stop, a
// default set, a named set, a set that contains itself and a set with a misspelt member; and a
// "core:things" namespace with look.
ManifestMap small_manifests(bool with_own = true) {
    ManifestMap manifests;
    // Leaving this manifest out is what clears own_manifest_present in the resolved table, the
    // case where own commands go unchecked.
    if (with_own) {
        PermissionManifest own;
        own.namespace_name = "__app-acl__";
        for (const auto* command : {"ping", "pong", "secret"}) {
            // Each own command gets an allowing and a denying permission, so tests can combine
            // them freely.
            put(own, allowing(std::string("allow-") + command, {command}));
            put(own, denying(std::string("deny-") + command, {command}));
        }
        manifests.emplace(own.namespace_name, own);
    }

    PermissionManifest tools;
    tools.namespace_name = "tools";
    put(tools, allowing("allow-run", {"run"}));
    put(tools, denying("deny-run", {"run"}));
    put(tools, allowing("allow-stop", {"stop"}));
    auto scoped = allowing("allow-fetch", {"fetch"});
    // These values belong to the permission itself and apply even when the capability adds none.
    // GivesEachScopedGrantItsOwnScopeInOrder checks how the two sources are joined.
    scoped.scope_allow = std::vector<ScopeValue>{url("https://own.example/*")};
    scoped.scope_deny = std::vector<ScopeValue>{url("https://own.example/private/*")};
    put(tools, scoped);
    // Without commands there is no entry that could hold the scope, so the resolver attaches it to
    // the whole namespace.
    auto everywhere = CommandPermission{};
    everywhere.identifier = "allow-everywhere";
    everywhere.scope_allow = std::vector<ScopeValue>{url("https://*")};
    put(tools, everywhere);
    auto elsewhere = allowing("allow-elsewhere", {"elsewhere"});
    // The two platform lists share macos and differ in the other member, so a run on Linux keeps
    // "here" and drops "elsewhere".
    elsewhere.platforms = Strings{"macos", "windows"};
    put(tools, elsewhere);
    auto here = allowing("allow-here", {"here"});
    here.platforms = Strings{"macos", "linux"};
    put(tools, here);
    tools.default_set = PermissionSet{"default", "", {"allow-run"}};
    // Names allow-stop directly and reaches it again through "selfish", which sets up the check
    // that one set grants a permission once.
    tools.named_sets.emplace("everything", PermissionSet{"everything", "", {"allow-run", "allow-stop", "selfish"}});
    // Members may be bare, meaning the same manifest, or carry a namespace. Here the bare
    // "selfish" points back at the set itself.
    tools.named_sets.emplace("selfish", PermissionSet{"selfish", "", {"selfish", "tools:allow-stop"}});
    // The first member is valid and the second is not, so a set with a single bad member must make
    // resolving fail.
    tools.named_sets.emplace("broken", PermissionSet{"broken", "", {"allow-run", "core:things:allow-lok"}});
    manifests.emplace(tools.namespace_name, tools);

    PermissionManifest things;
    // The namespace has a colon of its own, so in "core:things:allow-look" only the last part is
    // the permission.
    things.namespace_name = "core:things";
    put(things, allowing("allow-look", {"look"}));
    manifests.emplace(things.namespace_name, things);
    return manifests;
}

// References get no scope of their own; tests that need one set it afterwards by index, in the
// order given here. Local pages are covered unless a test switches that off.
Capability capability_of(Strings references, Strings windows = {"main"}) {
    Capability capability;
    capability.identifier = "test";
    capability.windows = std::move(windows);
    for (auto& reference : references) capability.permissions.push_back({std::move(reference), std::nullopt});
    return capability;
}

// For capabilities that must resolve. A failure is recorded with its message and an empty table is
// returned, so the helper never moves out of a missing value.
AccessTable resolved(const Capability& capability, bool with_own = true) {
    auto table = resolve_access_table(small_manifests(with_own), capability);
    EXPECT_TRUE(table.has_value()) << table.error();
    return table ? std::move(*table) : AccessTable{};
}

// The map is sorted, so expected lists must be in byte order, whatever the order of the
// references: "ping", then "plugin:things|look", then "plugin:tools|run".
Strings keys(const std::map<std::string, std::vector<CommandGrant>, std::less<>>& commands) {
    Strings names;
    for (const auto& [name, entries] : commands) names.push_back(name);
    return names;
}

// Unlike a row with a fixed message, this one stores only the decision. The text is derived from
// the command, so long tables stay short.
struct CallCase {
    const char* name;
    const char* command;
    const char* window;
    const char* webview;
    Origin origin;
    bool granted;
};

void expect_calls(const AccessTable& table, const std::vector<CallCase>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto decision = authorize_command(table, row.command, row.window, row.webview, row.origin);
        // A failed row does not stop the loop; the trace with the row's name tells which one it
        // was.
        EXPECT_EQ(decision.has_value(), row.granted);
        // The error exists only on a refusal, so a row that wrongly passed is not read here.
        if (!decision) {
            EXPECT_EQ(decision.error(), acl_refusal(row.command));
        }
    }
}

TEST(Resolver, NamesShellCommandsAfterTheirNamespace) {
    const auto table = resolved(capability_of({"allow-ping", "tools:allow-run", "core:things:allow-look"}));
    // The core prefix is dropped from the name, so "core:things" yields "plugin:things|look". Own
    // commands keep their bare name.
    EXPECT_EQ(keys(table.allowed), (Strings{"ping", "plugin:things|look", "plugin:tools|run"}));
    EXPECT_TRUE(table.denied.empty());
}

TEST(Resolver, ExpandsDefaultAndNamedSets) {
    EXPECT_EQ(keys(resolved(capability_of({"tools:default"})).allowed), (Strings{"plugin:tools|run"}));
    // "everything" reaches "selfish", which contains itself: the expansion still ends, and the
    // permission reached twice grants once.
    const auto table = resolved(capability_of({"tools:everything"}));
    EXPECT_EQ(keys(table.allowed), (Strings{"plugin:tools|run", "plugin:tools|stop"}));
    // Had the two paths to allow-stop been counted separately, the gate would still decide the
    // same, and only this size would show it.
    EXPECT_EQ(table.allowed.at("plugin:tools|stop").size(), 1U);
}

// Two references that both reach allow-run, times one local and two remote contexts, give six
// entries. Duplicates are merged within the expansion of one set but not between separate
// references.
TEST(Resolver, GivesOneEntryPerGrantedPermissionAndContext) {
    auto capability = capability_of({"tools:allow-run", "tools:default"});
    capability.remote_urls = {"https://one.example/*", "https://two.example/*"};
    const auto table = resolved(capability);
    const auto& entries = table.allowed.at("plugin:tools|run");
    ASSERT_EQ(entries.size(), 6U);
    // Starts at 0 and 3, one block per reference. Inside a block the local entry comes first, then
    // the remote patterns in the order listed.
    for (std::size_t first = 0; first < 6; first += 3) {
        EXPECT_EQ(entries[first].context, (GrantContext{GrantContext::Kind::Local, ""}));
        EXPECT_EQ(entries[first + 1].context, (GrantContext{GrantContext::Kind::Remote, "https://one.example/*"}));
        EXPECT_EQ(entries[first + 2].context, (GrantContext{GrantContext::Kind::Remote, "https://two.example/*"}));
    }
}

TEST(Resolver, GivesEachScopedGrantItsOwnScopeInOrder) {
    auto capability = capability_of({"allow-ping", "tools:allow-run", "tools:allow-fetch", "tools:allow-stop"});
    // Indexes 1 and 2 are the run and fetch references. The unscoped ones around them check that
    // they do not use up a scope id.
    capability.permissions[1].scope = ScopeValues{{url("https://run.example/*")}, {}};
    capability.permissions[2].scope = ScopeValues{{url("https://fetch.example/*")}, {url("https://fetch.example/x")}};
    const auto table = resolved(capability);

    // An entry without any scope has no id at all, which differs from pointing at an empty scope.
    EXPECT_FALSE(table.allowed.at("ping").front().scope_id.has_value());
    EXPECT_EQ(table.allowed.at("plugin:tools|run").front().scope_id, 1U);
    EXPECT_EQ(table.allowed.at("plugin:tools|fetch").front().scope_id, 2U);
    EXPECT_FALSE(table.allowed.at("plugin:tools|stop").front().scope_id.has_value());

    ASSERT_EQ(table.command_scopes.size(), 2U);
    EXPECT_EQ(table.command_scopes.at(1), (ScopeValues{{url("https://run.example/*")}, {}}));
    // The manifest's own values come first, then the capability's.
    EXPECT_EQ(table.command_scopes.at(2),
              (ScopeValues{{url("https://own.example/*"), url("https://fetch.example/*")},
                           {url("https://own.example/private/*"), url("https://fetch.example/x")}}));
    // Scopes of permissions that have commands must not leak into the namespace, where they would
    // apply to other commands as well.
    EXPECT_TRUE(table.global_scopes.empty());
}

// The permission leaves no trace among the allowed commands; it can only widen or narrow calls
// that something else has granted.
TEST(Resolver, PutsTheScopeOfACommandlessPermissionOnItsNamespace) {
    const auto table = resolved(capability_of({"tools:allow-everywhere"}));
    EXPECT_TRUE(table.allowed.empty());
    EXPECT_TRUE(table.command_scopes.empty());
    ASSERT_EQ(table.global_scopes.size(), 1U);
    EXPECT_EQ(table.global_scopes.find("tools")->second, (ScopeValues{{url("https://*")}, {}}));
}

TEST(Resolver, AppliesOnlyPermissionsOfThisPlatform) {
    const auto table = resolved(capability_of({"tools:allow-elsewhere", "tools:allow-here"}));
    // Holds where the platform counts as linux. With macos both names would appear, and with
    // windows only "plugin:tools|elsewhere".
    EXPECT_EQ(keys(table.allowed), (Strings{"plugin:tools|here"}));
}

TEST(Resolver, NotesWhetherTheOwnManifestIsPresent) {
    EXPECT_TRUE(resolved(capability_of({"tools:allow-run"})).own_manifest_present);
    EXPECT_FALSE(resolved(capability_of({"tools:allow-run"}), false).own_manifest_present);
    // The two left are tools and core:things.
    EXPECT_EQ(resolved(capability_of({"tools:allow-run"}), false).manifests.size(), 2U);
}

// A capability that must not resolve, with the pieces of text its error has to contain. Pieces are
// searched for, so the rest of the wording is free to change.
struct BadReferenceCase {
    const char* name;
    Strings references;
    bool with_own;
    Strings mentioned;  // every one appears in the error
};

class ResolverRefuses : public testing::TestWithParam<BadReferenceCase> {};

TEST_P(ResolverRefuses, NamingTheReference) {
    const auto& row = GetParam();
    // Calls the resolver directly because the helper above treats a failure as a test error.
    const auto table = resolve_access_table(small_manifests(row.with_own), capability_of(row.references));
    ASSERT_FALSE(table.has_value());
    for (const auto& text : row.mentioned) {
        // The search is for plain text, quotes included. That way "\"tols\"" is not satisfied by
        // the full reference "\"tols:allow-run\"", and the manifest has to be named separately.
        EXPECT_NE(table.error().find(text), std::string::npos) << '"' << text << "\" not in: " << table.error();
    }
}

// One bad reference fails the whole capability, even next to a good one, as in the first row. The
// error for a bad set member names both the member and the set it was reached through, since the
// capability mentions only the set.
INSTANTIATE_TEST_SUITE_P(
    References, ResolverRefuses,
    testing::Values(
        BadReferenceCase{"misspelt_manifest",
                         {"tools:allow-run", "tols:allow-run"},
                         true,
                         {"\"tols:allow-run\"", "\"tols\"", "test"}},
        BadReferenceCase{"misspelt_core_manifest", {"core:thing:allow-look"}, true, {"\"core:thing:allow-look\""}},
        BadReferenceCase{"misspelt_permission", {"tools:allow-rn"}, true, {"\"tools:allow-rn\"", "\"allow-rn\""}},
        BadReferenceCase{"misspelt_own_permission", {"allow-pnig"}, true, {"\"allow-pnig\"", "__app-acl__"}},
        BadReferenceCase{
            "own_permission_without_own_manifest", {"allow-ping"}, false, {"\"allow-ping\"", "__app-acl__"}},
        BadReferenceCase{"unknown_set", {"tools:nothing"}, true, {"\"tools:nothing\""}},
        BadReferenceCase{
            "misspelt_set_member", {"tools:broken"}, true, {"\"core:things:allow-lok\"", "\"tools:broken\""}},
        BadReferenceCase{
            "default_set_of_a_manifest_without_one", {"core:things:default"}, true, {"\"core:things:default\""}}),
    tests::RowName{});

TEST(FixtureGate, ADeniedCommandIsRefusedEvenWhenAllowed) {
    const auto table = resolved(
        capability_of({"allow-ping", "deny-ping", "allow-pong", "tools:default", "tools:deny-run"}));
    // Both facts are checked first. Without them a refusal could just mean that the command was
    // never allowed.
    ASSERT_TRUE(table.allowed.contains("ping"));
    ASSERT_TRUE(table.denied.contains("ping"));
    expect_calls(table, {
                            {"own_allowed_and_denied", "ping", "main", "main", local_page, false},
                            {"own_allowed_only", "pong", "main", "main", local_page, true},
                            {"shell_allowed_by_set_and_denied", "plugin:tools|run", "main", "main", local_page, false},
                        });
}

// Denials are looked up by name alone, without window, web view or origin, unlike grants.
// Narrowing a deny permission to one window therefore does not work.
TEST(FixtureGate, ADeniedCommandIsRefusedWhateverTheCaller) {
    // The denial stands for the capability's windows, yet it refuses the name everywhere.
    auto denying_capability = capability_of({"deny-secret", "allow-pong"}, {"elsewhere"});
    auto table = resolved(denying_capability);
    expect_calls(table, {
                            {"denied_from_its_window", "secret", "elsewhere", "", local_page, false},
                            {"denied_from_another_window", "secret", "main", "", local_page, false},
                            {"denied_from_a_remote_page", "secret", "main", "", remote("https://x/"), false},
                        });
}

TEST(FixtureGate, RemoteGrantsMatchOnlyTheirPages) {
    auto capability = capability_of({"allow-ping", "tools:allow-run"});
    // Without this the capability would also yield a local entry and the system page rows would
    // pass.
    capability.local = false;
    capability.remote_urls = {"https://trusted.example/*"};
    const auto table = resolved(capability);
    expect_calls(
        table,
        {
            {"matching_page", "ping", "main", "main", remote("https://trusted.example/app"), true},
            {"matching_page_shell", "plugin:tools|run", "main", "main", remote("https://trusted.example/a/b?c"), true},
            {"other_host", "ping", "main", "main", remote("https://evil.example/app"), false},
            {"host_as_a_prefix", "ping", "main", "main", remote("https://trusted.example.evil/"), false},
            {"no_path", "ping", "main", "main", remote("https://trusted.example"), false},
            {"plain_http", "ping", "main", "main", remote("http://trusted.example/app"), false},
            {"the_system_page", "ping", "main", "main", local_page, false},
            {"the_system_page_at_a_matching_url", "ping", "main", "main",
             Origin{Origin::Kind::Local, "https://trusted.example/app"}, false},
            {"matching_page_in_another_window", "ping", "other", "other", remote("https://trusted.example/app"), false},
        });
}

// The entries returned decide which scopes apply later, so an entry for another page must not come
// along merely because the command matches.
TEST(FixtureGate, KeepsOnlyTheEntriesThatMatchTheCall) {
    auto capability = capability_of({"tools:allow-run"});
    capability.remote_urls = {"https://one.example/*", "https://two.example/*"};
    const auto table = resolved(capability);
    // Index 0 is the local entry, 1 is one.example and 2 is two.example. The results are pointers
    // into this vector, so the table must stay in place while they are compared.
    const auto& entries = table.allowed.at("plugin:tools|run");

    const auto local = authorize_command(table, "plugin:tools|run", "main", "", local_page);
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(*local, (GrantedEntries{&entries[0]}));
    const auto second = authorize_command(table, "plugin:tools|run", "main", "", remote("https://two.example/"));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, (GrantedEntries{&entries[2]}));
}

// Window and web view patterns are alternatives: a match on either is enough. Each label is held
// only against its own list, so "embedded" as a window label gains nothing.
TEST(FixtureGate, AWebViewPatternGrantsWhateverTheWindow) {
    auto capability = capability_of({"allow-ping"}, {"main"});
    capability.webviews = {"embedded"};
    const auto table = resolved(capability);
    expect_calls(table, {
                            {"web_view_matches_window_does_not", "ping", "other", "embedded", local_page, true},
                            {"window_matches_web_view_does_not", "ping", "main", "other", local_page, true},
                            {"neither_matches", "ping", "other", "other", local_page, false},
                            {"web_view_matched_whole", "ping", "other", "embedded-2", local_page, false},
                            {"web_view_label_as_window_label", "ping", "embedded", "other", local_page, false},
                        });
}

// The star may stand for nothing, so "panel-" matches, but the text before it is required from the
// first character, so "panel" and "xpanel-1" do not.
TEST(FixtureGate, AWildcardWindowPatternMatchesAFamilyOfWindows) {
    const auto table = resolved(capability_of({"allow-ping", "tools:allow-run"}, {"panel-*"}));
    expect_calls(table, {
                            {"numbered_panel", "ping", "panel-1", "", local_page, true},
                            {"named_panel_shell", "plugin:tools|run", "panel-left", "", local_page, true},
                            {"empty_suffix", "ping", "panel-", "", local_page, true},
                            {"suffix_with_dash", "ping", "panel-a-b", "", local_page, true},
                            {"no_dash", "ping", "panel", "", local_page, false},
                            {"prefixed", "ping", "xpanel-1", "", local_page, false},
                            {"other_window", "ping", "main", "", local_page, false},
                        });
}

TEST(FixtureGate, WithoutAnOwnManifestOwnCommandsFromTheSystemPagePassUnchecked) {
    const auto table = resolved(capability_of({"tools:allow-run"}), false);
    ASSERT_FALSE(table.own_manifest_present);

    const auto unchecked = authorize_command(table, "anything_at_all", "any-window", "", local_page);
    ASSERT_TRUE(unchecked.has_value());
    // The pass has no entries because none was looked up. A caller can tell it from a real grant,
    // which has at least one.
    EXPECT_TRUE(unchecked->empty());

    // Only own commands from the system page skip the lookup. Remote pages and shell commands are
    // treated as they are with the manifest present.
    expect_calls(table, {
                            {"own_from_any_window", "ping", "unknown", "unknown", local_page, true},
                            {"own_from_a_remote_page", "ping", "main", "main", remote("https://x.example/"), false},
                            {"shell_still_looked_up", "plugin:tools|run", "main", "", local_page, true},
                            {"shell_from_another_window", "plugin:tools|run", "other", "", local_page, false},
                            {"shell_not_granted", "plugin:tools|stop", "main", "", local_page, false},
                        });
}

TEST(FixtureGate, WithAnOwnManifestOwnCommandsAreLookedUp) {
    auto table = resolved(capability_of({"allow-ping"}));
    ASSERT_TRUE(table.own_manifest_present);
    expect_calls(table, {
                            {"granted_own", "ping", "main", "", local_page, true},
                            {"own_not_granted", "secret", "main", "", local_page, false},
                            {"own_from_another_window", "ping", "other", "", local_page, false},
                        });

    // The flag alone decides: the same table without it lets the page's own calls through.
    table.own_manifest_present = false;
    expect_calls(table, {
                            {"flag_off_not_granted", "secret", "main", "", local_page, true},
                            {"flag_off_another_window", "ping", "other", "", local_page, true},
                            {"flag_off_shell", "plugin:tools|run", "main", "", local_page, false},
                        });
}

}  // namespace
}  // namespace wrenfold::shell
