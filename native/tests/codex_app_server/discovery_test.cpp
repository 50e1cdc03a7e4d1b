/*
 * Tests how a `codex` executable is looked up, judged by owner and mode, held to two pinned
 * versions and then given a command line and environment for its app-server. Most cases are table
 * rows: a row builds files in its own temporary folder, a parameterised test runs the function on
 * them, and the row's remaining fields hold the outcome. The executables are small shell scripts
 * that leave traces on disk, so a test can tell from the files afterwards whether something ran,
 * with which arguments and with which variables. The sections follow the order of a real launch,
 * from lookup through trust and version to the child's environment and PATH. Tests that change the
 * working directory share it with the whole process and put it back before they return.
 */
#include "codex_app_server/discovery.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/row_name.h"
#include "support/temp_dir.h"

namespace wrenfold::codex_app_server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tests::PrintTo;
using tests::read_file;
using tests::TempDir;
using tests::write_file;

// Serves as both user and group id in the chown rows. Those rows run as the super-user, so this id
// differs from the test's own and the file counts as someone else's.
constexpr uid_t nobody = 65534;

// A stand-in for `codex`: records every run's arguments, leaves a marker when it is asked for
// the app-server, and otherwise runs `body`.
std::string stand_in(const fs::path& folder, std::string_view body) {
    // The log line comes first, so a run that asks for the app-server is recorded before the
    // script exits. The spaces around `$*` let the pattern match `app-server` as a whole word even
    // when it is the first or last argument. On such a run `body` is not reached. The folder is
    // put between single quotes, so its path must not contain one.
    std::string script = "#!/bin/sh\n";
    script += "printf '%s\\n' \"$*\" >> '" + (folder / "runs.log").string() + "'\n";
    script += "case \" $* \" in *\" app-server \"*) : > '" + (folder / "app-server-started").string() +
              "'; exit 0 ;; esac\n";
    script += body;
    script += "\n";
    return script;
}

fs::path write_stand_in(const fs::path& path, std::string_view body, mode_t mode = 0755) {
    write_file(path, stand_in(path.parent_path(), body), mode);
    return path;
}

bool app_server_started(const fs::path& folder) { return fs::exists(folder / "app-server-started"); }

