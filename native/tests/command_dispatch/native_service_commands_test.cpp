// The native services' commands through the dispatcher on the headless application, with an
// application in front that the test chooses and an audio output that records: the app
// experiences' replies as the page reads them, a chime answered from the blocking pool, and what
// a call gets without its state.

#include "app_sense/app_sense.h"
#include "command_dispatch/command_dispatch.h"
#include "screenshot_candidates/screenshot_candidates.h"
#include "tools/headless_app.h"
#include "widget_status_sound/widget_status_sound.h"

#include "support/recorded_answer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace wrenfold::command_dispatch {
namespace {

using tests::Answer;

// The fixture gives the application a pointer to this object, so a test changes what is in front
// by assigning `front` between two calls. An empty optional means that no application is in front.
class FrontApplication final : public platform::ForegroundApplications {
public:
    std::optional<platform::ForegroundApplication> frontmost() override { return front; }
    std::optional<platform::ForegroundApplication> front;
};

// `play` drops the samples and reports success at once, so the answer to a chime doesn't depend on
// the machine's audio hardware.
class SilentDevice final : public platform::AudioDevice {
public:
    platform::AudioFormat format() const override { return {2, 48'000.0}; }
    Result<void, std::string> play(std::vector<std::vector<float>>) override { return {}; }
};

class SilentOutput final : public platform::AudioOutput {
public:
    Result<std::unique_ptr<platform::AudioDevice>, std::string> open_default() override {
        // The pointer is converted to the interface type first, so the Result is built from
        // exactly the value type it declares.
        return std::unique_ptr<platform::AudioDevice>(std::make_unique<SilentDevice>());
    }
};

// Returns at once, so a wait that the sound state asks of its sleeper costs the test no time.
class NoHold final : public widget_status_sound::Sleeper {
public:
    void sleep_for(std::chrono::milliseconds) override {}
};

// Records the answer under the application's lock and wakes its main-thread queue, as a reply
// from the blocking pool must for a waiting `run_until`.
class WakingReply final : public shell::CommandReply {
public:
    // The slot is owned jointly with `call`, because the reply may be given on a pool thread. The
    // application is held by reference and has to outlive the reply.
    WakingReply(tools::HeadlessApp& app, std::shared_ptr<std::optional<Answer>> slot)
        : m_app(app), m_slot(std::move(slot)) {}
    void resolve_json(std::string text) override { record(true, std::move(text)); }
    void resolve_bytes(std::string bytes) override { record(true, std::move(bytes)); }
    void reject(std::string text) override { record(false, std::move(text)); }

private:
    // JSON and bytes both end up here as a plain string with `ok` set, so an Answer doesn't show
    // which of the two resolve methods was used.
    void record(bool ok, std::string body) {
        {
            std::lock_guard lock(m_app.mutex());
            // The first answer wins; a second one for the same call is dropped instead of
            // overwriting it.
            if (!*m_slot) *m_slot = Answer{ok, std::move(body)};
        }
        // The inner scope has released the lock by now, so the woken thread can take it to
        // evaluate its predicate.
        m_app.wake();
    }
    tools::HeadlessApp& m_app;
    std::shared_ptr<std::optional<Answer>> m_slot;
};

// The label has to match the `window_label` that `call` sends, since this is the one window the
// application knows.
shell::AppContext main_window() {
    shell::AppContext context;
    shell::WindowConfig main;
    main.label = "main";
    context.windows.push_back(main);
    return context;
}

class NativeServiceCommands : public ::testing::Test {
protected:
    NativeServiceCommands() : app(main_window()), dispatcher(command_table()) { app.set_foreground(&front); }

    // Kept out of the constructor so that a test can run commands with these states absent. A
    // failed ASSERT leaves this function but not the test that called it.
    void manage() {
        auto sense = app_sense::AppSenseState::from_root(folder.path() / "app-sense");
        ASSERT_TRUE(sense.has_value());
        app.states().manage(std::move(*sense));
        auto sound = widget_status_sound::WidgetStatusSoundState::create(std::make_shared<SilentOutput>(),
                                                                         std::make_shared<NoHold>());
        ASSERT_TRUE(sound.has_value());
        app.states().manage(std::move(*sound));
    }

    // Answers a main-thread command at once, and an async one once the pool has answered.
    Answer call(const std::string& command, std::string body = "{}",
                shell::CommandCall::Payload payload = shell::CommandCall::Payload::Json) {
        auto slot = std::make_shared<std::optional<Answer>>();
        shell::CommandCall call;
        call.command = command;
        call.window_label = "main";
        call.webview_label = "main";
        call.payload = payload;
        call.body = std::move(body);
        // A main-thread command may have filled the slot before `handle` returns; for a pool
        // command the slot is still empty here and `run_until` does the waiting.
        dispatcher.handle(app, std::move(call), std::make_unique<WakingReply>(app, slot));
        // The predicate runs under the application's lock.
        app.run_until([&] { return slot->has_value(); });
        std::lock_guard lock(app.mutex());
        return slot->value_or(Answer{false, "<none>"});
    }

    void in_front(std::string identifier, std::string name) {
        front.front = platform::ForegroundApplication{std::move(identifier), std::move(name)};
    }

    // Declaration order matters: members are destroyed in reverse, so the dispatcher and the
    // application go before `front`, whose address the application was given, and before the
    // folder that holds the store.
    tests::TempDir folder;
    FrontApplication front;
    tools::HeadlessApp app;
    Dispatcher dispatcher;
};

TEST_F(NativeServiceCommands, BindingTheApplicationInFrontChangesWhatItResolvesTo) {
    manage();
    in_front("dev.zed.Zed", "Zed");
    // The key is `macos:bundle:` followed by the identifier given to `in_front`. The same object
    // is embedded in the replies before and after the binding, so only the experience and its
    // source may differ.
    const std::string app_json =
        R"({"schemaVersion":1,"appKey":"macos:bundle:dev.zed.Zed","displayName":"Zed","isCodex":false,"canBind":true})";
    EXPECT_EQ(call("active_experience"),
              (Answer{true, R"({"activeApp":)" + app_json + R"(,"experienceId":"default","source":"fallback"})"}));
    const std::string binding = R"({"appKey":"macos:bundle:dev.zed.Zed","displayName":"Zed","experienceId":"codex"})";
    // The call names just the experience; the key and display name in the reply come from the
    // application in front at that moment.
    EXPECT_EQ(call("capture_app_experience", R"({"experienceId":"codex"})"), (Answer{true, binding}));
    EXPECT_EQ(call("active_experience"),
              (Answer{true, R"({"activeApp":)" + app_json + R"(,"experienceId":"codex","source":"user_binding"})"}));
    EXPECT_EQ(call("app_experience_bindings"), (Answer{true, "[" + binding + "]"}));
    // Removal goes by key, not by what is in front, and answers JSON null on success.
    EXPECT_EQ(call("remove_app_experience", R"({"appKey":"macos:bundle:dev.zed.Zed"})"), (Answer{true, "null"}));
    EXPECT_EQ(call("app_experience_bindings"), (Answer{true, "[]"}));

    // This application is refused even for the `default` experience, so the refusal depends on the
    // application and not on the experience asked for.
    in_front("com.openai.codex", "Codex");
    EXPECT_EQ(call("capture_app_experience", R"({"experienceId":"default"})"),
              (Answer{false, R"("The foreground application cannot be assigned to a custom experience")"}));
    front.front.reset();
    EXPECT_EQ(call("active_experience"), (Answer{false, R"("The foreground application is unavailable")"}));
}

TEST_F(NativeServiceCommands, AChimeIsAnsweredFromTheBlockingPool) {
    manage();
    // The boolean tells whether a sound was played: volume 55 gives true, while volume 0 is a
    // successful call that gives false.
    EXPECT_EQ(call("play_widget_status_sound", R"({"kind":"complete","volume":55})"), (Answer{true, "true"}));
    EXPECT_EQ(call("play_widget_status_sound", R"({"kind":"complete","volume":0})"), (Answer{true, "false"}));
}

TEST_F(NativeServiceCommands, WithoutTheirStatesTheCommandsAnswerTheShellsOrTheirOwnText) {
    // The body is JSON text, so the expected string includes its own quotation marks: the first
    // raw string opens them and the last one closes them.
    const auto not_managed = [](const char* key, const char* command) {
        return Answer{false, std::string(R"("state not managed for field `)") + key + "` on command `" + command +
                                 R"(`; the state must be put under management before the command runs")"};
    };
    EXPECT_EQ(call("active_experience"), not_managed("state", "active_experience"));
    EXPECT_EQ(call("capture_app_experience", R"({"experienceId":"codex"})"),
              not_managed("state", "capture_app_experience"));
    // The field name in the text differs by command: `player` here, `state` for the two above.
    EXPECT_EQ(call("play_widget_status_sound", R"({"kind":"error","volume":5})"),
              not_managed("player", "play_widget_status_sound"));
    EXPECT_EQ(call("list_screenshot_candidates"), (Answer{false, R"("screenshot detection is unavailable")"}));
}

TEST_F(NativeServiceCommands, ABytesPayloadFailsTheFirstJsonArgument) {
    manage();
    // `sessionId` is the first argument read, so the text names it and `language` is never
    // reached.
    EXPECT_EQ(call("native_speech_start", "\x01\x02", shell::CommandCall::Payload::Bytes),
              (Answer{false, R"("invalid args `sessionId` for command `native_speech_start`: command )"
                             R"(native_speech_start expected a value for key sessionId but the IPC call used a )"
                             R"(bytes payload")"}));
    // A command that reads no JSON argument takes it.
    EXPECT_EQ(call("app_experience_bindings", "\x01", shell::CommandCall::Payload::Bytes), (Answer{true, "[]"}));
}

}  // namespace
}  // namespace wrenfold::command_dispatch
