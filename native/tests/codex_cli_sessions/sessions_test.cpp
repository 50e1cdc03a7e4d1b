// Launching, proving, stopping and moving real sessions: the fake Codex in sessions of a private
// tmux server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "codex_cli_sessions/launch.h"
#include "codex_cli_sessions/move.h"
#include "codex_cli_sessions/ownership.h"
#include "codex_cli_sessions/session_fixture.h"
#include "platform/processes.h"
#include "support/clocks.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace wrenfold::codex_cli_sessions {
namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Launching

using Launch = SessionFixture;

// The launch is checked from three sides: the receipt on disk, the log the fake writes in its
// home, and the live process that observe_receipt looks up. The receipt's pid ties them together,
// so a receipt for the wrong process fails even if its other fields are right.
TEST_F(Launch, RunsCodexInASessionOfThePrivateServerProvesItAndRecordsIt) {
    ASSERT_TRUE(
        launch_resume_with_options(registry(), path("project"), thread_one, path("codex-a"), path("sqlite-a"), true));
    const auto loaded = receipts();
    ASSERT_EQ(loaded.rejected, 0U);
    ASSERT_EQ(loaded.receipts.size(), 1U);
    const auto& receipt = loaded.receipts[0];
    EXPECT_TRUE(valid_session_id(receipt.session_id));
    EXPECT_TRUE(receipt.tty.starts_with("/dev/pts/")) << receipt.tty;
    EXPECT_GE(receipt.terminal_window_id, 1U);
    EXPECT_EQ(receipt.terminal_tab_index, 1U);
    // The pane's process leads its own process group and stays that process when it becomes Codex.
    // A Codex forked off by a wrapper shell would sit in the wrapper's group, and the two numbers
    // would differ.
    EXPECT_EQ(receipt.pid, receipt.process_group_id);
    EXPECT_EQ(receipt.cwd, path("project"));
    EXPECT_EQ(receipt.codex_home, path("codex-a"));
    EXPECT_EQ(receipt.sqlite_home, path("sqlite-a"));
    EXPECT_EQ(receipt.resume_thread_id, thread_one);
    EXPECT_TRUE(receipt.yolo);
    struct stat status {};
    // lstat looks at the name itself, so a symbolic link in the receipt's place would show its own
    // mode and fail. The mask 07777 drops the file type and keeps the special bits: 0100600 &
    // 07777 is 0600.
    ASSERT_EQ(::lstat((registry().root() / (receipt.session_id + ".json")).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600U);

    // The process became Codex in place: same id, with the arguments it was given.
    ASSERT_TRUE(session_started("codex-a", receipt.pid));
    // One session has run under this home, so the first line of its log is that session's start. A
    // line without "argv" would give a JSON null here, whose size of 0 stops the test at the next
    // check.
    const auto argv = session_log("codex-a").front()["argv"];
    ASSERT_GE(argv.size(), 4U);
    // The arguments are read from the end, so the test says nothing of what stands before
    // "--yolo". Four of them (program, "--yolo", "resume", thread) keep size - 3 inside the array.
    EXPECT_EQ(argv[argv.size() - 3], "--yolo");
    EXPECT_EQ(argv[argv.size() - 2], "resume");
    EXPECT_EQ(argv[argv.size() - 1], thread_one);
    EXPECT_EQ(classify_ownership(receipt, observe_receipt(receipt)), ReceiptOwnership::Owned);
    EXPECT_TRUE(wait_for_committed_resume(receipt));
}

// A folder name goes through tmux, a shell and a window title on its way to the session, and each
// of these has its own syntax for running or expanding text.
TEST_F(Launch, PathsAndTitlesReachTheSessionAsTheyAreAndAreNeverRun) {
    // The name holds both kinds of quote, both spellings of shell command substitution and two
    // tmux formats: #{...} is replaced by a value and #(...) runs a shell command. Whichever of
    // them ran would leave a file called "injected". There is no "/" in it, so it is one folder.
    const auto odd = path("project") / "it's \"$(touch injected)\" `touch injected` #{session_name} #(touch injected)";
    std::filesystem::create_directories(odd);
    ASSERT_TRUE(launch_resume_with_options(registry(), odd, thread_one, path("codex-a"), path("sqlite-a"), false));
    const auto receipt = receipts().receipts.at(0);
    EXPECT_EQ(receipt.cwd, odd);
    ASSERT_TRUE(session_started("codex-a", receipt.pid));
    // The kernel's own link tells where the process really is; the receipt's cwd above tells just
    // what was recorded.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(receipt.pid) + "/cwd"), odd);

    common::ChildCommand names(m_layer.tmux, m_layer.environment);
    // With -a the windows of every session on the server are listed, one name a line. Comparing
    // the whole output therefore also proves that there is exactly one window, and that
    // "#{session_name}" stayed in its title as plain text.
    for (const auto& argument : {std::string("-S"), m_layer.socket().string(), std::string("list-windows"),
                                 std::string("-a"), std::string("-F"), std::string("#{window_name}")}) {
        names.add_argument(argument);
    }
    const auto listed = common::run_captured(names, 10s, 65536);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->output, terminal_title(odd) + "\n");
    // "touch injected" names a relative path, so the file would land in the working folder of
    // whichever process ran it. The likely ones are each looked at.
    for (const auto& folder : {path("project"), odd, m_temp.path()}) {
        EXPECT_FALSE(std::filesystem::exists(folder / "injected")) << folder;
    }
}

