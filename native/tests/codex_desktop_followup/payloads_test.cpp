// The request readers of the follow-up commands beside the send (whose reader runs through the
// command runner elsewhere), and the reply writers' key order.

#include "codex_desktop_followup/codex_desktop_followup.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <variant>

namespace wrenfold::codex_desktop_followup {
namespace {

using codex_protocol::CodexApprovalDecision;
using codex_protocol::CodexApprovalKind;
using nlohmann::json;

// Works on its own copy of the base, so `answer` and `config` can be shared by several rows.
// Members are replaced whole at the top level: a nested object in `changes` overwrites the old
// value and is not merged into it.
json with(json value, const json& changes) {
    for (const auto& [key, member] : changes.items()) value[key] = member;
    return value;
}

// "read", or the reader's refusal of `value` as a `Record`.
template <typename Record>
std::string refusal(const json& value) {
    // Folds both outcomes into one string, so that a table row can state either a successful read
    // or the exact refusal text.
    const auto read = common::read_json_value<Record>(value);
    return read ? std::string("read") : read.error().message();
}

TEST(Payloads, RecordsBesideTheFollowUpReadByKeyOrPosition) {
    // `read` is a plain function pointer: each instance of `refusal` has the same signature, which
    // lets readers of different record types share one table.
    struct Case {
        const char* name;
        std::string (*read)(const json&);
        json value;
        std::string outcome;
    };
    const auto capabilities = &refusal<CodexDesktopComposerCapabilitiesRequest>;
    const auto approval = &refusal<CodexDesktopFollowupApprovalRequest>;
    const auto external = &refusal<CodexDesktopExternalApprovalResponseRequest>;
    const auto controls = &refusal<CodexDesktopRunControlsRequest>;
    const auto search = &refusal<CodexDesktopFileSearchRequest>;
    const auto realtime = &refusal<CodexDesktopRealtimeStartRequest>;
    const auto run_config = &refusal<CodexDesktopRunConfigRequest>;
    // A complete answer for the approval reader. The external reader needs a `kind` as well, so
    // the same object makes its missing-field row.
    const json answer = {{"requestId", 7}, {"threadId", "t"}, {"turnId", "u"}, {"itemId", "i"}, {"decision", "accept"}};
    // A valid run configuration to vary. Each row that uses it changes one member, so the outcome
    // can be put down to that member alone.
    const json config = {
        {"modelId", nullptr}, {"reasoningEffort", nullptr}, {"serviceTier", "fast"}, {"accessMode", "ask"}};
    // The first problem met decides the refusal, and `json` keeps object keys sorted. That is why
    // the unknown keys are named as they are: `aa` sorts before `threadId` and is reported before
    // the bad value 5, while `zz` sorts after it, so the type error wins. An array's length is
    // checked before its elements: `[1]` is refused for having 1 element of 2, not for holding an
    // integer. For an access mode given as an object, `{"bogus": 1}` fails on its shape, and
    // `{"bogus": null}` gets as far as the check of the name.
    const Case cases[] = {
        {"no forceReload", capabilities, {{"threadId", "t"}}, "read"},
        {"a null forceReload",
         capabilities,
         {{"threadId", "t"}, {"forceReload", nullptr}},
         "invalid type: null, expected a boolean"},
        {"a single key and another",
         controls,
         {{"threadId", "t"}, {"extra", 1}},
         "unknown field `extra`, expected `threadId`"},
        {"an empty array", controls, json::array(),
         "invalid length 0, expected struct CodexDesktopRunControlsRequest with 1 element"},
        {"a search without its query", search, {{"threadId", "t"}}, "missing field `query`"},
        {"a realtime start by position", realtime, json::array({"t", "v=0"}), "read"},
        {"an approval answer", approval, answer, "read"},
        {"a decision as an object", approval, with(answer, {{"decision", {{"decline", nullptr}}}}), "read"},
        {"an unknown decision", approval, with(answer, {{"decision", "later"}}),
         "unknown variant `later`, expected one of `accept`, `decline`, `cancel`"},
        {"an external answer without its kind", external, answer, "missing field `kind`"},
        {"two declared keys are listed as one of them",
         search,
         {{"threadId", "t"}, {"query", "q"}, {"zz", 1}},
         "unknown field `zz`, expected one of `threadId`, `query`"},
        {"an unknown key before a bad value",
         capabilities,
         {{"aa", 1}, {"threadId", 5}},
         "unknown field `aa`, expected one of `threadId`, `forceReload`"},
        {"a bad value before an unknown key",
         capabilities,
         {{"threadId", 5}, {"zz", 1}},
         "invalid type: integer `5`, expected a string"},
        {"an array's length before its values", search, json::array({1}),
         "invalid length 1, expected struct CodexDesktopFileSearchRequest with 2 elements"},
        {"an access mode by its key", run_config, with(config, {{"accessMode", {{"ask", nullptr}}}}), "read"},
        {"an access mode object of another shape", run_config, with(config, {{"accessMode", {{"bogus", 1}}}}),
         "invalid type: map, expected enum CodexDesktopAccessMode"},
        {"an unknown access mode by its key", run_config, with(config, {{"accessMode", {{"bogus", nullptr}}}}),
         "unknown variant `bogus`, expected one of `inherit`, `ask`, `full-access`"},
        {"a service tier of another type", run_config, with(config, {{"serviceTier", json::array()}}),
         "serviceTier must be exactly \"fast\" or null"},
    };
    // The trace puts the row's name into a failure message, which would otherwise show just the
    // two strings.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.read(c.value), c.outcome);
    }
}

// A request id is a number or a string, and 12 and "12" are different ids. An answer has to carry
// the id in the form the request used, so the reader must not convert one into the other.
TEST(Payloads, ARequestIdKeepsTheFormItCameIn) {
    const auto numeric = common::read_json_value<CodexDesktopFollowupApprovalRequest>(
        json{{"requestId", 12}, {"threadId", "t"}, {"turnId", "u"}, {"itemId", "i"}, {"decision", "cancel"}});
    ASSERT_TRUE(numeric);
    EXPECT_EQ(numeric->request_id, CodexRequestId(std::int64_t{12}));
    EXPECT_EQ(numeric->decision, CodexApprovalDecision::Cancel);
    // By position the kind comes fifth, between the item id and the decision. Swapping the last
    // two elements would offer `decline` as a kind.
    const auto text = common::read_json_value<CodexDesktopExternalApprovalResponseRequest>(
        json::array({"12", "t", "u", "i", "file_change", "decline"}));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->request_id, CodexRequestId(std::string("12")));
    EXPECT_EQ(text->kind, CodexApprovalKind::FileChange);
}

