// The dispatcher against a table of its own: every kind of argument it decodes, the exact
// texts of each failure, and that a command's body never runs when decoding fails.

#include "command_dispatch/command_dispatch.h"
#include "support/eventually.h"
#include "support/recorded_answer.h"
#include "tools/headless_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

namespace wrenfold::command_dispatch {
namespace {

using nlohmann::json;
using tests::Answer;
using tests::quoted;
using tools::HeadlessApp;

class CountingReply final : public shell::CommandReply {
public:
    explicit CountingReply(std::optional<Answer>& slot, std::atomic<int>& answers) : m_slot(slot), m_answers(answers) {}
    void resolve_json(std::string text) override { record(true, std::move(text)); }
    void resolve_bytes(std::string bytes) override { record(true, "bytes:" + bytes); }
    void reject(std::string text) override { record(false, std::move(text)); }

private:
    void record(bool ok, std::string body) {
        ++m_answers;
        if (!m_slot) m_slot = Answer{ok, std::move(body)};
    }
    std::optional<Answer>& m_slot;
    std::atomic<int>& m_answers;
};

struct ManagedThing {
    int value = 7;
};

// Bodies record that they ran; every decoder has a command.
std::atomic<int> bodies_run{0};

template <typename Decoded>
void answer_with(Invocation& call, const Result<Decoded, DecodeError>& decoded, const json& value) {
    if (!decoded) return call.reject_text(decoded.error());
    ++bodies_run;
    call.resolve(value);
}

void text_command(Invocation& call) {
    auto first = call.text("first");
    if (!first) return call.reject_text(first.error());
    auto second = call.text("second");
    answer_with(call, second, json::array({*first, second.value_or("")}));
}
void optional_command(Invocation& call) {
    auto value = call.optional_text("language");
    answer_with(call, value, value && *value ? json(**value) : json(nullptr));
}
void boolean_command(Invocation& call) {
    auto value = call.boolean("expanded");
    answer_with(call, value, value.value_or(false));
}
void u8_command(Invocation& call) {
    auto value = call.unsigned8("volume");
    answer_with(call, value, value.value_or(0));
}
void u16_command(Invocation& call) {
    auto value = call.unsigned16("requestedRows");
    answer_with(call, value, value.value_or(0));
}
void listed_command(Invocation& call) {
    auto value = call.listed("kind", {"complete", "error"});
    answer_with(call, value, value.value_or(""));
}
void texts_command(Invocation& call) {
    auto value = call.optional_texts("variables");
    answer_with(call, value, value && *value ? json(**value) : json(nullptr));
}
void object_command(Invocation& call) {
    auto value = call.object("request");
    answer_with(call, value, value.value_or(json()));
}
// An owner's reader of its own record, which takes any value but null.
struct RecordRefusal {
    std::string text;
    [[nodiscard]] const std::string& display_text() const { return text; }
};
Result<std::string, RecordRefusal> read_anything_but_null(const json& value) {
    if (value.is_null()) return fail(RecordRefusal{"a null is no record"});
    return value.dump();
}
void record_command(Invocation& call) {
    auto value = call.record("record", read_anything_but_null);
    answer_with(call, value, value.value_or(""));
}
void strict_object_command(Invocation& call) {
    auto value = call.strict_object("request");
    answer_with(call, value, value.value_or(json()));
}
void state_command(Invocation& call) {
    auto value = call.state<ManagedThing>("state");
    answer_with(call, value, value ? (*value)->value : 0);
}
void window_command(Invocation& call) {
    auto value = call.window("window");
    answer_with(call, value, value ? (*value)->label() : "");
}
void no_argument_command(Invocation& call) {
    ++bodies_run;
    call.resolve_null();
}
void silent_async_command(Invocation&) { ++bodies_run; }
void throwing_async_command(Invocation&) { throw std::runtime_error("the blocking job failed"); }

constexpr CommandSpec decoder_table[] = {
    {"test_text_command", RunsOn::MainThread, &text_command, ""},
    {"test_optional_command", RunsOn::MainThread, &optional_command, ""},
    {"test_boolean_command", RunsOn::MainThread, &boolean_command, ""},
    {"test_u8_command_x", RunsOn::MainThread, &u8_command, ""},
    {"test_u16_command_x", RunsOn::MainThread, &u16_command, ""},
    {"test_listed_command", RunsOn::MainThread, &listed_command, ""},
    {"test_texts_command", RunsOn::MainThread, &texts_command, ""},
    {"test_object_command", RunsOn::MainThread, &object_command, ""},
    {"test_strict_object_command", RunsOn::MainThread, &strict_object_command, ""},
    {"test_record_command", RunsOn::MainThread, &record_command, ""},
    {"test_state_command", RunsOn::MainThread, &state_command, ""},
    {"test_window_command", RunsOn::MainThread, &window_command, ""},
    {"show_widget_window", RunsOn::MainThread, &no_argument_command, ""},
    {"test_async_text_command", RunsOn::Async, &text_command, "the test runtime is unavailable"},
    {"test_async_silent_command", RunsOn::Async, &silent_async_command, "the test runtime is unavailable"},
    {"test_async_throwing_command", RunsOn::Async, &throwing_async_command, "the test runtime is unavailable"},
    {"test_async_silent_json_command", RunsOn::Async, &silent_async_command, "the test runtime is unavailable",
     R"({"code":"runtime_unavailable","message":"The test job is unavailable."})"},
    {"test_async_throwing_json_command", RunsOn::Async, &throwing_async_command, "the test runtime is unavailable",
     R"({"code":"runtime_unavailable","message":"The test job is unavailable."})"},
};

shell::AppContext decoder_context() {
    shell::AppContext context;
    shell::WindowConfig main;
    main.label = "main";
    context.windows.push_back(main);
    return context;
}

class DispatcherTest : public ::testing::Test {
protected:
    DispatcherTest() : app(decoder_context()), dispatcher(decoder_table) {}