TEST_F(Launch, RefusesAThreadAlreadyOpenAndReopensItOnceItsSessionHasEnded) {
    ASSERT_TRUE(
        launch_resume_with_options(registry(), path("project"), thread_one, path("codex-a"), path("sqlite-a"), false));
    const auto first = receipts().receipts.at(0);
    ASSERT_TRUE(session_started("codex-a", first.pid));

    // The first session is still running, so the same thread must be refused, and the refusal must
    // leave the registry with its one receipt.
    auto again = launch_resume_with_options(registry(), path("project"), thread_one, path("codex-a"), path("sqlite-a"),
                                            false);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), CodexCliSessionError::RelaunchIncomplete);
    EXPECT_EQ(receipts().receipts.size(), 1U);

    // Threads are compared byte for byte: the same id in capitals is another thread.
    std::string upper = thread_one;
    // toupper is undefined for negative values other than EOF, which a plain char may hold, hence
    // the step through unsigned char. The result ends in "AAAA" where thread_one ends in "aaaa",
    // and is still accepted as a thread id.
    for (auto& character : upper) character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
    ASSERT_TRUE(
        launch_resume_with_options(registry(), path("project"), upper, path("codex-a"), path("sqlite-a"), false));
    EXPECT_EQ(receipts().receipts.size(), 2U);

    // terminate_owned gets a receipt and no registry, so it can end the process but has no
    // registry to tidy. Clearing out the ended session's receipt falls to the next launch of its
    // thread.
    ASSERT_TRUE(terminate_owned(first));
    EXPECT_FALSE(platform::process_exists(first.pid));
    EXPECT_EQ(classify_ownership(first, observe_receipt(first)), ReceiptOwnership::Exited);
    ASSERT_TRUE(
        launch_resume_with_options(registry(), path("project"), thread_one, path("codex-a"), path("sqlite-a"), false));
    const auto after = receipts().receipts;
    // Two receipts, not three: the one for the thread in capitals and the one just made. The
    // launch dropped the receipt of the ended session, as the loop below confirms by its id.
    ASSERT_EQ(after.size(), 2U);
    for (const auto& receipt : after) EXPECT_NE(receipt.session_id, first.session_id);
}

TEST_F(Launch, RefusesBadInputAndUnverifiableStateBeforeOpeningAnything) {
    // The link leads to a folder that exists and would be accepted by its own name, so the refusal
    // below can come from the link alone.
    std::filesystem::create_directory_symlink(path("project"), path("project-link"));
    struct Case {
        const char* name;
        std::string thread;
        std::filesystem::path directory;
        CodexCliSessionError error;
    };
    // Each case has one thing wrong and the rest valid. The first id is thread_one with its four
    // hyphens taken out, so its digits are right and its form is not.
    const Case cases[] = {
        {"thread id without hyphens", "0199a3b211117000800000000000aaaa", path("project"),
         CodexCliSessionError::RegistryUnavailable},
        {"missing directory", thread_one, path("absent"), CodexCliSessionError::RegistryUnavailable},
        {"directory reached by a link", thread_one, path("project-link"), CodexCliSessionError::RegistryUnavailable},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        auto launched = launch_resume_with_options(registry(), item.directory, item.thread, path("codex-a"),
                                                   path("sqlite-a"), false);
        ASSERT_FALSE(launched.has_value());
        EXPECT_EQ(launched.error(), item.error);
    }
    // A receipt file that breaks the rules leaves every session alone.
    wrenfold::tests::write_file(registry().root() / (std::string(64, 'a') + ".json"), "{}", 0600);
    auto launched = launch_resume_with_options(registry(), path("project"), thread_one, path("codex-a"),
                                               path("sqlite-a"), false);
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error(), CodexCliSessionError::OwnershipUnverified);
    // tmux makes its socket when the server starts. With no socket there, none of the launches
    // above got as far as starting one.
    EXPECT_FALSE(std::filesystem::exists(m_layer.socket()));
}

TEST_F(Launch, ASessionThatCannotEnterItsFolderIsNeverProvenOrRecorded) {
    // Past the folder checks, as a caller holding the lock would launch it.
    auto guard = registry().lock().acquire();
    ASSERT_TRUE(guard.has_value());
    // launch_and_register is called directly because launch_resume_with_options would refuse the
    // absent folder first. The last argument is the predecessor to wait for; here there is none.
    auto launched = launch_and_register(registry(), path("gone"), path("codex-a"), path("sqlite-a"), thread_one, false,
                                        std::nullopt);
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error(), CodexCliSessionError::ProcessUnverified);
    EXPECT_TRUE(receipts().receipts.empty());
    // The fake writes its log as it starts, and session_log gives an empty list for a log that is
    // not there. Empty therefore means that Codex was not run in some other folder instead.
    EXPECT_TRUE(session_log("codex-a").empty());
}

TEST_F(Launch, OpensATerminalWindowAttachedToTheSessionWhenThereIsOne) {
    const auto recorded = path("emulator-arguments");
    const auto emulator = path("emulator");
    wrenfold::tests::write_file(emulator, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + recorded.string() + "'\n", 0755);
    m_layer.emulator = platform::TerminalEmulator{emulator};
    // A second registry is opened over the same root with the layer that names the emulator.
    // receipts() reads from that root, so it finds what this registry records.
    auto with_window = CodexCliSessionRegistry::from_root(registry().root(), m_layer);
    ASSERT_TRUE(with_window.has_value());
    auto window = launch_resume_with_options(*with_window, path("project"), thread_one, path("codex-a"),
                                             path("sqlite-a"), false);
    ASSERT_TRUE(window.has_value());
    EXPECT_TRUE(window->opened);
    const auto session = receipts().receipts.at(0).session_id;
    // The emulator runs on its own, after the launch has returned.
    std::string arguments;
    EXPECT_TRUE(wrenfold::tests::eventually([&] {
        // The shell creates the output file before printf writes to it, so the file can exist and
        // still be empty. The wait is for content, not for the file.
        if (std::filesystem::exists(recorded)) arguments = wrenfold::tests::read_file(recorded);
        return !arguments.empty();
    }));
    // The session is named "codex-" and the first 32 of the 64 characters of its id. The "=" in
    // front makes tmux match the name exactly; without it tmux would also take a session whose
    // name merely begins that way.
    EXPECT_EQ(arguments, "-e\n" + m_layer.tmux.string() + "\n-S\n" + m_layer.socket().string() +
                             "\nattach-session\n-t\n=codex-" + session.substr(0, 32) + "\n");
}

