// The native services' commands as the page gets them, through the command runner: a separate
// process with its own HOME, which has no display (so no application in front), no speech
// recognizer and an audio configuration without devices.

#include "common/child_process.h"
#include "screenshot_candidates/screenshot_candidates.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ordered = nlohmann::ordered_json;

// `status` stays empty when the process could not be run, so comparing it with an expected exit
// code fails without a separate check.
struct RunnerRun {
    std::optional<int> status;
    std::string output;
};

// Each `run` starts a new process on the same temporary home, so within a test the files there are
// what carries over from one run to the next. Another test gets its own folder.
class NativeServicesRunner : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home);
        // An audio configuration whose default device is a sound card that does not exist.
        tests::write_file(dir.path() / "asound.conf", "pcm.!default {\n  type hw\n  card 99\n}\n");
    }

    // The runner, given `lines` on standard input when set, with standard error joined to the
    // output.
    [[nodiscard]] RunnerRun run(const std::vector<std::string>& arguments, const std::string& lines = {}) const {
        common::Environment environment = common::current_environment();
        // The XDG folders take precedence over HOME where they are set, so they are overridden
        // too; a value inherited from the session running the tests would otherwise move the
        // stores out of the temporary folder.
        environment["HOME"] = home.string();
        environment["XDG_CONFIG_HOME"] = (home / ".config").string();
        environment["XDG_DATA_HOME"] = (home / ".local" / "share").string();
        environment["PATH"] = "/usr/bin:/bin";
        environment["ALSA_CONFIG_PATH"] = (dir.path() / "asound.conf").string();
        // The variables are removed, not emptied. The runtime folder goes as well because a
        // Wayland client without WAYLAND_DISPLAY still tries the default socket name in it.
        environment.erase("DISPLAY");
        environment.erase("WAYLAND_DISPLAY");
        environment.erase("XDG_RUNTIME_DIR");
        // Written even when `lines` is empty, so the runner then reads end of file at once instead
        // of waiting on the test's own input.
        tests::write_file(dir.path() / "input.txt", lines);
        common::ChildCommand command("/bin/sh", std::move(environment));
        command.add_argument("-c");
        // The first argument after the script becomes `$0`, here the runner's path, and the rest
        // become `$@`, so arguments with spaces stay whole. `exec` replaces the shell, which makes
        // the exit status the runner's own. The input path comes through a variable and needs no
        // quoting inside the script.
        command.add_argument("exec \"$0\" \"$@\" <\"$INPUT\" 2>&1");
        command.add_argument(WRENFOLD_INVOKE);
        for (const auto& argument : arguments) command.add_argument(argument);
        command.set_variable("INPUT", (dir.path() / "input.txt").string());
        // The run is bounded to 60 seconds and to 16 MiB of captured output.
        auto run = common::run_captured(command, std::chrono::seconds(60), 16 * 1024 * 1024);
        if (!run) return RunnerRun{std::nullopt, "the runner did not run"};
        return RunnerRun{run->exit.exit_code, std::move(run->output)};
    }

    // Each call's answer line, in order, from one runner process.
    [[nodiscard]] std::vector<json> lines(const std::vector<std::pair<std::string, json>>& calls) const {
        std::string input;
        // `dump()` without an indent escapes newlines inside strings, so each call takes exactly
        // one line.
        for (const auto& [command, args] : calls) input += json{{"cmd", command}, {"args", args}}.dump() + "\n";
        const auto ran = run({"--lines"}, input);
        // EXPECT is used because ASSERT can't return from a function that has a value; the answers
        // read so far are still returned.
        EXPECT_EQ(ran.status, 0) << ran.output;
        std::vector<json> answers;
        std::size_t start = 0;
        // With the output `a\nb\n`, `start` takes the values 0 and 2 and then 4, the size, so the
        // final newline adds no empty answer. A last line without a newline is taken up to the end
        // and stops the loop.
        while (start < ran.output.size()) {
            const auto end = ran.output.find('\n', start);
            // Parsing without exceptions turns a line that isn't JSON into a discarded value,
            // which equals no expected answer. Standard error is joined in, so a stray message
            // also shows up as such an entry.
            answers.push_back(json::parse(ran.output.substr(start, end - start), nullptr, false));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        EXPECT_EQ(answers.size(), calls.size()) << ran.output;
        return answers;
    }

    // `home` and `config` are initialised from `dir`, so it has to be declared before them.
    tests::TempDir dir;
    fs::path home = dir.path() / "home";
    fs::path config = home / ".config" / "com.wrenfold.desktop";
};

