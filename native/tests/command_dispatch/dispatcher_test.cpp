// The dispatcher against a table of its own: every kind of argument a request record reads, the
// exact texts of each failure, and that a command's handler never runs when decoding fails.

#include "command_dispatch/command_dispatch.h"
#include "support/eventually.h"
#include "support/recorded_answer.h"
#include "tools/headless_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace wrenfold::command_dispatch {
namespace {

using nlohmann::json;
using tests::Answer;
using tests::quoted;
using tools::HeadlessApp;

// Sends calls through a Dispatcher built on a table of test commands and compares each answer with
// its exact text. Most commands have a small request record whose read overload takes named
// arguments from the call; serve joins it to a handler, which runs once reading has succeeded. The
// call helper hands the dispatcher a reply that keeps the first answer and counts them all, so a
// second answer is noticed. Handlers that answer through answer_with also raise a shared counter,
// which shows whether decoding let them run. The last test looks at the names in the real table
// instead.
class CountingReply final : public shell::CommandReply {
public:
    explicit CountingReply(std::optional<Answer>& slot, std::atomic<int>& answers) : m_slot(slot), m_answers(answers) {}
    void resolve_json(std::string text) override { record(true, std::move(text)); }
    // The prefix marks an answer given as bytes, so it cannot pass for JSON text in a comparison.
    void resolve_bytes(std::string bytes) override { record(true, "bytes:" + bytes); }
    void reject(std::string text) override { record(false, std::move(text)); }

private:
    void record(bool ok, std::string body) {
        ++m_answers;
        // A later answer does not replace the first; it shows in the count alone.
        if (!m_slot) m_slot = Answer{ok, std::move(body)};
    }
    std::optional<Answer>& m_slot;
    std::atomic<int>& m_answers;
};

struct ManagedThing {
    // The default is what the state command answers once a test has put a ManagedThing under
    // management.
    int value = 7;
};

// Bodies record that they ran; every kind of argument has a command.
std::atomic<int> bodies_run{0};

void answer_with(Invocation& call, const json& value) {
    // Counted before the answer is given, so a test that has received the answer also finds the
    // run in the counter. The counter is atomic because rows marked Async share these handlers.
    ++bodies_run;
    call.resolve(value);
}

struct TwoTexts {
    std::string first;
    std::string second;
};
bool read(common::CallArguments& arguments, TwoTexts& request) {
    // The && stops at the first argument that cannot be read, so the error names that one. For {}
    // it is `first`; for {"first":"a"} the first read succeeds and `second` is reported.
    return arguments.text("first", request.first) && arguments.text("second", request.second);
}
void text_command(Invocation& call, const TwoTexts& request) {
    answer_with(call, json::array({request.first, request.second}));
}

struct OptionalText {
    std::optional<std::string> language;
};
bool read(common::CallArguments& arguments, OptionalText& request) {
    // An absent key and a null both succeed and leave the value empty; a value of another type,
    // such as true, is still refused.
    return arguments.optional_text("language", request.language);
}
void optional_command(Invocation& call, const OptionalText& request) {
    // Writes the empty value as null, so the cases with an absent key and with a null expect the
    // same answer.
    answer_with(call, request.language ? json(*request.language) : json(nullptr));
}

struct Flag {
    bool expanded = false;
};
// Takes JSON booleans and does not convert: the text "true" is refused as a string.
bool read(common::CallArguments& arguments, Flag& request) { return arguments.boolean("expanded", request.expanded); }
void boolean_command(Invocation& call, const Flag& request) { answer_with(call, request.expanded); }

struct Volume {
    std::uint8_t volume = 0;
};
// The reader's range is that of the field: 255 is taken, and 256 is refused as an invalid value
// instead of wrapping to 0.
bool read(common::CallArguments& arguments, Volume& request) { return arguments.unsigned8("volume", request.volume); }
// The library writes a uint8_t as a number, so 255 is answered as 255 and not as a character.
void u8_command(Invocation& call, const Volume& request) { answer_with(call, request.volume); }

struct Rows {
    std::uint16_t rows = 0;
};
bool read(common::CallArguments& arguments, Rows& request) {
    // The key differs from the field's name, and errors quote the key. 65536 and -1 are integers
    // out of range and so invalid values; 2.5 is no integer at all and so an invalid type.
    return arguments.unsigned16("requestedRows", request.rows);
}
void u16_command(Invocation& call, const Rows& request) { answer_with(call, request.rows); }

// The order matters: a request keeps the position of the name it matched, so "complete" is 0 and
// "error" is 1.
constexpr std::string_view kind_names[] = {"complete", "error"};
// The names are spelled again in the text used for refusals, so a change to the list above has to
// be made here too.
constexpr common::UnitEnumShape kind_shape{"one of `complete`, `error`", kind_names, common::KeyedForm::Refused,
                                           common::NameList::OneOf};
struct Kind {
    // A position in kind_names. listed sets it when a name matches exactly, so "Error" with a
    // capital is refused and gives no position.
    std::size_t kind = 0;
};
bool read(common::CallArguments& arguments, Kind& request) {
    return arguments.listed("kind", kind_shape, request.kind);
}
// Turns the position back into its name: "error" is read as 1 and answered as "error", which shows
// that the right entry was matched.
void listed_command(Invocation& call, const Kind& request) { answer_with(call, kind_names[request.kind]); }

struct Variables {
    // Empty when the key is absent, which is answered as null; a given map with no entries would
    // be answered as {}.
    std::optional<std::map<std::string, std::string>> variables;
};
bool read(common::CallArguments& arguments, Variables& request) {
    // The values must be texts as well: {"a":1} is refused for its integer, and the error names
    // the argument `variables`, not the inner key.
    return arguments.optional_texts("variables", request.variables);
}
void texts_command(Invocation& call, const Variables& request) {
    answer_with(call, request.variables ? json(*request.variables) : json(nullptr));
}

// Records of the test's own, read by the record reader.
struct TextMap {
    std::map<std::string, std::string> texts;
};
// Reads straight from the record reader into the map, so values other than texts are refused by
// the reader itself.
bool read(common::RecordReader& reader, TextMap& map) { return reader.read_string_map(map.texts); }
// Any object; another value is refused as a map's reader refuses it.
struct AnyObject {
    json value;
};
bool read(common::RecordReader& reader, AnyObject& object) {
    // Looks at the kind of the coming value without taking it, so that either branch below can
    // still read it from its start.
    if (reader.next_kind() != common::ValueKind::Object) {
        // The map is never used. Reading a value that is no object into it fails, and that failure
        // leaves the wanted text: for [] it is "invalid type: sequence, expected a map".
        std::map<std::string, std::string> none;
        return reader.read_string_map(none);
    }
    // Takes the object whole, with nested values of any type, so options such as {"limit":2} come
    // through unchanged.
    return reader.read_any(object.value);
}

struct MapRequest {
    TextMap request;
};
bool read(common::CallArguments& arguments, MapRequest& request) {
    // Repeated keys are not refused without the extra argument, and the last one wins: threadId
    // given as "a" and then "b" is read as "b".
    return arguments.record("request", request.request);
}
void object_command(Invocation& call, const MapRequest& request) { answer_with(call, json(request.request.texts)); }

struct StrictRequest {
    AnyObject request;
};
bool read(common::CallArguments& arguments, StrictRequest& request) {
    // The refusal reaches further than the record. A key repeated inside a nested object counts,
    // and so does one repeated beside `request` in the body, as with "extra" given twice; the
    // error is reported under `request` in each case. Equal values do not help: "a" given twice is
    // still a duplicate.
    return arguments.record("request", request.request, common::Repeats::Refused);
}
// The json type sorts its keys, so an object sent with threadId first is answered with options
// first.
void strict_object_command(Invocation& call, const StrictRequest& request) { answer_with(call, request.request.value); }

// An owner's reader of its own record, which takes any value but null.
struct RecordRefusal {
    std::string text;
    // record_with places this text after the prefix that names the argument and the command,
    // giving "invalid args `record` for command `test_record_command`: a null is no record".
    [[nodiscard]] const std::string& display_text() const { return text; }
};
// Gets the value already parsed and gives back its text. The answer is then that text as a JSON
// string, which is why the expected values of the record cases are wrapped in quoted.
Result<std::string, RecordRefusal> read_anything_but_null(const json& value) {
    if (value.is_null()) return fail(RecordRefusal{"a null is no record"});
    return value.dump();
}
struct OwnersRecord {
    std::string dumped;
};
bool read(common::CallArguments& arguments, OwnersRecord& request) {
    // A missing key is refused before the reader is asked: the answer for {} speaks of a missing
    // required key, while a given null gets the reader's own refusal.
    return arguments.record_with("record", request.dumped, read_anything_but_null);
}
void record_command(Invocation& call, const OwnersRecord& request) { answer_with(call, request.dumped); }

// The parameter is not read from the body. It is the app's managed state of this type, and without
// one the call is answered with a failure.
void state_command(Invocation& call, ManagedThing& thing) { answer_with(call, thing.value); }
// The window is found from the labels of the call, so the answer shows which window the dispatcher
// took as the caller.
void window_command(Invocation& call, CallingWindow caller) { answer_with(call, caller.window->label()); }
// Reads nothing from the call, so a payload of bytes does not disturb it. It raises the counter
// itself because it does not go through answer_with.
void no_argument_command(Invocation& call) {
    ++bodies_run;
    call.resolve_null();
}
// Returns without answering, so the answer has to come from the failure given in the command's
// row.
void silent_async_command(Invocation&) { ++bodies_run; }
// Leaves by an exception before any answer. Its text must not reach the caller, who gets the
// failure from the row.
void throwing_async_command(Invocation&) { throw std::runtime_error("the blocking job failed"); }

// A row holds the name, where the command runs, its handler, the text answered when a job ends
// without an answer, and optionally a JSON value to answer in place of that text. The text is
// empty for the rows on the main thread. The second argument of serve in the state row is the
// field name that appears in the error for a missing state. Names must keep within the length
// limits of the dispatcher, or the row is not found.
constexpr CommandSpec decoder_table[] = {
    {"test_text_command", RunsOn::MainThread, &serve<&text_command>, ""},
    {"test_optional_command", RunsOn::MainThread, &serve<&optional_command>, ""},
    {"test_boolean_command", RunsOn::MainThread, &serve<&boolean_command>, ""},
    {"test_u8_command_x", RunsOn::MainThread, &serve<&u8_command>, ""},
    {"test_u16_command_x", RunsOn::MainThread, &serve<&u16_command>, ""},
    {"test_listed_command", RunsOn::MainThread, &serve<&listed_command>, ""},
    {"test_texts_command", RunsOn::MainThread, &serve<&texts_command>, ""},
    {"test_object_command", RunsOn::MainThread, &serve<&object_command>, ""},
    {"test_strict_object_command", RunsOn::MainThread, &serve<&strict_object_command>, ""},
    {"test_record_command", RunsOn::MainThread, &serve<&record_command>, ""},
    {"test_state_command", RunsOn::MainThread, &serve<&state_command, "state">, ""},
    {"test_window_command", RunsOn::MainThread, &serve<&window_command>, ""},
    {"show_widget_window", RunsOn::MainThread, &serve<&no_argument_command>, ""},
    {"test_async_text_command", RunsOn::Async, &serve<&text_command>, "the test runtime is unavailable"},
    {"test_async_silent_command", RunsOn::Async, &serve<&silent_async_command>, "the test runtime is unavailable"},
    {"test_async_throwing_command", RunsOn::Async, &serve<&throwing_async_command>, "the test runtime is unavailable"},
    {"test_async_silent_json_command", RunsOn::Async, &serve<&silent_async_command>, "the test runtime is unavailable",
     R"({"code":"runtime_unavailable","message":"The test job is unavailable."})"},
    {"test_async_throwing_json_command", RunsOn::Async, &serve<&throwing_async_command>,
     "the test runtime is unavailable", R"({"code":"runtime_unavailable","message":"The test job is unavailable."})"},
};

// Declares a single window, "main", which is also the default caller in DispatcherTest::call. Any
// other label stands for a web view that belongs to no window.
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

