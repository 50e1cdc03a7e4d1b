// The hook bridge over a temporary machine: preparing its private folder, the status it
// reports, installing and removing without ever repairing, and the latest stored record.

#include "codex_hook_bridge/codex_hook_bridge.h"

#include "machine.h"
#include "support/row_name.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace wrenfold::codex_hook_bridge {
namespace {

namespace fs = std::filesystem;
using codex_hooks::CodexHookError;
using codex_hooks::debug_text;
using tests::mode_of;
using tests::PrintTo;

// The expectation records the error's text before value() can throw. The config folder must exist
// by now: the ConfigFolderMissing row below shows from_paths failing without it, so callers run
// make_config_dir() first.
CodexHookBridgeState bridge(const Machine& machine) {
    auto made = CodexHookBridgeState::from_paths(machine.executable, machine.codex_home, machine.hooks_dir);
    EXPECT_TRUE(made.has_value()) << (made ? "" : debug_text(made.error()));
    return std::move(made).value();  // throws, failing the test, without a state
}

// The flag is what to_json writes as lifecycleAvailable. It goes with the state: of the statuses
// expected in these tests, configured alone carries true.
constexpr CodexHookBridgeStatus not_configured{"not_configured", false};
constexpr CodexHookBridgeStatus configured{"configured", true};

// Opening the bridge has to end at mode 0700 from either start, so it must tighten a folder that
// is already there as well as create a missing one. Both passes use a fresh Machine, so the second
// does not inherit the first one's folder.
TEST(CodexHookBridgeState, PreparesAPrivateHooksFolderAndLeavesTheCodexHomeAlone) {
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "folder existed with 0755" : "no folder yet");
        Machine machine;
        machine.make_config_dir();
        if (existed) {
            fs::create_directory(machine.hooks_dir);
            // The mode is set in a second step because the one given at creation is cut down by
            // the process's umask, while this call sets exactly 0755.
            fs::permissions(machine.hooks_dir, static_cast<fs::perms>(0755));
        }
        const auto state = bridge(machine);
        EXPECT_EQ(mode_of(machine.hooks_dir), 0700u);
        // Opening must write nothing into the Codex home. Hooks arrive there through install() and
        // not as a side effect of start-up.
        EXPECT_TRUE(fs::is_empty(machine.codex_home));
        EXPECT_EQ(state.store().path(), machine.store);
        // The limit is in milliseconds: 300000 is five minutes.
        EXPECT_EQ(state.store().max_age_ms(), 300000u);
        EXPECT_EQ(state.manager().hooks_config_path(), machine.hooks_json);
    }
}

struct RefusalRow {
    const char* name;
    // The two paths are passed by reference so that a row can replace what from_paths will be
    // given. The machine is const because a row changes the disk under it, not its fields.
    void (*arrange)(const Machine& machine, fs::path& executable, fs::path& hooks_dir);
};

// The first three rows spoil the disk and keep the paths. The last two keep the disk and hand over
// a relative path. All five must end in the same error.
const RefusalRow refusal_rows[] = {
    {"HooksFolderIsASymlink",
     [](const Machine& machine, fs::path&, fs::path&) {
         // The link's target is a real directory, so the refusal can be put down to the link
         // itself and not to a dangling target.
         fs::create_directories(machine.dir.path() / "elsewhere");
         fs::create_directory_symlink(machine.dir.path() / "elsewhere", machine.hooks_dir);
     }},
    {"HooksFolderIsAFile",
     [](const Machine& machine, fs::path&, fs::path&) { tests::write_file(machine.hooks_dir, "", 0600); }},
    {"ConfigFolderMissing", [](const Machine& machine, fs::path&, fs::path&) { fs::remove_all(machine.config_dir); }},
    {"RelativeHooksFolder", [](const Machine&, fs::path&, fs::path& hooks_dir) { hooks_dir = "codex-hooks"; }},
    {"RelativeExecutable", [](const Machine&, fs::path& executable, fs::path&) { executable = "bin/wrenfold"; }},
};

class CodexHookBridgeRefusals : public testing::TestWithParam<RefusalRow> {};