    Answer call(const std::string& command, std::string body,
                shell::CommandCall::Payload payload = shell::CommandCall::Payload::Json,
                const std::string& window = "main") {
        shell::CommandCall invocation;
        invocation.command = command;
        invocation.window_label = window;
        invocation.webview_label = window;
        invocation.payload = payload;
        invocation.body = std::move(body);
        std::optional<Answer> slot;
        std::atomic<int> answers{0};
        {
            std::unique_ptr<shell::CommandReply> reply = std::make_unique<CountingReply>(slot, answers);
            dispatcher.handle(app, std::move(invocation), std::move(reply));
        }
        // An async command answers from the pool; wait for it.
        (void)tests::eventually([&] { return answers.load() != 0; });
        EXPECT_EQ(answers.load(), 1) << "exactly one answer";
        return slot.value_or(Answer{false, "no answer"});
    }

    HeadlessApp app;
    Dispatcher dispatcher;
};

struct DecodeCase {
    const char* name;
    const char* command;
    const char* body;
    bool ok;
    std::string expected;  // the reply body: the value on success, the JSON text string on failure
};

TEST_F(DispatcherTest, DecodesEachArgumentKindOrAnswersItsExactText) {
    const DecodeCase cases[] = {
        {"text", "test_text_command", R"({"first":"a","second":"b"})", true, R"(["a","b"])"},
        {"first missing key reported", "test_text_command", R"({})", false,
         quoted(
             "invalid args `first` for command `test_text_command`: command test_text_command missing required key first")},
        {"second key after a good first", "test_text_command", R"({"first":"a"})", false,
         quoted(
             "invalid args `second` for command `test_text_command`: command test_text_command missing required key second")},
        {"text of wrong type", "test_text_command", R"({"first":5,"second":"b"})", false,
         quoted("invalid args `first` for command `test_text_command`: invalid type: integer `5`, expected a string")},
        {"null is not a text", "test_text_command", R"({"first":null,"second":"b"})", false,
         quoted("invalid args `first` for command `test_text_command`: invalid type: null, expected a string")},
        {"unused keys are ignored", "test_text_command", R"({"first":"a","second":"b","extra":[1]})", true,
         R"(["a","b"])"},
        {"optional absent", "test_optional_command", R"({})", true, "null"},
        {"optional null", "test_optional_command", R"({"language":null})", true, "null"},
        {"optional given", "test_optional_command", R"({"language":"en-US"})", true, R"("en-US")"},
        {"optional of wrong type", "test_optional_command", R"({"language":true})", false,
         quoted(
             "invalid args `language` for command `test_optional_command`: invalid type: boolean `true`, expected a string")},
        {"boolean", "test_boolean_command", R"({"expanded":true})", true, "true"},
        {"boolean given as text", "test_boolean_command", R"({"expanded":"true"})", false,
         quoted(
             "invalid args `expanded` for command `test_boolean_command`: invalid type: string \"true\", expected a boolean")},
        {"u8 top", "test_u8_command_x", R"({"volume":255})", true, "255"},
        {"u8 over", "test_u8_command_x", R"({"volume":256})", false,
         quoted("invalid args `volume` for command `test_u8_command_x`: invalid value: integer `256`, expected u8")},
        {"u16 top", "test_u16_command_x", R"({"requestedRows":65535})", true, "65535"},
        {"u16 over", "test_u16_command_x", R"({"requestedRows":65536})", false,
         quoted(
             "invalid args `requestedRows` for command `test_u16_command_x`: invalid value: integer `65536`, expected u16")},
        {"u16 negative", "test_u16_command_x", R"({"requestedRows":-1})", false,
         quoted(
             "invalid args `requestedRows` for command `test_u16_command_x`: invalid value: integer `-1`, expected u16")},
        {"u16 fraction", "test_u16_command_x", R"({"requestedRows":2.5})", false,
         quoted(
             "invalid args `requestedRows` for command `test_u16_command_x`: invalid type: floating point `2.5`, expected u16")},
        {"listed", "test_listed_command", R"({"kind":"error"})", true, R"("error")"},
        {"listed unknown", "test_listed_command", R"({"kind":"Error"})", false,
         quoted(
             "invalid args `kind` for command `test_listed_command`: unknown variant `Error`, expected one of `complete`, `error`")},
        {"texts absent", "test_texts_command", R"({})", true, "null"},
        {"texts", "test_texts_command", R"({"variables":{"a":"1"}})", true, R"({"a":"1"})"},
        {"texts with a number", "test_texts_command", R"({"variables":{"a":1}})", false,
         quoted(
             "invalid args `variables` for command `test_texts_command`: invalid type: integer `1`, expected a string")},
        {"object", "test_object_command", R"({"request":{"threadId":"t"}})", true, R"({"threadId":"t"})"},
        {"object given as list", "test_object_command", R"({"request":[]})", false,
         quoted("invalid args `request` for command `test_object_command`: invalid type: sequence, expected a map")},
        {"object with a repeated key keeps the last", "test_object_command",
         R"({"request":{"threadId":"a","threadId":"b"}})", true, R"({"threadId":"b"})"},
        {"strict object", "test_strict_object_command", R"({"request":{"threadId":"t","options":{"limit":2}}})", true,
         R"({"options":{"limit":2},"threadId":"t"})"},
        {"strict object repeats a key at its top", "test_strict_object_command",
         R"({"request":{"threadId":"a","threadId":"a"}})", false,
         quoted("invalid args `request` for command `test_strict_object_command`: duplicate field `threadId`")},
        {"strict object repeats a nested key", "test_strict_object_command",
         R"({"request":{"threadId":"t","options":{"limit":2,"limit":3}}})", false,
         quoted("invalid args `request` for command `test_strict_object_command`: duplicate field `limit`")},
        {"strict body repeats a key beside the object", "test_strict_object_command",
         R"({"request":{"threadId":"t"},"extra":1,"extra":2})", false,
         quoted("invalid args `request` for command `test_strict_object_command`: duplicate field `extra`")},
        {"strict object missing", "test_strict_object_command", R"({})", false,
         quoted("invalid args `request` for command `test_strict_object_command`: command "
                "test_strict_object_command missing required key request")},
        {"strict object given as list", "test_strict_object_command", R"({"request":[]})", false,
         quoted(
             "invalid args `request` for command `test_strict_object_command`: invalid type: sequence, expected a map")},
        {"record as a list goes to its reader", "test_record_command", R"({"record":[1,{"a":2}]})", true,
         quoted(R"([1,{"a":2}])")},
        {"record as a string goes to its reader", "test_record_command", R"({"record":"x"})", true, quoted(R"("x")")},
        {"record refused by its reader", "test_record_command", R"({"record":null})", false,
         quoted("invalid args `record` for command `test_record_command`: a null is no record")},
        {"record missing", "test_record_command", R"({})", false,
         quoted("invalid args `record` for command `test_record_command`: command test_record_command missing "
                "required key record")},
        {"arguments not an object", "test_text_command", R"([1,2])", false,
         quoted("invalid args `first` for command `test_text_command`: the arguments are not a JSON object")},
        {"window of the caller", "test_window_command", R"({})", true, R"("main")"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const int before = bodies_run.load();
        const Answer answer = call(row.command, row.body);
        EXPECT_EQ(answer.ok, row.ok);
        EXPECT_EQ(answer.body, row.expected);
        EXPECT_EQ(bodies_run.load() - before, row.ok ? 1 : 0) << "the body runs only when every argument decoded";
    }
}

TEST_F(DispatcherTest, ABytesPayloadFailsOnlyCommandsThatReadAJsonArgument) {
    const Answer reads = call("test_text_command", "\x01\x02", shell::CommandCall::Payload::Bytes);
    EXPECT_FALSE(reads.ok);
    EXPECT_EQ(reads.body, quoted("invalid args `first` for command `test_text_command`: command test_text_command "
                                 "expected a value for key first but the IPC call used a bytes payload"));
    const Answer record = call("test_record_command", "\x01\x02", shell::CommandCall::Payload::Bytes);
    EXPECT_EQ(record.body,
              quoted("invalid args `record` for command `test_record_command`: command test_record_command "
                     "expected a value for key record but the IPC call used a bytes payload"));
    const Answer no_json = call("show_widget_window", "\x01\x02", shell::CommandCall::Payload::Bytes);
    EXPECT_TRUE(no_json.ok);
    EXPECT_EQ(no_json.body, "null");
}

TEST_F(DispatcherTest, InjectedArgumentsFailWithTheShellTexts) {
    const Answer unmanaged = call("test_state_command", "{}");
    EXPECT_FALSE(unmanaged.ok);
    EXPECT_EQ(unmanaged.body, quoted("state not managed for field `state` on command `test_state_command`; the state "
                                     "must be put under management before the command runs"));
    ASSERT_TRUE(app.states().manage(std::make_unique<ManagedThing>()));
    EXPECT_EQ(call("test_state_command", "{}").body, "7");

    const Answer windowless = call("test_window_command", "{}", shell::CommandCall::Payload::Json, "settings");
    EXPECT_FALSE(windowless.ok);
    EXPECT_EQ(windowless.body, quoted("the calling web view is not the web view of a window"));
}

TEST_F(DispatcherTest, RecognisesOnlyExactNames) {
    const std::string names[] = {
        "show_widget_windowx", "Show_widget_window", "show_widget_windo", " show_widget_window", "",
        "abcdefghijkl",        std::string(40, 'a')};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(dispatcher.serves(name));
    }
    EXPECT_TRUE(dispatcher.serves("show_widget_window"));
    // A name outside the page contract's lengths is refused before any comparison, even when a
    // table holds it.
    constexpr CommandSpec short_table[] = {{"too_short", RunsOn::MainThread, &no_argument_command, ""}};
    EXPECT_FALSE(Dispatcher(short_table).serves("too_short"));
}

TEST_F(DispatcherTest, AsyncCommandsDecodeAlikeAndAnswerTheirJobFailureWhenTheJobDoesNot) {
    EXPECT_EQ(call("test_async_text_command", R"({"first":"a","second":"b"})").body, R"(["a","b"])");
    const Answer missing = call("test_async_text_command", R"({"first":"a"})");
    EXPECT_EQ(missing.body, quoted("invalid args `second` for command `test_async_text_command`: command "
                                   "test_async_text_command missing required key second"));
    EXPECT_EQ(call("test_async_silent_command", "{}").body, quoted("the test runtime is unavailable"));
    EXPECT_EQ(call("test_async_throwing_command", "{}").body, quoted("the test runtime is unavailable"));
    // A row with a JSON failure answers that value instead, however the job ended.
    for (const char* command : {"test_async_silent_json_command", "test_async_throwing_json_command"}) {
        const Answer failed = call(command, "{}");
        EXPECT_FALSE(failed.ok) << command;
        EXPECT_EQ(failed.body, R"({"code":"runtime_unavailable","message":"The test job is unavailable."})") << command;
    }
}

TEST(CommandTable, ServesOnlyNamesOfThePageContract) {
    for (const auto& spec : command_table()) {
        SCOPED_TRACE(std::string(spec.name));
        EXPECT_GE(spec.name.size(), shortest_command);
        EXPECT_LE(spec.name.size(), longest_command);
    }
}

}  // namespace
}  // namespace wrenfold::command_dispatch