// The session and its window succeed or fail apart: a launch without a window is still a success,
// with opened set to false and a command to attach by hand.
TEST_F(Launch, WithoutAWindowTheSessionRunsAndTheAnswerSaysHowToAttachToIt) {
    struct Case {
        const char* name;
        std::optional<std::string> emulator_script;  // none: no emulator at all
        bool opened;
    };
    // An emulator's early end is judged by its exit status: 0 counts as a window handed to another
    // process, anything else as no window. One that is still running counts as opened.
    const Case cases[] = {
        {"no terminal emulator", std::nullopt, false},
        {"an emulator that fails at once", "echo 'cannot open display' >&2; exit 1", false},
        {"an emulator that hands the window over and ends", "exit 0", true},
        {"an emulator that keeps its window", "exec sleep 2", true},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // Each case changes its own copy of the layer. Set on m_layer, an emulator would still be
        // there for a later case that wants none.
        auto layer = m_layer;
        if (item.emulator_script) {
            const auto emulator = path("emulator");
            wrenfold::tests::write_file(emulator, "#!/bin/sh\n" + *item.emulator_script + "\n", 0755);
            layer.emulator = platform::TerminalEmulator{emulator};
        }
        auto registry_here = CodexCliSessionRegistry::from_root(registry().root(), layer);
        ASSERT_TRUE(registry_here.has_value());
        auto window = launch_resume_with_options(*registry_here, path("project"), thread_one, path("codex-a"),
                                                 path("sqlite-a"), false);
        ASSERT_TRUE(window.has_value()) << debug_text(window.error());
        EXPECT_EQ(window->opened, item.opened);

        // The session runs either way, and the command names it in words a shell reads back: the
        // socket under "~/", since the test's home holds it.
        const auto session = "codex-" + receipts().receipts.at(0).session_id.substr(0, 32);
        EXPECT_EQ(window->attach_command, "tmux -S ~/config/codex-cli-terminal/server attach-session -t " + session);
        std::string probe = window->attach_command;
        // The command is tried out with has-session in place of attach-session. It takes the same
        // socket and target and answers by its exit status, while attaching would need a terminal.
        // The spaces in the search keep it to the whole word.
        probe.replace(probe.find(" attach-session "), std::string(" attach-session ").size(), " has-session ");
        // The shell gets the layer's environment, where HOME is the temporary folder, so
        // "~/config/..." leads to this test's socket and not to one in the real home.
        common::ChildCommand shell("/bin/sh", m_layer.environment);
        shell.add_argument("-c");
        shell.add_argument(probe);
        auto ran = common::run_captured(shell, 10s, 65536);
        ASSERT_TRUE(ran.has_value());
        EXPECT_TRUE(ran->exit.success()) << probe;

        // Each case ends its session and takes its receipt away, so that the next can open the
        // same thread and find its own receipt at index 0.
        ASSERT_TRUE(terminate_owned(receipts().receipts.at(0)));
        ASSERT_TRUE(CodexCliSessionRegistry::remove_receipt(registry().root(), receipts().receipts.at(0).session_id));
    }
}

TEST_F(Launch, ALauncherThatHangsFailsOrAnswersWrongLeavesNoReceipt) {
    struct Case {
        const char* name;
        const char* script;
        CodexCliSessionError error;
    };
    // The three ways to fail are told apart: no answer in time and a failing exit are both a
    // failed launch, while an exit of 0 with the wrong words is an invalid receipt.
    const Case cases[] = {
        {"hangs past its bound", "sleep 30", CodexCliSessionError::TerminalLaunchFailed},
        {"fails", "echo no server >&2; exit 1", CodexCliSessionError::TerminalLaunchFailed},
        {"answers another line", "echo 'session made'", CodexCliSessionError::InvalidTerminalReceipt},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const auto launcher = path("launcher");
        wrenfold::tests::write_file(launcher, std::string("#!/bin/sh\n") + item.script + "\n", 0755);
        auto layer = m_layer;
        // The script stands in for the tmux program itself, so whatever the launch asks of tmux
        // gets this answer. TearDown still uses the real one, since m_layer is untouched.
        layer.tmux = launcher;
        // The script that hangs sleeps for 30 s, a hundred times this bound, so the case passes
        // quickly and cannot pass because the sleep ended.
        layer.launcher_timeout = 300ms;
        auto bounded = CodexCliSessionRegistry::from_root(registry().root(), layer);
        ASSERT_TRUE(bounded.has_value());
        auto launched = launch_resume_with_options(*bounded, path("project"), thread_one, path("codex-a"),
                                                   path("sqlite-a"), false);
        ASSERT_FALSE(launched.has_value());
        EXPECT_EQ(launched.error(), item.error);
        EXPECT_TRUE(receipts().receipts.empty());
        // A rejected count of 0 matters as much as the empty list: a half-written receipt would be
        // counted here, and would block later launches with OwnershipUnverified.
        EXPECT_EQ(receipts().rejected, 0U);
    }
    // Nothing the failed launches left behind stands in the way of one through the real server.
    ASSERT_TRUE(
        launch_resume_with_options(registry(), path("project"), thread_one, path("codex-a"), path("sqlite-a"), false));
    EXPECT_EQ(receipts().receipts.size(), 1U);
}