// The row must act before from_paths runs, since opening the bridge is the step being refused. The
// paths are copied into locals first, because a row may overwrite them.
TEST_P(CodexHookBridgeRefusals, FailWithUnsafePath) {
    Machine machine;
    machine.make_config_dir();
    fs::path executable = machine.executable;
    fs::path hooks_dir = machine.hooks_dir;
    GetParam().arrange(machine, executable, hooks_dir);
    auto made = CodexHookBridgeState::from_paths(executable, machine.codex_home, hooks_dir);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), CodexHookError::UnsafePath) << debug_text(made.error());
    // A refused opening must leave the Codex home as empty as it was.
    EXPECT_TRUE(fs::is_empty(machine.codex_home));
}

// The last argument supplies the suffix of each case's name. GoogleTest wants these unique within
// the suite and free of spaces and punctuation, which is why the row names are written as single
// words.
INSTANTIATE_TEST_SUITE_P(Rows, CodexHookBridgeRefusals, testing::ValuesIn(refusal_rows), tests::RowName{});

// A repeated install has to be a true no-op: it reports configured again, and the machine compares
// equal to the snapshot taken after the first one.
TEST(CodexHookBridgeState, InstallsOnceWithAFreshTokenAndASecondInstallChangesNothing) {
    Machine machine;
    machine.make_config_dir();
    const auto state = bridge(machine);
    EXPECT_EQ(state.status(), not_configured);

    auto first = state.install();
    ASSERT_TRUE(first.has_value()) << debug_text(first.error());
    EXPECT_EQ(*first, configured);
    EXPECT_EQ(state.status(), configured);
    const std::string marker = machine.receipt_marker();
    // The marker is 64 lowercase hexadecimal digits, enough for 32 bytes. Both checks are needed:
    // the character search alone would also pass for an empty string.
    EXPECT_EQ(marker.size(), 64u);
    EXPECT_EQ(marker.find_first_not_of("0123456789abcdef"), std::string::npos);
    const auto installed = machine.snapshot();

    auto second = state.install();
    ASSERT_TRUE(second.has_value()) << debug_text(second.error());
    EXPECT_EQ(*second, configured);
    EXPECT_EQ(machine.snapshot(), installed);
}

struct UnfinishedRow {
    const char* name;
    // A pointer to a const member function lets a row name the edit directly. The test applies it
    // to its own Machine with the .* operator.
    void (Machine::*edit)() const;
    CodexHookBridgeStatus status;
    CodexHookError install_error;
};

// The two unfinished states have to stay distinguishable: install() refuses both, but with a
// different error for each.
const UnfinishedRow unfinished_rows[] = {
    {"Drifted", &Machine::make_drifted, {"drifted", false}, CodexHookError::DriftDetected},
    {"Recoverable", &Machine::make_recoverable, {"recoverable", false}, CodexHookError::PersistenceUncertain},
};

class CodexHookBridgeUnfinished : public testing::TestWithParam<UnfinishedRow> {};

// install() must not mend an installation it finds damaged. Drift is left to the user and a
// recoverable state is cleared by remove_codex_hooks(), as the removal tests below show.
TEST_P(CodexHookBridgeUnfinished, InstallRefusesToRepairAndChangesNothing) {
    Machine machine;
    machine.make_config_dir();
    const auto state = bridge(machine);
    // The edits spoil a finished installation, so a successful install has to come first.
    ASSERT_TRUE(state.install().has_value());
    (machine.*GetParam().edit)();
    EXPECT_EQ(state.status(), GetParam().status);
    // Taken after the edit and after the status call, so a difference found later can come only
    // from the refused install.
    const auto before = machine.snapshot();

    auto installed = state.install();
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), GetParam().install_error) << debug_text(installed.error());
    EXPECT_EQ(machine.snapshot(), before);
    // Asking again shows that the refusal did not move the installation into some other state.
    EXPECT_EQ(state.status(), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Rows, CodexHookBridgeUnfinished, testing::ValuesIn(unfinished_rows), tests::RowName{});