// An answer line is an object with `ok` and either `error` or `value`. `answered(nullptr)`
// therefore expects `value` to be present and null, not left out.
json refused(const std::string& text) { return json{{"ok", false}, {"error", text}}; }
json answered(json value) { return json{{"ok", true}, {"value", std::move(value)}}; }
std::string invalid(const std::string& key, const std::string& command, const std::string& why) {
    return "invalid args `" + key + "` for command `" + command + "`: " + why;
}
// For `kind` and `play_widget_status_sound` this gives "invalid args `kind` for command
// `play_widget_status_sound`: command play_widget_status_sound missing required key kind".
std::string missing(const std::string& key, const std::string& command) {
    return invalid(key, command, "command " + command + " missing required key " + key);
}

// The answer while no folder is chosen, both before a first choice and after clearing one.
const json disabled = json::parse(R"({"enabled":false,"status":"unavailable","folderName":null,"candidates":[]})");

// One runner process answers the whole table in order, so a row that changed a store would affect
// the rows after it.
TEST_F(NativeServicesRunner, EveryCommandDecodesItsArgumentsAndAnswersItsFailureTexts) {
    const std::string speech = "Native speech recognition is unavailable";
    const std::string unchanged = "Application experience settings were not changed";
    struct Row {
        std::string command;
        json args;
        json answer;
    };
    // Neighbouring rows separate the stages of a command. Volume 256 fails while it is decoded as
    // a u8; 101 decodes but fails the range check; 0 answers false although there is no audio
    // device; 40 gets as far as opening the output and fails there. In the same way the experience
    // `work` is refused with the settings text, while `codex` gets as far as looking for an
    // application in front.
    const std::vector<Row> rows = {
        {"native_speech_start", json::object(), refused(missing("sessionId", "native_speech_start"))},
        {"native_speech_start",
         {{"sessionId", 7}},
         refused(invalid("sessionId", "native_speech_start", "invalid type: integer `7`, expected a string"))},
        {"native_speech_start",
         {{"sessionId", "voice-1"}, {"language", false}},
         refused(invalid("language", "native_speech_start", "invalid type: boolean `false`, expected a string"))},
        {"native_speech_start", {{"sessionId", "voice-1"}}, answered(nullptr)},
        {"native_speech_start", {{"sessionId", "voice-1"}, {"language", "de_DE"}}, answered(nullptr)},
        {"native_speech_start", {{"sessionId", std::string(81, 'x')}}, refused(speech)},
        {"native_speech_stop", json::object(), refused(missing("sessionId", "native_speech_stop"))},
        {"native_speech_stop", {{"sessionId", "a.b"}}, refused(speech)},
        {"native_speech_stop", {{"sessionId", "voice-1"}}, answered(nullptr)},
        {"native_speech_cancel", json::object(), refused(missing("sessionId", "native_speech_cancel"))},
        {"native_speech_cancel", {{"sessionId", "voice-1"}}, answered(nullptr)},
        {"request_native_speech_access", json::object(), refused(speech)},
        {"request_microphone_access", json::object(), refused("Microphone authorization is unavailable")},
        {"play_widget_status_sound", {{"volume", 30}}, refused(missing("kind", "play_widget_status_sound"))},
        {"play_widget_status_sound",
         {{"kind", "warning"}, {"volume", 30}},
         refused(invalid("kind", "play_widget_status_sound",
                         "unknown variant `warning`, expected one of `complete`, `error`"))},
        {"play_widget_status_sound", {{"kind", "error"}}, refused(missing("volume", "play_widget_status_sound"))},
        {"play_widget_status_sound",
         {{"kind", "error"}, {"volume", 256}},
         refused(invalid("volume", "play_widget_status_sound", "invalid value: integer `256`, expected u8"))},
        {"play_widget_status_sound",
         {{"kind", "error"}, {"volume", -1}},
         refused(invalid("volume", "play_widget_status_sound", "invalid value: integer `-1`, expected u8"))},
        {"play_widget_status_sound",
         {{"kind", "error"}, {"volume", 101}},
         refused("status sound volume must be between 0 and 100")},
        {"play_widget_status_sound", {{"kind", "error"}, {"volume", 0}}, answered(false)},
        {"play_widget_status_sound",
         {{"kind", "complete"}, {"volume", 40}},
         refused("default audio output is unavailable: no default output device")},
        {"list_screenshot_candidates", json::object(), answered(disabled)},
        {"configure_screenshot_candidate_folder", json::object(),
         refused(missing("directory", "configure_screenshot_candidate_folder"))},
        {"configure_screenshot_candidate_folder",
         {{"directory", 3}},
         refused(invalid("directory", "configure_screenshot_candidate_folder",
                         "invalid type: integer `3`, expected a string"))},
        {"configure_screenshot_candidate_folder", {{"directory", ""}}, refused("the screenshot folder is invalid")},
        {"configure_screenshot_candidate_folder",
         {{"directory", (dir.path() / "gone").string()}},
         refused("the screenshot folder is unavailable")},
        {"clear_screenshot_candidate_folder", json::object(), answered(disabled)},
        {"active_experience", json::object(), refused("The foreground application is unavailable")},
        {"app_experience_bindings", json::object(), answered(json::array())},
        {"capture_app_experience", json::object(), refused(missing("experienceId", "capture_app_experience"))},
        {"capture_app_experience", {{"experienceId", "work"}}, refused(unchanged)},
        {"capture_app_experience", {{"experienceId", "codex"}}, refused("The foreground application is unavailable")},
        {"remove_app_experience", json::object(), refused(missing("appKey", "remove_app_experience"))},
        {"remove_app_experience", {{"appKey", "macos:bundle:app.Mail"}}, refused(unchanged)},
        {"remove_app_experience", {{"appKey", ""}}, refused(unchanged)},
    };
    std::vector<std::pair<std::string, json>> calls;
    for (const auto& row : rows) calls.emplace_back(row.command, row.args);
    const auto answers = lines(calls);
    // Bounded by both sizes, because `lines` reports a wrong number of answers without stopping
    // the test.
    for (std::size_t i = 0; i < rows.size() && i < answers.size(); ++i) {
        EXPECT_EQ(answers[i], rows[i].answer) << rows[i].command << " " << rows[i].args.dump();
    }
}