TEST(TerminalReply, AcceptsOnlyTheFourFieldLine) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    // The fields are tag, window, tab and tty, parted by tab characters. Both numbers start at 1
    // and may carry a plus sign but no minus, and 4294967296 is 2^32, one more than 32 bits hold.
    // White space is dropped around the line, while a further field after the tty is refused.
    const Case cases[] = {
        {"plain", "VELLUMGATE_TERMINAL_V1\t3\t1\t/dev/pts/4", true},
        {"white space around it", "  VELLUMGATE_TERMINAL_V1\t3\t1\t/dev/ttys004\n", true},
        {"plus signs", "VELLUMGATE_TERMINAL_V1\t+3\t+1\t/dev/pts/4", true},
        {"fifth field", "VELLUMGATE_TERMINAL_V1\t3\t1\t/dev/pts/4\tx", false},
        {"window 0", "VELLUMGATE_TERMINAL_V1\t0\t1\t/dev/pts/4", false},
        {"tab 0", "VELLUMGATE_TERMINAL_V1\t3\t0\t/dev/pts/4", false},
        {"tab beyond 32 bits", "VELLUMGATE_TERMINAL_V1\t3\t4294967296\t/dev/pts/4", false},
        {"hyphen in the tty", "VELLUMGATE_TERMINAL_V1\t3\t1\t/dev/tty-s4", false},
        {"other tag", "VELLUMGATE_TERMINAL_V2\t3\t1\t/dev/pts/4", false},
        {"sign and nothing", "VELLUMGATE_TERMINAL_V1\t+\t1\t/dev/pts/4", false},
        {"minus", "VELLUMGATE_TERMINAL_V1\t-3\t1\t/dev/pts/4", false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const auto parsed = parse_terminal_receipt(item.text);
        EXPECT_EQ(parsed.has_value(), item.accepted);
        if (!parsed) {
            EXPECT_EQ(parsed.error(), CodexCliSessionError::InvalidTerminalReceipt);
        }
    }
    // The window number has 64 bits where the tab has 32: 18446744073709551615 is 2^64 - 1, the
    // largest that fits, and must come through unchanged.
    EXPECT_EQ(parse_terminal_receipt("VELLUMGATE_TERMINAL_V1\t18446744073709551615\t7\t/dev/pts/12").value(),
              (TerminalReceipt{18446744073709551615ULL, 7, "/dev/pts/12"}));
}

TEST(TerminalTitle, NamesTheFolderOrTheProject) {
    EXPECT_EQ(terminal_title("/home/me/wrenfold"), "Codex \u2014 wrenfold");
    // The root has no last component to name, so the fixed word takes its place.
    EXPECT_EQ(terminal_title("/"), "Codex \u2014 Project");
    // The byte 0xff cannot occur in UTF-8, so this folder's name cannot be shown as text and the
    // title falls back in the same way.
    EXPECT_EQ(terminal_title("/home/me/\xff"), "Codex \u2014 Project");
}

// ---------------------------------------------------------------------------------------------
// Proof and stopping

using Ownership = SessionFixture;

TEST_F(Ownership, ClassifiesRealProcessesAndSignalsOnlyTheProvenOne) {
    ASSERT_TRUE(
        launch_resume_with_options(registry(), path("project"), thread_one, path("codex-a"), path("sqlite-a"), false));
    const auto owned = receipts().receipts.at(0);
    ASSERT_TRUE(session_started("codex-a", owned.pid));

    // The copies below each differ from the true receipt in one field. This one keeps the pid and
    // changes the start signature, which is how a pid given to a later process would look.
    auto reused = owned;
    reused.process_start_signature = "1 00000000-0000-0000-0000-000000000000";
    auto other_session = owned;
    other_session.session_id = std::string(64, 'b');
    auto other_home = owned;
    other_home.codex_home = path("codex-a") / "";  // a trailing "/" is another text
    struct Case {
        const char* name;
        // The receipt is held by reference, so the copies above have to outlive the array.
        const CodexCliSessionReceipt& receipt;
        ReceiptOwnership ownership;
    };
    // Reused and Unverified lead to different ends. A different start proves that the recorded
    // process is gone, while a mismatch in session id or home proves nothing, so such a process
    // must be left alone.
    const Case cases[] = {
        {"the session itself", owned, ReceiptOwnership::Owned},
        {"its id with another start", reused, ReceiptOwnership::Reused},
        {"another session's id", other_session, ReceiptOwnership::Unverified},
        {"another home", other_home, ReceiptOwnership::Unverified},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(classify_ownership(item.receipt, observe_receipt(item.receipt)), item.ownership);
    }

    // Both ways of stopping must refuse an unproven receipt with the same error, although its pid
    // is that of a live session they could have signalled.
    for (const auto* unproven : {&other_session, &other_home}) {
        auto stopped = terminate_owned(*unproven);
        ASSERT_FALSE(stopped.has_value());
        EXPECT_EQ(stopped.error(), CodexCliSessionError::OwnershipUnverified);
        auto confirmed = stop_or_confirm_exited(*unproven);
        ASSERT_FALSE(confirmed.has_value());
        EXPECT_EQ(confirmed.error(), CodexCliSessionError::OwnershipUnverified);
    }
    EXPECT_TRUE(stop_or_confirm_exited(reused));  // nothing to stop: the id is someone else's
    // Still alive after four refusals and one success that had nothing to stop: none of the five
    // calls signalled the pid they share.
    EXPECT_TRUE(platform::process_exists(owned.pid));

    ASSERT_TRUE(stop_or_confirm_exited(owned));
    EXPECT_FALSE(platform::process_exists(owned.pid));
    // The last line of the log says that the session ended on request. A process killed by SIGKILL
    // could not have written it.
    EXPECT_EQ(session_log("codex-a").back().value("terminated", false), true);
    EXPECT_EQ(classify_ownership(owned, observe_receipt(owned)), ReceiptOwnership::Exited);
    // Stopping a session that has already ended succeeds, so a caller may ask again after a
    // partial failure.
    EXPECT_TRUE(stop_or_confirm_exited(owned));
}

