#include "codex_hooks/relay_entry.h"
#include "support/row_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace wrenfold::codex_hooks {
namespace {

using tests::PrintTo;

struct RelayCase {
    const char* name;
    std::vector<const char*> arguments;  // as the process got them, argv[0] first
    std::optional<int> exit_code;
};

class RelayEntry : public testing::TestWithParam<RelayCase> {};

TEST_P(RelayEntry, DecidesFromTheFirstArgument) {
    const auto& row = GetParam();
    // The entry takes the process's own argv: mutable strings and a terminating null pointer.
    std::vector<std::string> storage(row.arguments.begin(), row.arguments.end());
    std::vector<char*> argv;
    for (auto& argument : storage) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::span<char* const> arguments(argv.data(), argv.size() - 1);

    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const auto exit_code = run_codex_hook_relay_from_process(arguments);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(exit_code, row.exit_code);
    // Codex reads anything on standard error as a request to block the tool call.
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "");
}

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

}  // namespace
}  // namespace wrenfold::codex_hooks