// On success the removal returns the resulting status, so the caller needs no second query. Its
// error is already the text for the user, which is why it is printed without debug_text.
TEST(CodexHookBridgeRemove, RemovesAnInstallationAndLeavesNothingBehind) {
    Machine machine;
    machine.make_config_dir();
    const auto state = bridge(machine);
    // Taken once the bridge is open, so that whatever opening does to the disk is not counted
    // against the install and removal that follow.
    const auto fresh = machine.snapshot();
    ASSERT_TRUE(state.install().has_value());
    auto removed = remove_codex_hooks(state);
    ASSERT_TRUE(removed.has_value()) << removed.error();
    EXPECT_EQ(*removed, not_configured);
    EXPECT_EQ(machine.snapshot(), fresh);

    // Nothing to remove: the same answer, nothing touched.
    auto again = remove_codex_hooks(state);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, not_configured);
    EXPECT_EQ(machine.snapshot(), fresh);
}

// This is the way out of a recoverable state: install() refuses it, removal clears it, and then
// install() works again with a new token.
TEST(CodexHookBridgeRemove, ARecoverableInstallationIsClearedAndReinstalledUnderANewToken) {
    Machine machine;
    machine.make_config_dir();
    const auto state = bridge(machine);
    ASSERT_TRUE(state.install().has_value());
    // The marker has to be read now, because the removal deletes the receipt and the reinstall
    // writes another one.
    const std::string first_marker = machine.receipt_marker();
    machine.make_recoverable();

    auto removed = remove_codex_hooks(state);
    ASSERT_TRUE(removed.has_value()) << removed.error();
    EXPECT_EQ(*removed, not_configured);
    EXPECT_FALSE(fs::exists(machine.receipt));

    auto installed = state.install();
    ASSERT_TRUE(installed.has_value()) << debug_text(installed.error());
    EXPECT_EQ(*installed, configured);
    // Equal markers would mean that the old token had survived the removal and been used again.
    EXPECT_NE(machine.receipt_marker(), first_marker);
}

// Removal treats the two damaged states differently: it clears a recoverable one but refuses a
// drifted one, whose files must stay exactly as they are.
TEST(CodexHookBridgeRemove, ADriftedInstallationIsLeftForTheUser) {
    Machine machine;
    machine.make_config_dir();
    const auto state = bridge(machine);
    ASSERT_TRUE(state.install().has_value());
    machine.make_drifted();
    const auto before = machine.snapshot();
    auto removed = remove_codex_hooks(state);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error(), hooks_not_changed_text);
    EXPECT_EQ(machine.snapshot(), before);
}

// Opening succeeds without a Codex home, so a missing home cannot stop start-up. It shows later,
// as an unavailable status and as refusals from install and remove.
TEST(CodexHookBridgeState, WithoutACodexHomeTheStatusIsUnavailableAndNothingIsCreated) {
    Machine machine(/*with_codex_home=*/false);
    machine.make_config_dir();
    const auto state = bridge(machine);
    // The parentheses around the braced value keep the preprocessor from taking its comma as a
    // separator between macro arguments.
    EXPECT_EQ(state.status(), (CodexHookBridgeStatus{"unavailable", false}));
    auto installed = state.install();
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), CodexHookError::UnsafePath) << debug_text(installed.error());
    auto removed = remove_codex_hooks(state);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error(), hooks_not_changed_text);
    EXPECT_FALSE(fs::exists(machine.codex_home));
}

// The result has two layers: the outer one tells whether the read failed, the inner one whether
// there is a record. No event yet is therefore a success that holds nothing.
TEST(CodexHookBridgeLatest, IsNothingBeforeTheFirstEventAndTheStoredRecordAfterIt) {
    Machine machine;
    machine.make_config_dir();
    const auto state = bridge(machine);
    auto before = state.latest_lifecycle();
    ASSERT_TRUE(before.has_value()) << debug_text(before.error());
    EXPECT_FALSE(before->has_value());

    // The same number is passed for both time arguments, and it comes back as observedAtUnixMs in
    // the expected record.
    const std::uint64_t now = 1'700'000'000'000;
    auto stored = state.store().ingest(R"({"hook_event_name":"UserPromptSubmit","session_id":"s1","turn_id":"t1"})",
                                       now, now);
    ASSERT_TRUE(stored.has_value()) << debug_text(stored.error());
    // Far older than the store's window for new events: the read does not judge age.
    auto after = state.latest_lifecycle();
    ASSERT_TRUE(after.has_value()) << debug_text(after.error());
    ASSERT_TRUE(after->has_value());
    // std::get throws if ingest returned another alternative than HookStored, so an event that was
    // not stored fails the test here.
    EXPECT_EQ(**after, std::get<codex_hooks::HookStored>(*stored).record);
    auto value = to_json(**after);
    ASSERT_TRUE(value.has_value());
    // The record that was read, written out again, must match the file byte for byte, so key order
    // and spacing count too.
    EXPECT_EQ(value->dump(), tests::read_file(machine.store));
    // The ids s1 and t1 do not appear in the record; 64-digit keys stand in their place. The
    // prompt event yields the state running.
    EXPECT_EQ(value->dump(),
              R"({"schemaVersion":1,"sessionKey":"36523c77c6c66c517b7bf4d97d6a55330653e2a0c5bed936daafd0a6b31f545a",)"
              R"("turnKey":"e3b2be60cc7f48a839cb6e41028d0dc8fdb32574efa4576ca3e25f2025d15348",)"
              R"("eventType":"UserPromptSubmit","state":"running","observedAtUnixMs":1700000000000})");
}

