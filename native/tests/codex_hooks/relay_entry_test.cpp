/*
 * Checks the relay's in-process entry point from two sides: which argument lists it takes as a
 * relay run, and what a run stores when the test sets the clock. The first half passes hand-made
 * argument lists and compares an optional exit code, which is empty when the arguments are not a
 * call of the relay. The second half makes an installation in a temporary folder, takes the
 * relay's options from the receipt it wrote, and swaps standard input for a file with one event.
 * Those tests then read the stored record back and check its time and, after a clock change, its
 * kind.
 */
#include "codex_hooks/relay_entry.h"

#include "codex_hooks/private_state.h"
#include "common/private_files.h"
#include "codex_hooks/settings_manager.h"
#include "support/clocks.h"
#include "support/row_name.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold::codex_hooks {
namespace {

using tests::PrintTo;

struct RelayCase {
    const char* name;
    std::vector<const char*> arguments;  // as the process got them, argv[0] first
    // Empty when the entry does not take the arguments for a relay run; otherwise the exit code it
    // returns.
    std::optional<int> exit_code;
};

class RelayEntry : public testing::TestWithParam<RelayCase> {};

TEST_P(RelayEntry, DecidesFromTheFirstArgument) {
    const auto& row = GetParam();
    // The entry takes the process's own argv: mutable strings and a terminating null pointer.
    std::vector<std::string> storage(row.arguments.begin(), row.arguments.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `storage`, so that vector is filled before this loop
    // and must neither change nor go away while the entry runs.
    for (auto& argument : storage) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The span leaves out the null pointer: {"wrenfold", "--foo"} gives three pointers and a span
    // of two, and the row without arguments gives one pointer and an empty span.
    const std::span<char* const> arguments(argv.data(), argv.size() - 1);

    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const auto exit_code = run_codex_hook_relay_from_process(arguments);
    // Both captures end before the first expectation, so the text of a failing check goes to the
    // real streams and not into the captured strings.
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(exit_code, row.exit_code);
    // Codex reads anything on standard error as a request to block the tool call.
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "");
}

// The relay is chosen by an exact match of the argument after the program name. Another case, a
// prefix, a suffix or a later position gives an empty result. Once the word matches, missing or
// incomplete options give the bad-arguments code instead.
INSTANTIATE_TEST_SUITE_P(
    Arguments, RelayEntry,
    testing::Values(RelayCase{"no_arguments", {}, std::nullopt},
                    RelayCase{"program_name_only", {"wrenfold"}, std::nullopt},
                    RelayCase{"relay_without_more", {"wrenfold", "codex-hook-relay"}, relay_exit_bad_arguments},
                    RelayCase{
                        "relay_with_event", {"wrenfold", "codex-hook-relay", "pre-tool-use"}, relay_exit_bad_arguments},
                    RelayCase{"relay_with_options",
                              {"/usr/bin/wrenfold", "codex-hook-relay", "--event", "stop", ""},
                              relay_exit_bad_arguments},
                    RelayCase{"relay_as_second_argument", {"wrenfold", "--foo", "codex-hook-relay"}, std::nullopt},
                    RelayCase{"program_named_like_the_relay", {"codex-hook-relay"}, std::nullopt},
                    RelayCase{"an_option", {"wrenfold", "--foo"}, std::nullopt},
                    RelayCase{"deep_link", {"wrenfold", "wrenfold://open"}, std::nullopt},
                    RelayCase{"relay_in_other_case", {"wrenfold", "Codex-Hook-Relay"}, std::nullopt},
                    RelayCase{"relay_with_suffix", {"wrenfold", "codex-hook-relay-x"}, std::nullopt},
                    RelayCase{"relay_prefix", {"wrenfold", "codex-hook"}, std::nullopt},
                    RelayCase{"empty_first_argument", {"wrenfold", ""}, std::nullopt}),
    tests::RowName{});

// The relay run in this process, on an installation made for this test program, with a clock
// the test sets.
class RelayInstallation : public testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        const fs::path codex_home = m_temp.path() / "home" / ".codex";
        const fs::path private_state = m_temp.path() / "config" / "codex-hooks";
        fs::create_directories(codex_home);
        fs::create_directories(private_state.parent_path());
        const auto prepared = common::ensure_private_directory(private_state);
        ASSERT_TRUE(prepared) << display_text(prepared.error());
        // The relay runs inside this test program, so the test program itself is the installed
        // executable; canonical() turns the /proc link into the real path.
        auto manager = CodexHookSettingsManager::create(fs::canonical("/proc/self/exe"), codex_home / "hooks.json",
                                                        private_state / "latest-lifecycle.json",
                                                        private_state / "install-receipt.json");
        ASSERT_TRUE(manager) << display_text(manager.error());
        const auto token = make_codex_hook_owner_token();
        ASSERT_TRUE(token);
        const auto installed = manager->install(*token);
        ASSERT_TRUE(installed) << display_text(installed.error());
        const auto receipt = read_codex_hook_install_receipt(private_state / "install-receipt.json");
        ASSERT_TRUE(receipt);
        // The options repeat the receipt's own text, not the paths built above, so both spell the
        // store and receipt alike.
        m_arguments = {"wrenfold", "codex-hook-relay", "--vellumgate-owner=" + receipt->marker,
                       "--vellumgate-store=" + receipt->store_path, "--vellumgate-receipt=" + receipt->receipt_path};
        m_store = receipt->store_path;
    }

    // Runs the relay with `event` as its standard input, which is put back afterwards.
    std::optional<int> relay(const std::string& event, const common::WallClock& clock) {
        const auto input = m_temp.path() / "event.json";
        tests::write_file(input, event);
        const int event_fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(event_fd, 0);
        // Keeps the real standard input open while descriptor 0 reads the event file. The checks
        // here are EXPECTs because an ASSERT can't be used in a function that returns a value.
        const int saved = ::dup(STDIN_FILENO);
        EXPECT_GE(saved, 0);
        EXPECT_EQ(::dup2(event_fd, STDIN_FILENO), STDIN_FILENO);
        ::close(event_fd);
        std::vector<char*> argv;
        for (auto& argument : m_arguments) argv.push_back(argument.data());
        // No closing null pointer is added here; the span's length alone bounds the arguments.
        const auto exit_code = run_codex_hook_relay_from_process(std::span<char* const>(argv.data(), argv.size()),
                                                                 clock);
        EXPECT_EQ(::dup2(saved, STDIN_FILENO), STDIN_FILENO);
        ::close(saved);
        return exit_code;
    }

    tests::TempDir m_temp;
    std::vector<std::string> m_arguments;
    std::filesystem::path m_store;
};