    // The body is taken as raw text, so malformed, repeated or non-object arguments reach the
    // dispatcher as written. A test changes the payload kind or the window when that is the point
    // of the call.
    Answer call(const std::string& command, std::string body,
                shell::CommandCall::Payload payload = shell::CommandCall::Payload::Json,
                const std::string& window = "main") {
        shell::CommandCall invocation;
        invocation.command = command;
        invocation.window_label = window;
        // The same label serves for window and web view, so an unknown name fails for both.
        invocation.webview_label = window;
        invocation.payload = payload;
        invocation.body = std::move(body);
        std::optional<Answer> slot;
        std::atomic<int> answers{0};
        {
            // Typed as the interface because handle takes over ownership of it; what the reply
            // records stays in the two locals above.
            std::unique_ptr<shell::CommandReply> reply = std::make_unique<CountingReply>(slot, answers);
            dispatcher.handle(app, std::move(invocation), std::move(reply));
        }
        // An async command answers from the pool; wait for it.
        (void)tests::eventually([&] { return answers.load() != 0; });
        EXPECT_EQ(answers.load(), 1) << "exactly one answer";
        // Without an answer the caller gets a failed one with this text, so its comparison reports
        // a mismatch instead of reading an empty optional.
        return slot.value_or(Answer{false, "no answer"});
    }

