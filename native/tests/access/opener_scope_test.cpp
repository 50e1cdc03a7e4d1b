/*
 * Checks which addresses the opener may open, a decision made in two steps. The gate first grants
 * an open_url call and returns table entries; url_allowed_by_scopes then gathers the scope values
 * behind those entries and the namespace, and matches the address against them. The built-in table
 * is tested first, then bare allow and deny values without a table, and last a table resolved from
 * a wider capability to bring in a global scope. Granted entries point into their table, so the
 * table has to outlive them.
 */
#include "shell/access_control.h"
#include "access/access_fixtures.h"
#include "support/row_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace wrenfold::shell {
namespace {

using access_fixtures::local_page;
using access_fixtures::url;

// The entries the gate grants for an open_url call from the widget.
GrantedEntries open_url_grants() {
    // The result is used after this function returns, which relies on default_access_table handing
    // out a table that lives on between calls.
    auto granted = authorize_command(default_access_table(), "plugin:opener|open_url", "main", "main", local_page);
    EXPECT_TRUE(granted.has_value());
    // On a refusal the failure is already recorded, and the empty list avoids reading a value that
    // is not there.
    return granted ? *granted : GrantedEntries{};
}

struct UrlCase {
    const char* name;
    const char* url;
    bool opened;
};

class OpenerUrlScope : public testing::TestWithParam<UrlCase> {};

TEST_P(OpenerUrlScope, OpensOnlyWhatTheScopeAllows) {
    const auto& row = GetParam();
    const auto grants = open_url_grants();
    // Without entries every address is refused, so the rows that expect false would pass for the
    // wrong reason.
    ASSERT_FALSE(grants.empty());
    EXPECT_EQ(url_allowed_by_scopes(default_access_table(), grants, "opener", row.url, std::nullopt), row.opened);
}

TEST_P(OpenerUrlScope, NeverOpensWithANamedApplication) {
    const auto& row = GetParam();
    const auto grants = open_url_grants();
    // The empty string counts as a named application. Only nullopt means that none was given.
    for (const auto* app : {"firefox", ""}) {
        SCOPED_TRACE(app);
        EXPECT_FALSE(url_allowed_by_scopes(default_access_table(), grants, "opener", row.url, std::string_view(app)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, OpenerUrlScope,
    testing::Values(
        UrlCase{"https_page", "https://example.com/a", true}, UrlCase{"https_bare_host", "https://x", true},
        UrlCase{"https_with_user", "https://user@example.com/", true},
        UrlCase{"http_other_host", "http://example.com/", false},
        UrlCase{"localhost_port_and_path", "http://localhost:5173/x", true},
        UrlCase{"localhost_path", "http://localhost/path", true}, UrlCase{"loopback_port", "http://127.0.0.1:80", true},
        UrlCase{"loopback_path", "http://127.0.0.1/x", true}, UrlCase{"localhost_alone", "http://localhost", false},
        UrlCase{"loopback_alone", "http://127.0.0.1", false},
        UrlCase{"host_starting_with_localhost", "http://localhost.evil.com/", false},
        UrlCase{"localhost_with_user", "http://user@localhost:1/", false},
        UrlCase{"loopback_with_user", "http://a@127.0.0.1/", false},
        UrlCase{"localhost_hiding_another_host", "http://localhost:80@evil.com/", false},
        UrlCase{"mail", "mailto:a@b.c", false}, UrlCase{"phone", "tel:123", false},
        UrlCase{"local_file", "file:///etc/passwd", false}, UrlCase{"script", "javascript:alert(1)", false},
        UrlCase{"privacy_settings", "x-apple.systempreferences:com.apple.preference.security?Privacy", true},
        UrlCase{"scheme_case_matters", "HTTPS://example.com/", false}, UrlCase{"empty", "", false}),
    tests::RowName{});

TEST(OpenerUrlScope, AppliesOnlyTheScopesOfTheGrantedEntries) {
    // No entries and no global scope: nothing is allowed, not even a web page.
    EXPECT_FALSE(url_allowed_by_scopes(default_access_table(), {}, "opener", "https://example.com/", std::nullopt));
}

// Scope ids count scoped grants from 1 in the capability's order, so the lookup of id 1 depends on
// open_url being the first scoped grant of the built-in capability.
TEST(OpenerUrlScope, CollectsTheCommandScopeOfTheEntries) {
    const auto scopes = collect_scopes(default_access_table(), open_url_grants(), "opener");
    EXPECT_EQ(scopes, default_access_table().command_scopes.at(1));
}

// The address is appended as it came; an empty one leaves the message ending in a space.
TEST(UrlRefusal, NamesTheUrlAsPassed) {
    EXPECT_EQ(url_refusal("http://example.com/"), "Not allowed to open url http://example.com/");
    EXPECT_EQ(url_refusal("mailto:a@b.c"), "Not allowed to open url mailto:a@b.c");
    EXPECT_EQ(url_refusal(""), "Not allowed to open url ");
}

struct ValuesCase {
    const char* name;
    // The first list holds the allow values, the second the deny values.
    ScopeValues scopes;
    const char* url;
    bool opened;
};

class ScopeValueMatching : public testing::TestWithParam<ValuesCase> {};

// Uses the overload that takes the values directly, so neither grants nor a namespace play a part.
TEST_P(ScopeValueMatching, DenyWinsAndOnlyUrlPatternsCount) {
    const auto& row = GetParam();
    EXPECT_EQ(url_allowed_by_scopes(row.scopes, row.url, std::nullopt), row.opened);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ScopeValueMatching,
    testing::Values(
        ValuesCase{"no_values", {}, "https://a/", false},
        ValuesCase{"allowed", {{url("https://*")}, {}}, "https://a/", true},
        ValuesCase{"deny_wins_over_an_earlier_allow", {{url("https://*")}, {url("https://a/*")}}, "https://a/b", false},
        ValuesCase{"deny_of_another_url", {{url("https://*")}, {url("https://a/*")}}, "https://b/", true},
        ValuesCase{"deny_only", {{}, {url("https://a/*")}}, "https://b/", false},
        ValuesCase{"whole_url_must_match", {{url("https://a")}, {}}, "https://a/b", false},
        ValuesCase{"star_crosses_slashes", {{url("https://a/*/z")}, {}}, "https://a/b/c/z", true},
        ValuesCase{"string_value_is_not_a_pattern", {{ScopeValue("https://*")}, {}}, "https://a/", false},
        ValuesCase{"number_url_is_not_a_pattern", {{ScopeValue{{"url", 5}}}, {}}, "5", false},
        ValuesCase{"other_key_is_not_a_pattern", {{ScopeValue{{"path", "*"}}}, {}}, "https://a/", false},
        ValuesCase{"null_value", {{ScopeValue(nullptr), url("https://*")}, {}}, "https://a/", true},
        ValuesCase{"list_value", {{ScopeValue::array({"https://*"})}, {}}, "https://a/", false},
        ValuesCase{"malformed_deny_denies_nothing", {{url("https://*")}, {ScopeValue(true)}}, "https://a/", true}),
    tests::RowName{});

TEST(ScopeValueMatching, ANamedApplicationMatchesNoValueEitherWay) {
    // Not even a deny value: the refusal comes from no allow value matching.
    const ScopeValues scopes{{url("*")}, {url("*")}};
    // This pair alone proves little, since the deny value already refuses the call without an
    // application. The allow-only pair below separates the causes: the same address opens with
    // nullopt and is refused with a name.
    EXPECT_FALSE(url_allowed_by_scopes(scopes, "https://a/", std::string_view("browser")));
    EXPECT_FALSE(url_allowed_by_scopes(scopes, "https://a/", std::nullopt));
    const ScopeValues allow_all{{url("*")}, {}};
    EXPECT_TRUE(url_allowed_by_scopes(allow_all, "https://a/", std::nullopt));
    EXPECT_FALSE(url_allowed_by_scopes(allow_all, "https://a/", std::string_view("browser")));
}

TEST(OpenerUrlScope, AddsTheNamespacesGlobalScope) {
    // Granting the opener's default set brings its commandless URL permission in as a global scope
    // of the namespace, beside the command scope of an explicitly scoped grant.
    Capability capability;
    capability.identifier = "wide";
    capability.windows = {"main"};
    // No scope is attached here, so whatever this reference allows comes from the manifests.
    capability.permissions.push_back({"opener:default", std::nullopt});
    // The allow list is left empty on purpose: any address that opens below must owe it to the
    // global scope.
    capability.permissions.push_back({"opener:allow-open-url", ScopeValues{{}, {url("https://blocked.example/*")}}});
    const auto table = resolve_access_table(permission_manifests(), capability);
    ASSERT_TRUE(table.has_value()) << table.error();
    const auto grants = authorize_command(*table, "plugin:opener|open_url", "main", "", local_page);
    ASSERT_TRUE(grants.has_value());
    // The command is granted twice, once through the default set and once by the explicit
    // reference, and both entries are kept.
    ASSERT_EQ(grants->size(), 2U);

    // The explicit grant has no allow value, so this pass shows that the global scope was
    // consulted.
    EXPECT_TRUE(url_allowed_by_scopes(*table, *grants, "opener", "mailto:a@b.c", std::nullopt));
    EXPECT_TRUE(url_allowed_by_scopes(*table, *grants, "opener", "http://example.com/", std::nullopt));
    // The deny value sits in the command scope of one entry, yet it counts for the call as a
    // whole.
    EXPECT_FALSE(url_allowed_by_scopes(*table, *grants, "opener", "https://blocked.example/x", std::nullopt));
    // The explicit deny does not cover this address, so the refusal shows that the wider set still
    // has limits.
    EXPECT_FALSE(url_allowed_by_scopes(*table, *grants, "opener", "file:///etc/passwd", std::nullopt));
    // Another namespace's global scope does not apply.
    EXPECT_FALSE(url_allowed_by_scopes(*table, {}, "dialog", "mailto:a@b.c", std::nullopt));
}

}  // namespace
}  // namespace wrenfold::shell