TEST_F(Ownership, ASessionThatIgnoresSigtermIsReportedAndLeftRunning) {
    // The setting goes into the home before the launch, so that the fake can find it when it
    // starts.
    ignore_sigterm_in("codex-a");
    ASSERT_TRUE(
        launch_resume_with_options(registry(), path("project"), thread_one, path("codex-a"), path("sqlite-a"), false));
    const auto owned = receipts().receipts.at(0);
    ASSERT_TRUE(session_started("codex-a", owned.pid));
    const auto started = Clock::now();
    auto stopped = terminate_owned(owned);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), CodexCliSessionError::TerminationFailed);
    // The whole wait has to pass before the failure is reported, so a session that is slow to stop
    // gets its full time. The check below shows that no SIGKILL follows.
    EXPECT_GE(Clock::now() - started, termination_wait);
    EXPECT_EQ(classify_ownership(owned, observe_receipt(owned)), ReceiptOwnership::Owned);
}

TEST_F(Ownership, AReplacementCountsOnlyOnceItHasBecomeCodexBehindItsPredecessor) {
    // The predecessor: any live process of ours.
    const pid_t predecessor = ::fork();
    // A failed fork gives -1, and kill with -1 would signal every process the user may signal, so
    // the test must stop here.
    ASSERT_GE(predecessor, 0);
    if (predecessor == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto guard = registry().lock().acquire();
    ASSERT_TRUE(guard.has_value());
    // With a predecessor given, the pane first runs a wrapper that waits for that process to end
    // and then becomes Codex. The call returns while the wrapper is still waiting.
    auto waiting = launch_and_register(registry(), path("project"), path("codex-b"), path("sqlite-b"), thread_two, true,
                                       predecessor);
    ASSERT_TRUE(waiting.has_value()) << debug_text(waiting.error());
    // Proven while it is still the wait wrapper, but not yet the committed resume.
    EXPECT_EQ(classify_ownership(*waiting, observe_receipt(*waiting)), ReceiptOwnership::Owned);
    // The wait runs to its bound, since the predecessor is alive and the wrapper cannot move on.
    // The empty log confirms that Codex has not started behind its back.
    auto early = wait_for_committed_resume(*waiting);
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error(), CodexCliSessionError::RelaunchIncomplete);
    EXPECT_TRUE(session_log("codex-b").empty());

    // A predecessor that has ended counts as gone while it is still unreaped: a terminal server
    // can be late to wait for its panes.
    ::kill(predecessor, SIGKILL);
    // The killed child remains a zombie until waitpid at the end of the test. kill with signal 0
    // would still find it, so process_exists has to tell a zombie from a running process.
    ASSERT_TRUE(wrenfold::tests::eventually([&] { return !platform::process_exists(predecessor); }));
    EXPECT_TRUE(wait_for_committed_resume(*waiting));
    // The pid is the one recorded for the wrapper: it turned into Codex in place, so the receipt
    // written earlier still holds.
    EXPECT_TRUE(session_started("codex-b", waiting->pid));
    int status = 0;
    ::waitpid(predecessor, &status, 0);
}