// The stored event carries the clock's time.
struct StampRow {
    const char* name;
    std::chrono::system_clock::time_point clock;
    std::uint64_t observed_at_unix_ms;
};

class RelayStamp : public RelayInstallation, public testing::WithParamInterface<StampRow> {};

TEST_P(RelayStamp, StoresTheEventAtTheClocksTime) {
    const tests::ManualWallClock clock(GetParam().clock);
    const auto exit_code = relay(R"({"hook_event_name":"UserPromptSubmit","session_id":"s-1","turn_id":"t-1"})", clock);
    EXPECT_EQ(exit_code, relay_exit_stored);
    const auto record = nlohmann::json::parse(tests::read_file(m_store));
    EXPECT_EQ(record.at("observedAtUnixMs").get<std::uint64_t>(), GetParam().observed_at_unix_ms);
}

// Microseconds are cut, not rounded up: 1'765'000'000'123'456 µs gives 1'765'000'000'123 ms. An
// hour before the epoch would be -3'600'000 ms, which the unsigned field can't hold, and is stored
// as 1.
INSTANTIATE_TEST_SUITE_P(
    Clocks, RelayStamp,
    testing::Values(
        StampRow{"whole_milliseconds_of_the_time",
                 std::chrono::system_clock::time_point{std::chrono::microseconds{1'765'000'000'123'456}},
                 1'765'000'000'123},
        StampRow{"the_first_millisecond", std::chrono::system_clock::time_point{std::chrono::milliseconds{1}}, 1},
        StampRow{"before_1970_reads_as_one", std::chrono::system_clock::time_point{std::chrono::hours{-1}}, 1}),
    tests::RowName{});

// A record stored while the clock was an hour ahead does not hold back the events that follow
// once the clock is set back.
TEST_F(RelayInstallation, ClockSetBackAnHourDoesNotPinTheStore) {
    const auto now = std::chrono::system_clock::time_point{std::chrono::milliseconds{1'765'000'000'000}};
    tests::ManualWallClock clock(now + std::chrono::hours{1});
    // This record is stamped 1'765'003'600'000, later than the one that follows. It has to be
    // stored, or the second event would meet an empty store and prove nothing.
    ASSERT_EQ(relay(R"({"hook_event_name":"Stop","session_id":"s-1","turn_id":"t-1"})", clock), relay_exit_stored);
    clock.set(now);
    // The turn is a new one, because an event for a turn that has already stopped is ignored
    // whatever the clock says.
    EXPECT_EQ(relay(R"({"hook_event_name":"UserPromptSubmit","session_id":"s-1","turn_id":"t-2"})", clock),
              relay_exit_stored);
    const auto record = nlohmann::json::parse(tests::read_file(m_store));
    EXPECT_EQ(record.at("observedAtUnixMs").get<std::uint64_t>(), 1'765'000'000'000u);
    EXPECT_EQ(record.at("eventType").get<std::string>(), "UserPromptSubmit");
}

}  // namespace
}  // namespace wrenfold::codex_hooks