    HeadlessApp app;
    Dispatcher dispatcher;
};

// One call and its exact answer. The body is JSON text as the page would send it, which lets a row
// repeat a key.
struct DecodeCase {
    const char* name;
    const char* command;
    const char* body;
    bool ok;
    std::string expected;  // the reply body: the value on success, the JSON text string on failure
};

TEST_F(DispatcherTest, DecodesEachArgumentKindOrAnswersItsExactText) {
    // The rows go by kind of argument: good values first, then the nearest bad ones, such as 255
    // and 256 or 65535 and 65536. "invalid type" is expected where the JSON kind is wrong,
    // "invalid value" where an integer is out of range. Arguments that are no object at all,
    // [1,2], are reported under `first`, the first key that command reads.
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
        // The counter is shared by the whole program and never reset, so what counts is the
        // difference across one call.
        const int before = bodies_run.load();
        const Answer answer = call(row.command, row.body);
        EXPECT_EQ(answer.ok, row.ok);
        EXPECT_EQ(answer.body, row.expected);
        // Without this a handler that ran despite a failed read could go unseen, since the caller
        // might still get the expected error text.
        EXPECT_EQ(bodies_run.load() - before, row.ok ? 1 : 0) << "the body runs only when every argument decoded";
    }
}

TEST_F(DispatcherTest, ABytesPayloadFailsOnlyCommandsThatReadAJsonArgument) {
    // The two bytes are not JSON, yet the answer is about the kind of payload and not about broken
    // text. The failure appears when the first key is asked for, so it names `first`.
    const Answer reads = call("test_text_command", "\x01\x02", shell::CommandCall::Payload::Bytes);
    EXPECT_FALSE(reads.ok);
    EXPECT_EQ(reads.body, quoted("invalid args `first` for command `test_text_command`: command test_text_command "
                                 "expected a value for key first but the IPC call used a bytes payload"));
    // An argument read through an owner's own reader fails the same way, before that reader is
    // called.
    const Answer record = call("test_record_command", "\x01\x02", shell::CommandCall::Payload::Bytes);
    EXPECT_EQ(record.body,
              quoted("invalid args `record` for command `test_record_command`: command test_record_command "
                     "expected a value for key record but the IPC call used a bytes payload"));
    // This handler asks for no argument, so the payload is never looked at and the call succeeds.
    const Answer no_json = call("show_widget_window", "\x01\x02", shell::CommandCall::Payload::Bytes);
    EXPECT_TRUE(no_json.ok);
    EXPECT_EQ(no_json.body, "null");
}