TEST_F(Ownership, EveryWaitTakesWhatALateLookShows) {
    // Each reading of this clock comes 6 s after the one before, more than any wait's bound: every
    // look at a session seems to take that long, as reading /proc can on a loaded machine.
    constexpr auto slow_look = 6s;

    // The terminal's process, looked for once it is there to be found.
    const std::string session_id(64, 'c');
    // launch_terminal is given the layer and no registry, so this session has no receipt, and the
    // later launch in this test finds its own at index 0.
    auto terminal = launch_terminal(m_layer, path("project"), path("codex-a"), path("sqlite-a"), session_id,
                                    std::string(thread_one), false, std::nullopt);
    ASSERT_TRUE(terminal.has_value()) << debug_text(terminal.error());
    // Found first by the real clock, the process is certain to be there for the stepped wait
    // below. A failure there can then come only from how that wait treats time.
    ASSERT_TRUE(wrenfold::tests::eventually(
        [&] { return wait_for_owned_process(*terminal, path("codex-a"), path("sqlite-a"), session_id).has_value(); }));
    const wrenfold::tests::SteppingSteadyClock proving(slow_look);
    // By the second reading of this clock the bound has passed. The wait succeeds if it takes the
    // result of a look it has made, and fails if it checks the time first and throws that result
    // away.
    EXPECT_TRUE(wait_for_owned_process(*terminal, path("codex-a"), path("sqlite-a"), session_id, proving));

    ASSERT_TRUE(
        launch_resume_with_options(registry(), path("project"), thread_two, path("codex-a"), path("sqlite-a"), false));
    const auto owned = receipts().receipts.at(0);
    ASSERT_TRUE(session_started("codex-a", owned.pid));
    // Codex already, and still Codex however long the looks between take.
    const wrenfold::tests::SteppingSteadyClock resuming(slow_look);
    EXPECT_TRUE(wait_for_committed_resume(owned, resuming));
    // It ends while the time is read after the signal, and the look after that finds it gone.
    const wrenfold::tests::SteppingSteadyClock stopping(
        slow_look, [&] { (void)wrenfold::tests::eventually([&] { return !platform::process_exists(owned.pid); }); });
    // The function given to the clock holds a reading back until the process has gone. The time is
    // then up and the session has ended as well, and terminate_owned must look once more instead
    // of reporting TerminationFailed from the clock.
    EXPECT_TRUE(terminate_owned(owned, stopping));
    EXPECT_FALSE(platform::process_exists(owned.pid));

    // The bound still ends the wait for a replacement that never became Codex.
    const pid_t predecessor = ::fork();
    ASSERT_GE(predecessor, 0);
    // The child asks to be killed when its parent ends, a setting that lasts through exec, so the
    // sleep does not outlive a test that stops early. If exec fails, _exit leaves without running
    // the test program's own cleanup in the child.
    if (predecessor == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto guard = registry().lock().acquire();
    ASSERT_TRUE(guard.has_value());
    auto waiting = launch_and_register(registry(), path("project"), path("codex-b"), path("sqlite-b"), thread_one,
                                       false, predecessor);
    ASSERT_TRUE(waiting.has_value()) << debug_text(waiting.error());
    const wrenfold::tests::SteppingSteadyClock behind(slow_look);
    // The counterpart of the waits above: here the late look shows the wrapper and not Codex, so
    // the passed bound must end the wait with a refusal.
    auto refused = wait_for_committed_resume(*waiting, behind);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), CodexCliSessionError::RelaunchIncomplete);
    ::kill(predecessor, SIGKILL);
    int status = 0;
    ::waitpid(predecessor, &status, 0);
}

