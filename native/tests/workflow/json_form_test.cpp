// The JSON form of the workflow records: every reading rule from text and from a parsed value,
// the array form, where reading stopped in text, the written layouts byte for byte, and the
// checkpoint's set and map.

#include "support/row_name.h"
#include "workflow/json_form.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace wrenfold::workflow {
namespace {

using common::FieldShape;
using common::max_read_depth;
using common::Presence;
using common::read_json_text;
using common::read_json_value;
using common::ReadError;
using common::RecordReader;
using common::StructShape;
using common::TextPosition;
using tests::PrintTo;

// The policy exactly as the writer gives it for a step that named none: all three keys present, in
// written order, with no spaces. Rows compare it byte for byte, so a changed default or key order
// has to be changed here as well.
constexpr std::string_view default_policy =
    R"({"retry":{"max_attempts":1,"backoff_ms":0},"timeout_ms":null,"on_error":"stop"})";

// A workflow document around one step, as text.
std::string with_step(std::string_view step) {
    // The step goes in unparsed, so callers can pass an array, null or a malformed object. The
    // surrounding text is already in compact written form with the keys in written order, which
    // lets the same helper build both a row's input and its expected output. The root id is s,
    // matching the id that the step helpers below give their steps.
    return R"({"schema_version":1,"id":"w","name":"W","root_step_id":"s","steps":[)" + std::string(step) + "]}";
}

// Puts the policy last, where the writer puts it, so a row can wrap a partial policy for its input
// and the completed policy for its expected text. With an empty object as input, the expected text
// is the one wrapped around default_policy.
std::string delay_step(std::string_view policy) {
    return R"({"type":"delay","id":"s","milliseconds":5,"policy":)" + std::string(policy) + "}";
}

// Takes the action object or array as text. The policy is spelled out in full here, so the input
// and expected text of a row differ only in the action under test.
std::string action_step(std::string_view action) {
    return R"({"type":"action","id":"s","action":)" + std::string(action) + R"(,"policy":)" +
           std::string(default_policy) + "}";
}

// Says which of the two readers a row is run through in expect_read.
enum class Sources {
    Both,  // the text, and the value nlohmann parses from it, read alike
    TextOnly,  // what only text can hold: a repeated key, a syntax error
};

// One row of a reading table. Either written or message is filled and the other is left empty: a
// filled written text means that reading must succeed, an empty one that it must refuse with
// exactly the given message. A row that leaves both empty would demand a refusal with an empty
// message.
struct ReadCase {
    const char* name;
    std::string text;
    // The record written back compactly; empty when reading refuses.
    std::string written;
    // The refusal, without its position.
    std::string message;
    // Rows that leave this out are read both ways. A row with a repeated field has to name
    // TextOnly, because the repetition is gone once the text has been parsed into a value.
    Sources sources = Sources::Both;
};

// Runs one row through the text reader and then, unless the row is TextOnly, through the value
// reader. It returns void because the ASSERT macros leave the function with a plain return; those
// asserts also guard each later use of the result, so a record or an error is taken out only after
// its presence is established.
template <typename Record>
void expect_read(const ReadCase& row) {
    // Adds the input text to any failure reported below, since the checks themselves show only the
    // outcome.
    SCOPED_TRACE(row.text);
    const auto from_text = read_json_text<Record>(row.text);
    // Empty text can stand for a refusal because a record that was read always writes at least its
    // braces, so no success could be expected as an empty string.
    if (row.written.empty()) {
        // The streamed part is evaluated only when the assertion fails, which is when a record
        // does exist. The failure then shows what was read from input that should have been
        // refused.
        ASSERT_FALSE(from_text) << write_json(*from_text, Layout::Compact);
        EXPECT_EQ(from_text.error().message(), row.message);
        // Only the presence of a position is checked here, since the rows hold the message without
        // it. Exact lines and columns are covered by the retry_position_cases table and the single
        // position tests.
        EXPECT_TRUE(from_text.error().position().has_value());
    } else {
        ASSERT_TRUE(from_text) << from_text.error();
        // Comparing the rewritten text checks several things at once: defaults filled in, unknown
        // keys dropped, tags given as an index turned into names, and keys put in the written
        // order.
        EXPECT_EQ(write_json(*from_text, Layout::Compact), row.written);
    }
    // Stops before the parse below. For a syntax error nlohmann::json::parse would throw, and for
    // a repeated key it keeps a single entry, so an id given twice would reach the value reader as
    // one id and be accepted.
    if (row.sources == Sources::TextOnly) return;
    const auto from_value = read_json_value<Record>(nlohmann::json::parse(row.text));
    if (row.written.empty()) {
        ASSERT_FALSE(from_value);
        // A parsed value has no lines or columns, so the error must equal one built without a
        // position, while the wording stays the same as from text.
        EXPECT_EQ(from_value.error(), ReadError(row.message, std::nullopt));
        // Without a position the display text must be the bare message, with no trailing line and
        // column.
        EXPECT_EQ(from_value.error().display_text(), row.message);
    } else {
        ASSERT_TRUE(from_value) << from_value.error();
        // Compares records and not written text. The record from text has already been matched
        // against the row's expected output, so equality here ties the value reader to the same
        // expectation.
        EXPECT_EQ(*from_value, *from_text);
    }
}

// The same text that delay_step(default_policy) returns, kept as a constant for the rows that
// expect the plain delay step. It has to be defined above workflow_cases: both are initialized at
// run time, in order of definition within this file, and the table's initializers read it.
const std::string default_delay = R"({"type":"delay","id":"s","milliseconds":5,"policy":)" +
                                  std::string(default_policy) + "}";

// An empty fixture. Each record type needs a suite of its own because the record is a template
// argument fixed in the TEST_P body, while the rows carry only text. The suites further down
// repeat this pattern: fixture, body, table, instantiation.
class WorkflowReading : public testing::TestWithParam<ReadCase> {};

TEST_P(WorkflowReading, GivesTheRecordOrTheRefusal) { expect_read<Workflow>(GetParam()); }

// Rows give name, input, expected text and refusal. In the array form a tagged record starts with
// its tag, which lengths leave out: ["delay","s"] has length 1, and ["delay","s",5] reads because
// the third element, the policy, has a default. The refusal still names the full count, 3. Action
// tags may be indexes from zero, so 1 is open_url, 4 is run_command and 5 is out of range; step
// tags may not. 18446744073709551615 is the largest u64, and one more is parsed as floating point,
// so it fails by type and not by range.
const ReadCase workflow_cases[] = {
    // Defaults and what is written for them.
    {"StepWithoutPolicy", with_step(R"({"type":"delay","id":"s","milliseconds":5})"), with_step(default_delay), ""},
    {"EmptyPolicy", with_step(delay_step("{}")), with_step(default_delay), ""},
    {"PolicyWithSomeKeys", with_step(delay_step(R"({"timeout_ms":7})")),
     with_step(delay_step(R"({"retry":{"max_attempts":1,"backoff_ms":0},"timeout_ms":7,"on_error":"stop"})")), ""},
    {"NullTimeout", with_step(delay_step(R"({"timeout_ms":null,"on_error":"continue"})")),
     with_step(delay_step(R"({"retry":{"max_attempts":1,"backoff_ms":0},"timeout_ms":null,"on_error":"continue"})")),
     ""},
    {"OnErrorAsSingleKeyObject", with_step(delay_step(R"({"on_error":{"continue":null}})")),
     with_step(delay_step(R"({"retry":{"max_attempts":1,"backoff_ms":0},"timeout_ms":null,"on_error":"continue"})")),
     ""},
    {"RetryAttemptsAboveTheLimitRead", with_step(delay_step(R"({"retry":{"max_attempts":9,"backoff_ms":20000}})")),
     with_step(delay_step(R"({"retry":{"max_attempts":9,"backoff_ms":20000},"timeout_ms":null,"on_error":"stop"})")),
     ""},
    {"ConditionWithoutElse", with_step(R"({"type":"condition","id":"s","variable":"v","equals":"","then_step":"t"})"),
     with_step(R"({"type":"condition","id":"s","variable":"v","equals":"","then_step":"t","else_step":null,"policy":)" +
               std::string(default_policy) + "}"),
     ""},
    {"ConditionWithNullElse",
     with_step(R"({"type":"condition","id":"s","variable":"v","equals":"x","then_step":"t","else_step":null})"),
     with_step(
         R"({"type":"condition","id":"s","variable":"v","equals":"x","then_step":"t","else_step":null,"policy":)" +
         std::string(default_policy) + "}"),
     ""},
    {"ProviderWithoutInput", with_step(action_step(R"({"kind":"provider","provider":"p","operation":"o"})")),
     with_step(action_step(R"({"kind":"provider","provider":"p","operation":"o","input":null})")), ""},
    {"ProviderInputKeepsItsValue",
     with_step(action_step(
         R"({"input":{"b":1,"a":[true,null,"x",-2,1.5]},"kind":"provider","provider":"p","operation":"o"})")),
     with_step(action_step(
         R"({"kind":"provider","provider":"p","operation":"o","input":{"a":[true,null,"x",-2,1.5],"b":1}})")),
     ""},
    {"RunCommandWithoutArguments", with_step(action_step(R"({"kind":"run_command","executable":"/bin/true"})")),
     with_step(action_step(R"({"kind":"run_command","executable":"/bin/true","arguments":[]})")), ""},
    {"ActionTagAsIndex", with_step(action_step(R"({"kind":1,"url":"https://example.com"})")),
     with_step(action_step(R"({"kind":"open_url","url":"https://example.com"})")), ""},
    {"ActionTagLastIndex", with_step(action_step(R"({"executable":"x","kind":4})")),
     with_step(action_step(R"({"kind":"run_command","executable":"x","arguments":[]})")), ""},
    {"UnknownKeysEverywhereAreDropped",
     R"({"extra":{"deep":[1,{"x":null}]},"schema_version":1,"id":"w","name":"W","root_step_id":"s","steps":[
        {"note":"n","type":"action","id":"s","action":{"kind":"launch_app","path":"/a","x":[]},
         "policy":{"y":1,"retry":{"max_attempts":2,"backoff_ms":3,"z":false}}}]})",
     with_step(
         R"({"type":"action","id":"s","action":{"kind":"launch_app","path":"/a"},"policy":{"retry":{"max_attempts":2,"backoff_ms":3},"timeout_ms":null,"on_error":"stop"}})"),
     ""},
    {"KeysInAnyOrder",
     R"({"steps":[{"policy":{"on_error":"continue","timeout_ms":9,"retry":{"backoff_ms":1,"max_attempts":2}},"prompt":"Go?","id":"s","type":"approval_gate"}],"root_step_id":"s","name":"W","id":"w","schema_version":1})",
     with_step(
         R"({"type":"approval_gate","id":"s","prompt":"Go?","policy":{"retry":{"max_attempts":2,"backoff_ms":1},"timeout_ms":9,"on_error":"continue"}})"),
     ""},
    {"RepeatedChildStaysRepeated", with_step(R"({"type":"sequence","id":"s","children":["a","a"]})"),
     with_step(R"({"type":"sequence","id":"s","children":["a","a"],"policy":)" + std::string(default_policy) + "}"),
     ""},
    {"WellTypedButInvalidValuesRead", R"({"schema_version":2,"id":"","name":"","root_step_id":"","steps":[]})",
     R"({"schema_version":2,"id":"","name":"","root_step_id":"","steps":[]})", ""},

    // The array form.
    {"WorkflowAsArray", R"([1,"w","W","s",[["delay","s",5]]])", with_step(default_delay), ""},
    {"StepArrayWithPolicyArray", with_step(R"(["delay","s",5,[[2,10],null,"continue"]])"),
     with_step(delay_step(R"({"retry":{"max_attempts":2,"backoff_ms":10},"timeout_ms":null,"on_error":"continue"})")),
     ""},
    {"PolicyArrayLeftShort", with_step(R"(["delay","s",5,[[2,10]]])"),
     with_step(delay_step(R"({"retry":{"max_attempts":2,"backoff_ms":10},"timeout_ms":null,"on_error":"stop"})")), ""},
    {"ConditionArrayWithoutElse", with_step(R"(["condition","s","v","e","t"])"),
     with_step(
         R"({"type":"condition","id":"s","variable":"v","equals":"e","then_step":"t","else_step":null,"policy":)" +
         std::string(default_policy) + "}"),
     ""},
    {"ActionArrays", with_step(R"(["action","s",[1,"https://example.com"]])"),
     with_step(action_step(R"({"kind":"open_url","url":"https://example.com"})")), ""},
    {"ProviderArrayWithoutInput", with_step(R"(["action","s",["provider","p","o"]])"),
     with_step(action_step(R"({"kind":"provider","provider":"p","operation":"o","input":null})")), ""},
    {"WorkflowArrayTooShort", R"([1,"w"])", "", "invalid length 2, expected struct Workflow with 5 elements"},
    {"WorkflowArrayTooLong", R"([1,"w","W","s",[],{"more":1}])", "",
     "invalid length 6, expected struct Workflow with 5 elements"},
    {"DelayArrayTooShort", with_step(R"(["delay","s"])"), "",
     "invalid length 1, expected struct variant WorkflowStep::Delay with 3 elements"},
    {"ConditionArrayTooShort", with_step(R"(["condition","s","v","e"])"), "",
     "invalid length 3, expected struct variant WorkflowStep::Condition with 6 elements"},
    {"StepArrayTooLong", with_step(R"(["delay","s",5,{},7])"), "",
     "invalid length 4, expected struct variant WorkflowStep::Delay with 3 elements"},
    {"OpenUrlArrayEmpty", with_step(R"(["action","s",["open_url"]])"), "",
     "invalid length 0, expected struct variant WorkflowAction::OpenUrl with 1 element"},
    {"RetryArrayTooShort", with_step(delay_step(R"({"retry":[1]})")), "",
     "invalid length 1, expected struct RetryPolicy with 2 elements"},
    {"EmptyStepArray", with_step("[]"), "", "missing field `type`"},

    // Required keys, tags and their values.
    {"MissingWorkflowKey", R"({"schema_version":1,"id":"w","name":"W","steps":[]})", "",
     "missing field `root_step_id`"},
    {"RetryWithoutItsKeys", with_step(delay_step(R"({"retry":{}})")), "", "missing field `max_attempts`"},
    {"RetryWithoutBackoff", with_step(delay_step(R"({"retry":{"max_attempts":1}})")), "", "missing field `backoff_ms`"},
    {"MissingStepField", with_step(R"({"type":"delay","id":"s"})"), "", "missing field `milliseconds`"},
    {"MissingStepTag", with_step(R"({"id":"s","milliseconds":5})"), "", "missing field `type`"},
    {"MissingActionTag", with_step(R"({"type":"action","id":"s","action":{"path":"/a"}})"), "", "missing field `kind`"},
    {"StepTagInAnotherCase", with_step(R"({"type":"Action","id":"s"})"), "",
     "unknown variant `Action`, expected one of `action`, `sequence`, `parallel`, `delay`, `condition`, "
     "`approval_gate`"},
    {"StepTagAsIndex", with_step(R"({"type":0,"id":"s"})"), "",
     "invalid type: integer `0`, expected variant identifier"},
    {"ActionTagUnknown", with_step(action_step(R"({"kind":"Open_url","url":"x"})")), "",
     "unknown variant `Open_url`, expected one of `launch_app`, `open_url`, `open_path`, `provider`, `run_command`"},
    {"ActionIndexOutOfRange", with_step(action_step(R"({"kind":5,"url":"x"})")), "",
     "invalid value: integer `5`, expected variant index 0 <= i < 5"},
    {"ActionIndexNegative", with_step(action_step(R"({"kind":-1,"url":"x"})")), "",
     "invalid value: integer `-1`, expected variant index 0 <= i < 5"},
    {"ActionTagBoolean", with_step(action_step(R"({"kind":true})")), "",
     "invalid type: boolean `true`, expected variant identifier"},
    {"OnErrorUnknown", with_step(delay_step(R"({"on_error":"halt"})")), "",
     "unknown variant `halt`, expected `stop` or `continue`"},
    {"OnErrorObjectWithValue", with_step(delay_step(R"({"on_error":{"stop":1}})")), "",
     "invalid type: integer `1`, expected unit variant"},
    {"OnErrorEmptyObject", with_step(delay_step(R"({"on_error":{}})")), "",
     "invalid value: map, expected map with a single key"},
    {"OnErrorTwoKeys", with_step(delay_step(R"({"on_error":{"continue":null,"stop":null}})")), "",
     "invalid value: map, expected map with a single key"},
    {"OnErrorUnknownKey", with_step(delay_step(R"({"on_error":{"Stop":null}})")), "",
     "unknown variant `Stop`, expected `stop` or `continue`"},
    {"OnErrorNumber", with_step(delay_step(R"({"on_error":1})")), "",
     "invalid type: integer `1`, expected enum OnError"},
    {"OnErrorArray", with_step(delay_step(R"({"on_error":["stop"]})")), "",
     "invalid type: sequence, expected enum OnError"},

    // Whole numbers by width, and other types.
    {"AttemptsAboveEightBits", with_step(delay_step(R"({"retry":{"max_attempts":300,"backoff_ms":0}})")), "",
     "invalid value: integer `300`, expected u8"},
    {"AttemptsNegative", with_step(delay_step(R"({"retry":{"max_attempts":-1,"backoff_ms":0}})")), "",
     "invalid value: integer `-1`, expected u8"},
    {"AttemptsFraction", with_step(delay_step(R"({"retry":{"max_attempts":2.5,"backoff_ms":0}})")), "",
     "invalid type: floating point `2.5`, expected u8"},
    {"AttemptsWholeFloat", with_step(delay_step(R"({"retry":{"max_attempts":1.0,"backoff_ms":0}})")), "",
     "invalid type: floating point `1.0`, expected u8"},
    {"SchemaVersionAbove32Bits", R"({"schema_version":4294967296,"id":"w","name":"W","root_step_id":"s","steps":[]})",
     "", "invalid value: integer `4294967296`, expected u32"},
    {"SchemaVersionLargest", R"({"schema_version":4294967295,"id":"w","name":"W","root_step_id":"s","steps":[]})",
     R"({"schema_version":4294967295,"id":"w","name":"W","root_step_id":"s","steps":[]})", ""},
    {"DelayLargest", with_step(R"({"type":"delay","id":"s","milliseconds":18446744073709551615})"),
     with_step(R"({"type":"delay","id":"s","milliseconds":18446744073709551615,"policy":)" +
               std::string(default_policy) + "}"),
     ""},
    {"DelayAbove64Bits", with_step(R"({"type":"delay","id":"s","milliseconds":18446744073709551616})"), "",
     "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
    {"DelayAsString", with_step(R"({"type":"delay","id":"s","milliseconds":"5"})"), "",
     "invalid type: string \"5\", expected u64"},
    {"TimeoutNegative", with_step(delay_step(R"({"timeout_ms":-5})")), "", "invalid value: integer `-5`, expected u64"},
    {"WorkflowAsString", R"("w")", "", "invalid type: string \"w\", expected struct Workflow"},
    {"WorkflowAsNull", "null", "", "invalid type: null, expected struct Workflow"},
    {"StepAsNull", with_step("null"), "", "invalid type: null, expected internally tagged enum WorkflowStep"},
    {"ActionAsNumber", with_step(R"({"type":"action","id":"s","action":5})"), "",
     "invalid type: integer `5`, expected internally tagged enum WorkflowAction"},
    {"PolicyNull", with_step(delay_step("null")), "", "invalid type: null, expected struct ExecutionPolicy"},
    {"RetryString", with_step(delay_step(R"({"retry":"x"})")), "",
     "invalid type: string \"x\", expected struct RetryPolicy"},
    {"StepsAsObject", R"({"schema_version":1,"id":"w","name":"W","root_step_id":"s","steps":{}})", "",
     "invalid type: map, expected a sequence"},
    {"ChildAsNumber", with_step(R"({"type":"parallel","id":"s","children":["a",1]})"), "",
     "invalid type: integer `1`, expected a string"},
    {"ArgumentsNull", with_step(action_step(R"({"kind":"run_command","executable":"x","arguments":null})")), "",
     "invalid type: null, expected a sequence"},
    {"ElseStepNumber",
     with_step(R"({"type":"condition","id":"s","variable":"v","equals":"","then_step":"t","else_step":5})"), "",
     "invalid type: integer `5`, expected a string"},
    {"IdAsBoolean", with_step(R"({"type":"delay","id":false,"milliseconds":5})"), "",
     "invalid type: boolean `false`, expected a string"},

    // Keys given twice, which only text can hold.
    {"WorkflowKeyTwice", R"({"schema_version":1,"id":"w","id":"w","name":"W","root_step_id":"s","steps":[]})", "",
     "duplicate field `id`", Sources::TextOnly},
    {"StepTagTwiceEvenWhenEqual", with_step(R"({"type":"delay","id":"s","milliseconds":5,"type":"delay"})"), "",
     "duplicate field `type`", Sources::TextOnly},
    {"ActionTagTwice", with_step(action_step(R"({"kind":"open_url","kind":"open_url","url":"x"})")), "",
     "duplicate field `kind`", Sources::TextOnly},
    {"PolicyTwice", with_step(R"({"type":"delay","id":"s","milliseconds":5,"policy":{},"policy":{}})"), "",
     "duplicate field `policy`", Sources::TextOnly},
    {"RetryKeyTwice", with_step(delay_step(R"({"retry":{"max_attempts":1,"backoff_ms":0,"max_attempts":1}})")), "",
     "duplicate field `max_attempts`", Sources::TextOnly},
    {"UnknownKeyTwiceIsStillSkipped",
     R"({"x":1,"x":2,"schema_version":1,"id":"w","name":"W","root_step_id":"s","steps":[]})",
     R"({"schema_version":1,"id":"w","name":"W","root_step_id":"s","steps":[]})", "", Sources::TextOnly},
    {"InputKeyTwiceKeepsTheLast",
     with_step(action_step(R"({"kind":"provider","provider":"p","operation":"o","input":{"a":1,"a":2}})")),
     with_step(action_step(R"({"kind":"provider","provider":"p","operation":"o","input":{"a":2}})")), "",
     Sources::TextOnly},
};
// Makes one test from each row of the table. Without this line the TEST_P body above would run for
// no row at all, so a new table needs its own instantiation.
INSTANTIATE_TEST_SUITE_P(Cases, WorkflowReading, testing::ValuesIn(workflow_cases), tests::RowName());

class CheckpointReading : public testing::TestWithParam<ReadCase> {};

TEST_P(CheckpointReading, GivesTheRecordOrTheRefusal) { expect_read<WorkflowCheckpoint>(GetParam()); }

// Completed ids become a sorted set, so c, a, b, a is written as a, b, c. Failed steps are sorted
// by byte value, which puts B before a. A repeated step id inside failed_steps keeps its last
// message in both readers, whereas a repeated failed_steps field is refused, hence TextOnly there.
// In the array form the last two elements have defaults: [1,"w",1] would be enough, while [1,"w"]
// is too short and the refusal names all 5.
const ReadCase checkpoint_cases[] = {
    {"WithoutCollections", R"({"schema_version":1,"workflow_id":"w","workflow_schema_version":1})",
     R"({"schema_version":1,"workflow_id":"w","workflow_schema_version":1,"completed_step_ids":[],"failed_steps":{}})",
     ""},
    {"CompletedIdsAreASortedSet",
     R"({"schema_version":1,"workflow_id":"w","workflow_schema_version":1,"completed_step_ids":["c","a","b","a"]})",
     R"({"schema_version":1,"workflow_id":"w","workflow_schema_version":1,"completed_step_ids":["a","b","c"],"failed_steps":{}})",
     ""},
    {"FailedStepsSortedByKey",
     R"({"schema_version":1,"workflow_id":"w","workflow_schema_version":1,"failed_steps":{"z":"late","B":"upper","a":""}})",
     R"({"schema_version":1,"workflow_id":"w","workflow_schema_version":1,"completed_step_ids":[],"failed_steps":{"B":"upper","a":"","z":"late"}})",
     ""},
    {"FailedStepGivenTwiceKeepsTheLast",
     R"({"schema_version":1,"workflow_id":"w","workflow_schema_version":1,"failed_steps":{"a":"first","a":"second"}})",
     R"({"schema_version":1,"workflow_id":"w","workflow_schema_version":1,"completed_step_ids":[],"failed_steps":{"a":"second"}})",
     ""},
    {"FailedStepsGivenTwice",
     R"({"schema_version":1,"workflow_id":"w","workflow_schema_version":1,"failed_steps":{},"failed_steps":{}})", "",
     "duplicate field `failed_steps`", Sources::TextOnly},
    {"FailureNotText", R"({"schema_version":1,"workflow_id":"w","workflow_schema_version":1,"failed_steps":{"a":1}})",
     "", "invalid type: integer `1`, expected a string"},
    {"FailedStepsAsArray", R"({"schema_version":1,"workflow_id":"w","workflow_schema_version":1,"failed_steps":[]})",
     "", "invalid type: sequence, expected a map"},
    {"ArrayForm", R"([1,"w",1,["b","a"]])",
     R"({"schema_version":1,"workflow_id":"w","workflow_schema_version":1,"completed_step_ids":["a","b"],"failed_steps":{}})",
     ""},
    {"ArrayFormTooShort", R"([1,"w"])", "", "invalid length 2, expected struct WorkflowCheckpoint with 5 elements"},
    {"MissingWorkflowId", R"({"schema_version":1,"workflow_schema_version":1})", "", "missing field `workflow_id`"},
    {"NotARecord", "7", "", "invalid type: integer `7`, expected struct WorkflowCheckpoint"},
};
INSTANTIATE_TEST_SUITE_P(Cases, CheckpointReading, testing::ValuesIn(checkpoint_cases), tests::RowName());

class OutcomeReading : public testing::TestWithParam<ReadCase> {};

TEST_P(OutcomeReading, GivesTheRecordOrTheRefusal) { expect_read<ExecutionOutcome>(GetParam()); }

// The status decides which other keys matter. Completed has no fields, so a numeric step_id or an
// array as message is ignored, and so are the elements that follow its tag in an array. Failed
// needs step_id and message: ["failed","s"] has length 1 of 2, because the tag is not counted.
// Unlike an action's kind, the status must be text, so 2 is refused by type.
const ReadCase outcome_cases[] = {
    {"CompletedIgnoresOtherKeys", R"({"step_id":5,"status":"completed","message":[]})", R"({"status":"completed"})",
     ""},
    {"CompletedWithErrors", R"({"status":"completed_with_errors"})", R"({"status":"completed_with_errors"})", ""},
    {"Failed", R"({"message":"boom","status":"failed","step_id":"s"})",
     R"({"status":"failed","step_id":"s","message":"boom"})", ""},
    {"Cancelled", R"({"status":"cancelled","step_id":"s"})", R"({"status":"cancelled","step_id":"s"})", ""},
    {"FailedWithoutMessage", R"({"status":"failed","step_id":"s"})", "", "missing field `message`"},
    {"CancelledWithoutStep", R"({"status":"cancelled"})", "", "missing field `step_id`"},
    {"UnknownStatus", R"({"status":"Failed"})", "",
     "unknown variant `Failed`, expected one of `completed`, `completed_with_errors`, `failed`, `cancelled`"},
    {"StatusNotText", R"({"status":2})", "", "invalid type: integer `2`, expected variant identifier"},
    {"MissingStatus", R"({"step_id":"s"})", "", "missing field `status`"},
    {"ArrayCancelled", R"(["cancelled","s"])", R"({"status":"cancelled","step_id":"s"})", ""},
    {"ArrayCompletedIgnoresTheRest", R"(["completed",1,2])", R"({"status":"completed"})", ""},
    {"ArrayFailedTooShort", R"(["failed","s"])", "",
     "invalid length 1, expected struct variant ExecutionOutcome::Failed with 2 elements"},
    {"ArrayCancelledEmpty", R"(["cancelled"])", "",
     "invalid length 0, expected struct variant ExecutionOutcome::Cancelled with 1 element"},
    {"StatusTwice", R"({"status":"completed","status":"completed"})", "", "duplicate field `status`",
     Sources::TextOnly},
    {"NotARecord", R"("completed")", "",
     "invalid type: string \"completed\", expected internally tagged enum ExecutionOutcome"},
};
INSTANTIATE_TEST_SUITE_P(Cases, OutcomeReading, testing::ValuesIn(outcome_cases), tests::RowName());

class EventReading : public testing::TestWithParam<ReadCase> {};

TEST_P(EventReading, GivesTheRecordOrTheRefusal) { expect_read<ExecutionEvent>(GetParam()); }

// The kind is a plain name here and not a tag, so it may also be given as an object with one key
// whose value is null, and it is always written back as the name. Array elements follow the
// written order: sequence, step_id, kind, attempt, all four required. Attempt is eight bits wide,
// so 256 is the first number refused above the range.
const ReadCase event_cases[] = {
    {"Started", R"({"attempt":1,"kind":"started","step_id":"s","sequence":1})",
     R"({"sequence":1,"step_id":"s","kind":"started","attempt":1})", ""},
    {"KindAsSingleKeyObject", R"({"sequence":2,"step_id":"s","kind":{"timed_out":null},"attempt":3})",
     R"({"sequence":2,"step_id":"s","kind":"timed_out","attempt":3})", ""},
    {"ArrayForm", R"([18446744073709551615,"s","skipped_from_checkpoint",0])",
     R"({"sequence":18446744073709551615,"step_id":"s","kind":"skipped_from_checkpoint","attempt":0})", ""},
    {"ArrayTooShort", R"([2,"s","failed"])", "", "invalid length 3, expected struct ExecutionEvent with 4 elements"},
    {"UnknownKind", R"({"sequence":1,"step_id":"s","kind":"paused","attempt":1})", "",
     "unknown variant `paused`, expected one of `started`, `retrying`, `completed`, `failed`, `continued_after_error`, "
     "`skipped_from_checkpoint`, `branch_then`, `branch_else`, `approved`, `denied`, `cancelled`, `timed_out`"},
    {"AttemptAboveEightBits", R"({"sequence":1,"step_id":"s","kind":"started","attempt":256})", "",
     "invalid value: integer `256`, expected u8"},
    {"NegativeSequence", R"({"sequence":-1,"step_id":"s","kind":"started","attempt":1})", "",
     "invalid value: integer `-1`, expected u64"},
    {"KindNotText", R"({"sequence":1,"step_id":"s","kind":null,"attempt":1})", "",
     "invalid type: null, expected enum ExecutionEventKind"},
};
INSTANTIATE_TEST_SUITE_P(Cases, EventReading, testing::ValuesIn(event_cases), tests::RowName());

class ReportReading : public testing::TestWithParam<ReadCase> {};

TEST_P(ReportReading, GivesTheRecordOrTheRefusal) { expect_read<ExecutionReport>(GetParam()); }

// Each nested record may pick its own form: the first row has one event as an object and the next
// as an array, and both are written as objects. The message of a refusal deep inside comes out
// unchanged, without saying which event or field it concerns; the last row's negative attempt is
// reported just as it would be for a lone event.
const ReadCase report_cases[] = {
    {"Whole",
     R"({"events":[{"sequence":1,"step_id":"s","kind":"started","attempt":1},[2,"s","completed",1]],"checkpoint":{"schema_version":1,"workflow_id":"w","workflow_schema_version":1,"completed_step_ids":["s"]},"outcome":{"status":"completed"}})",
     R"({"outcome":{"status":"completed"},"checkpoint":{"schema_version":1,"workflow_id":"w","workflow_schema_version":1,"completed_step_ids":["s"],"failed_steps":{}},"events":[{"sequence":1,"step_id":"s","kind":"started","attempt":1},{"sequence":2,"step_id":"s","kind":"completed","attempt":1}]})",
     ""},
    {"MissingEvents", R"({"outcome":{"status":"completed"},"checkpoint":[1,"w",1]})", "", "missing field `events`"},
    {"ArrayTooShort", R"([{"status":"completed"},[1,"w",1]])", "",
     "invalid length 2, expected struct ExecutionReport with 3 elements"},
    {"BadEventInside", R"({"outcome":{"status":"completed"},"checkpoint":[1,"w",1],"events":[[1,"s","started",-1]]})",
     "", "invalid value: integer `-1`, expected u8"},
};
INSTANTIATE_TEST_SUITE_P(Cases, ReportReading, testing::ValuesIn(report_cases), tests::RowName());

// ---- Where reading stopped -------------------------------------------------------------------

struct PositionCase {
    // Distinct within the table, as googletest does not allow two parameterized tests in a suite
    // to share a name.
    const char* name;
    std::string text;
    // The whole display text, position included, unlike the message of a ReadCase.
    std::string refusal;
};

// These rows use RetryPolicy because it has just two required number fields and no tag, which
// keeps the columns short enough to count by hand.
class RetryPolicyTextPositions : public testing::TestWithParam<PositionCase> {};

TEST_P(RetryPolicyTextPositions, FollowTheMessage) {
    // Only the text reader is run, since the value reader has no position to report.
    const auto read = read_json_text<RetryPolicy>(GetParam().text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display_text(), GetParam().refusal);
}

// Lines and columns count from one, and the column is that of the last character taken in when
// reading stopped. In the first row the brace is column 1, the quoted key 2 to 15, the colon 16,
// the space 17 and the digits 18 to 20, so the refusal says 20. A string is refused at its closing
// quote, a missing field at the closing brace. Empty text gives column 0, as nothing was taken in.
// Reading stops at the first refusal, so a wrong type wins over a syntax error further on.
const PositionCase retry_position_cases[] = {
    {"AtTheNumber", R"({"max_attempts": 300})", "invalid value: integer `300`, expected u8 at line 1 column 20"},
    {"AtTheNumberEndingTheText", "[300", "invalid value: integer `300`, expected u8 at line 1 column 4"},
    {"AtTheClosingBrace", R"({"max_attempts": 1})", "missing field `backoff_ms` at line 1 column 19"},
    {"AtTheRepeatedKeyOnItsLine", "{\"max_attempts\": 1,\n \"max_attempts\": 2}",
     "duplicate field `max_attempts` at line 2 column 15"},
    {"AtTheClosingBracket", "[\n  1\n]",
     "invalid length 1, expected struct RetryPolicy with 2 elements at line 3 column 1"},
    {"AtTheEndOfText", R"({"max_attempts": 1)",
     "syntax error while parsing object - unexpected end of input; expected '}' at line 1 column 18"},
    {"EmptyText", "",
     "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
    {"AfterTheValue", R"({"max_attempts":1,"backoff_ms":0} x)",
     "syntax error while parsing value - invalid literal; last read: '0} x'; expected end of input at line 1 column 35"},
    {"ATypeErrorComesBeforeALaterSyntaxError", R"({"max_attempts": "one", )",
     "invalid type: string \"one\", expected u8 at line 1 column 22"},
    {"ACommentIsNotJson", "{\"max_attempts\":1, // no\n\"backoff_ms\":0}",
     "syntax error while parsing object key - invalid literal; last read: '1, /'; expected string literal at line 1 "
     "column 20"},
};
INSTANTIATE_TEST_SUITE_P(Cases, RetryPolicyTextPositions, testing::ValuesIn(retry_position_cases), tests::RowName());

TEST(WorkflowTextPositions, AStepIsRefusedWhereItsObjectEnds) {
    // A step's tag may stand anywhere, so the step is read to its end before its fields are.
    const auto read = read_json_text<Workflow>(
        "{\"schema_version\":1,\"id\":\"w\",\"name\":\"W\",\"root_step_id\":\"s\",\n"
        "\"steps\":[{\"id\":5,\"type\":\"delay\",\"milliseconds\":1}]}");
    ASSERT_FALSE(read);
    // The wrong id is at column 16 of the second line, but the position is that of the brace
    // closing the step, column 49. Here the tag does come after the id, so the id's expected type
    // was not yet known when it went by.
    EXPECT_EQ(read.error().display_text(), "invalid type: integer `5`, expected a string at line 2 column 49");
}

// ---- Nesting -----------------------------------------------------------------------------------

// A provider input nested `levels` deep inside a workflow, whose own objects and arrays lie four
// deep around it.
std::string nested_input_workflow(std::size_t levels) {
    // The input value is a run of opening brackets followed by as many closing ones, so the
    // innermost array is empty and the depth equals levels. The four levels around it are the
    // workflow object, the steps array, the step object and the action object.
    return with_step(action_step(R"({"kind":"provider","provider":"p","operation":"o","input":)" +
                                 std::string(levels, '[') + std::string(levels, ']') + "}"));
}

TEST(ReadingNesting, ValuesUpToTheLimitRead) {
    // Together with the four levels around the input this comes to exactly max_read_depth, the
    // deepest text that still reads.
    const auto read = read_json_text<Workflow>(nested_input_workflow(max_read_depth - 4));
    ASSERT_TRUE(read) << read.error();
    // If the step or the action had been read as another kind, std::get would throw and fail the
    // test.
    const auto& action = std::get<WorkflowStep::Action>(read->steps.at(0).kind).action;
    // Shows that the nested value was kept and not dropped or replaced by the null that stands for
    // a missing input.
    EXPECT_TRUE(std::get<WorkflowAction::Provider>(action.kind).input.has_value());
}

TEST(ReadingNesting, OneLevelMoreIsRefusedWhereItOpens) {
    // One bracket more than in the test above, so the total depth is max_read_depth plus one and
    // only the innermost bracket is too deep.
    const std::string text = nested_input_workflow(max_read_depth - 3);
    const auto read = read_json_text<Workflow>(text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "recursion limit exceeded");
    ASSERT_TRUE(read.error().position());
    // Finds the last bracket of the run as a column. The search gives a zero-based start, and
    // adding the length of the run lands on the one-based column of its last bracket: a run of 5
    // starting at index 100 ends at index 104, which is column 105. Searching for the whole run
    // skips the lone bracket that opens steps. The text has no line breaks, so the column is also
    // the offset in the text.
    EXPECT_EQ(read.error().position()->column, text.find(std::string(max_read_depth - 3, '[')) + max_read_depth - 3);
}

TEST(ReadingNesting, AParsedValueOneLevelDeeperIsRefused) {
    // The empty array is the first level; the loop below adds the rest.
    nlohmann::json input = nlohmann::json::array();
    // Wraps the value max_read_depth - 4 times, giving max_read_depth - 3 arrays in all, the same
    // depth as the refused text above. The call to array() matters: a bare brace list holding one
    // json value can be taken as a copy of it, and then the depth would not grow.
    for (std::size_t level = 1; level < max_read_depth - 3; ++level) input = nlohmann::json::array({input});
    const auto deep = nlohmann::json::parse(
        with_step(action_step(R"({"kind":"provider","provider":"p","operation":"o"})")));
    nlohmann::json workflow = deep;
    // Stores a copy, so input itself stays whole for the second half of the test.
    workflow["steps"][0]["action"]["input"] = input;
    const auto read = read_json_value<Workflow>(workflow);
    ASSERT_FALSE(read);
    // The value reader counts depth by the same limit as the text reader, and again reports no
    // position.
    EXPECT_EQ(read.error().display_text(), "recursion limit exceeded");

    // Taking the first element strips the outermost array, which leaves max_read_depth - 4 levels.
    // The same workflow then sits exactly at the limit and reads, so the refusal above came from
    // depth alone.
    workflow["steps"][0]["action"]["input"] = input[0];
    EXPECT_TRUE(read_json_value<Workflow>(workflow));
}

TEST(ReadingNesting, AHundredThousandOpenBracketsAreRefusedWithoutExhaustingTheStack) {
    // The brackets are never closed and required keys are missing, so reading on would have ended
    // in a different message. Getting the recursion limit shows that the reader gives up while
    // still going down, long before the end of the text.
    const std::string text = R"({"schema_version":1,"steps":[{"type":"action","action":{"kind":"provider","input":)" +
                             std::string(100'000, '[');
    const auto read = read_json_text<Workflow>(text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "recursion limit exceeded");
}

// ---- Writing ------------------------------------------------------------------------------------

// One step of every kind and one action of every kind, each key given.
Workflow every_kind() {
    // The schema version is left at the default of the record, which the expected text below shows
    // as 1.
    Workflow workflow;
    workflow.id = "every-kind";
    workflow.name = "Every \"kind\"\n\u00e9";
    workflow.root_step_id = "root";
    // Gives each step the default policy; a step that needs another one has it replaced after it
    // was added.
    const auto step = [](std::string id, WorkflowStep::Kind kind) {
        return WorkflowStep{std::move(id), std::move(kind), ExecutionPolicy{}};
    };
    workflow.steps.push_back(step("root", WorkflowStep::Sequence{{"launch", "group"}}));
    workflow.steps.push_back(
        step("launch", WorkflowStep::Action{{WorkflowAction::LaunchApp{"/Applications/Notes.app"}}}));
    // The only step with a policy of its own, with a value other than the default in each field.
    // It changes the last element, so it has to come right after the launch step is pushed.
    workflow.steps.back().policy = ExecutionPolicy{RetryPolicy{3, 250}, 1500, OnError::Continue};
    workflow.steps.push_back(
        step("group", WorkflowStep::Parallel{{"url", "path", "provider", "command", "wait", "ask", "branch"}}));
    // The slashes, question mark and equals sign must come out as they are; JSON lets a slash be
    // escaped, but the expected text has it bare.
    workflow.steps.push_back(step("url", WorkflowStep::Action{{WorkflowAction::OpenUrl{"https://example.com/?q=1"}}}));
    workflow.steps.push_back(step("path", WorkflowStep::Action{{WorkflowAction::OpenPath{"/tmp"}}}));
    // Inside a json brace list an empty pair of braces is null, not an empty array, so the
    // expected text has null for list. The keys are given as n, list but written as list, n,
    // because a nlohmann object keeps its keys sorted.
    workflow.steps.push_back(step("provider", WorkflowStep::Action{{WorkflowAction::Provider{
                                                  "codex", "start", nlohmann::json{{"n", 1}, {"list", {}}}}}}));
    // The second argument is an empty string, which must be written as an element and not dropped.
    workflow.steps.push_back(
        step("command", WorkflowStep::Action{{WorkflowAction::RunCommand{"/bin/echo", {"a", ""}}}}));
    workflow.steps.push_back(step("wait", WorkflowStep::Delay{1000}));
    workflow.steps.push_back(step("ask", WorkflowStep::ApprovalGate{"Go on?"}));
    // An absent else step is still written, as null, so the key is there in every condition.
    workflow.steps.push_back(step("branch", WorkflowStep::Condition{"mode", "fast", "wait", std::nullopt}));
    return workflow;
}

// The pieces join into one line at compile time, one piece for each step after the opening. Record
// keys follow a fixed order, the tag, the id, the fields of that kind, then the policy, and only
// the provider's input is sorted by name. A change to every_kind has to be made here too.
constexpr std::string_view every_kind_compact =
    R"({"schema_version":1,"id":"every-kind","name":"Every \"kind\"\né","root_step_id":"root","steps":[)"
    R"({"type":"sequence","id":"root","children":["launch","group"],"policy":{"retry":{"max_attempts":1,"backoff_ms":0},"timeout_ms":null,"on_error":"stop"}},)"
    R"({"type":"action","id":"launch","action":{"kind":"launch_app","path":"/Applications/Notes.app"},"policy":{"retry":{"max_attempts":3,"backoff_ms":250},"timeout_ms":1500,"on_error":"continue"}},)"
    R"({"type":"parallel","id":"group","children":["url","path","provider","command","wait","ask","branch"],"policy":{"retry":{"max_attempts":1,"backoff_ms":0},"timeout_ms":null,"on_error":"stop"}},)"
    R"({"type":"action","id":"url","action":{"kind":"open_url","url":"https://example.com/?q=1"},"policy":{"retry":{"max_attempts":1,"backoff_ms":0},"timeout_ms":null,"on_error":"stop"}},)"
    R"({"type":"action","id":"path","action":{"kind":"open_path","path":"/tmp"},"policy":{"retry":{"max_attempts":1,"backoff_ms":0},"timeout_ms":null,"on_error":"stop"}},)"
    R"({"type":"action","id":"provider","action":{"kind":"provider","provider":"codex","operation":"start","input":{"list":null,"n":1}},"policy":{"retry":{"max_attempts":1,"backoff_ms":0},"timeout_ms":null,"on_error":"stop"}},)"
    R"({"type":"action","id":"command","action":{"kind":"run_command","executable":"/bin/echo","arguments":["a",""]},"policy":{"retry":{"max_attempts":1,"backoff_ms":0},"timeout_ms":null,"on_error":"stop"}},)"
    R"({"type":"delay","id":"wait","milliseconds":1000,"policy":{"retry":{"max_attempts":1,"backoff_ms":0},"timeout_ms":null,"on_error":"stop"}},)"
    R"({"type":"approval_gate","id":"ask","prompt":"Go on?","policy":{"retry":{"max_attempts":1,"backoff_ms":0},"timeout_ms":null,"on_error":"stop"}},)"
    R"({"type":"condition","id":"branch","variable":"mode","equals":"fast","then_step":"wait","else_step":null,"policy":{"retry":{"max_attempts":1,"backoff_ms":0},"timeout_ms":null,"on_error":"stop"}}]})";

TEST(WritingWorkflows, CompactHasEveryKeyInOrder) {
    EXPECT_EQ(write_json(every_kind(), Layout::Compact), every_kind_compact);
}

TEST(WritingWorkflows, IndentedUsesTwoSpacesALevel) {
    // The smallest workflow with some depth. The keys of retry lie inside five containers, the
    // workflow, steps, the step, policy and retry, and so are indented by ten spaces. An empty
    // list stays on one line as a pair of brackets, and no line break follows the last brace.
    Workflow workflow;
    workflow.id = "w";
    workflow.name = "W";
    workflow.root_step_id = "s";
    workflow.steps.push_back(WorkflowStep{"s", WorkflowStep::Sequence{}, ExecutionPolicy{}});
    EXPECT_EQ(write_json(workflow, Layout::Indented),
              "{\n"
              "  \"schema_version\": 1,\n"
              "  \"id\": \"w\",\n"
              "  \"name\": \"W\",\n"
              "  \"root_step_id\": \"s\",\n"
              "  \"steps\": [\n"
              "    {\n"
              "      \"type\": \"sequence\",\n"
              "      \"id\": \"s\",\n"
              "      \"children\": [],\n"
              "      \"policy\": {\n"
              "        \"retry\": {\n"
              "          \"max_attempts\": 1,\n"
              "          \"backoff_ms\": 0\n"
              "        },\n"
              "        \"timeout_ms\": null,\n"
              "        \"on_error\": \"stop\"\n"
              "      }\n"
              "    }\n"
              "  ]\n"
              "}");
}

TEST(WritingWorkflows, BothLayoutsReadBackToTheSameRecordAndTheSameBytes) {
    const Workflow workflow = every_kind();
    // For each layout the text is read back to an equal record and written again to the same
    // bytes, so neither reading nor writing loses or reorders something along the way.
    for (const Layout layout : {Layout::Compact, Layout::Indented}) {
        const std::string text = write_json(workflow, layout);
        const auto read = read_json_text<Workflow>(text);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, workflow);
        EXPECT_EQ(write_json(*read, layout), text);
        // The parsed value holds its keys sorted by name and no longer in written order, so this
        // also shows that the value reader does not depend on the order of keys.
        const auto from_value = read_json_value<Workflow>(nlohmann::json::parse(text));
        ASSERT_TRUE(from_value) << from_value.error();
        EXPECT_EQ(*from_value, workflow);
    }
}

TEST(WritingWorkflows, TextThatIsNotUtf8IsWrittenReplaced) {
    Workflow workflow = every_kind();
    // The byte 0xFF cannot occur in UTF-8. The space after it is needed in the literal, since a
    // hex escape takes in all hex digits that follow and would otherwise swallow the b of byte.
    workflow.name = "bad \xff byte";
    const std::string text = write_json(workflow, Layout::Compact);
    // The three bytes are the UTF-8 form of U+FFFD. One bad byte becomes one replacement
    // character, and the text around it is kept. The written name therefore differs from the one
    // in the record, so such a record would not read back equal.
    EXPECT_NE(text.find("\"name\":\"bad \xEF\xBF\xBD byte\""), std::string::npos);
}

TEST(WritingRecords, ReportRoundTripsInBothLayouts) {
    ExecutionReport report;
    // Backticks need no escape in JSON and must come out unchanged in the message.
    report.outcome.status = ExecutionOutcome::Failed{"b", "step `b` failed"};
    report.checkpoint = WorkflowCheckpoint::fresh(every_kind());
    // Recorded as c and then a, but expected as a, c below: the order comes from the set and not
    // from the order of the calls.
    report.checkpoint.record_completed("c");
    report.checkpoint.record_completed("a");
    report.checkpoint.record_failed("b", "boom");
    // In contrast to the completed ids, events keep the order of the list. An attempt of 0 must be
    // written like any other number and not left out.
    report.events = {{1, "a", ExecutionEventKind::Started, 1},
                     {2, "b", ExecutionEventKind::Retrying, 2},
                     {3, "c", ExecutionEventKind::SkippedFromCheckpoint, 0}};
    EXPECT_EQ(write_json(report, Layout::Compact),
              R"({"outcome":{"status":"failed","step_id":"b","message":"step `b` failed"},)"
              R"("checkpoint":{"schema_version":1,"workflow_id":"every-kind","workflow_schema_version":1,)"
              R"("completed_step_ids":["a","c"],"failed_steps":{"b":"boom"}},)"
              R"("events":[{"sequence":1,"step_id":"a","kind":"started","attempt":1},)"
              R"({"sequence":2,"step_id":"b","kind":"retrying","attempt":2},)"
              R"({"sequence":3,"step_id":"c","kind":"skipped_from_checkpoint","attempt":0}]})");
    for (const Layout layout : {Layout::Compact, Layout::Indented}) {
        const std::string text = write_json(report, layout);
        const auto read = read_json_text<ExecutionReport>(text);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, report);
        EXPECT_EQ(write_json(*read, layout), text);
    }
}

TEST(WritingRecords, EmptyCollectionsAreWrittenEmptyInTheIndentedLayout) {
    // Both schema versions keep their defaults, so the expected text also fixes those at 1.
    WorkflowCheckpoint checkpoint;
    checkpoint.workflow_id = "w";
    EXPECT_EQ(write_json(checkpoint, Layout::Indented),
              "{\n  \"schema_version\": 1,\n  \"workflow_id\": \"w\",\n  \"workflow_schema_version\": 1,\n"
              "  \"completed_step_ids\": [],\n  \"failed_steps\": {}\n}");
}

TEST(WritingRecords, IssuesWriteANullStepIdAndAListOfThem) {
    // One issue concerns the workflow as a whole and has no step id, the other names a step, so
    // both forms of the optional id are written.
    const std::vector<ValidationIssue> issues = {
        {"empty_graph", std::nullopt, "workflow must contain at least one step"},
        {"empty_group", "s", "sequence and parallel groups must contain at least one child"}};
    EXPECT_EQ(
        write_json(issues, Layout::Compact),
        R"([{"code":"empty_graph","step_id":null,"message":"workflow must contain at least one step"},)"
        R"({"code":"empty_group","step_id":"s","message":"sequence and parallel groups must contain at least one child"}])");
    // The list type has to be spelled out, since an empty brace list would give write_json nothing
    // to tell the record from.
    EXPECT_EQ(write_json(std::vector<ValidationIssue>{}, Layout::Compact), "[]");
    // The debug text is a format of its own and not JSON: the type name comes first, field names
    // have no quotes, and spaces stand inside the braces. An absent step id is shown as null, a
    // present one in quotes.
    EXPECT_EQ(
        issues[0].debug_text(),
        R"(ValidationIssue { code: "empty_graph", step_id: null, message: "workflow must contain at least one step" })");
    EXPECT_EQ(
        issues[1].debug_text(),
        R"(ValidationIssue { code: "empty_group", step_id: "s", message: "sequence and parallel groups must contain at least one child" })");
}

// ---- The model's own rules -------------------------------------------------------------------

TEST(Checkpoints, AFreshOneNamesTheWorkflowAndHoldsNothing) {
    Workflow workflow = every_kind();
    // Set to 3 so that the two versions cannot be mistaken for each other: the checkpoint's own
    // stays 1 whatever the workflow says, and the workflow's is copied beside it.
    workflow.schema_version = 3;
    const auto checkpoint = WorkflowCheckpoint::fresh(workflow);
    EXPECT_EQ(checkpoint.schema_version, 1u);
    EXPECT_EQ(checkpoint.workflow_id, "every-kind");
    EXPECT_EQ(checkpoint.workflow_schema_version, 3u);
    EXPECT_TRUE(checkpoint.completed_step_ids.empty());
    EXPECT_TRUE(checkpoint.failed_steps.empty());
}

TEST(Checkpoints, ACompletedStepLeavesNoEarlierFailure) {
    WorkflowCheckpoint checkpoint;
    // Failing twice keeps one entry for b with the later message, so first is gone before the
    // completion is recorded.
    checkpoint.record_failed("b", "first");
    checkpoint.record_failed("b", "second");
    checkpoint.record_failed("a", "other");
    EXPECT_EQ(checkpoint.failed_steps, (std::map<std::string, std::string>{{"a", "other"}, {"b", "second"}}));
    // Completing b adds it to the set and takes its failure out, while the entry for a stays. The
    // second call changes nothing, so recording a completion twice does no harm.
    checkpoint.record_completed("b");
    checkpoint.record_completed("b");
    EXPECT_EQ(checkpoint.completed_step_ids, (std::set<std::string>{"b"}));
    EXPECT_EQ(checkpoint.failed_steps, (std::map<std::string, std::string>{{"a", "other"}}));
}

TEST(ChildIds, FollowEachKind) {
    // The repeated, unsorted children come back just as given. child_ids leaves finding duplicates
    // to its callers.
    const WorkflowStep sequence{"s", WorkflowStep::Sequence{{"b", "a", "b"}}, {}};
    EXPECT_EQ(sequence.child_ids(), (std::vector<std::string_view>{"b", "a", "b"}));
    const WorkflowStep parallel{"p", WorkflowStep::Parallel{{"x"}}, {}};
    EXPECT_EQ(parallel.child_ids(), (std::vector<std::string_view>{"x"}));
    // A condition gives the then step first and the else step second, and simply leaves the second
    // out when there is none. The variable and the compared value are not step ids and do not
    // appear.
    const WorkflowStep with_else{"c", WorkflowStep::Condition{"v", "e", "t", "f"}, {}};
    EXPECT_EQ(with_else.child_ids(), (std::vector<std::string_view>{"t", "f"}));
    const WorkflowStep without_else{"c", WorkflowStep::Condition{"v", "e", "t", std::nullopt}, {}};
    EXPECT_EQ(without_else.child_ids(), (std::vector<std::string_view>{"t"}));
    // Each entry is wrapped in Kind because the elements of a brace list in a range-for must share
    // one type.
    for (const WorkflowStep::Kind& leaf :
         {WorkflowStep::Kind(WorkflowStep::Delay{1}), WorkflowStep::Kind(WorkflowStep::ApprovalGate{"?"}),
          WorkflowStep::Kind(WorkflowStep::Action{})}) {
        // The extra parentheses keep the macro from splitting the argument at the commas inside
        // the braces, which the preprocessor does not treat as grouping.
        EXPECT_TRUE((WorkflowStep{"l", leaf, {}}.child_ids().empty()));
    }
}

// ---- A record of another module's own ------------------------------------------------------

// Such as a start request: an optional checkpoint and a required flag.
struct Request {
    // Absent and null both leave this empty; an object or an array is read by the rules of
    // WorkflowCheckpoint itself.
    std::optional<WorkflowCheckpoint> checkpoint;
    // The initial value is not a default for reading: a text without this key is refused.
    bool approved = false;
};

// The position in this table is the field number that read() below receives. A field without a
// Presence is required, as the missing approved key shows in the test.
constexpr FieldShape request_fields[] = {{"checkpoint", Presence::Defaulted}, {"approved"}};
constexpr StructShape request_shape{"struct Request", request_fields};

// The overload that teaches the common reader about Request. It is picked by the type of its
// argument, so it belongs in the same namespace as Request.
bool read(RecordReader& reader, Request& request) {
    return reader.read_struct(request_shape, [&](std::size_t field) {
        // Field 0 is checkpoint and the only other number is 1, approved, as in request_fields.
        // Reordering or extending that table means changing this choice too, or values would go to
        // the wrong member.
        return field == 0 ? reader.read_optional(request.checkpoint) : reader.read_boolean(request.approved);
    });
}

TEST(OtherRecords, ReadWithTheSameRules) {
    // Null counts as a given but empty checkpoint, so the request is accepted and the optional
    // stays unset.
    const auto with_null = read_json_text<Request>(R"({"checkpoint":null,"approved":true})");
    ASSERT_TRUE(with_null) << with_null.error();
    EXPECT_FALSE(with_null->checkpoint);
    EXPECT_TRUE(with_null->approved);

    // The keys come in the opposite order to the table, and the checkpoint is in its array form
    // inside a request given as an object, so both freedoms hold for a record defined outside the
    // workflow model.
    const auto with_checkpoint = read_json_text<Request>(R"({"approved":false,"checkpoint":[1,"w",1]})");
    ASSERT_TRUE(with_checkpoint) << with_checkpoint.error();
    ASSERT_TRUE(with_checkpoint->checkpoint);
    EXPECT_EQ(with_checkpoint->checkpoint->workflow_id, "w");

    EXPECT_EQ(read_json_text<Request>(R"({"approved":"yes"})").error().message(),
              "invalid type: string \"yes\", expected a boolean");
    // The null checkpoint is accepted, and the refusal comes from the required flag alone.
    EXPECT_EQ(read_json_text<Request>(R"({"checkpoint":null})").error().message(), "missing field `approved`");
    // An empty object is not the same as null: it is read as a checkpoint and refused for its
    // first missing key, even though the field itself may be left out.
    EXPECT_EQ(read_json_text<Request>(R"({"approved":true,"checkpoint":{}})").error().message(),
              "missing field `schema_version`");
}

}  // namespace
}  // namespace wrenfold::workflow