TEST_F(DispatcherTest, InjectedArgumentsFailWithTheShellTexts) {
    // This call has to come before the state is managed below, as it needs the app without one.
    const Answer unmanaged = call("test_state_command", "{}");
    EXPECT_FALSE(unmanaged.ok);
    EXPECT_EQ(unmanaged.body, quoted("state not managed for field `state` on command `test_state_command`; the state "
                                     "must be put under management before the command runs"));
    // The dispatcher was built before this line and still finds the state in the next call, so
    // states are looked up at the time of a call.
    ASSERT_TRUE(app.states().manage(std::make_unique<ManagedThing>()));
    EXPECT_EQ(call("test_state_command", "{}").body, "7");

    // The context has no window called "settings", so there is no caller to hand over and the
    // handler's label is not answered.
    const Answer windowless = call("test_window_command", "{}", shell::CommandCall::Payload::Json, "settings");
    EXPECT_FALSE(windowless.ok);
    EXPECT_EQ(windowless.body, quoted("the calling web view is not the web view of a window"));
}

TEST_F(DispatcherTest, RecognisesOnlyExactNames) {
    // The near misses add or drop one letter, change the case or put a blank in front; the others
    // are an empty name, one of 12 letters and one of 40. None may match by prefix, by case or by
    // length alone.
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
    constexpr CommandSpec short_table[] = {{"too_short", RunsOn::MainThread, &serve<&no_argument_command>, ""}};
    // Nine letters, spelled just as in the table, and still not served: the length check decides
    // before the comparison does.
    EXPECT_FALSE(Dispatcher(short_table).serves("too_short"));
}