// Gives one entry per run, with the arguments joined by spaces. A log that does not exist leaves
// the stream failed and the result empty, which the tests read as "was not run".
std::vector<std::string> runs(const fs::path& folder) {
    std::vector<std::string> lines;
    std::ifstream in(folder / "runs.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Rows that depend on what comes after the fixed install locations cannot hold on a machine
// that has Codex installed in one of them.
bool fixed_location_present() {
    for (const char* fixed : {"/Applications/Codex.app/Contents/Resources/codex", "/opt/homebrew/bin/codex",
                              "/usr/local/bin/codex", "/usr/bin/codex"}) {
        // With an error code, a location that cannot be examined counts as absent instead of
        // throwing out of the test.
        std::error_code error;
        if (fs::is_regular_file(fixed, error)) return true;
    }
    return false;
}

// Runs `body` with the working directory set to `folder`, restoring it afterwards.
template <typename Body>
auto in_directory(const fs::path& folder, Body body) {
    // The working directory belongs to the process, so nothing else may depend on it while `body`
    // runs.
    const auto previous = fs::current_path();
    fs::current_path(folder);
    // The destructor runs after the result of `body` has been made, and also when `body` throws.
    // Callers declare their TempDir before the call, so the process has left that folder by the
    // time the TempDir is destroyed.
    struct Restore {
        fs::path path;
        ~Restore() { fs::current_path(path); }
    } restore{previous};
    return body();
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. With `{T}` as `/tmp/x`, `{T}/a:{T}/b` becomes `/tmp/x/a:/tmp/x/b`, the second
// search starting at index 6. `from` must not be empty, since an empty match is found at each
// position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// Discovery order

struct DiscoveryRow {
    const char* name;
    std::vector<std::string> files;  // stand-ins to create, relative to the temp folder
    std::vector<std::string> directories;  // folders to create (a folder named codex is no candidate)
    // Unset means that the variable is missing from the environment, which differs from a variable
    // set to an empty string. The next two fields work the same way.
    std::optional<std::string> home;  // "{T}" is the temp folder
    std::optional<std::string> local_app_data;
    std::optional<std::string> path;
    std::string expected;  // relative to the temp folder, or the bare "codex"
    // Set on rows whose outcome is decided after the fixed install locations have been tried. The
    // row answered from HOME leaves it false and runs on any machine.
    bool needs_no_fixed_location;
};

class DiscoveryOrder : public testing::TestWithParam<DiscoveryRow> {};

TEST_P(DiscoveryOrder, FindsTheFirstCandidateInOrder) {
    const auto& row = GetParam();
    if (row.needs_no_fixed_location && fixed_location_present()) {
        GTEST_SKIP() << "Codex is installed in a fixed location, which comes before PATH";
    }
    TempDir temp;
    for (const auto& file : row.files) write_stand_in(temp.path() / file, "echo 'codex-cli 0.144.6'");
    for (const auto& directory : row.directories) fs::create_directories(temp.path() / directory);
    Environment environment;
    const auto fill = [&](const char* name, const std::optional<std::string>& value) {
        // An unset value must not touch the map, because `environment[name]` alone would create an
        // empty entry.
        if (value) environment[name] = replace_all(*value, "{T}", temp.path().string());
    };
    fill("HOME", row.home);
    fill("LOCALAPPDATA", row.local_app_data);
    fill("PATH", row.path);

    // The working directory holds stand-ins too, so a relative entry would find one.
    const auto found = in_directory(temp.path(), [&] { return discover_codex_executable(environment); });
    // The bare name is kept relative on purpose: it is the answer when nothing was found, not a
    // file in the temporary folder.
    const fs::path expected = row.expected == "codex" ? fs::path("codex") : temp.path() / row.expected;
    EXPECT_EQ(found, expected);
}

// In the row `rel::.:{T}/b:` the entries are `rel`, an empty one, `.`, `{T}/b` and another empty
// one. The working directory holds both `codex` and `rel/codex`, so using one of the first three
// would give a wrong hit instead of `b/codex`. The last row does the same with `.` and expects the
// bare name although `codex` lies in the working directory.
INSTANTIATE_TEST_SUITE_P(
    Rows, DiscoveryOrder,
    testing::Values(
        DiscoveryRow{"home_local_bin_before_path",
                     {"home/.local/bin/codex", "a/codex"},
                     {},
                     "{T}/home",
                     {},
                     "{T}/a",
                     "home/.local/bin/codex",
                     false},
        DiscoveryRow{
            "path_entries_in_order", {"a/codex", "b/codex"}, {}, "{T}/nohome", {}, "{T}/a:{T}/b", "a/codex", true},
        DiscoveryRow{
            "path_entry_without_codex_passed_over", {"b/codex"}, {"a"}, {}, {}, "{T}/a:{T}/b", "b/codex", true},
        DiscoveryRow{
            "folder_named_codex_is_no_candidate", {"b/codex"}, {"a/codex"}, {}, {}, "{T}/a:{T}/b", "b/codex", true},
        DiscoveryRow{"relative_and_empty_path_entries_skipped",
                     {"codex", "rel/codex", "b/codex"},
                     {},
                     {},
                     {},
                     "rel::.:{T}/b:",
                     "b/codex",
                     true},
        DiscoveryRow{
            "relative_home_skipped", {"home/.local/bin/codex", "b/codex"}, {}, "home", {}, "{T}/b", "b/codex", true},
        DiscoveryRow{"local_app_data_before_path",
                     {"lad/Programs/OpenAI/Codex/bin/codex.exe", "b/codex"},
                     {},
                     {},
                     "{T}/lad",
                     "{T}/b",
                     "lad/Programs/OpenAI/Codex/bin/codex.exe",
                     true},
        DiscoveryRow{"nothing_found_gives_bare_name", {"codex"}, {"a"}, "{T}/nohome", {}, "{T}/a:.", "codex", true}),
    tests::RowName{});

// A link is returned as found; the trust test resolves it.
TEST(Discovery, SymlinkCandidateIsReturnedUncanonicalised) {
    TempDir temp;
    const auto target = write_stand_in(temp.path() / "real/codex", "echo 'codex-cli 0.144.6'");
    fs::create_directories(temp.path() / "home/.local/bin");
    fs::create_symlink(target, temp.path() / "home/.local/bin/codex");
    const Environment environment{{"HOME", (temp.path() / "home").string()}};
    const auto found = discover_codex_executable(environment);
    EXPECT_EQ(found, temp.path() / "home/.local/bin/codex");
    // `target` is compared as it was built, without canonicalising, so this line relies on the
    // temporary folder's own path containing no links.
    EXPECT_EQ(trusted_codex_executable(found), target);
}

// ---------------------------------------------------------------------------------------------
// Trust test

struct TrustRow {
    const char* name;
    // Returns the path to hand to the trust test, which for the link rows is the link and not the
    // file behind it.
    std::function<fs::path(const fs::path&)> make;  // builds the candidate in the folder
    bool trusted;
    // Marks rows that give a file away with `chown`; they are skipped unless the effective user is
    // the super-user.
    bool needs_root;
};

class Trust : public testing::TestWithParam<TrustRow> {};

TEST_P(Trust, AppliesOwnerAndModeToTheResolvedFile) {
    const auto& row = GetParam();
    if (row.needs_root && geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs the super-user";
    TempDir temp;
    const auto candidate = row.make(temp.path());
    const auto trusted = trusted_codex_executable(candidate);
    if (row.trusted) {
        ASSERT_TRUE(trusted.has_value());
        // The result is the resolved path, so for a link it names the target. Running that path
        // afterwards does not go through the link again.
        EXPECT_EQ(*trusted, fs::canonical(candidate));
        EXPECT_TRUE(trusted->is_absolute());
    } else {
        // The streamed part is evaluated only when the expectation fails, and then there is a
        // value, so the dereference does not touch an empty result.
        EXPECT_FALSE(trusted.has_value()) << *trusted;
    }
}

// The write bits for group and others decide the outcome: 0755 and 0700 have neither, 0775 has the
// group bit 020 and 0757 has the bit 002 for others.
fs::path script_with_mode(const fs::path& folder, mode_t mode) {
    return write_stand_in(folder / "bin/codex", "echo 'codex-cli 0.144.6'", mode);
}

// The prefix makes googletest register these as `Rows/Trust`, so they do not clash with the plain
// test of the suite `Trust` further down, which has a different fixture.
INSTANTIATE_TEST_SUITE_P(
    Rows, Trust,
    testing::Values(TrustRow{"owned_by_us_0755", [](const fs::path& folder) { return script_with_mode(folder, 0755); },
                             true, false},
                    TrustRow{"owned_by_us_0700", [](const fs::path& folder) { return script_with_mode(folder, 0700); },
                             true, false},
                    TrustRow{"symlink_to_trusted_file",
                             [](const fs::path& folder) {
                                 // Linux reports mode 0777 for a link itself, so a check that
                                 // looked at the link instead of its target would refuse this row.
                                 const auto target = script_with_mode(folder, 0755);
                                 fs::create_symlink(target, folder / "link");
                                 return folder / "link";
                             },
                             true, false},
                    TrustRow{"group_writable_0775",
                             [](const fs::path& folder) { return script_with_mode(folder, 0775); }, false, false},
                    TrustRow{"other_writable_0757",
                             [](const fs::path& folder) { return script_with_mode(folder, 0757); }, false, false},
                    TrustRow{"symlink_to_group_writable_file",
                             [](const fs::path& folder) {
                                 // The counterpart of the accepted link: the path handed over
                                 // differs in nothing but the mode of the file behind it.
                                 const auto target = script_with_mode(folder, 0775);
                                 fs::create_symlink(target, folder / "link");
                                 return folder / "link";
                             },
                             false, false},
                    TrustRow{"dangling_symlink",
                             [](const fs::path& folder) {
                                 // The link exists but its target does not, so resolving it fails,
                                 // and the outcome must be a refusal and not an exception.
                                 fs::create_symlink(folder / "missing", folder / "link");
                                 return folder / "link";
                             },
                             false, false},
                    TrustRow{"missing_file", [](const fs::path& folder) { return folder / "missing"; }, false, false},
                    TrustRow{"directory",
                             [](const fs::path& folder) {
                                 // A new folder is normally ours and not writable by others, so it
                                 // has to be refused for not being a regular file.
                                 fs::create_directories(folder / "codex");
                                 return folder / "codex";
                             },
                             false, false},
                    TrustRow{"symlink_to_directory",
                             [](const fs::path& folder) {
                                 fs::create_directories(folder / "dir");
                                 fs::create_symlink(folder / "dir", folder / "link");
                                 return folder / "link";
                             },
                             false, false},
                    TrustRow{"owned_by_another_user",
                             [](const fs::path& folder) {
                                 const auto file = script_with_mode(folder, 0755);
                                 // A failed `chown` would leave a file that is ours with mode
                                 // 0755, which is trusted. Throwing reports the broken setup
                                 // instead of a misleading result.
                                 if (chown(file.c_str(), nobody, nobody) != 0) throw std::runtime_error("chown");
                                 return file;
                             },
                             false, true},
                    TrustRow{"symlink_to_file_of_another_user",
                             [](const fs::path& folder) {
                                 const auto file = script_with_mode(folder, 0755);
                                 if (chown(file.c_str(), nobody, nobody) != 0) throw std::runtime_error("chown");
                                 // The link is made by the test and stays its own, while the file
                                 // belongs to the other user. The row thus shows that the owner of
                                 // the target counts.
                                 fs::create_symlink(file, folder / "link");
                                 return folder / "link";
                             },
                             false, true}),
    tests::RowName{});

TEST(Trust, RelativePathIsNeverTrustedEvenWhenTheWorkingDirectoryHoldsIt) {
    TempDir temp;
    // The file would pass on owner and mode, so the refusals below come from the relative path
    // alone. `./codex` is tried too, because it has a parent folder and the bare name has none.
    write_stand_in(temp.path() / "codex", "echo 'codex-cli 0.144.6'");
    in_directory(temp.path(), [] {
        EXPECT_FALSE(trusted_codex_executable("codex").has_value());
        EXPECT_FALSE(trusted_codex_executable("./codex").has_value());
        return 0;
    });
}

// ---------------------------------------------------------------------------------------------
// Version pin

struct VersionRow {
    const char* name;
    std::string body;  // the stand-in's behaviour for --version
    // When this is unset the row expects `error`. When it is set, `error` is not looked at and the
    // rows leave it at `{}`.
    std::optional<std::string> version;
    CodexAppServerError error;
    std::chrono::milliseconds timeout;
};

class VersionPin : public testing::TestWithParam<VersionRow> {};

// A refused row fails inside `prepare_app_server_launch`, before there is a command to start. An
// accepted row yields a command that this test does not start, so the marker must be missing in
// both cases.
TEST_P(VersionPin, AcceptsOnlyThePinnedVersionsAndNeverStartsTheAppServerOtherwise) {
    const auto& row = GetParam();
    TempDir temp;
    const auto codex = write_stand_in(temp.path() / "bin/codex", row.body);
    const Environment parent{{"PATH", "/usr/bin:/bin"}};

    auto launch = prepare_app_server_launch(codex, row.timeout, parent, CredentialsStore::Default, std::nullopt,
                                            std::nullopt);

    if (row.version) {
        ASSERT_TRUE(launch.has_value()) << display_text(launch.error());
        EXPECT_EQ(launch->version, *row.version);
        EXPECT_EQ(verify_codex_executable_version(codex, row.timeout, parent).value_or("refused"), *row.version);
    } else {
        ASSERT_FALSE(launch.has_value());
        EXPECT_EQ(launch.error(), row.error);
    }
    EXPECT_FALSE(app_server_started(temp.path() / "bin"));
    // The whole argument list of a run is one line, so equality also rules out further arguments
    // beside `--version`.
    for (const auto& run : runs(temp.path() / "bin")) EXPECT_EQ(run, "--version");
}

// Builds a command whose output is `total` bytes long, line feed included. The version line takes
// 18 bytes, so a total of 100 gives 82 spaces and then the line. `total` must be at least 18, or
// the unsigned subtraction wraps round.
std::string spaces_then_version(std::size_t total) {
    const std::string line = "codex-cli 0.144.6\n";
    return "head -c " + std::to_string(total - line.size()) + " /dev/zero | tr '\\000' ' '; printf '" +
           "codex-cli 0.144.6\\n'";
}

// The two rows at the bound print the same text once trimmed and differ by one space, so the limit
// applies to the raw output. 0.144.5 lies between two accepted versions and is refused, which
// makes the pin a set and not a range. `endless_output` must fail as Protocol, so the size limit
// has to end it before the 5 s are over. The hanging rows use `exec`, so that the sleeping program
// is the child itself and not a child of the shell.
INSTANTIATE_TEST_SUITE_P(
    Rows, VersionPin,
    testing::Values(
        VersionRow{"pinned_0_144_6", "printf 'codex-cli 0.144.6\\n'", "0.144.6", {}, 5s},
        VersionRow{"pinned_0_144_4", "printf 'codex-cli 0.144.4\\n'", "0.144.4", {}, 5s},
        VersionRow{"no_line_feed", "printf 'codex-cli 0.144.6'", "0.144.6", {}, 5s},
        VersionRow{"white_space_around", "printf '  codex-cli 0.144.6 \\r\\n\\n'", "0.144.6", {}, 5s},
        VersionRow{"standard_error_ignored", "echo noise >&2; echo 'codex-cli 0.144.6'", "0.144.6", {}, 5s},
        VersionRow{
            "standard_input_is_empty", "if read line; then exit 9; fi; echo 'codex-cli 0.144.6'", "0.144.6", {}, 5s},
        VersionRow{"output_at_the_bound", spaces_then_version(max_version_output_bytes), "0.144.6", {}, 5s},
        VersionRow{"output_past_the_bound",
                   spaces_then_version(max_version_output_bytes + 1),
                   {},
                   CodexAppServerError::Protocol,
                   5s},
        VersionRow{"later_patch", "echo 'codex-cli 0.144.7'", {}, CodexAppServerError::Protocol, 5s},
        VersionRow{"between_the_pins", "echo 'codex-cli 0.144.5'", {}, CodexAppServerError::Protocol, 5s},
        VersionRow{"two_spaces", "echo 'codex-cli  0.144.6'", {}, CodexAppServerError::Protocol, 5s},
        VersionRow{"suffix", "echo 'codex-cli 0.144.6-alpha.1'", {}, CodexAppServerError::Protocol, 5s},
        VersionRow{"trailing_word", "echo 'codex-cli 0.144.6 (build)'", {}, CodexAppServerError::Protocol, 5s},
        VersionRow{"other_first_word", "echo 'codex 0.144.6'", {}, CodexAppServerError::Protocol, 5s},
        VersionRow{
            "two_lines", "echo 'codex-cli 0.144.6'; echo 'codex-cli 0.144.6'", {}, CodexAppServerError::Protocol, 5s},
        VersionRow{"empty", "exit 0", {}, CodexAppServerError::Protocol, 5s},
        VersionRow{"invalid_utf8", "printf 'codex-cli 0.144.6\\n\\377\\n'", {}, CodexAppServerError::Protocol, 5s},
        VersionRow{"failed_exit", "echo 'codex-cli 0.144.6'; exit 3", {}, CodexAppServerError::Protocol, 5s},
        VersionRow{"killed_by_signal", "echo 'codex-cli 0.144.6'; kill -9 $$", {}, CodexAppServerError::Protocol, 5s},
        VersionRow{"endless_output", "exec yes 'codex-cli 0.144.6'", {}, CodexAppServerError::Protocol, 5s},
        VersionRow{"never_exits", "exec sleep 30", {}, CodexAppServerError::Timeout, 300ms},
        VersionRow{
            "prints_then_hangs", "echo 'codex-cli 0.144.6'; exec sleep 30", {}, CodexAppServerError::Timeout, 300ms}),
    tests::RowName{});

bool process_gone(pid_t pid) {
    // A killed process reparented to init may linger as a zombie for a moment.
    return tests::eventually([&] {
        // A file that cannot be opened means the process has been reaped. If it vanishes between
        // opening and reading, the line stays empty, no bracket is found and the next poll
        // decides.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        if (!stat) return true;
        std::string line;
        std::getline(stat, line);
        // The program name stands in brackets and may contain brackets itself, so the last one is
        // searched for. The state letter follows after one space: in `412 (sleep) Z 1` the bracket
        // is at index 10 and the state at index 12.
        const auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    });
}

// The shell ends at once with a valid version line, but its `sleep` inherited the output pipe, so
// the end of the output does not arrive within 300 ms. The check must therefore report Timeout,
// and ending just the shell, which has already exited, would leave the `sleep` running.
TEST(VersionPin, ProgramsTheCheckStartedAreEndedWithIt) {
    TempDir temp;
    // The launcher exits at once but leaves a program of its own holding the output open, as a
    // Node launcher does with the real binary.
    const auto pid_file = temp.path() / "background.pid";
    const auto codex = write_stand_in(temp.path() / "bin/codex",
                                      "sleep 30 & echo $! > '" + pid_file.string() + "'; echo 'codex-cli 0.144.6'");
    const auto result = verify_codex_executable_version(codex, 300ms, Environment{{"PATH", "/usr/bin:/bin"}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CodexAppServerError::Timeout);
    const auto background = static_cast<pid_t>(std::stol(read_file(pid_file)));
    EXPECT_TRUE(process_gone(background));
}

// ---------------------------------------------------------------------------------------------
// Discovery, trust and pin together

struct CurrentRow {
    const char* name;
    mode_t mode;
    std::string body;
    bool in_working_directory_only;  // the stand-in sits only where a relative lookup would find it
    std::optional<CodexAppServerError> error;
    // Tells the two kinds of refusal apart: a wrong version can be known only by running the file,
    // while an untrusted one must be refused with an empty log.
    bool ever_runs;
};

class CurrentExecutable : public testing::TestWithParam<CurrentRow> {};

TEST_P(CurrentExecutable, RunsNothingUntrusted) {
    const auto& row = GetParam();
    // The other rows are answered from HOME, ahead of the fixed locations, so they need no skip.
    if (row.in_working_directory_only && fixed_location_present()) {
        GTEST_SKIP() << "Codex is installed in a fixed location";
    }
    TempDir temp;
    // In the working-directory row HOME points to a folder that does not exist, and `codex` lies
    // where the PATH entry `.` would lead. The lookup then ends at the bare name, which the trust
    // test refuses as relative.
    const fs::path folder = row.in_working_directory_only ? temp.path() : temp.path() / "home/.local/bin";
    const auto codex = write_stand_in(folder / "codex", row.body, row.mode);
    const Environment environment{{"HOME", (temp.path() / "home").string()}, {"PATH", ".:/nonexistent"}};

    const auto result = in_directory(temp.path(), [&] { return trusted_current_codex_executable(environment); });
    if (row.error) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), *row.error);
    } else {
        ASSERT_TRUE(result.has_value()) << display_text(result.error());
        EXPECT_EQ(*result, fs::canonical(codex));
    }
    // The row with mode 0644 belongs here as well: the file is ours and not writable by others,
    // but without an execute bit the system will not start it, so no line is logged.
    EXPECT_EQ(!runs(folder).empty(), row.ever_runs);
    EXPECT_FALSE(app_server_started(folder));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CurrentExecutable,
    testing::Values(CurrentRow{"trusted_and_pinned", 0755, "echo 'codex-cli 0.144.4'", false, {}, true},
                    CurrentRow{"group_writable_never_run", 0775, "echo 'codex-cli 0.144.6'", false,
                               CodexAppServerError::Launch, false},
                    CurrentRow{"not_executable_cannot_start", 0644, "echo 'codex-cli 0.144.6'", false,
                               CodexAppServerError::Launch, false},
                    CurrentRow{"wrong_version", 0755, "echo 'codex-cli 0.145.0'", false, CodexAppServerError::Protocol,
                               true},
                    CurrentRow{"working_directory_never_trusted", 0755, "echo 'codex-cli 0.144.6'", true,
                               CodexAppServerError::Launch, false}),
    tests::RowName{});

// ---------------------------------------------------------------------------------------------
// The child's environment and command line

Environment hostile_parent() {
    // Holds variables that must not reach the child beside `KEEP_ME` and `PATH`, which must. The
    // two homes have recognisable values, so a test can tell the parent's from the profile's.
    Environment parent{{"PATH", "/usr/bin:/bin"},
                       {"KEEP_ME", "kept"},
                       {"CODEX_HOME", "/parent/codex-home"},
                       {"CODEX_SQLITE_HOME", "/parent/sqlite-home"}};
    for (const auto name : runtime_injection_variables) parent[std::string(name)] = "injected";
    // `try_emplace` keeps values that are already there. CODEX_SQLITE_HOME, which the command test
    // below treats as one of these names, thus keeps its path from above.
    for (const auto name : credential_variables) parent.try_emplace(std::string(name), "secret");
    return parent;
}

// Reads the output of `env`. The split is at the first `=`, so `A=b=c` gives `A` with the value
// `b=c`. A line without `=`, such as the rest of a value with a line feed in it, is dropped.
Environment read_environment_dump(const fs::path& file) {
    Environment environment;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) environment[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return environment;
}

TEST(ChildEnvironment, VersionCheckSeesNoInjectionOrCredentialVariables) {
    TempDir temp;
    const auto dump = temp.path() / "env.txt";
    const auto codex = write_stand_in(temp.path() / "bin/codex",
                                      "env > '" + dump.string() + "'; echo 'codex-cli 0.144.6'");
    ASSERT_TRUE(verify_codex_executable_version(codex, 5s, hostile_parent()).has_value());

    const auto seen = read_environment_dump(dump);
    // Names are looked up one by one and the whole map is not compared, because the shell may add
    // variables of its own, such as `PWD`.
    for (const auto name : runtime_injection_variables) EXPECT_FALSE(seen.contains(name)) << name;
    for (const auto name : credential_variables) EXPECT_FALSE(seen.contains(name)) << name;
    EXPECT_EQ(seen.at("KEEP_ME"), "kept");
    // The folder of the executable goes in front of the inherited entries, here `{temp}/bin`
    // before `/usr/bin:/bin`.
    EXPECT_EQ(seen.at("PATH"), (temp.path() / "bin").string() + ":/usr/bin:/bin");
}

struct AppServerRow {
    const char* name;
    CredentialsStore store;
    // Relative to the temporary folder, as is the next field. Unset means that the child must not
    // have the variable, even though the parent does.
    std::optional<std::string> codex_home;
    std::optional<std::string> sqlite_home;
    std::vector<std::string> arguments;
};

class AppServerCommand : public testing::TestWithParam<AppServerRow> {};

TEST_P(AppServerCommand, StartsWithTheProfilesHomesAndNothingOfTheParents) {
    const auto& row = GetParam();
    TempDir temp;
    const auto dump = temp.path() / "env.txt";
    const auto args = temp.path() / "args.txt";
    // When asked for the app-server, the stand-in reports what it got instead of serving.
    const auto codex = temp.path() / "bin/codex";
    write_file(codex,
               "#!/bin/sh\n"
               "if [ \"$1\" = --version ]; then echo 'codex-cli 0.144.6'; exit 0; fi\n"
               "env > '" +
                   dump.string() +
                   "'\n"
                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                   args.string() + "'\n",
               0755);
    // The return type is spelled out because the two returns have different types. The folders are
    // not created, so preparing the launch must not need them to exist.
    const auto home = [&](const std::optional<std::string>& value) -> std::optional<fs::path> {
        if (!value) return std::nullopt;
        return temp.path() / *value;
    };

    auto launch = prepare_app_server_launch(codex, 5s, hostile_parent(), row.store, home(row.codex_home),
                                            home(row.sqlite_home));
    ASSERT_TRUE(launch.has_value()) << display_text(launch.error());
    // The command must name the path that was passed in, and its arguments must be those that
    // `app_server_arguments` gives for the same store.
    EXPECT_EQ(launch->command.program(), codex);
    EXPECT_EQ(launch->command.arguments(), row.arguments);
    EXPECT_EQ(app_server_arguments(row.store), row.arguments);

    auto child = ChildProcess::start(launch->command, ChildInput::Pipe);
    ASSERT_TRUE(child.has_value());
    // What the stand-in saw is on disk once it has exited.
    Result<std::optional<ChildExit>, common::ChildError> exit = std::optional<ChildExit>();
    // `exit` has three states: an error, a success without a value while the child still runs, and
    // a success with its exit. Polling ends on the first or the last, so an error does not use up
    // the whole wait, and the two assertions after it tell them apart.
    EXPECT_TRUE(tests::eventually([&] {
        exit = child->poll_exit();
        return !exit || exit->has_value();
    }));
    ASSERT_TRUE(exit.has_value());
    ASSERT_TRUE(exit->has_value());
    EXPECT_TRUE((*exit)->success());

    std::vector<std::string> seen_arguments;
    std::istringstream lines(read_file(args));
    for (std::string line; std::getline(lines, line);) seen_arguments.push_back(line);
    // Both lists keep their order, so this also shows that the `-c` override comes before
    // `app-server`.
    EXPECT_EQ(seen_arguments, row.arguments);

    const auto seen = read_environment_dump(dump);
    for (const auto name : runtime_injection_variables) EXPECT_FALSE(seen.contains(name)) << name;
    for (const auto name : credential_variables) {
        // This name is removed from the parent's variables but may be set again from the profile,
        // so its presence is no mistake here and it is checked separately below.
        if (name != "CODEX_SQLITE_HOME") {
            EXPECT_FALSE(seen.contains(name)) << name;
        }
    }
    // The parent sets both homes, so a row without one shows that the parent's value was dropped.
    // `codex_home_only` expects the profile's CODEX_HOME and no CODEX_SQLITE_HOME.
    EXPECT_EQ(seen.contains("CODEX_HOME"), row.codex_home.has_value());
    if (row.codex_home) {
        EXPECT_EQ(seen.at("CODEX_HOME"), (temp.path() / *row.codex_home).string());
    }
    EXPECT_EQ(seen.contains("CODEX_SQLITE_HOME"), row.sqlite_home.has_value());
    if (row.sqlite_home) {
        EXPECT_EQ(seen.at("CODEX_SQLITE_HOME"), (temp.path() / *row.sqlite_home).string());
    }
    EXPECT_EQ(seen.at("KEEP_ME"), "kept");
    EXPECT_EQ(seen.at("PATH"), (temp.path() / "bin").string() + ":/usr/bin:/bin");
}

// The store alone changes the arguments and the homes alone change the environment. The quotes
// round `file` are part of the argument, because no shell stands between the command and the child
// to strip them.
INSTANTIATE_TEST_SUITE_P(
    Rows, AppServerCommand,
    testing::Values(
        AppServerRow{"default_store_no_homes", CredentialsStore::Default, {}, {}, {"app-server", "--stdio"}},
        AppServerRow{"forced_file_store_both_homes",
                     CredentialsStore::ForceFile,
                     "profile/codex",
                     "profile/sqlite",
                     {"-c", "cli_auth_credentials_store=\"file\"", "app-server", "--stdio"}},
        AppServerRow{"codex_home_only", CredentialsStore::Default, "profile/codex", {}, {"app-server", "--stdio"}},
        AppServerRow{"sqlite_home_only",
                     CredentialsStore::ForceFile,
                     {},
                     "profile/sqlite",
                     {"-c", "cli_auth_credentials_store=\"file\"", "app-server", "--stdio"}}),
    tests::RowName{});

TEST(ChildEnvironment, HomeWithNulByteIsRefused) {
    ChildCommand command("/usr/bin/codex", {});
    // The length 4 is needed: without it the string would end at the NUL byte and be a plain `/a`.
    // Environment entries are NUL-terminated, so a child would see the path cut to `/a`, a
    // different folder.
    const auto result = set_codex_homes(command, fs::path(std::string("/a\0b", 4)), std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CodexAppServerError::RejectedInput);
}

// ---------------------------------------------------------------------------------------------
// PATH around the executable

struct RuntimePathRow {
    const char* name;
    // May return a path that does not exist, as the row without a parent folder does.
    std::function<fs::path(const fs::path&)> make;  // returns the executable
    std::optional<std::string> inherited;
    std::optional<std::string> expected;  // "{T}" is the temp folder; nothing means Launch
};

class RuntimePath : public testing::TestWithParam<RuntimePathRow> {};

TEST_P(RuntimePath, PutsTheExecutablesRuntimeFirst) {
    const auto& row = GetParam();
    TempDir temp;
    const auto executable = row.make(temp.path());
    Environment environment;
    // Without an inherited PATH the result must have no trailing colon, because an empty entry
    // means the working directory to a POSIX lookup.
    if (row.inherited) environment["PATH"] = *row.inherited;
    ChildCommand command(executable, environment);
    const auto result = install_executable_runtime_path(command, executable);
    if (!row.expected) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), CodexAppServerError::Launch);
        // A refused row has no expected PATH, so the comparison below must not be reached.
        return;
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(command.variable("PATH"), replace_all(*row.expected, "{T}", temp.path().string()));
}

