/*
 * Pins down how a profile value behaves: the fixed companion defaults, the debug text with its
 * redactions, the sqlite home override, copying and equality. Tests that need a filled value take
 * a fresh one from managed_spec and change that, so no state passes between them. The equality
 * table shows path rules acting through the two home fields, and the last table exercises the same
 * component comparison directly through same_path_components.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "codex_protocol/profile_spec.h"

namespace wrenfold::codex_protocol {
namespace {

// Repeating one byte makes a digest easy to recognise in hexadecimal: a fill of 0xab would print
// as "abab...", which is the pattern the redaction test searches for.
PrincipalDigest digest(std::uint8_t fill) {
    PrincipalDigest value{};
    value.fill(fill);
    return value;
}

// Each field differs from the companion's value, so a comparison or rendering that skips a field
// has something to show. The results of create are dereferenced directly, so the literals must be
// ones that those factories accept.
CodexProfileSpec managed_spec() {
    return CodexProfileSpec{
        .account_id = *domain::AccountId::create("acct-7"),
        .label = "Work",
        .codex_home = std::filesystem::path("/home/someone/.config/wrenfold/codex-profiles/acct-7"),
        .sqlite_home = std::filesystem::path("/home/someone/.config/wrenfold/codex-profiles/acct-7"),
        .mode = domain::ProviderMode::CodexManaged,
        .credential_generation = *domain::CredentialGeneration::create(4),
        .force_file_credentials_store = true,
        .principal_binding = {.salt = digest(0xab), .principal_fingerprint = digest(0xcd)},
    };
}

TEST(CodexProfileSpecTest, CurrentCompanionIsTheSystemAccount) {
    const auto spec = CodexProfileSpec::current_companion();
    EXPECT_EQ(spec.account_id.value(), "codex-current");
    EXPECT_EQ(spec.label, "Current Codex account");
    EXPECT_FALSE(spec.codex_home.has_value());
    EXPECT_FALSE(spec.sqlite_home.has_value());
    EXPECT_EQ(spec.mode, domain::ProviderMode::CodexSystemCompanion);
    EXPECT_EQ(spec.credential_generation.value(), 1u);
    EXPECT_FALSE(spec.force_file_credentials_store);
    EXPECT_EQ(spec.principal_binding, PrincipalBinding{});
    // A second call yields an equal value, so code may compare against a fresh companion instead
    // of keeping one.
    EXPECT_EQ(spec, CodexProfileSpec::current_companion());
    // Missing values are printed as "absent", not as [REDACTED], so the text still tells an unset
    // home or binding from a hidden one.
    EXPECT_EQ(debug_text(spec),
              "CodexProfileSpec { account_id: AccountId(\"codex-current\"), label: \"Current Codex account\", "
              "codex_home: absent, sqlite_home: absent, mode: CodexSystemCompanion, "
              "credential_generation: CredentialGeneration(1), force_file_credentials_store: false, "
              "principal_binding: absent }");
}

TEST(CodexProfileSpecTest, DebugRenderingRedactsHomesAndBinding) {
    const auto spec = managed_spec();
    std::ostringstream streamed;
    streamed << spec;
    const std::string rendered = debug_text(spec);
    // The stream operator has to give the same text as debug_text, otherwise the redaction would
    // hold for one way of logging and not for the other.
    EXPECT_EQ(streamed.str(), rendered);
    EXPECT_EQ(rendered,
              "CodexProfileSpec { account_id: AccountId(\"acct-7\"), label: \"Work\", codex_home: [REDACTED], "
              "sqlite_home: [REDACTED], mode: CodexManaged, credential_generation: CredentialGeneration(4), "
              "force_file_credentials_store: true, principal_binding: [REDACTED] }");
    // No piece of either path may leak, nor any byte of the binding in hexadecimal.
    for (const char* secret : {"/home", "someone", ".config", "codex-profiles", "abab", "cdcd", "ABAB", "CDCD"}) {
        // The exact comparison above is not fatal, so after a mismatch this search still runs and
        // the trace names the piece that got out.
        SCOPED_TRACE(secret);
        EXPECT_EQ(rendered.find(secret), std::string::npos);
    }
}

TEST(CodexProfileSpecTest, BindingShowsPresentOnlyWithASalt) {
    auto spec = managed_spec();
    // The fingerprint stays set here, which shows that the salt alone decides between "absent" and
    // [REDACTED].
    spec.principal_binding.salt.reset();
    EXPECT_NE(debug_text(spec).find("principal_binding: absent }"), std::string::npos) << debug_text(spec);
    // The two homes are rendered independently: clearing one leaves the other redacted.
    spec.sqlite_home.reset();
    EXPECT_NE(debug_text(spec).find("codex_home: [REDACTED], sqlite_home: absent"), std::string::npos);
}

TEST(CodexProfileSpecTest, LabelIsEscapedInTheRendering) {
    auto spec = managed_spec();
    // The quote gains a backslash and the newline becomes \x0a, directly followed by the plain
    // letter c, so a label cannot end its quoted field early or break the line.
    spec.label = "a\"b\nc";
    EXPECT_NE(debug_text(spec).find(R"(label: "a\"b\x0ac")"), std::string::npos) << debug_text(spec);
}

TEST(CodexProfileSpecTest, WithSqliteHomeNeedsACodexHome) {
    const auto companion = CodexProfileSpec::current_companion();
    // With no codex home there is nothing to override, so the requested path is dropped and the
    // result equals the input.
    const auto unchanged = CodexProfileSpec::with_sqlite_home(companion, "/elsewhere");
    EXPECT_EQ(unchanged, companion);
    EXPECT_FALSE(unchanged.sqlite_home.has_value());

    const auto managed = managed_spec();
    // The result is a new value; only its sqlite home moves, and that difference alone makes it
    // unequal to the source.
    const auto moved = CodexProfileSpec::with_sqlite_home(managed, "/elsewhere/sqlite");
    EXPECT_EQ(moved.sqlite_home, std::filesystem::path("/elsewhere/sqlite"));
    EXPECT_EQ(moved.codex_home, managed.codex_home);
    EXPECT_NE(moved, managed);
}

TEST(CodexProfileSpecTest, CopyIsIndependentAndEqual) {
    const auto original = managed_spec();
    auto copy = original;
    EXPECT_EQ(copy, original);
    // Changing a single salt byte in the copy must leave the original's digest intact, so the two
    // may not share storage.
    copy.principal_binding.salt->at(0) = 0;
    EXPECT_NE(copy, original);
    EXPECT_EQ(original.principal_binding.salt, digest(0xab));
}

// Homes compare by path components, while the other fields compare exactly: the label "Work " with
// a trailing space is already different. The path rows go beyond std::filesystem::path equality,
// which treats a trailing separator or a "." step as a difference.
TEST(CodexProfileSpecTest, EqualityRules) {
    const struct {
        const char* name;
        std::function<void(CodexProfileSpec&)> change;
        bool equal;
    } rows[] = {
        {"trailing_separator", [](auto& s) { s.codex_home = s.codex_home->string() + "/"; }, true},
        {"repeated_separator", [](auto& s) { s.codex_home = "/home/someone//.config/wrenfold/codex-profiles/acct-7"; },
         true},
        {"dot_step", [](auto& s) { s.sqlite_home = "/home/someone/./.config/wrenfold/codex-profiles/acct-7/."; }, true},
        {"letter_case", [](auto& s) { s.codex_home = "/home/someone/.config/wrenfold/codex-profiles/ACCT-7"; }, false},
        {"parent_step_not_resolved",
         [](auto& s) { s.codex_home = "/home/someone/.config/wrenfold/codex-profiles/x/../acct-7"; }, false},
        {"codex_home_absent", [](auto& s) { s.codex_home.reset(); }, false},
        {"sqlite_home_absent", [](auto& s) { s.sqlite_home.reset(); }, false},
        {"credential_generation", [](auto& s) { s.credential_generation = *domain::CredentialGeneration::create(5); },
         false},
        {"fingerprint_absent", [](auto& s) { s.principal_binding.principal_fingerprint.reset(); }, false},
        {"salt_differs", [](auto& s) { s.principal_binding.salt = digest(0x01); }, false},
        {"label_differs", [](auto& s) { s.label = "Work "; }, false},
        {"account_differs", [](auto& s) { s.account_id = *domain::AccountId::create("acct-8"); }, false},
        {"mode_differs", [](auto& s) { s.mode = domain::ProviderMode::CodexDesktopCompanion; }, false},
        {"file_store_differs", [](auto& s) { s.force_file_credentials_store = false; }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row starts from a new value, so a change made by one row cannot affect the next.
        auto changed = managed_spec();
        row.change(changed);
        EXPECT_EQ(changed == managed_spec(), row.equal);
        // The operands are swapped to show that equality is symmetric.
        EXPECT_EQ(managed_spec() == changed, row.equal);
    }
}

// Empty and inner "." components are skipped, but a leading "." counts, so "./a" is not "a". A
// ".." step is compared literally, since resolving it from text alone could be wrong where the
// preceding directory is a symbolic link.
TEST(SamePathComponentsTest, ComparesByComponents) {
    const struct {
        const char* left;
        const char* right;
        bool same;
    } rows[] = {
        {"/a/b", "/a/b/", true}, {"/a/b", "//a///b", true}, {"/a/./b", "/a/b", true},
        {"/a/b", "/a/B", false}, {"/a/b", "a/b", false},    {"./a", "a", false},
        {"a/./b", "a/b", true},  {"/", "//", true},         {"/a/../b", "/b", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.left) + " vs " + row.right);
        EXPECT_EQ(same_path_components(row.left, row.right), row.same);
    }
}

}  // namespace
}  // namespace wrenfold::codex_protocol