TEST_F(DispatcherTest, AsyncCommandsDecodeAlikeAndAnswerTheirJobFailureWhenTheJobDoesNot) {
    // The handler and request record are those of the main-thread text command, so the answer must
    // be the same wherever the command runs.
    EXPECT_EQ(call("test_async_text_command", R"({"first":"a","second":"b"})").body, R"(["a","b"])");
    // The error in the arguments is answered in its own words. The row's failure text is for jobs
    // that end without an answer and must not hide it.
    const Answer missing = call("test_async_text_command", R"({"first":"a"})");
    EXPECT_EQ(missing.body, quoted("invalid args `second` for command `test_async_text_command`: command "
                                   "test_async_text_command missing required key second"));
    // One handler returns silently and the next one throws; both must give the caller the same
    // text, still exactly once.
    EXPECT_EQ(call("test_async_silent_command", "{}").body, quoted("the test runtime is unavailable"));
    EXPECT_EQ(call("test_async_throwing_command", "{}").body, quoted("the test runtime is unavailable"));
    // A row with a JSON failure answers that value instead, however the job ended.
    for (const char* command : {"test_async_silent_json_command", "test_async_throwing_json_command"}) {
        const Answer failed = call(command, "{}");
        EXPECT_FALSE(failed.ok) << command;
        // Compared without quoted, because the answer is the object itself and not a JSON string
        // that contains it. It is still a rejection, as the check above shows.
        EXPECT_EQ(failed.body, R"({"code":"runtime_unavailable","message":"The test job is unavailable."})") << command;
    }
}

TEST(CommandTable, ServesOnlyNamesOfThePageContract) {
    // Goes through the real table, not the one of these tests.
    for (const auto& spec : command_table()) {
        SCOPED_TRACE(std::string(spec.name));
        // The dispatcher refuses names outside these limits before it compares them, so a row that
        // breaks one would sit in the table and never be served.
        EXPECT_GE(spec.name.size(), shortest_command);
        EXPECT_LE(spec.name.size(), longest_command);
    }
}

}  // namespace
}  // namespace wrenfold::command_dispatch