TEST(CommittedResume, IsCodexWithTheThreadLastAndNoWrapper) {
    CodexCliSessionReceipt receipt;
    receipt.resume_thread_id = thread_one;
    // Only the executable and the arguments are filled in, the two things these cases vary.
    auto identity = [](std::string executable, std::vector<std::string> arguments) {
        platform::ProcessIdentity value;
        value.executable = std::move(executable);
        value.arguments = std::move(arguments);
        return value;
    };
    struct Case {
        const char* name;
        bool yolo;
        platform::ProcessIdentity identity;
        bool committed;
    };
    const std::string codex = "/home/me/.local/bin/codex";
    // The arguments must end in "resume" and the thread, with "--yolo" directly before "resume"
    // when the receipt asks for it and nowhere when it does not. The wrapper's own arguments also
    // end in "resume" and the thread, so the executable has to be judged too; in the next shell
    // case the first argument hides the shell and the executable shows it.
    const Case cases[] = {
        {"resume", false, identity(codex, {codex, "resume", thread_one}), true},
        {"yolo resume", true, identity(codex, {codex, "--yolo", "resume", thread_one}), true},
        {"yolo elsewhere without yolo", false, identity(codex, {codex, "--yolo", "x", "resume", thread_one}), false},
        {"yolo not right before resume", true, identity(codex, {codex, "--yolo", "x", "resume", thread_one}), false},
        {"no yolo when asked", true, identity(codex, {codex, "resume", thread_one}), false},
        {"another thread", false, identity(codex, {codex, "resume", thread_two}), false},
        {"the wait wrapper", false,
         identity("/usr/bin/dash", {"/bin/sh", "-c", "script", "vellumgate-wait", "1234", codex, "resume", thread_one}),
         false},
        {"a shell by its resolved name", false, identity("/bin/sh", {"shell", "resume", thread_one}), false},
        {"no arguments", false, identity(codex, {}), false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        receipt.yolo = item.yolo;
        EXPECT_EQ(process_is_committed_resume(receipt, item.identity), item.committed);
    }
    receipt.resume_thread_id.reset();
    // The process is a perfect resume, but a receipt without a thread has nothing to compare it
    // with, so the answer is no.
    EXPECT_FALSE(process_is_committed_resume(receipt, identity(codex, {codex, "resume", thread_one})));
}

// ---------------------------------------------------------------------------------------------
// Moving sessions between accounts

using Move = SessionFixture;

// Partition, targets and both yolo maps as the account switch builds them.
struct MovePlan {
    std::vector<CodexCliSessionReceipt> owned;
    // Keyed by the id of the session being replaced, not of the one that takes its place.
    YoloMap replacement;
    YoloMap restore;
};

// Goes from the receipts on disk to those proven owned, to one resume target each, to one yolo
// answer per target. ASSERT cannot be used in a function that returns a value, so a failed step is
// noted by EXPECT and gives an empty plan.
MovePlan plan_move(const CodexCliSessionRegistry& registry) {
    auto loaded = CodexCliSessionRegistry::load_receipts(registry.root());
    EXPECT_EQ(loaded.rejected, 0U);
    auto partition = partition_owned_receipts(std::move(loaded.receipts));
    EXPECT_TRUE(partition.has_value());
    if (!partition) return {};
    auto targets = resume_targets_for_owned(partition->owned);
    EXPECT_TRUE(targets.has_value());
    if (!targets) return {};
    std::vector<CodexCliYoloResolution> resolutions;
    for (const auto& target : *targets) {
        const auto receipt = std::find_if(partition->owned.begin(), partition->owned.end(),
                                          [&](const auto& item) { return item.session_id == target.session_id; });
        EXPECT_NE(receipt, partition->owned.end()) << target.session_id;
        // The check above records a failure and goes on, so this return is what keeps the end
        // iterator from being read below.
        if (receipt == partition->owned.end()) return {};
        resolutions.push_back(CodexCliYoloResolution::for_target(target, receipt->yolo));
    }
    auto map = resolved_yolo_by_session(partition->owned, resolutions);
    EXPECT_TRUE(map.has_value());
    if (!map) return {};
    // The same map serves twice: a session keeps the mode in its receipt whether it is moved or
    // opened again after a failed move.
    return {partition->owned, *map, *map};
}

TEST_F(Move, ReplacesEveryOwnedSessionUnderTheNewHomes) {
    ASSERT_TRUE(
        launch_resume_with_options(registry(), path("project"), thread_one, path("codex-a"), path("sqlite-a"), true));
    ASSERT_TRUE(
        launch_resume_with_options(registry(), path("project"), thread_two, path("codex-a"), path("sqlite-a"), false));
    const auto before = receipts().receipts;
    // Every session must have become Codex before the move begins, so that what is stopped is
    // Codex itself and not a process still on its way there.
    for (const auto& receipt : before) ASSERT_TRUE(session_started("codex-a", receipt.pid));

    auto guard = registry().lock().acquire();
    ASSERT_TRUE(guard.has_value());
    const auto plan = plan_move(registry());
    ASSERT_EQ(plan.owned.size(), 2U);
    auto moved = replace_owned_sessions(plan.owned, path("codex-b"), path("sqlite-b"), plan.replacement, plan.restore,
                                        registry());
    ASSERT_TRUE(moved.has_value()) << debug_text(moved.error());
    EXPECT_EQ(*moved, 2U);

    for (const auto& old : before) EXPECT_FALSE(platform::process_exists(old.pid));
    const auto after = receipts().receipts;
    // Two receipts and not four: those of the replaced sessions are gone from the registry.
    ASSERT_EQ(after.size(), 2U);
    for (const auto& receipt : after) {
        SCOPED_TRACE(*receipt.resume_thread_id);
        EXPECT_EQ(receipt.codex_home, path("codex-b"));
        EXPECT_EQ(receipt.sqlite_home, path("sqlite-b"));
        EXPECT_EQ(classify_ownership(receipt, observe_receipt(receipt)), ReceiptOwnership::Owned);
        // Old and new are paired by thread, which a move keeps while the homes change. The two
        // threads have different yolo values, so a mix-up between them would show.
        const auto old = std::find_if(before.begin(), before.end(), [&](const auto& item) {
            return item.resume_thread_id == receipt.resume_thread_id;
        });
        ASSERT_NE(old, before.end());
        EXPECT_EQ(receipt.yolo, old->yolo);
        EXPECT_EQ(receipt.cwd, old->cwd);
        EXPECT_TRUE(session_started("codex-b", receipt.pid));
    }
}

TEST_F(Move, ASessionThatWillNotStopRollsTheMoveBack) {
    // The second session's home makes it ignore SIGTERM; the first stops as asked.
    ASSERT_TRUE(
        launch_resume_with_options(registry(), path("project"), thread_one, path("codex-a"), path("sqlite-a"), false));
    // Written after the first launch and into the other home, so the session under codex-a still
    // stops on SIGTERM.
    ignore_sigterm_in("codex-b");
    ASSERT_TRUE(
        launch_resume_with_options(registry(), path("project"), thread_two, path("codex-b"), path("sqlite-b"), false));
    const auto before = receipts().receipts;
    ASSERT_EQ(before.size(), 2U);
    const auto first = *std::find_if(before.begin(), before.end(),
                                     [](const auto& item) { return item.resume_thread_id == thread_one; });
    const auto stubborn = *std::find_if(before.begin(), before.end(),
                                        [](const auto& item) { return item.resume_thread_id == thread_two; });
    ASSERT_TRUE(session_started("codex-a", first.pid));
    ASSERT_TRUE(session_started("codex-b", stubborn.pid));

    // The fixture makes homes for a and b alone. The move needs a third pair that neither session
    // uses, so that anything found under it came from the move.
    std::filesystem::create_directories(path("codex-c"));
    std::filesystem::create_directories(path("sqlite-c"));
    auto guard = registry().lock().acquire();
    ASSERT_TRUE(guard.has_value());
    auto plan = plan_move(registry());
    // Sessions in receipt order: the one that stops first, so there is something to reopen.
    std::stable_sort(plan.owned.begin(), plan.owned.end(), [](const auto& left, const auto& right) {
        // True for thread_one against any other thread and false otherwise, which puts that
        // session first and leaves the order of the rest. Were the stubborn one first, the move
        // could fail before it had stopped anything.
        return left.resume_thread_id == thread_one && right.resume_thread_id != thread_one;
    });
    auto moved = replace_owned_sessions(plan.owned, path("codex-c"), path("sqlite-c"), plan.replacement, plan.restore,
                                        registry());
    ASSERT_FALSE(moved.has_value());
    // The caller learns why the move failed, the session that would not stop, although the
    // rollback after it succeeded.
    EXPECT_EQ(moved.error(), CodexCliSessionError::TerminationFailed);

    // The stubborn session runs on; the first is open again under its own old homes; nothing
    // runs under the new ones.
    EXPECT_EQ(classify_ownership(stubborn, observe_receipt(stubborn)), ReceiptOwnership::Owned);
    EXPECT_FALSE(platform::process_exists(first.pid));
    const auto after = receipts().receipts;
    ASSERT_EQ(after.size(), 2U);
    for (const auto& receipt : after) {
        EXPECT_NE(receipt.codex_home, path("codex-c"));
        EXPECT_EQ(classify_ownership(receipt, observe_receipt(receipt)), ReceiptOwnership::Owned);
        if (receipt.resume_thread_id == thread_one) {
            // Rolling back cannot revive the stopped process. The thread is open again as a new
            // session with its own id and pid, under the old home.
            EXPECT_NE(receipt.session_id, first.session_id);
            EXPECT_EQ(receipt.codex_home, path("codex-a"));
            EXPECT_TRUE(session_started("codex-a", receipt.pid));
        } else {
            // The whole receipt is compared: a session that kept running must come out of the
            // rollback with its record unchanged.
            EXPECT_EQ(receipt, stubborn);
        }
    }
    // The first replacement became Codex once its predecessor stopped, and was stopped again.
    for (const auto& line : session_log("codex-c")) {
        // The log also holds lines that are not starts, such as the one for a session's end. An
        // empty log passes too, as a replacement may be stopped while it is still waiting.
        if (line.contains("argv")) {
            EXPECT_FALSE(platform::process_exists(line["pid"].get<pid_t>()));
        }
    }
}

TEST_F(Move, NothingToMoveLaunchesNothing) {
    auto moved = replace_owned_sessions({}, path("codex-b"), path("sqlite-b"), {}, {}, registry());
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(*moved, 0U);
    // With an empty list the move succeeds with a count of 0 and does not even start the tmux
    // server.
    EXPECT_FALSE(std::filesystem::exists(m_layer.socket()));
}

TEST(MovePlanning, TargetsAndYoloMapsRefuseWhatCannotBeResumed) {
    // These receipts exist in memory alone and their folders need not exist: planning compares ids
    // and paths and starts nothing.
    auto receipt = [](std::string session, std::optional<std::string> thread) {
        CodexCliSessionReceipt value;
        value.session_id = std::move(session);
        value.resume_thread_id = std::move(thread);
        value.cwd = "/work/project";
        value.codex_home = "/homes/a";
        value.sqlite_home = "/homes/a-sqlite";
        return value;
    };
    const auto one = receipt(std::string(64, '1'), thread_one);
    const auto two = receipt(std::string(64, '2'), thread_two);

    EXPECT_EQ(resume_targets_for_owned({}).value().size(), 0U);
    // One session without a thread refuses the whole list, though the other could be resumed. A
    // plan covers every session or there is none.
    EXPECT_EQ(resume_targets_for_owned({one, receipt(std::string(64, '3'), std::nullopt)}).error(),
              CodexCliSessionError::RelaunchIncomplete);
    // Two sessions on one thread are refused as well, since a thread may be open in one session at
    // a time.
    EXPECT_EQ(resume_targets_for_owned({one, receipt(std::string(64, '3'), thread_one)}).error(),
              CodexCliSessionError::RelaunchIncomplete);
    const auto targets = resume_targets_for_owned({one, two}).value();
    ASSERT_EQ(targets.size(), 2U);
    EXPECT_EQ(targets[1], (CodexCliResumeTarget{two.session_id, thread_two, two.cwd, two.codex_home, two.sqlite_home}));

    auto resolution = [&](const CodexCliResumeTarget& target, bool yolo) {
        return CodexCliYoloResolution::for_target(target, yolo);
    };
    auto trailing = resolution(targets[0], true);
    // "/homes//a/" names the same folder as "/homes/a" and is accepted here. Ownership is
    // stricter: there a trailing "/" already makes it another home.
    trailing.codex_home = "/homes//a/";
    const auto map = resolved_yolo_by_session({one, two}, {trailing, resolution(targets[1], false)});
    ASSERT_TRUE(map.has_value());
    EXPECT_EQ(*map, (YoloMap{{one.session_id, true}, {two.session_id, false}}));

    auto other_thread = resolution(targets[0], true);
    other_thread.thread_id = thread_two;
    auto unknown = resolution(targets[0], true);
    unknown.session_id = std::string(64, '9');
    struct Case {
        const char* name;
        std::vector<CodexCliYoloResolution> resolutions;
    };
    // Resolutions must match the sessions one to one. The second and fourth cases cover both
    // sessions and are refused for the entry too many; the first has the right count, but its
    // session id comes with the other session's thread.
    const Case refused[] = {
        {"another thread", {other_thread, resolution(targets[1], false)}},
        {"a session twice",
         {resolution(targets[0], true), resolution(targets[0], false), resolution(targets[1], true)}},
        {"a session missing", {resolution(targets[0], true)}},
        {"an unknown session", {unknown, resolution(targets[0], true), resolution(targets[1], true)}},
    };
    for (const auto& item : refused) {
        SCOPED_TRACE(item.name);
        const auto refusal = resolved_yolo_by_session({one, two}, item.resolutions);
        ASSERT_FALSE(refusal.has_value());
        EXPECT_EQ(refusal.error(), CodexCliSessionError::RelaunchIncomplete);
    }
    EXPECT_TRUE(resolved_yolo_by_session({}, {}).value().empty());
    // No sessions need no answers, but an answer for a session that is not there is still refused.
    EXPECT_FALSE(resolved_yolo_by_session({}, {resolution(targets[0], true)}).has_value());
}

}  // namespace
}  // namespace wrenfold::codex_cli_sessions