// The line feed is part of the rule under test. One row below cuts it off and expects the script
// not to count as a Node script.
constexpr std::string_view node_line = "#!/usr/bin/env node\n";

// A launcher deep enough below the temporary folder that the search gives up before it could
// reach a `node` of the machine's own: the script, 5 folders of the package, then x7 up to x1.
constexpr std::string_view deep_package = "x1/x2/x3/x4/x5/x6/x7/prefix/lib/node_modules/pkg/bin/codex.js";

// `node` is a path relative to `folder`, and `node_mode` decides whether it passes the trust test.
// The launcher keeps its place, so the rows vary just how far up the `node` lies and whether it is
// trusted.
fs::path node_package(const fs::path& folder, std::string_view node, mode_t node_mode) {
    write_file(folder / node, "#!/bin/sh\n", node_mode);
    write_file(folder / deep_package, std::string(node_line) + "// launcher\n", 0755);
    return folder / deep_package;
}

// A macro because the expected strings are joined from adjacent literals, which a `string_view`
// constant cannot take part in. It must stay equal to the folder of `deep_package`.
#define PACKAGE_BIN "x1/x2/x3/x4/x5/x6/x7/prefix/lib/node_modules/pkg/bin"

// Counting upwards, the script is path 1, `bin` 2, `pkg` 3, `node_modules` 4, `lib` 5, `prefix` 6,
// `x7` 7 and so on to `x2` 12 and `x1` 13. A `node` under `x1/x2/bin` is therefore the furthest
// one found, and one under `x1/bin` is out of reach. A folder named `a:b` is refused as Launch,
// since PATH has no way to quote a colon and would read it as two entries.
INSTANTIATE_TEST_SUITE_P(
    Rows, RuntimePath,
    testing::Values(RuntimePathRow{"native_program_then_inherited",
                                   [](const fs::path& folder) { return write_stand_in(folder / "bin/codex", ""); },
                                   "/usr/bin:/bin", "{T}/bin:/usr/bin:/bin"},
                    RuntimePathRow{"no_inherited_path",
                                   [](const fs::path& folder) { return write_stand_in(folder / "bin/codex", ""); },
                                   std::nullopt, "{T}/bin"},
                    RuntimePathRow{"node_script_finds_trusted_node",
                                   [](const fs::path& folder) {
                                       return node_package(folder, "x1/x2/x3/x4/x5/x6/x7/prefix/bin/node", 0755);
                                   },
                                   "/usr/bin", "{T}/x1/x2/x3/x4/x5/x6/x7/prefix/bin:{T}/" PACKAGE_BIN ":/usr/bin"},
                    RuntimePathRow{"untrusted_node_is_ignored",
                                   [](const fs::path& folder) {
                                       // The same place as in the row before, but writable by the
                                       // group. The script still starts with its own folder first,
                                       // and just the entry for `node` is missing.
                                       return node_package(folder, "x1/x2/x3/x4/x5/x6/x7/prefix/bin/node", 0775);
                                   },
                                   "/usr/bin", "{T}/" PACKAGE_BIN ":/usr/bin"},
                    RuntimePathRow{"node_at_the_twelfth_path_found",
                                   [](const fs::path& folder) { return node_package(folder, "x1/x2/bin/node", 0755); },
                                   std::nullopt, "{T}/x1/x2/bin:{T}/" PACKAGE_BIN},
                    RuntimePathRow{"node_at_the_thirteenth_path_not_searched",
                                   [](const fs::path& folder) { return node_package(folder, "x1/bin/node", 0755); },
                                   std::nullopt, "{T}/" PACKAGE_BIN},
                    RuntimePathRow{"node_beside_script_listed_once",
                                   [](const fs::path& folder) {
                                       // The folder of `node` and the folder of the script are the
                                       // same, so it must appear once and not twice.
                                       write_file(folder / "pkg/bin/node", "#!/bin/sh\n", 0755);
                                       write_file(folder / "pkg/bin/codex.js", std::string(node_line), 0755);
                                       return folder / "pkg/bin/codex.js";
                                   },
                                   std::nullopt, "{T}/pkg/bin"},
                    RuntimePathRow{"first_line_without_line_feed_is_no_node_script",
                                   [](const fs::path& folder) {
                                       write_file(folder / "pkg/bin/node", "#!/bin/sh\n", 0755);
                                       // The script lies one folder below the `node`, so taking it
                                       // for a Node script would put `{T}/pkg/bin` in front. Side
                                       // by side, both outcomes would give the same PATH and the
                                       // row would prove nothing.
                                       write_file(folder / "pkg/bin/sub/codex.js",
                                                  node_line.substr(0, node_line.size() - 1), 0755);
                                       return folder / "pkg/bin/sub/codex.js";
                                   },
                                   std::nullopt, "{T}/pkg/bin/sub"},
                    RuntimePathRow{"separator_in_directory",
                                   [](const fs::path& folder) { return write_stand_in(folder / "a:b/codex", ""); },
                                   "/usr/bin", std::nullopt},
                    RuntimePathRow{"no_parent_directory", [](const fs::path&) { return fs::path("codex"); }, "/usr/bin",
                                   std::nullopt}),
    tests::RowName{});

// ---------------------------------------------------------------------------------------------
// The version inside a user agent

TEST(PrimaryProductVersion, TakesTheWordAfterTheFirstSlash) {
    struct Case {
        std::string_view agent;
        std::optional<std::string_view> version;
    };
    // White space after the slash is skipped and the word runs to the next white space, so `a/b/c
    // d` gives `b/c` with the second slash kept. Without a slash, or with nothing but white space
    // behind it, there is no version, which differs from an empty one.
    const Case cases[] = {
        {"codex_cli_rs/0.144.6 (Debian 12; x86_64) xterm", "0.144.6"},
        {"codex_cli_rs/0.144.4", "0.144.4"},
        {"name/ \t 0.1\nmore", "0.1"},
        {"a/b/c d", "b/c"},
        {"no slash at all", std::nullopt},
        {"name/", std::nullopt},
        {"name/   \r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        // Adds the agent string to a failure message, since the loop runs all cases through the
        // same line.
        SCOPED_TRACE(std::string(c.agent));
        EXPECT_EQ(primary_product_version(c.agent), c.version);
    }
}

}  // namespace
}  // namespace wrenfold::codex_app_server
