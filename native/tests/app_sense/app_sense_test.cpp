// App experiences on temporary folders, with the application in front set by the test: what
// each application resolves to, binding and unbinding it, the stored file and the files that
// stop the start.

#include "app_sense/app_sense.h"

#include "support/ended_process.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold::app_sense {
namespace {

namespace fs = std::filesystem;
using tests::mode_of;
using tests::TempDir;
using tests::write_file;

// Plays the platform's view of the application in front. It starts with nothing in front, and a
// test changes the answer between calls through set or by assigning the field. The state under
// test gets it by pointer with each call, so one state can be shown several applications in a row.
class FrontApplication final : public platform::ForegroundApplications {
public:
    std::optional<platform::ForegroundApplication> frontmost() override { return front; }
    void set(std::string identifier, std::string name = {}) {
        front = platform::ForegroundApplication{std::move(identifier), std::move(name)};
    }
    std::optional<platform::ForegroundApplication> front;
};

// Joins the texts without escaping, so the arguments must not hold quotes or backslashes. The
// order of the keys counts, because one test compares this text with the output of binding_json.
std::string binding_text(const std::string& key, const std::string& name, const std::string& experience) {
    return "{\"appKey\":\"" + key + "\",\"displayName\":\"" + name + "\",\"experienceId\":\"" + experience + "\"}";
}

class AppSense : public ::testing::Test {
protected:
    // Opens a state on the fixture's folder. Called again within one test, it acts as a later
    // start or as a second process on the same file. A failure is recorded with its text and gives
    // a null pointer.
    [[nodiscard]] std::unique_ptr<AppSenseState> start() {
        auto made = AppSenseState::from_root(root);
        EXPECT_TRUE(made.has_value()) << (made ? "" : display_text(made.error()));
        return made ? std::move(*made) : nullptr;
    }
    // Turns a result into its command text, so that one comparison checks both that the command
    // failed and how it is worded. A command that went through gives "<bound>", which equals none
    // of the expected messages.
    [[nodiscard]] std::string command_failure(const Result<AppExperienceBinding, AppSenseError>& result) {
        EXPECT_FALSE(result.has_value());
        return result ? std::string("<bound>") : std::string(command_text(result.error()));
    }

    // The order of these members matters, because each path is built from the one declared before
    // it. Neither config nor app-sense exists at first, which lets a test put a link in the
    // folder's place.
    TempDir dir;
    fs::path root = dir.path() / "config" / "app-sense";
    fs::path file = root / "app-experiences.json";
    FrontApplication front;
};

struct ResolveRow {
    const char* name;
    std::optional<platform::ForegroundApplication> front;
    // The exact compact text, so the order of the fields is part of the expectation.
    std::string json;
};

TEST_F(AppSense, EachApplicationInFrontResolvesToItsExperience) {
    auto state = start();
    front.set("dev.zed.Zed", "Zed");
    // Bound once before the rows, so that the second row finds Zed among the user's bindings while
    // the rows after it show that other applications are not affected.
    ASSERT_TRUE(state->capture_binding(&front, "codex"));
    const std::string long_name(200, 'n');
    // The rows go through the three sources: built in, bound by the user and fallback. A name that
    // is empty or only blanks is replaced by the identifier, while " Terminal " keeps its outer
    // blanks. The name of 200 letters comes back cut to 128. Two rows fall back with canBind
    // false, which sets them apart from an ordinary unbound application.
    const std::vector<ResolveRow> rows = {
        {"Codex", platform::ForegroundApplication{"com.openai.codex", "Codex"},
         R"({"activeApp":{"schemaVersion":1,"appKey":"macos:bundle:com.openai.codex","displayName":"Codex",)"
         R"("isCodex":true,"canBind":true},"experienceId":"codex","source":"codex_built_in"})"},
        {"a bound application", platform::ForegroundApplication{"dev.zed.Zed", "Zed"},
         R"({"activeApp":{"schemaVersion":1,"appKey":"macos:bundle:dev.zed.Zed","displayName":"Zed",)"
         R"("isCodex":false,"canBind":true},"experienceId":"codex","source":"user_binding"})"},
        {"another application", platform::ForegroundApplication{"org.gnome.Terminal", " Terminal "},
         R"({"activeApp":{"schemaVersion":1,"appKey":"macos:bundle:org.gnome.Terminal","displayName":" Terminal ",)"
         R"("isCodex":false,"canBind":true},"experienceId":"default","source":"fallback"})"},
        {"the widget itself", platform::ForegroundApplication{"com.wrenfold.desktop", ""},
         R"({"activeApp":{"schemaVersion":1,"appKey":"macos:bundle:com.wrenfold.desktop",)"
         R"("displayName":"com.wrenfold.desktop","isCodex":false,"canBind":false},"experienceId":"default",)"
         R"("source":"fallback"})"},
        {"the system's other application", platform::ForegroundApplication{"com.vellumgate.quarn", " \t"},
         R"({"activeApp":{"schemaVersion":1,"appKey":"macos:bundle:com.vellumgate.quarn",)"
         R"("displayName":"com.vellumgate.quarn","isCodex":false,"canBind":false},"experienceId":"default",)"
         R"("source":"fallback"})"},
        {"a long name", platform::ForegroundApplication{"x", long_name},
         R"({"activeApp":{"schemaVersion":1,"appKey":"macos:bundle:x","displayName":")" + std::string(128, 'n') +
             R"(","isCodex":false,"canBind":true},"experienceId":"default","source":"fallback"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        front.front = row.front;
        const auto active = state->resolve(&front);
        ASSERT_TRUE(active.has_value());
        EXPECT_EQ(active_experience_json(*active), row.json);
    }
}