struct BadStoreRow {
    const char* name;
    // Unlike the refusal rows above, this runs on a bridge that is already open, so it changes the
    // disk and has no paths to replace.
    void (*arrange)(const Machine& machine);
};

// The rows fail for separate reasons: the file's mode, its syntax, a key too many, a directory in
// its place, and the mode of the folder around it.
const BadStoreRow bad_store_rows[] = {
    {"SharedReadable",
     [](const Machine& machine) {
         // The content is a well-formed record, so the mode 0644 is what must cause the failure.
         tests::write_file(
             machine.store,
             R"({"schemaVersion":1,"sessionKey":"36523c77c6c66c517b7bf4d97d6a55330653e2a0c5bed936daafd0a6b31f545a","turnKey":null,"eventType":"SessionStart","state":"idle","observedAtUnixMs":5})",
             0644);
     }},
    {"NotJson", [](const Machine& machine) { tests::write_file(machine.store, "{not json", 0600); }},
    {"UnknownKey",
     [](const Machine& machine) {
         // The mode is 0600 and the record is complete, so the added key extra is what must cause
         // the failure.
         tests::write_file(
             machine.store,
             R"({"schemaVersion":1,"sessionKey":"36523c77c6c66c517b7bf4d97d6a55330653e2a0c5bed936daafd0a6b31f545a","turnKey":null,"eventType":"SessionStart","state":"idle","observedAtUnixMs":5,"extra":1})",
             0600);
     }},
    {"ADirectory", [](const Machine& machine) { fs::create_directory(machine.store); }},
    {"HooksFolderOpenedUp",
     [](const Machine& machine) { fs::permissions(machine.hooks_dir, static_cast<fs::perms>(0777)); }},
};

class CodexHookBridgeBadStore : public testing::TestWithParam<BadStoreRow> {};