// The tag `mention` is another spelling of `file`. In the array form the tag comes first and the
// fields follow in order, so both inputs must give the same variant alternative with equal values.
TEST(Payloads, AMentionIsAFileAndATextInputDefaultsItsSpans) {
    const auto mention = common::read_json_value<CodexDesktopComposerInputDto>(
        json{{"type", "mention"}, {"name", "a"}, {"path", "b"}});
    const auto file = common::read_json_value<CodexDesktopComposerInputDto>(json::array({"file", "a", "b"}));
    ASSERT_TRUE(mention);
    ASSERT_TRUE(file);
    EXPECT_EQ(*mention, *file);
    const auto text = common::read_json_value<CodexDesktopComposerInputDto>(json{{"type", "text"}, {"text", "hi"}});
    ASSERT_TRUE(text);
    EXPECT_TRUE(std::get<CodexDesktopTextInputDto>(*text).text_elements.empty());
    // An empty array lacks its tag, so the refusal names `type`, unlike the plain records above,
    // which report a length of 0.
    EXPECT_EQ(refusal<CodexDesktopComposerInputDto>(json::array()), "missing field `type`");
}

// Compares the dumped text, because comparing parsed objects would not notice a changed key order.
// `ordered_json` is needed for the same reason: plain `json` would sort the keys.
TEST(Payloads, RepliesAreWrittenInTheirKeyOrder) {
    // Members left unset here are part of the check: the empty model list is written as `[]`, the
    // effort and service tier as `null`, and the reviewer as its default, `user`.
    CodexDesktopRunControlsResponseDto controls;
    controls.access_modes.push_back({CodexDesktopAccessMode::FullAccess, "Full access", "No prompts", false});
    controls.current.model_id = "gpt-x";
    controls.current.access_mode = CodexDesktopAccessMode::Ask;
    controls.current.approval_policy = codex_protocol::CodexCompanionNamedApprovalPolicy::OnRequest;
    controls.current.sandbox = codex_protocol::CodexCompanionDangerFullAccess{};
    EXPECT_EQ(nlohmann::ordered_json(controls).dump(),
              R"({"models":[],"accessModes":[{"id":"full-access","label":"Full access","description":"No prompts",)"
              R"("allowed":false}],"current":{"modelId":"gpt-x","reasoningEffort":null,"serviceTier":null,)"
              R"("accessMode":"ask","approvalPolicy":"on-request","approvalsReviewer":"user",)"
              R"("sandbox":{"type":"dangerFullAccess"}}})");
    // The reviewer agent's empty description must be written as an empty string, not left out or
    // turned into `null`.
    const CodexDesktopSkillsResponseDto skills{{{"lint", "Lints", "repo"}}, {{"reviewer", "", "user"}}};
    EXPECT_EQ(nlohmann::ordered_json(skills).dump(),
              R"({"skills":[{"name":"lint","description":"Lints","scope":"repo"}],)"
              R"("agents":[{"name":"reviewer","description":"","scope":"user"}]})");
    const CodexDesktopFileSearchResponseDto files{{{"a.cpp", "src/a.cpp"}}};
    EXPECT_EQ(nlohmann::ordered_json(files).dump(), R"({"files":[{"name":"a.cpp","path":"src/a.cpp"}]})");
}

}  // namespace
}  // namespace wrenfold::codex_desktop_followup