TEST_F(AppSense, NothingInFrontIsUnavailable) {
    auto state = start();
    // The first pass hands over no reader at all, the second a reader with nothing in front. Both
    // must end in the same failure for resolve and for capture_binding.
    for (platform::ForegroundApplications* reader : {static_cast<platform::ForegroundApplications*>(nullptr),
                                                     static_cast<platform::ForegroundApplications*>(&front)}) {
        const auto active = state->resolve(reader);
        ASSERT_FALSE(active.has_value());
        EXPECT_EQ(command_text(active.error()), "The foreground application is unavailable");
        EXPECT_EQ(command_failure(state->capture_binding(reader, "codex")),
                  "The foreground application is unavailable");
    }
    // An empty identifier counts as nothing in front, even though the application has a name.
    front.set("", "Nameless");
    EXPECT_FALSE(state->resolve(&front).has_value());
}

TEST_F(AppSense, CodexAndTheSystemsOwnApplicationsCannotBeBound) {
    auto state = start();
    for (const char* identifier : {"com.openai.codex", "com.wrenfold.desktop", "com.vellumgate.quarn"}) {
        SCOPED_TRACE(identifier);
        front.set(identifier, "Name");
        // The experience is a known one and the name is usable, so the refusal can only come from
        // the identifier.
        EXPECT_EQ(command_failure(state->capture_binding(&front, "default")),
                  "The foreground application cannot be assigned to a custom experience");
    }
    // Neither opening the state nor a refused binding creates the store file.
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(AppSense, BindingsAreStoredSortedByNameAndAtMostFive) {
    auto state = start();
    // Zed is bound before Arc, so the file below has Arc on top only if the list is sorted and not
    // kept in the order of binding.
    front.set("dev.zed.Zed", "Zed");
    ASSERT_TRUE(state->capture_binding(&front, "codex"));
    front.set("company.thebrowser.Browser", "Arc");
    const auto arc = state->capture_binding(&front, "default");
    ASSERT_TRUE(arc.has_value());
    EXPECT_EQ(binding_json(*arc), binding_text("macos:bundle:company.thebrowser.Browser", "Arc", "default"));
    // Compares the file byte for byte: two blanks of indent, a fixed order of keys and no newline
    // at the end.
    EXPECT_EQ(tests::read_file(file),
              "{\n  \"schemaVersion\": 1,\n  \"bindings\": [\n    {\n"
              "      \"appKey\": \"macos:bundle:company.thebrowser.Browser\",\n"
              "      \"displayName\": \"Arc\",\n      \"experienceId\": \"default\"\n    },\n"
              "    {\n      \"appKey\": \"macos:bundle:dev.zed.Zed\",\n"
              "      \"displayName\": \"Zed\",\n      \"experienceId\": \"codex\"\n    }\n  ]\n}");
    EXPECT_EQ(mode_of(file), 0600U);
    EXPECT_EQ(mode_of(root), 0700U);

    // With Arc and Zed these three make five, so the next new application meets the limit.
    for (const char* name : {"Mail", "Notes", "Xcode"}) {
        front.set(std::string("app.") + name, name);
        ASSERT_TRUE(state->capture_binding(&front, "codex")) << name;
    }
    front.set("app.Sixth", "Sixth");
    EXPECT_EQ(command_failure(state->capture_binding(&front, "codex")),
              "The five custom application experience limit was reached");
    // One of the five again: its experience changes, five stay.
    front.set("dev.zed.Zed", "Zed");
    ASSERT_TRUE(state->capture_binding(&front, "default"));
    const auto bindings = state->bindings();
    ASSERT_TRUE(bindings.has_value());
    std::vector<std::string> listed;
    for (const auto& binding : *bindings) listed.push_back(binding.display_name + "=" + binding.experience_id);
    // Sorted by key, the app. entries would come before Arc, whose key goes on with company. after
    // the common prefix. Arc in first place therefore shows that the name decides.
    EXPECT_EQ(listed,
              (std::vector<std::string>{"Arc=default", "Mail=codex", "Notes=codex", "Xcode=codex", "Zed=default"}));
    // A later start reads the same list back.
    EXPECT_EQ(start()->bindings(), bindings);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(root)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, (std::vector<std::string>{"app-experiences.json"})) << "no temporary stays behind";
}