TEST_P(CodexHookBridgeBadStore, IsAFailureAndIsNeverRepaired) {
    Machine machine;
    machine.make_config_dir();
    // The bridge has to open before the row acts. Opening sets the hooks folder to 0700, so in the
    // other order it would undo the HooksFolderOpenedUp row.
    const auto state = bridge(machine);
    GetParam().arrange(machine);
    const auto before = machine.snapshot();
    auto latest = state.latest_lifecycle();
    // It must be a failure and not an empty success, or a spoiled store would look like one with
    // no events yet.
    EXPECT_FALSE(latest.has_value());
    EXPECT_EQ(machine.snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(Rows, CodexHookBridgeBadStore, testing::ValuesIn(bad_store_rows), tests::RowName{});

TEST(CodexHookBridgeStatus, KeepsItsTwoKeysInOrder) {
    EXPECT_EQ(to_json(configured).dump(), R"({"state":"configured","lifecycleAvailable":true})");
    // status_object also accepts a failed result: an error turns into the unavailable status and
    // is not passed on, so a status request still has an object to answer with.
    EXPECT_EQ(to_json(status_object(fail(CodexHookError::InvalidReceipt))).dump(),
              R"({"state":"unavailable","lifecycleAvailable":false})");
    EXPECT_EQ(status_object(codex_hooks::CodexHookInstallStatus::Recoverable),
              (CodexHookBridgeStatus{"recoverable", false}));
}

// Eight processes start on a machine with no hooks folder yet, each opening its own bridge as
// start-up does, then configure and remove in turns, all at once. Every opening succeeds. How
// many calls meet a lock held past its patience depends on the machine's speed, so what must
// hold at any speed: a call refused for contention is logged as contention (one line each, in
// that child's standard error), nothing is left half-made, and a removal once the others are done
// leaves exactly a home without hooks.
TEST(CodexHookBridgeContention, EightProcessesAtOnceLeaveNoDriftAndLogEveryRefusalAsContention) {
    constexpr int processes = 8;
    // Five rounds of two calls allow at most 10 refusals in a child, so a count sent as exit
    // status cannot reach the codes from 98 up.
    constexpr int rounds = 5;
    Machine machine;
    machine.make_config_dir();
    // The last comparison is with this snapshot, taken before a hooks folder exists, although the
    // folder is there by then. It can hold only if a snapshot does not count the bare folder.
    const auto fresh = machine.snapshot();
    const tests::TempDir logs;
    // The pipe is a starting gate and carries no data: a read on it blocks until the last copy of
    // the write end is closed.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const fs::path log = logs.path() / std::to_string(p);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child must close its own copy of the write end, or its read would never see the end
        // of the file. It leaves through _exit so that destructors and exit handlers copied from
        // the parent do not run in it.
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(gate[1]);
            if (!std::freopen(log.c_str(), "w", stderr)) ::_exit(99);
            char byte = 0;
            // Every child leaves the gate together, when the parent closes its end.
            while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {}
            // Called directly and not through bridge(), because a failed expectation in a child
            // would not reach the parent's test result. The exit status carries the error instead.
            auto state = CodexHookBridgeState::from_paths(machine.executable, machine.codex_home, machine.hooks_dir);
            if (!state) ::_exit(100 + static_cast<int>(state.error()));
            int refused = 0;
            for (int round = 0; round < rounds; ++round) {
                if (auto installed = state->install(); !installed) {
                    // Only contention may refuse: nothing another process does is drift.
                    if (installed.error() != CodexHookError::StoreBusy) ::_exit(98);
                    ++refused;
                }
                // The removal's error is a text without a kind, so it is counted unsorted. The
                // parent still notices a refusal that was not contention, because the log would
                // then hold fewer lines than the count.
                if (!remove_codex_hooks(*state)) ++refused;
            }
            // _exit does not flush stdio buffers, so lines still held there would be missing from
            // the log.
            std::fflush(stderr);
            ::_exit(refused);
        }
        children.push_back(child);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (int p = 0; p < processes; ++p) {
        SCOPED_TRACE("process " + std::to_string(p));
        int status = 0;
        // Waiting in starting order is enough: a child that ended earlier keeps its status until
        // it is collected.
        ASSERT_EQ(::waitpid(children[static_cast<std::size_t>(p)], &status, 0), children[static_cast<std::size_t>(p)]);
        ASSERT_TRUE(WIFEXITED(status));
        const int refused = WEXITSTATUS(status);
        const std::string logged = tests::read_file(logs.path() / std::to_string(p));
        // This comes before the line count, because from 98 up the status is a failure code and
        // not a number of refusals.
        ASSERT_LT(refused, 98) << "98: refused for something other than contention; 99: no log; 100 and more: "
                                  "the opening failed\n"
                               << logged;
        std::size_t contention_lines = 0;
        // Occurrences of the phrase are counted, one per refusal: a child that exits with 3 must
        // have logged it three times.
        for (std::size_t at = logged.find("held by another process"); at != std::string::npos;
             at = logged.find("held by another process", at + 1)) {
            ++contention_lines;
        }
        EXPECT_EQ(contention_lines, static_cast<std::size_t>(refused)) << logged;
    }
    const auto state = bridge(machine);
    const auto left = state.status();
    // Both results are legitimate. If the final removal was refused for contention, an
    // installation stays behind, but it has to be a whole one.
    EXPECT_TRUE(left == configured || left == not_configured) << left.state;
    ASSERT_TRUE(remove_codex_hooks(state));
    EXPECT_EQ(state.status(), not_configured);
    EXPECT_EQ(mode_of(machine.hooks_dir), 0700u);
    EXPECT_EQ(machine.snapshot(), fresh);
}

}  // namespace
}  // namespace wrenfold::codex_hook_bridge
