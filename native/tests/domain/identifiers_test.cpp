/*
 * Checks the rules that identifiers, credential generations and account profiles enforce in their
 * create functions, and the texts that values and errors render to. A create call yields either a
 * value or an IdentifierError, and the table tests assert which one is present before they read
 * it. The opaque identifier rules run as a parameterized suite, so one row is one test, while the
 * smaller tables are looped over inside a single test with SCOPED_TRACE naming the row. The tests
 * share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "domain/domain.h"
#include "support/row_name.h"

namespace wrenfold::domain {
namespace {

using tests::PrintTo;

struct IdentifierRow {
    const char* name;
    // A std::string rather than a C string, so that the nul_byte row keeps all three bytes. As a
    // const char* it would end at the NUL and test the accepted text "a" instead.
    std::string text;
    // Nothing: accepted and kept byte for byte.
    std::optional<IdentifierError::Variant> refusal;
};

// The rows are attached below with tests::RowName as the name generator. Googletest needs names
// that are unique within the suite and made of letters, digits and underscores, so new row names
// must keep to that.
class OpaqueIdentifierTest : public testing::TestWithParam<IdentifierRow> {};

// The longest accepted text. Together with the 257-byte row it fixes the limit at 256 inclusive.
const std::string letters_256(256, 'a');

// The rows also pin the order of the checks: 300 spaces are refused as Empty and not as TooLong,
// so blankness is decided before length. Blank covers more than ASCII, since U+00A0 or U+3000
// alone is Empty, while an ASCII space beside letters is InvalidCharacters because nothing is
// trimmed.
INSTANTIATE_TEST_SUITE_P(
    Rows, OpaqueIdentifierTest,
    testing::Values(IdentifierRow{"mixed_alphabet", "Abc_09-xYZ", std::nullopt},
                    IdentifierRow{"single_letter", "a", std::nullopt},
                    IdentifierRow{"exactly_256_bytes", letters_256, std::nullopt},
                    IdentifierRow{"only_separators", "_-_", std::nullopt},
                    IdentifierRow{"empty", "", IdentifierError::Variant::Empty},
                    IdentifierRow{"three_spaces", "   ", IdentifierError::Variant::Empty},
                    IdentifierRow{"tab_and_line_feed", "\t\n", IdentifierError::Variant::Empty},
                    IdentifierRow{"no_break_space_only", "\u00a0", IdentifierError::Variant::Empty},
                    IdentifierRow{"ideographic_space_only", "\u3000", IdentifierError::Variant::Empty},
                    IdentifierRow{"leading_space", " Abc_09-x", IdentifierError::Variant::InvalidCharacters},
                    IdentifierRow{"trailing_space", "Abc_09-x ", IdentifierError::Variant::InvalidCharacters},
                    IdentifierRow{"inner_space", "a b", IdentifierError::Variant::InvalidCharacters},
                    IdentifierRow{"trailing_line_feed", "abc\n", IdentifierError::Variant::InvalidCharacters},
                    IdentifierRow{"accented_letter", "caf\u00e9", IdentifierError::Variant::InvalidCharacters},
                    IdentifierRow{"dot", "a.b", IdentifierError::Variant::InvalidCharacters},
                    IdentifierRow{"slash", "a/b", IdentifierError::Variant::InvalidCharacters},
                    IdentifierRow{"nul_byte", std::string("a\0b", 3), IdentifierError::Variant::InvalidCharacters},
                    IdentifierRow{"invalid_utf8", "a\xff", IdentifierError::Variant::InvalidCharacters},
                    IdentifierRow{"letters_257_bytes", std::string(257, 'a'), IdentifierError::Variant::TooLong},
                    // Length is tested before the alphabet.
                    IdentifierRow{"space_in_300_bytes", std::string(150, 'a') + " " + std::string(149, 'a'),
                                  IdentifierError::Variant::TooLong},
                    IdentifierRow{"blank_300_bytes", std::string(300, ' '), IdentifierError::Variant::Empty}),
    tests::RowName{});

// Feeds one text to both types, so a rule changed for only one of them fails here. The kind is the
// only difference expected between the two errors.
TEST_P(OpaqueIdentifierTest, AccountIdAndTaskIdFollowTheSameRules) {
    const auto& row = GetParam();
    const auto account = AccountId::create(row.text);
    const auto task = TaskId::create(row.text);
    // The streamed error() calls below are evaluated only when their assertion fails, which is
    // when an error exists to be read.
    if (!row.refusal) {
        ASSERT_TRUE(account.has_value()) << account.error();
        ASSERT_TRUE(task.has_value()) << task.error();
        EXPECT_EQ(account->value(), row.text);
        EXPECT_EQ(task->value(), row.text);
        return;
    }
    // ASSERT ends the test if the text was wrongly accepted, so the error() calls that follow are
    // made on refused results only.
    ASSERT_FALSE(account.has_value());
    ASSERT_FALSE(task.has_value());
    EXPECT_EQ(account.error().variant(), *row.refusal);
    EXPECT_EQ(account.error().kind(), IdentifierKind::AccountId);
    EXPECT_EQ(task.error().variant(), *row.refusal);
    EXPECT_EQ(task.error().kind(), IdentifierKind::TaskId);
    // The 257-byte and 300-byte rows both expect 256 here: the error carries the limit, not the
    // length that was received.
    if (*row.refusal == IdentifierError::Variant::TooLong) {
        EXPECT_EQ(account.error().maximum(), 256u);
    }
}

struct DisplayRow {
    const char* name;
    IdentifierError error;
    const char* display;
    const char* debug;
};

// Builds the errors through their factory functions, so the texts are checked apart from the
// validation that normally produces them. The kind appears as its readable text, such as "account
// id", even in the debug form, and the two zero-generation errors have no kind member at all.
TEST(IdentifierErrorTest, DisplayAndDebugTextsNameTheKind) {
    const DisplayRow rows[] = {
        {"empty_account", IdentifierError::empty(IdentifierKind::AccountId), "account id must not be empty",
         "Empty { kind: \"account id\" }"},
        {"long_task", IdentifierError::too_long(IdentifierKind::TaskId, 256),
         "task id exceeds the maximum length of 256", "TooLong { kind: \"task id\", maximum: 256 }"},
        {"invalid_account", IdentifierError::invalid_characters(IdentifierKind::AccountId),
         "account id contains characters outside the opaque identifier alphabet",
         "InvalidCharacters { kind: \"account id\" }"},
        {"empty_label", IdentifierError::empty(IdentifierKind::AccountLabel), "account label must not be empty",
         "Empty { kind: \"account label\" }"},
        {"zero_generation", IdentifierError::zero_credential_generation(),
         "credential generation must be greater than zero", "ZeroCredentialGeneration"},
        {"zero_stream_generation", IdentifierError::zero_event_stream_generation(),
         "event stream generation must be greater than zero", "ZeroEventStreamGeneration"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.error.display_text(), row.display);
        EXPECT_EQ(row.error.debug_text(), row.debug);
    }
}

// Reaches the same texts through create, tying each rule to its message. The text " a" is not
// blank, because it holds a letter, so its leading space is reported as a character outside the
// alphabet.
TEST(IdentifierErrorTest, RefusalsCarryTheirDisplayText) {
    EXPECT_EQ(AccountId::create("").error().display_text(), "account id must not be empty");
    EXPECT_EQ(TaskId::create(std::string(257, 'x')).error().display_text(),
              "task id exceeds the maximum length of 256");
    EXPECT_EQ(AccountId::create(" a").error().display_text(),
              "account id contains characters outside the opaque identifier alphabet");
}

TEST(CredentialGenerationTest, ZeroIsRefusedAndEveryOtherValueKept) {
    const auto zero = CredentialGeneration::create(0);
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().display_text(), "credential generation must be greater than zero");
    // The typed 1 and 3 give the braced list a single element type; a plain int beside UINT64_MAX
    // would not compile. The largest value shows that no upper bound applies.
    for (const std::uint64_t value : {std::uint64_t{1}, std::uint64_t{3}, UINT64_MAX}) {
        SCOPED_TRACE(value);
        const auto generation = CredentialGeneration::create(value);
        ASSERT_TRUE(generation.has_value());
        EXPECT_EQ(generation->value(), value);
    }
    // Generations compare by number, so a later one can be told from an earlier one.
    EXPECT_LT(*CredentialGeneration::create(1), *CredentialGeneration::create(2));
}

struct LabelRow {
    const char* name;
    std::string label;
    // Holds the whole expected error, so one comparison covers variant, kind and maximum.
    std::optional<IdentifierError> refusal;
};

// Labels follow looser rules than identifiers: any alphabet and surrounding spaces are accepted,
// but a blank label is still refused and the limit is again 256.
TEST(AccountProfileTest, LabelIsBoundedAndKeptAsGiven) {
    const LabelRow rows[] = {
        {"surrounding_spaces_kept", "  Work account  ", std::nullopt},
        {"any_alphabet", "Ærbeit · 仕事", std::nullopt},
        {"exactly_256_bytes", std::string(256, 'L'), std::nullopt},
        {"one_space", " ", IdentifierError::empty(IdentifierKind::AccountLabel)},
        {"empty", "", IdentifierError::empty(IdentifierKind::AccountLabel)},
        {"bytes_257", std::string(257, 'L'), IdentifierError::too_long(IdentifierKind::AccountLabel, 256)},
    };
    // Both values are valid in every row, so a refusal can only come from the label.
    const auto id = *AccountId::create("acct-1");
    const auto generation = *CredentialGeneration::create(7);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto profile = AccountProfile::create(ProviderMode::CodexManaged, id, generation, row.label,
                                                    std::string(" Me@Example.com "), std::string("plus"));
        if (row.refusal) {
            ASSERT_FALSE(profile.has_value());
            EXPECT_EQ(profile.error(), *row.refusal);
            // A return here would leave the remaining rows unchecked.
            continue;
        }
        ASSERT_TRUE(profile.has_value()) << profile.error();
        EXPECT_EQ(profile->label(), row.label);
        // The address is kept as given: neither its outer spaces nor its capitals are normalized.
        EXPECT_EQ(profile->email(), " Me@Example.com ");
        EXPECT_EQ(profile->plan(), "plus");
        EXPECT_EQ(profile->mode(), ProviderMode::CodexManaged);
        // The identity is put together from the profile's parts, with the provider Codex following
        // from the mode CodexManaged.
        EXPECT_EQ(
            profile->identity(),
            (EventIdentity{.provider_id = ProviderId::Codex, .account_id = id, .credential_generation = generation}));
    }
}

// Changes label, generation and address one at a time against the same baseline, so each
// inequality has a single cause. The label "A " differs from "A" by one trailing space, which must
// count.
TEST(AccountProfileTest, EqualityComparesEveryField) {
    const auto id = *AccountId::create("acct-1");
    // Both create results are dereferenced unchecked, so callers must pass a label that is not
    // blank and a generation above zero.
    const auto make = [&](std::string label, std::uint64_t generation, std::optional<std::string> email) {
        return *AccountProfile::create(ProviderMode::CodexManaged, id, *CredentialGeneration::create(generation),
                                       std::move(label), std::move(email), std::nullopt);
    };
    EXPECT_EQ(make("A", 1, "a@b"), make("A", 1, "a@b"));
    EXPECT_NE(make("A", 1, "a@b"), make("A ", 1, "a@b"));
    EXPECT_NE(make("A", 1, "a@b"), make("A", 2, "a@b"));
    EXPECT_NE(make("A", 1, "a@b"), make("A", 1, std::nullopt));
}

// Identifiers and generations wrap their value in the type name, while enumerators print their
// bare name. In AccountKey the nested account id renders exactly as it does alone.
TEST(DomainDebugTextTest, RenderingsNameTheirTypes) {
    const auto id = *AccountId::create("acct-1");
    EXPECT_EQ(debug_text(id), "AccountId(\"acct-1\")");
    EXPECT_EQ(debug_text(*TaskId::create("t_9")), "TaskId(\"t_9\")");
    EXPECT_EQ(debug_text(*CredentialGeneration::create(3)), "CredentialGeneration(3)");
    EXPECT_EQ(debug_text(ProviderId::Codex), "Codex");
    EXPECT_EQ(debug_text(ProviderMode::CodexManaged), "CodexManaged");
    EXPECT_EQ(debug_text(ProviderMode::CodexSystemCompanion), "CodexSystemCompanion");
    EXPECT_EQ(debug_text(ProviderMode::CodexDesktopCompanion), "CodexDesktopCompanion");
    EXPECT_EQ(debug_text(AccountKey{.provider_id = ProviderId::Codex, .account_id = id}),
              "AccountKey { provider_id: Codex, account_id: AccountId(\"acct-1\") }");
}

}  // namespace
}  // namespace wrenfold::domain