TEST_F(AppSense, ABindingNeedsAKnownExperienceAndAUsableName) {
    auto state = start();
    front.set("app.Mail", "Mail");
    // Experiences are matched exactly: another case, an empty text and a trailing blank are each
    // refused.
    for (const char* experience : {"Codex", "", "codex "}) {
        EXPECT_EQ(command_failure(state->capture_binding(&front, experience)),
                  "Application experience settings were not changed");
    }
    front.set("app.Bell", "Bell\x07");
    EXPECT_EQ(command_failure(state->capture_binding(&front, "codex")),
              "Application experience settings were not changed");
    // The bytes c2 85 are the UTF-8 form of U+0085, a control character outside ASCII. A check for
    // bytes below 0x20 alone would let it through.
    front.set("app.C1", "Name\xc2\x85");
    EXPECT_EQ(command_failure(state->capture_binding(&front, "codex")),
              "Application experience settings were not changed");
    // The length limit applies to the whole key: 13 bytes of "macos:bundle:", 4 of "app." and 510
    // letters make 527, more than the 512 allowed.
    front.set("app." + std::string(510, 'k'), "Long key");
    EXPECT_EQ(command_failure(state->capture_binding(&front, "codex")),
              "Application experience settings were not changed");
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(AppSense, RemovingTakesOutTheBindingAndAnUnknownOrBadKeyChangesNothing) {
    auto state = start();
    front.set("app.Mail", "Mail");
    ASSERT_TRUE(state->capture_binding(&front, "codex"));
    const std::string before = tests::read_file(file);
    // In turn: a well-formed key that is not bound, an empty key, one a byte over the limit, and
    // the bound key with a newline added. The last must be refused, not trimmed until it matches.
    for (const std::string& key : {std::string("macos:bundle:app.Notes"), std::string(), std::string(513, 'k'),
                                   std::string("macos:bundle:app.Mail\n")}) {
        const auto removed = state->remove_binding(key);
        ASSERT_FALSE(removed.has_value()) << key;
        EXPECT_EQ(command_text(removed.error()), "Application experience settings were not changed");
    }
    EXPECT_EQ(tests::read_file(file), before);
    ASSERT_TRUE(state->remove_binding("macos:bundle:app.Mail"));
    // Taking out the last binding writes an empty list and leaves the file in place.
    EXPECT_EQ(tests::read_file(file), "{\n  \"schemaVersion\": 1,\n  \"bindings\": []\n}");
    EXPECT_EQ(state->bindings(), (std::vector<AppExperienceBinding>{}));
}

TEST_F(AppSense, AFailedWriteKeepsTheListAndTheFile) {
    auto state = start();
    front.set("app.Mail", "Mail");
    ASSERT_TRUE(state->capture_binding(&front, "codex"));
    // A folder in the place of the store file makes the change fail for root as well, whom
    // permission bits would not stop.
    fs::remove(file);
    fs::create_directory(file);
    front.set("app.Notes", "Notes");
    EXPECT_EQ(command_failure(state->capture_binding(&front, "codex")),
              "Application experience settings were not changed");
    // Mail was bound before the failure and is still the one binding listed. Notes may join the
    // list only when its write has succeeded, or the state would show something that a later start
    // could not find.
    EXPECT_EQ(state->bindings()->size(), 1U);
    EXPECT_TRUE(fs::is_directory(file));
}

// Two processes on one folder, one change after the other: each change is made to the file as the
// other left it, so nothing either bound is lost.
TEST_F(AppSense, TwoStatesOnOneFolderKeepEachOthersBindings) {
    auto first = start();
    auto second = start();
    // All calls share the one front, so the application is set right before the state binds it.
    // The experience stays the same because the checks below compare names only.
    const auto bind = [&](AppSenseState& state, const char* name) {
        front.set(std::string("app.") + name, name);
        return state.capture_binding(&front, "codex").has_value();
    };
    const auto names = [](const Result<std::vector<AppExperienceBinding>, AppSenseError>& listed) {
        std::vector<std::string> out;
        for (const auto& binding : listed.value()) out.push_back(binding.display_name);
        return out;
    };
    // The turns alternate: second was opened before Mail was bound, and first binds Xcode after
    // second has written Notes. A state that wrote out only the list it remembered would drop the
    // other's entry here.
    ASSERT_TRUE(bind(*first, "Mail"));
    ASSERT_TRUE(bind(*second, "Notes"));
    ASSERT_TRUE(bind(*first, "Xcode"));
    // A binding only the other made can be removed.
    ASSERT_TRUE(second->remove_binding("macos:bundle:app.Mail"));
    EXPECT_EQ(names(second->bindings()), (std::vector<std::string>{"Notes", "Xcode"}));
    EXPECT_EQ(names(start()->bindings()), (std::vector<std::string>{"Notes", "Xcode"}));
    // The limit counts the other's bindings too.
    for (const char* name : {"Arc", "Zed"}) ASSERT_TRUE(bind(*first, name)) << name;
    // Notes and Xcode are left from before, Arc and Zed make four, and this one makes five. The
    // next binding goes through first, which did not bind Sixth itself and must still count it.
    ASSERT_TRUE(bind(*second, "Sixth"));
    front.set("app.Seventh", "Seventh");
    EXPECT_EQ(command_failure(first->capture_binding(&front, "codex")),
              "The five custom application experience limit was reached");
    EXPECT_EQ(names(first->bindings()), (std::vector<std::string>{"Arc", "Notes", "Sixth", "Xcode", "Zed"}));
}

TEST_F(AppSense, OpeningRemovesTheTemporariesOfWritersThatDied) {
    front.set("app.Mail", "Mail");
    // Gives the folder a real store, so that the reopening can be seen to keep its binding while
    // it clears the files around it.
    ASSERT_TRUE(start()->capture_binding(&front, "codex"));
    // The id of a process that has ended marks a temporary nobody will finish; the test's own id
    // marks one whose writer still runs.
    const std::string dead = std::to_string(wrenfold::tests::ended_process_id());
    const std::string alive = std::to_string(::getpid());
    // `old` sets the file's time back by an hour; `kept` says whether the file must still be there
    // after the reopening.
    struct Planted {
        const char* name;
        fs::path path;
        bool old;
        bool kept;
    };
    // Names with a process id are judged by whether that process runs, so the dead writer's file
    // goes although it is recent. Names of the .app-sense- form hold no id and are judged by age:
    // the old one goes, the recent one stays. A token of 31 letters instead of 32 does not fit
    // that form and notes.tmp fits neither, so both stay although they are old.
    const Planted planted[] = {
        {"a dead writer's", root / (".app-experiences.json.vellumgate-" + dead + "-3.tmp"), false, false},
        {"a live writer's", root / (".app-experiences.json.vellumgate-" + alive + "-7.tmp"), false, true},
        {"an old one of earlier builds", root / (".app-sense-" + std::string(32, 'a') + ".tmp"), true, false},
        {"a recent one of earlier builds", root / (".app-sense-" + std::string(32, 'b') + ".tmp"), false, true},
        {"an old one with a short token", root / (".app-sense-" + std::string(31, 'c') + ".tmp"), true, true},
        {"an old other file", root / "notes.tmp", true, true},
    };
    const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& entry : planted) {
        // The content is JSON cut off in the middle, as an interrupted write would leave it. The
        // binding count after the reopening shows that none of it was taken for the store.
        write_file(entry.path, "{\"schemaVersion\": 1", 0600);
        if (entry.old) fs::last_write_time(entry.path, an_hour_ago);
    }

    auto reopened = start();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->bindings()->size(), 1U);
    for (const auto& entry : planted) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(fs::exists(entry.path), entry.kept);
    }
}