// Sets the access and modification times to a whole second, so the files' ages differ by what the
// test chose and not by how fast they were written. The ASSERT ends this helper only.
void make_image(const fs::path& path, std::int64_t seconds) {
    tests::write_file(path, "\x89PNG\r\n\x1a\n", 0644);
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(NativeServicesRunner, AFolderIsChosenListedAndClearedWithTheSameIdsInEveryProcess) {
    const fs::path shots = dir.path() / "Shots";
    make_image(shots / "older.png", 1'700'000'001);
    make_image(shots / "newer.jpg", 1'700'000'002);
    // The ids as this process computes them.
    const auto discovered = screenshot_candidates::discover(shots);
    ASSERT_TRUE(discovered.has_value());
    json candidates = json::array();
    for (const auto& file : *discovered) {
        // `createdAtUnixMs` is filled from the modification time. The order of `discover` is kept,
        // so the comparison covers the order of the candidates as well.
        candidates.push_back({{"id", screenshot_candidates::candidate_id(file)},
                              {"name", file.name},
                              {"path", file.path.string()},
                              {"createdAtUnixMs", file.modified_ms}});
    }
    const json ready = {{"enabled", true}, {"status", "ready"}, {"folderName", "Shots"}, {"candidates", candidates}};

    // Choosing the folder already answers with its candidates, and listing them afterwards in the
    // same process has to give the same reply.
    const auto chosen = lines({{"configure_screenshot_candidate_folder", {{"directory", shots.string()}}},
                               {"list_screenshot_candidates", json::object()}});
    ASSERT_EQ(chosen.size(), 2U);
    EXPECT_EQ(chosen[0], answered(ready));
    EXPECT_EQ(chosen[1], answered(ready));
    const fs::path store = config / "screenshot-candidates" / "folder.json";
    // Compared as text, which fixes the key order, the two-space indent and the absence of a final
    // newline.
    EXPECT_EQ(tests::read_file(store), "{\n  \"schemaVersion\": 1,\n  \"directory\": \"" + shots.string() + "\"\n}");

    // A new process restores the folder from the file; then the choice is cleared.
    const auto restored = lines({{"list_screenshot_candidates", json::object()},
                                 {"clear_screenshot_candidate_folder", json::object()},
                                 {"list_screenshot_candidates", json::object()}});
    ASSERT_EQ(restored.size(), 3U);
    EXPECT_EQ(restored[0], answered(ready));
    EXPECT_EQ(restored[1], answered(disabled));
    EXPECT_EQ(restored[2], answered(disabled));
    // Clearing deletes the file instead of writing an empty choice, so a later start finds nothing
    // to restore.
    EXPECT_FALSE(fs::exists(store));
}

// The stores are checked during setup, before the command is run. A bad one ends the process with
// status 101 and a setup message, even when the command has nothing to do with that store.
TEST_F(NativeServicesRunner, AStoreThatCannotBeTrustedStopsTheStart) {
    struct Row {
        const char* name;
        // Puts the bad store in place. It runs inside the loop, after the previous row's files
        // have been removed.
        std::function<void()> make;
        std::string failure;
    };
    const fs::path app_sense = config / "app-sense";
    const std::vector<Row> rows = {
        {"six bindings",
         [&] {
             std::string bindings;
             // Produces the keys k1 to k6, with a comma before each but the first. They are
             // distinct, so it is the number of bindings that is refused and not a repeated key.
             for (int n = 1; n <= 6; ++n) {
                 bindings += std::string(n > 1 ? "," : "") + "{\"appKey\":\"k" + std::to_string(n) +
                             "\",\"displayName\":\"App\",\"experienceId\":\"codex\"}";
             }
             tests::write_file(app_sense / "app-experiences.json",
                               "{\"schemaVersion\":1,\"bindings\":[" + bindings + "]}", 0600);
         },
         "the application experience store is corrupt"},
        {"one application twice",
         [&] {
             // Two bindings are within the count, so the repeated key alone makes this store
             // corrupt.
             const std::string binding = "{\"appKey\":\"k\",\"displayName\":\"App\",\"experienceId\":\"codex\"}";
             tests::write_file(app_sense / "app-experiences.json",
                               "{\"schemaVersion\":1,\"bindings\":[" + binding + "," + binding + "]}", 0600);
         },
         "the application experience store is corrupt"},
        {"a link",
         [&] {
             // The target is a valid empty store, so the refusal comes from the link and not from
             // the content. Its text says unsafe where the rows above say corrupt.
             tests::write_file(dir.path() / "elsewhere.json", "{\"schemaVersion\":1,\"bindings\":[]}", 0600);
             fs::create_directories(app_sense);
             fs::create_symlink(dir.path() / "elsewhere.json", app_sense / "app-experiences.json");
         },
         "the application experience store is unsafe"},
        {"a screenshot store folder that is a link",
         [&] {
             // The link is on the folder this time, and it points to an existing empty one. The
             // command run below reads the application bindings, yet the screenshot store still
             // stops the start.
             fs::create_directories(dir.path() / "elsewhere");
             fs::create_directories(config);
             fs::create_directory_symlink(dir.path() / "elsewhere", config / "screenshot-candidates");
         },
         "screenshot candidate store directory is unsafe"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // `remove_all` deletes a symbolic link without following it, so the link targets outside
        // the configuration folder have to be removed separately.
        fs::remove_all(home / ".config");
        fs::remove(dir.path() / "elsewhere.json");
        fs::remove_all(dir.path() / "elsewhere");
        row.make();
        const auto ran = run({"app_experience_bindings"});
        EXPECT_EQ(ran.status, 101);
        // The whole output is compared, with standard error included, so the command must not have
        // printed an answer before or after the message.
        EXPECT_EQ(ran.output, "Failed to setup app: " + row.failure + "\n");
    }
}

}  // namespace
}  // namespace wrenfold