// `make` gets the path of the store file, whose folder already exists, and sets up the case there.
struct StoreRow {
    const char* name;
    std::function<void(const fs::path& file)> make;
    const char* failure;  // nullptr: the start succeeds
    // Checked only for a start that succeeds.
    std::size_t bindings = 0;
};

TEST_F(AppSense, TheStartReadsTheFileOrStopsOnOneItCannotTrust) {
    // Takes bindings that are already JSON and joined by commas; an empty text gives an empty
    // list.
    const auto document = [](const std::string& bindings, int version = 1) {
        return "{\"schemaVersion\":" + std::to_string(version) + ",\"bindings\":[" + bindings + "]}";
    };
    // Key and name both come from n, so different numbers give different applications, and the
    // same number twice gives one application twice.
    const auto binding = [](int n, const char* experience = "codex") {
        return binding_text("macos:bundle:app." + std::to_string(n), "App " + std::to_string(n), experience);
    };
    // Bindings 1 to 5 with a comma before each but the first. One row uses the text as it is, and
    // another adds a sixth.
    std::string five;
    for (int n = 1; n <= 5; ++n) five += (n > 1 ? "," : "") + binding(n);
    const char* corrupt = "the application experience store is corrupt";
    const char* unsafe = "the application experience store is unsafe";
    // The lambdas hold the helpers and `five` by reference, so these must live until the loop has
    // run. Content that breaks a rule is corrupt, while a link, a folder or an oversized file is
    // unsafe. An unknown key at the top level is accepted, and wider bits do not stop the start.
    // The oversized file is a valid document followed by 65,537 blanks, which JSON would permit,
    // so its size alone decides.
    const std::vector<StoreRow> rows = {
        {"no file", [](const fs::path&) {}, nullptr, 0},
        {"five bindings", [&](const fs::path& f) { write_file(f, document(five), 0600); }, nullptr, 5},
        {"other bits and unknown keys",
         [&](const fs::path& f) { write_file(f, "{\"schemaVersion\":1,\"bindings\":[],\"later\":1}", 0644); }, nullptr,
         0},
        {"six bindings", [&](const fs::path& f) { write_file(f, document(five + "," + binding(6)), 0600); }, corrupt},
        {"one application twice",
         [&](const fs::path& f) { write_file(f, document(binding(1) + "," + binding(1, "default")), 0600); }, corrupt},
        {"schema version 2", [&](const fs::path& f) { write_file(f, document("", 2), 0600); }, corrupt},
        {"not JSON", [&](const fs::path& f) { write_file(f, "bindings", 0600); }, corrupt},
        {"empty", [&](const fs::path& f) { write_file(f, "", 0600); }, corrupt},
        {"a key given twice",
         [&](const fs::path& f) { write_file(f, "{\"schemaVersion\":1,\"schemaVersion\":1,\"bindings\":[]}", 0600); },
         corrupt},
        {"an unknown experience", [&](const fs::path& f) { write_file(f, document(binding(1, "work")), 0600); },
         corrupt},
        {"a blank name", [&](const fs::path& f) { write_file(f, document(binding_text("k", "  ", "codex")), 0600); },
         corrupt},
        {"a binding missing its name",
         [&](const fs::path& f) { write_file(f, document("{\"appKey\":\"k\",\"experienceId\":\"codex\"}"), 0600); },
         corrupt},
        {"a link",
         [&](const fs::path& f) {
             // The target sits beside the store's folder inside config, so the next row's cleanup
             // removes it too. It is a valid store, which leaves the link as the only reason to
             // stop, and its 0644 bits would reveal a mode change made through the link.
             write_file(f.parent_path().parent_path() / "real.json", document(""), 0644);
             fs::create_symlink(f.parent_path().parent_path() / "real.json", f);
         },
         unsafe},
        {"a folder", [&](const fs::path& f) { fs::create_directories(f); }, unsafe},
        {"too large", [&](const fs::path& f) { write_file(f, document("") + std::string(65'537, ' '), 0600); }, unsafe},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs an empty folder, since a link, folder or file left by the row before
        // would decide the next outcome.
        fs::remove_all(dir.path() / "config");
        fs::create_directories(root);
        row.make(file);
        // Opened directly and not through start(), which would record an expected failure as a
        // failed check.
        auto made = AppSenseState::from_root(root);
        if (row.failure == nullptr) {
            ASSERT_TRUE(made.has_value()) << display_text(made.error());
            EXPECT_EQ((*made)->bindings()->size(), row.bindings);
            // The row without a file still has none after the start. Where there is a file, the
            // start has narrowed its bits, so the one written with 0644 must end as 0600 too.
            if (fs::exists(file)) {
                EXPECT_EQ(mode_of(file), 0600U);
            }
        } else {
            ASSERT_FALSE(made.has_value());
            EXPECT_EQ(display_text(made.error()), row.failure);
        }
        // A link's target is left as it was.
        if (fs::exists(dir.path() / "config" / "real.json")) {
            EXPECT_EQ(mode_of(dir.path() / "config" / "real.json"), 0644U);
        }
    }
}

TEST_F(AppSense, AFolderThatIsALinkStopsTheStart) {
    // The target is an existing, empty folder, which would do as a store if the link were
    // followed.
    fs::create_directories(dir.path() / "elsewhere");
    fs::create_directories(root.parent_path());
    fs::create_directory_symlink(dir.path() / "elsewhere", root);
    const auto made = AppSenseState::from_root(root);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(display_text(made.error()), "the application experience store is unsafe");
}

// As a user to whom bits apply: a file of another owner cannot be made owner-only.
TEST(AppSensePermissions, AFileWhoseBitsCannotBeSetStopsTheStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to another owner";
    TempDir dir;
    // With 0711 the other user can pass through the temporary folder to reach the store without
    // being able to list it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    const fs::path root = dir.path() / "app-sense";
    fs::create_directory(root);
    write_file(root / "app-experiences.json", "{\"schemaVersion\":1,\"bindings\":[]}", 0644);
    // Only the folder is handed over; chown does not reach into it, so the file stays root's. The
    // other user can read it through its 0644 bits but may not change them.
    ASSERT_EQ(::chown(root.c_str(), tests::nobody_id, tests::nobody_id), 0);
    // The outcome comes back as a number: 0 for the expected failure, 10 for a start that went
    // through and 11 for a failure with another text. The number 90 checked below is kept for the
    // change of user itself.
    const int code = tests::run_as_nobody([&] {
        const auto made = AppSenseState::from_root(root);
        if (made) return 10;
        return display_text(made.error()) == "the application experience store could not be persisted" ? 0 : 11;
    });
    ASSERT_NE(code, 90) << "could not become nobody";
    EXPECT_EQ(code, 0);
}

TEST(AppSenseKeys, TakeOneTo512BytesWithoutControlCharacters) {
    EXPECT_TRUE(valid_app_key("macos:bundle:a"));
    // The limit is inclusive: 512 bytes pass and 513 do not.
    EXPECT_TRUE(valid_app_key(std::string(512, 'k')));
    EXPECT_FALSE(valid_app_key(std::string(513, 'k')));
    EXPECT_FALSE(valid_app_key(""));
    EXPECT_FALSE(valid_app_key("a\tb"));
    // 0x7f is DEL, the ASCII control character that a check for bytes below 0x20 misses.
    EXPECT_FALSE(valid_app_key("a\x7f"));
    // c2 9f encodes U+009F, a control character, and is refused. The two bytes c3 a9 further down
    // encode a letter and pass, so bytes above 0x7f are judged as characters and not one by one.
    EXPECT_FALSE(valid_app_key("a\xc2\x9f"));
    EXPECT_TRUE(valid_app_key("caf\xc3\xa9"));
    // The byte ff cannot occur in UTF-8, so the key is refused as text that does not decode.
    EXPECT_FALSE(valid_app_key("bad \xff"));
}

}  // namespace
}  // namespace wrenfold::app_sense
