/*
 * Exercises installing, inspecting and removing the hooks against real files in a temporary home.
 * A test writes the user's files, installs with a fixed owner token, sometimes edits what was
 * written, and then compares status, error codes, file contents and permissions. Three files carry
 * the state: the hooks configuration, the trust block in "config.toml", and the receipt that ties
 * them together and that removal relies on. Each step makes a new manager, so what one step knows
 * of another comes from those files. Refused operations are held to leaving them as they were.
 */
#include "codex_hooks/settings_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex_hooks/hook_config.h"
#include "support/row_name.h"
#include "support/temp_dir.h"

namespace wrenfold::codex_hooks {
namespace {

namespace fs = std::filesystem;
using tests::mode_of;
using tests::PrintTo;
using tests::read_file;
using tests::TempDir;
using tests::write_file;

// Both have the accepted form, 64 lowercase hexadecimal digits, so refusing the second one over an
// existing installation is about who owns it, not about how it is written.
constexpr std::string_view token_a = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view token_b = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// An independent SHA-256 through the system's own tool, so the trust hash is checked against
// something other than the code under test.
std::string sha256_of(const TempDir& dir, std::string_view text) {
    const fs::path input = dir.path() / "hash-input";
    write_file(input, text, 0600);
    // The quotes keep a path with spaces in one piece for the shell that popen starts.
    const std::string command = "sha256sum '" + input.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (pipe == nullptr) return {};
    char buffer[65] = {};
    // sha256sum prints 64 hexadecimal digits and then the file's name; reading stops after the
    // digits. If the tool fails, the result is shorter and the comparison with the trust hash
    // fails.
    const std::size_t got = std::fread(buffer, 1, 64, pipe);
    ::pclose(pipe);
    fs::remove(input);
    return std::string(buffer, got);
}

struct Home {
    // Must stay the first member: the paths below are built from it in the order of declaration,
    // and it has to outlive their use.
    TempDir dir;
    fs::path codex_home = dir.path() / "home" / ".codex";
    fs::path hooks = codex_home / "hooks.json";
    fs::path config = codex_home / "config.toml";
    fs::path state = dir.path() / "home" / "state" / "codex-hooks";
    fs::path store = state / "latest-lifecycle.json";
    fs::path receipt = state / "install-receipt.json";
    fs::path executable = dir.path() / "bin" / "wrenfold";

    Home() {
        // A stub is enough, as these tests build commands that name the executable but don't run
        // it.
        write_file(executable, "#!/bin/sh\n", 0755);
        fs::create_directories(codex_home);
        fs::permissions(codex_home, fs::perms::owner_all);
        // Just the parent is made. The state folder itself is left to the install, whose choice of
        // permissions for it is checked.
        fs::create_directories(state.parent_path());
        fs::permissions(state.parent_path(), fs::perms::owner_all);
    }

    // Makes a new manager at each call, so a test can't pass on something remembered from an
    // earlier step.
    [[nodiscard]] CodexHookSettingsManager manager() const {
        auto made = CodexHookSettingsManager::create(executable, hooks, store, receipt);
        EXPECT_TRUE(made.has_value());
        return std::move(made).value();  // throws, failing the test, without a manager
    }

    [[nodiscard]] std::string command(std::string_view token) const {
        auto built = build_codex_hook_relay_command(executable, store, receipt, token);
        EXPECT_TRUE(built.has_value());
        return built ? *built : std::string();
    }

    [[nodiscard]] CodexHookInstallStatus status() const {
        auto result = manager().status();
        EXPECT_TRUE(result.has_value()) << (result ? "" : debug_text(result.error()));
        // An error has already failed the test on the line before; Drifted only gives the caller a
        // value to go on with.
        return result.value_or(CodexHookInstallStatus::Drifted);
    }

    [[nodiscard]] std::optional<std::string> contents(const fs::path& path) const {
        // symlink_status doesn't follow links, so a dangling link counts as present. A missing
        // file gives an empty optional, which lets a test compare "still missing" the same way as
        // "still the same bytes".
        if (!fs::exists(fs::symlink_status(path))) return std::nullopt;
        return read_file(path);
    }
};

// A failing ASSERT leaves this helper but not the test that called it; the test is marked as
// failed and runs on.
void expect_install(const Home& home, std::string_view token) {
    auto installed = home.manager().install(token);
    ASSERT_TRUE(installed.has_value()) << debug_text(installed.error());
}

// Builds the trust table for one event by hand. For "Stop" in group 1 the key is the path of
// "hooks.json" followed by ":stop:1:0". The hash covers a compact JSON text with its keys in
// alphabetical order, so a changed key order, space, timeout or status message gives another hash.
std::string expected_table(const Home& home, std::string_view event, std::size_t group, std::string_view command) {
    const std::string snake = event == "SessionStart"        ? "session_start"
                              : event == "UserPromptSubmit"  ? "user_prompt_submit"
                              : event == "PreToolUse"        ? "pre_tool_use"
                              : event == "PermissionRequest" ? "permission_request"
                              : event == "PostToolUse"       ? "post_tool_use"
                              : event == "SubagentStop"      ? "subagent_stop"
                                                             : "stop";
    const std::string hashed = R"({"event_name":")" + snake + R"(","hooks":[{"async":false,"command":)" +
                               nlohmann::json(std::string(command)).dump() +
                               R"(,"statusMessage":"Updating Wrenfold agent state","timeout":5,"type":"command"}]})";
    return "[hooks.state.\"" + home.hooks.string() + ":" + snake + ":" + std::to_string(group) +
           ":0\"]\ntrusted_hash = \"sha256:" + sha256_of(home.dir, hashed) + "\"\n";
}

constexpr std::string_view header =
    "# Trust for the Wrenfold agent state hooks; Wrenfold removes this block together with them.\n";

TEST(CodexHookSettingsManager, InstallsOnAnEmptyCodexHomeAndRemovesEverything) {
    Home home;
    EXPECT_EQ(home.status(), CodexHookInstallStatus::NotConfigured);
    expect_install(home, token_a);

    const std::string command = home.command(token_a);
    auto plan = plan_codex_hook_install(std::nullopt, command);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(read_file(home.hooks), plan->installed_bytes);
    EXPECT_EQ(mode_of(home.hooks), 0600u);
    EXPECT_EQ(mode_of(home.receipt), 0600u);
    EXPECT_EQ(mode_of(home.state), 0700u);

    // No "config.toml" existed before, so the block is the whole file: the header and then one
    // table per owned event, in the order of owned_hook_events. Each event had no groups yet,
    // hence index 0.
    std::string block(header);
    for (std::string_view event : owned_hook_events) block += expected_table(home, event, 0, command);
    EXPECT_EQ(read_file(home.config), block);
    EXPECT_EQ(mode_of(home.config), 0600u);

    const std::string receipt_bytes = read_file(home.receipt);
    EXPECT_NE(receipt_bytes.back(), '\n');
    // The ordered type keeps the keys as they stand in the file. Writing it out again with an
    // indent of two and getting the same bytes fixes the layout, and the list of keys below fixes
    // their order.
    const auto receipt = nlohmann::ordered_json::parse(receipt_bytes);
    EXPECT_EQ(receipt.dump(2), receipt_bytes);
    std::vector<std::string> keys;
    for (const auto& [key, value] : receipt.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"schemaVersion", "owner", "marker", "executablePath", "hooksConfigPath",
                                        "storePath", "receiptPath", "relayCommand", "originalConfigExisted",
                                        "originalConfig", "installedConfig", "trustConfigExisted", "trustBlock"}));
    EXPECT_EQ(receipt["schemaVersion"], 1);
    EXPECT_EQ(receipt["owner"], "vellumgate.codex-hooks");
    EXPECT_EQ(receipt["marker"], token_a);
    EXPECT_EQ(receipt["executablePath"], home.executable.string());
    EXPECT_EQ(receipt["hooksConfigPath"], home.hooks.string());
    EXPECT_EQ(receipt["storePath"], home.store.string());
    EXPECT_EQ(receipt["receiptPath"], home.receipt.string());
    EXPECT_EQ(receipt["relayCommand"], command);
    EXPECT_EQ(receipt["originalConfigExisted"], false);
    EXPECT_EQ(receipt["originalConfig"], nlohmann::ordered_json::object());
    // Both sides go through the type that sorts its keys, so this compares values and not the
    // order in which the receipt keeps them.
    EXPECT_EQ(nlohmann::json::parse(receipt["installedConfig"].dump()), nlohmann::json::parse(plan->installed_bytes));
    EXPECT_EQ(receipt["trustConfigExisted"], false);
    EXPECT_EQ(receipt["trustBlock"], block);

    auto read = read_codex_hook_install_receipt(home.receipt);
    ASSERT_TRUE(read.has_value()) << debug_text(read.error());
    EXPECT_EQ(read->trust_block, block);
    EXPECT_EQ(home.status(), CodexHookInstallStatus::Configured);
    // Installing prepares the place for the store but doesn't create the file.
    EXPECT_FALSE(fs::exists(home.store));

    auto removed = home.manager().uninstall();
    ASSERT_TRUE(removed.has_value()) << debug_text(removed.error());
    // Neither file existed before the install, so removal deletes them instead of leaving empty
    // ones.
    EXPECT_FALSE(fs::exists(home.hooks));
    EXPECT_FALSE(fs::exists(home.config));
    EXPECT_FALSE(fs::exists(home.receipt));
    EXPECT_EQ(home.status(), CodexHookInstallStatus::NotConfigured);
}

TEST(CodexHookSettingsManager, KeepsTheUsersHooksAndConfigurationAcrossInstallAndRemoval) {
    Home home;
    const std::string user_hooks =
        R"({"other": {"b": 1, "a": 2}, "hooks": {"Stop": [{"matcher": "x", "hooks": [{"type": "command", "command": "notify"}]}], "PreToolUse": []}})";
    write_file(home.hooks, user_hooks, 0644);
    const std::string user_config = "model = \"some-model\"\n[projects.\"/w\"]\ntrust_level = \"trusted\"";  // no LF
    write_file(home.config, user_config, 0640);

    expect_install(home, token_a);
    // Files that already exist keep their permissions; 0600 is for those that the install creates.
    EXPECT_EQ(mode_of(home.hooks), 0644u);
    EXPECT_EQ(mode_of(home.config), 0640u);
    const auto installed = nlohmann::json::parse(read_file(home.hooks));
    EXPECT_EQ(installed["other"], nlohmann::json::parse(R"({"a": 2, "b": 1})"));
    ASSERT_EQ(installed["hooks"]["Stop"].size(), 2u);
    EXPECT_EQ(installed["hooks"]["Stop"][0]["hooks"][0]["command"], "notify");

    const std::string command = home.command(token_a);
    const std::string config = read_file(home.config);
    // The user's last line has no line feed, so one is added to end it and another for the empty
    // line before the block. Removal has to take both away again, which the byte comparison at the
    // end checks.
    ASSERT_TRUE(config.starts_with(user_config + "\n\n" + std::string(header)));
    // The owned group follows the user's group in "Stop", so its trust key names index 1.
    EXPECT_NE(config.find(expected_table(home, "Stop", 1, command)), std::string::npos);
    // The user's list for this event is empty, so the owned group is the first one, at index 0.
    EXPECT_NE(config.find(expected_table(home, "PreToolUse", 0, command)), std::string::npos);
    EXPECT_EQ(home.status(), CodexHookInstallStatus::Configured);

    auto removed = home.manager().uninstall();
    ASSERT_TRUE(removed.has_value()) << debug_text(removed.error());
    // Compared as values, because the file is written anew and its spacing may change;
    // "config.toml" is compared byte for byte further down.
    EXPECT_EQ(nlohmann::json::parse(read_file(home.hooks)), nlohmann::json::parse(user_hooks));
    EXPECT_EQ(mode_of(home.hooks), 0644u);
    EXPECT_EQ(read_file(home.config), user_config);
    EXPECT_EQ(mode_of(home.config), 0640u);
    EXPECT_FALSE(fs::exists(home.receipt));
    EXPECT_EQ(home.status(), CodexHookInstallStatus::NotConfigured);
}

TEST(CodexHookSettingsManager, NeverAddsATrustTableTheUserAlreadyHas) {
    Home home;
    const std::string key = home.hooks.string() + ":session_start:0:0";
    // The hash is not the right one for the owned hook. The install still leaves the table alone,
    // since a second table with the same key would make the file invalid TOML.
    const std::string user_config = "[hooks.state.\"" + key + "\"]\ntrusted_hash = \"sha256:00\"\n";
    write_file(home.config, user_config, 0600);

    expect_install(home, token_a);
    const std::string config = read_file(home.config);
    std::size_t count = 0;
    // Starting the next search one character further on makes this count each occurrence of the
    // key once.
    for (auto at = config.find(key); at != std::string::npos; at = config.find(key, at + 1)) ++count;
    EXPECT_EQ(count, 1u);
    EXPECT_NE(config.find(home.hooks.string() + ":stop:0:0"), std::string::npos);
    EXPECT_EQ(home.status(), CodexHookInstallStatus::Configured);

    ASSERT_TRUE(home.manager().uninstall().has_value());
    EXPECT_EQ(read_file(home.config), user_config);
}

// Whatever follows a NUL would be lost on the rewrite, so the whole file is refused as it is.
TEST(CodexHookSettingsManager, RefusesHooksWithBytesAfterANulAndWritesNothing) {
    Home home;
    // The length is given so that the NUL doesn't end the string: 12 bytes before it, the NUL
    // itself, ten for the second object and a line feed make 24.
    const std::string hooks("{\"hooks\":{}}\0{\"user\":1}\n", 24);
    write_file(home.hooks, hooks, 0644);
    auto installed = home.manager().install(token_a);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), CodexHookError::InvalidConfig);
    EXPECT_EQ(read_file(home.hooks), hooks);
    EXPECT_FALSE(fs::exists(home.config));
    EXPECT_FALSE(fs::exists(home.receipt));
}

struct RefusedConfigRow {
    const char* name;
    const char* config;
};

class CodexHookSettingsManagerRefusedConfig : public testing::TestWithParam<RefusedConfigRow> {};

TEST_P(CodexHookSettingsManagerRefusedConfig, LeavesEveryFileUntouched) {
    Home home;
    write_file(home.config, GetParam().config, 0644);
    auto installed = home.manager().install(token_a);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), CodexHookError::InvalidConfig);
    EXPECT_EQ(read_file(home.config), GetParam().config);
    EXPECT_FALSE(fs::exists(home.hooks));
    EXPECT_FALSE(fs::exists(home.receipt));
    EXPECT_EQ(home.status(), CodexHookInstallStatus::NotConfigured);
}

// The first row isn't TOML at all. The other two are, but they leave no room for [hooks.state."…"]
// tables: in one `state` is a number, and in the other `hooks` is an inline table, which TOML
// doesn't allow to be extended later.
INSTANTIATE_TEST_SUITE_P(Rows, CodexHookSettingsManagerRefusedConfig,
                         testing::Values(RefusedConfigRow{"NotToml", "model = = \"x\"\n[broken\n"},
                                         RefusedConfigRow{"StateIsAValue", "[hooks]\nstate = 3\n"},
                                         RefusedConfigRow{"StateIsInline", "hooks = { state = {} }\n"}),
                         tests::RowName{});

// The hand edits after an install and what each leaves.
struct EditRow {
    const char* name;
    // A plain function pointer, which works because the lambdas in the table capture nothing; they
    // get all they need through their parameters.
    void (*edit)(const Home& home, const std::string& command);
    CodexHookInstallStatus status;
};

// Takes the owned group out of the first `how_many` events. It finds the group by comparing it
// with the one built from `command`, so groups of the user stay, and an event's list stays even
// when it becomes empty.
void drop_owned_groups(const Home& home, const std::string& command, std::size_t how_many) {
    auto config = nlohmann::json::parse(read_file(home.hooks));
    std::size_t dropped = 0;
    for (std::string_view event : owned_hook_events) {
        if (dropped == how_many) break;
        auto& groups = config["hooks"][std::string(event)];
        groups.erase(std::remove(groups.begin(), groups.end(), owned_matcher_group(command)), groups.end());
        ++dropped;
    }
    write_file(home.hooks, config.dump(2), 0600);
}

const EditRow edit_rows[] = {
    {"OneGroupDeleted", [](const Home& home, const std::string& command) { drop_owned_groups(home, command, 1); },
     CodexHookInstallStatus::Drifted},
    {"TrustBlockEdited",
     [](const Home& home, const std::string&) {
         std::string config = read_file(home.config);
         // The text searched for is 23 characters long, so the extra digit lands right at the
         // start of the first hash. The file is still valid TOML, but the block no longer matches
         // the receipt.
         config.insert(config.find("trusted_hash = \"sha256:") + 23, "0");
         write_file(home.config, config, 0600);
     },
     CodexHookInstallStatus::Drifted},
    {"TrustBlockDeleted", [](const Home& home, const std::string&) { fs::remove(home.config); },
     CodexHookInstallStatus::Drifted},
    {"ReceiptDeleted", [](const Home& home, const std::string&) { fs::remove(home.receipt); },
     CodexHookInstallStatus::Drifted},
    {"AllGroupsDeleted", [](const Home& home, const std::string& command) { drop_owned_groups(home, command, 7); },
     CodexHookInstallStatus::Recoverable},
};

class CodexHookSettingsManagerEdits : public testing::TestWithParam<EditRow> {};

TEST_P(CodexHookSettingsManagerEdits, ReportsTheStateAndRefusesToRepair) {
    Home home;
    // The user's own line shows whether removal takes out just the trust block or more than that.
    write_file(home.config, "model = \"m\"\n", 0600);
    expect_install(home, token_a);
    GetParam().edit(home, home.command(token_a));
    EXPECT_EQ(home.status(), GetParam().status);

    // Taken after the edit, so what the checks below protect is the edited state, including a file
    // the edit deleted.
    const auto hooks = home.contents(home.hooks);
    const auto config = home.contents(home.config);
    const auto receipt = home.contents(home.receipt);
    auto installed = home.manager().install(token_a);
    ASSERT_FALSE(installed.has_value());
    // With the owned groups all gone and the receipt still there, the install reports an uncertain
    // earlier write. With a part of the installation missing or changed, or the receipt gone, it
    // reports drift. Neither case is repaired by installing over it.
    EXPECT_EQ(installed.error(), GetParam().status == CodexHookInstallStatus::Recoverable
                                     ? CodexHookError::PersistenceUncertain
                                     : CodexHookError::DriftDetected);
    EXPECT_EQ(home.contents(home.hooks), hooks);
    EXPECT_EQ(home.contents(home.config), config);
    EXPECT_EQ(home.contents(home.receipt), receipt);

    auto removed = home.manager().uninstall();
    if (GetParam().status == CodexHookInstallStatus::Drifted) {
        ASSERT_FALSE(removed.has_value());
        EXPECT_EQ(removed.error(), CodexHookError::DriftDetected);
        EXPECT_EQ(home.contents(home.hooks), hooks);
        EXPECT_EQ(home.contents(home.config), config);
        EXPECT_EQ(home.contents(home.receipt), receipt);
    } else {
        // A receipt whose hooks are gone: the receipt and the trust block go, the rest stays.
        ASSERT_TRUE(removed.has_value()) << debug_text(removed.error());
        EXPECT_FALSE(fs::exists(home.receipt));
        EXPECT_EQ(read_file(home.config), "model = \"m\"\n");
        EXPECT_EQ(home.contents(home.hooks), hooks);
        EXPECT_EQ(home.status(), CodexHookInstallStatus::NotConfigured);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CodexHookSettingsManagerEdits, testing::ValuesIn(edit_rows), tests::RowName{});

TEST(CodexHookSettingsManager, ASecondInstallChangesNothing) {
    Home home;
    expect_install(home, token_a);
    const std::string hooks = read_file(home.hooks);
    const std::string config = read_file(home.config);
    const std::string receipt = read_file(home.receipt);
    const struct {
        std::string_view token;
        CodexHookError error;
    } rows[] = {{token_a, CodexHookError::AlreadyInstalled},
                {token_b, CodexHookError::InvalidOwnership},
                {"ABCDEF", CodexHookError::InvalidOwnership}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.token);
        auto installed = home.manager().install(row.token);
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error(), row.error);
        EXPECT_EQ(read_file(home.hooks), hooks);
        EXPECT_EQ(read_file(home.config), config);
        EXPECT_EQ(read_file(home.receipt), receipt);
    }
    EXPECT_EQ(home.status(), CodexHookInstallStatus::Configured);
}

// A valid compact "hooks.json" of about `bytes` bytes that grows when written out with
// indentation: `{"hooks":{},"pad":[1,1,…]}`.
std::string compact_padded_config(std::size_t ones) {
    std::string text = R"({"hooks":{},"pad":[)";
    // The fixed text takes 21 bytes and n ones with their commas take 2n - 1, so for n of at least
    // 1 the size is 2n + 20: 99,990 ones give exactly 200,000 bytes.
    for (std::size_t i = 0; i < ones; ++i) text += i == 0 ? "1" : ",1";
    return text + "]}";
}

TEST(CodexHookSettingsManager, RefusesBeforeWritingWhatItsReadersWouldRefuse) {
    const struct {
        const char* name;
        std::string hooks;
        std::optional<std::string> config;
    } rows[] = {
        // 400,020 bytes, but 1,404,218 once written with indentation.
        {"HooksJsonOutgrowingItsReader", compact_padded_config(200000), std::nullopt},
        {"ConfigTomlOutgrowingItsReader", "{}", "#" + std::string(1048000, 'x') + "\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Home home;
        write_file(home.hooks, row.hooks, 0644);
        if (row.config) write_file(home.config, *row.config, 0600);
        auto installed = home.manager().install(token_a);
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error(), CodexHookError::InvalidConfig);
        EXPECT_EQ(read_file(home.hooks), row.hooks);
        // In the first row this holds two empty optionals against each other: the file was missing
        // and must still be.
        EXPECT_EQ(home.contents(home.config), row.config);
        EXPECT_FALSE(fs::exists(home.receipt));
        EXPECT_EQ(home.status(), CodexHookInstallStatus::NotConfigured);
    }
}

TEST(CodexHookSettingsManager, InstallsAndRemovesALargeCompactFile) {
    Home home;
    // The indented form is about 3.5 times as large as this, but still small enough to be
    // accepted, unlike the 200,000 numbers of the test above.
    const std::string user_hooks = compact_padded_config(99990);
    ASSERT_EQ(user_hooks.size(), 200000u);
    write_file(home.hooks, user_hooks, 0600);
    expect_install(home, token_a);
    EXPECT_EQ(home.status(), CodexHookInstallStatus::Configured);
    auto removed = home.manager().uninstall();
    ASSERT_TRUE(removed.has_value()) << debug_text(removed.error());
    EXPECT_EQ(nlohmann::json::parse(read_file(home.hooks)), nlohmann::json::parse(user_hooks));
    EXPECT_FALSE(fs::exists(home.config));
    EXPECT_FALSE(fs::exists(home.receipt));
}

// Each of the install's writes in turn replaces its file and then reports a failure, as a failed
// flush of its folder would: every file written so far is put back, and the manager says so.
TEST(CodexHookSettingsManager, PutsBackEveryFileWrittenWhenAWriteFails) {
    const std::string user_hooks = R"({"hooks": {"Stop": []}, "other": 1})";
    // Each name makes one of the three writes fail, so both an early failure, with little to undo,
    // and a late one are covered.
    for (const char* failing : {"install-receipt.json", "config.toml", "hooks.json"}) {
        SCOPED_TRACE(failing);
        Home home;
        write_file(home.hooks, user_hooks, 0640);
        std::vector<std::string> written;
        // The install hands each write to this function together with the path. It performs the
        // write first and passes on a real error, so an injected failure comes when the new
        // contents are already in place.
        auto installed = home.manager().install(
            token_a, [&](const fs::path& path, const std::function<Result<void, CodexHookError>()>& write) {
                written.push_back(path.filename().string());
                if (auto wrote = write(); !wrote) return wrote;
                if (path.filename() == failing)
                    return Result<void, CodexHookError>(fail(CodexHookError::PersistenceFailed));
                return Result<void, CodexHookError>{};
            });
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error(), CodexHookError::PersistenceFailed);
        // Shows that the failure was really reached, and that the install didn't go on to another
        // file through this function afterwards.
        EXPECT_EQ(written.back(), failing);
        EXPECT_EQ(read_file(home.hooks), user_hooks);
        // The permissions have to come back as well as the bytes. The file that didn't exist
        // before must be gone, not empty.
        EXPECT_EQ(mode_of(home.hooks), 0640u);
        EXPECT_FALSE(fs::exists(home.config));
        EXPECT_FALSE(fs::exists(home.receipt));
        EXPECT_EQ(home.status(), CodexHookInstallStatus::NotConfigured);
    }
}

TEST(CodexHookSettingsManager, RefusesAFileWhoseValuesARewriteWouldChange) {
    // The number doesn't fit into 64 bits, so the JSON library would hold it as a floating-point
    // value and lose digits. In the second file the object has the key "a" twice, and one of the
    // two values would be lost.
    for (const std::string& user_hooks : {std::string{R"({"hooks": {}, "n": 123456789012345678901234567890})"},
                                          std::string{R"({"hooks": {}, "k": [{"a": 1, "a": 2}]})"}}) {
        SCOPED_TRACE(user_hooks);
        Home home;
        write_file(home.hooks, user_hooks, 0644);
        auto installed = home.manager().install(token_a);
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error(), CodexHookError::InvalidConfig);
        EXPECT_EQ(read_file(home.hooks), user_hooks);
        EXPECT_FALSE(fs::exists(home.config));
        EXPECT_FALSE(fs::exists(home.receipt));
    }
}

TEST(CodexHookSettingsManager, GivesBackEveryValueOfTheUsersFile) {
    Home home;
    // The list holds the largest unsigned and the smallest signed 64-bit integer, a negative zero
    // and 3.0, values that a detour through another number type would change. The user's own
    // "Stop" group has to survive next to the owned one.
    const std::string user_hooks =
        R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "notify", "timeout": 7}]}]}, )"
        R"("n": [0, -1, 18446744073709551615, -9223372036854775808, 2.5, 1e2, 0.1, -0.0, 3.0], )"
        R"("s": ["caf\u00e9", "line\nfeed", ""], "o": {"z": null, "a": true, "m": {}}})";
    write_file(home.hooks, user_hooks, 0644);
    expect_install(home, token_a);
    ASSERT_TRUE(home.manager().uninstall().has_value());
    // Compared as written, where 3 and 3.0 differ, not by the library's equality.
    EXPECT_EQ(nlohmann::json::parse(read_file(home.hooks)).dump(), nlohmann::json::parse(user_hooks).dump());
}

struct ReceiptRow {
    const char* name;
    void (*edit)(const Home& home);
    CodexHookError error;
};

// Keeps the permissions at 0600, so a rewritten receipt is refused for what it says and not for
// who may read it.
void rewrite_receipt(const Home& home, const std::string& text) { write_file(home.receipt, text, 0600); }

const ReceiptRow receipt_rows[] = {
    {"SharedMode", [](const Home& home) { fs::permissions(home.receipt, fs::perms(0644)); },
     CodexHookError::UnsafePermissions},
    {"OwnerAndMarkerSwapped",
     [](const Home& home) {
         auto receipt = nlohmann::ordered_json::parse(read_file(home.receipt));
         // Both values are strings, so the types still fit; the contents are what gives the
         // receipt away.
         std::swap(receipt["owner"], receipt["marker"]);
         rewrite_receipt(home, receipt.dump(2));
     },
     CodexHookError::InvalidReceipt},
    {"ExtraKey",
     [](const Home& home) {
         auto receipt = nlohmann::ordered_json::parse(read_file(home.receipt));
         receipt["extra"] = 1;
         rewrite_receipt(home, receipt.dump(2));
     },
     CodexHookError::InvalidReceipt},
    {"KeyTwice",
     [](const Home& home) {
         std::string text = read_file(home.receipt);
         // Inserted as text right after the opening brace, because a JSON object in memory can't
         // hold the same key twice. The value is the correct one, so the repetition alone is the
         // error.
         text.insert(1, "\n  \"owner\": \"vellumgate.codex-hooks\",");
         rewrite_receipt(home, text);
     },
     CodexHookError::InvalidReceipt},
    {"OriginalConfigNestedTooDeep",
     [](const Home& home) {
         auto receipt = nlohmann::ordered_json::parse(read_file(home.receipt));
         receipt["originalConfig"] = nullptr;
         // Written without indentation, so that the text searched for below, which has no space
         // after the colon, is found.
         std::string text = receipt.dump();
         const std::string slot = "\"originalConfig\":null";
         text.replace(text.find(slot), slot.size(),
                      "\"originalConfig\":" + std::string(100000, '[') + std::string(100000, ']'));
         rewrite_receipt(home, text);
     },
     CodexHookError::InvalidReceipt},
    {"TrustBlockNotOurs",
     [](const Home& home) {
         auto receipt = nlohmann::ordered_json::parse(read_file(home.receipt));
         // Valid TOML, but not a trust block. Removal takes this text out of the user's
         // configuration, so a receipt must not be able to name other lines.
         receipt["trustBlock"] = "model = \"m\"\n";
         rewrite_receipt(home, receipt.dump(2));
     },
     CodexHookError::InvalidReceipt},
    {"BoundElsewhere",
     [](const Home& home) {
         // Consistent among itself, but for a store and receipt in another folder.
         fs::create_directories(home.dir.path() / "copy");
         // Private permissions, like those of the real folder, so that the receipt differs in its
         // paths only.
         fs::permissions(home.dir.path() / "copy", fs::perms::owner_all);
         const fs::path store = home.dir.path() / "copy" / "latest-lifecycle.json";
         const fs::path receipt_path = home.dir.path() / "copy" / "install-receipt.json";
         auto receipt = nlohmann::ordered_json::parse(read_file(home.receipt));
         receipt["storePath"] = store.string();
         receipt["receiptPath"] = receipt_path.string();
         // The command, the planned configuration and the paths are all derived anew from the
         // copy. Otherwise the receipt would contradict itself and be refused as invalid before
         // the question of whose it is came up.
         receipt["relayCommand"] = *build_codex_hook_relay_command(home.executable, store, receipt_path, token_a);
         const auto plan = plan_codex_hook_install(std::nullopt, receipt["relayCommand"].get<std::string>());
         receipt["installedConfig"] = nlohmann::ordered_json::parse(plan->installed_bytes);
         receipt["trustBlock"] = "";
         write_file(receipt_path, receipt.dump(2), 0600);
         // The receipt takes the place of the real one and still names the other folder, which is
         // what the manager has to notice.
         fs::rename(receipt_path, home.receipt);
     },
     CodexHookError::InvalidOwnership},
    {"OwnPathNotWrittenCanonically",
     [](const Home& home) {
         // Consistent among itself and naming this receipt, but not in the canonical spelling,
         // which the relay takes the recorded text for.
         const fs::path receipt_path = home.receipt.parent_path().string() + "//" + home.receipt.filename().string();
         auto receipt = nlohmann::ordered_json::parse(read_file(home.receipt));
         receipt["receiptPath"] = receipt_path.string();
         receipt["relayCommand"] = *build_codex_hook_relay_command(home.executable, home.store, receipt_path, token_a);
         const auto plan = plan_codex_hook_install(std::nullopt, receipt["relayCommand"].get<std::string>());
         receipt["installedConfig"] = nlohmann::ordered_json::parse(plan->installed_bytes);
         receipt["trustBlock"] = "";
         rewrite_receipt(home, receipt.dump(2));
     },
     CodexHookError::InvalidOwnership},
};

class CodexHookSettingsManagerReceipts : public testing::TestWithParam<ReceiptRow> {};

TEST_P(CodexHookSettingsManagerReceipts, StatusFailsWithTheReceiptsError) {
    Home home;
    expect_install(home, token_a);
    GetParam().edit(home);
    auto status = home.manager().status();
    ASSERT_FALSE(status.has_value());
    // The receipt's own error comes through from status() and from uninstall(), and is not turned
    // into a status such as Drifted.
    EXPECT_EQ(status.error(), GetParam().error);
    auto removed = home.manager().uninstall();
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error(), GetParam().error);
    // Without a valid receipt the manager can't tell what it owns, so the hooks stay where they
    // are.
    EXPECT_TRUE(fs::exists(home.hooks));
}

INSTANTIATE_TEST_SUITE_P(Rows, CodexHookSettingsManagerReceipts, testing::ValuesIn(receipt_rows), tests::RowName{});

TEST(CodexHookSettingsManager, RefusesUnsafePathsAtCreation) {
    // With these four paths the creation succeeds, as the last check shows, so each row fails for
    // the path it changes. "/x/t/d" puts the receipt in another folder than the store.
    const fs::path a = "/x/a", b = "/x/b", c = "/x/s/c", d = "/x/s/d";
    const struct {
        const char* name;
        fs::path executable, hooks, store, receipt;
    } rows[] = {{"Relative", "x", b, c, d},
                {"Equal", a, a, c, d},
                {"StoreIsReceipt", a, b, c, c},
                {"DifferentFolders", a, b, c, "/x/t/d"},
                {"LineFeed", a, "/x/b\n", c, d}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto made = CodexHookSettingsManager::create(row.executable, row.hooks, row.store, row.receipt);
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error(), CodexHookError::UnsafePath);
    }
    // The test doesn't create any of these paths, so this step judges how they are written and how
    // they relate, not whether the files exist.
    EXPECT_TRUE(CodexHookSettingsManager::create(a, b, c, d).has_value());
}

TEST(CodexHookOwnerToken, IsFreshLowercaseHex) {
    auto first = make_codex_hook_owner_token();
    auto second = make_codex_hook_owner_token();
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(first->size(), 64u);
    // The relay refuses upper-case digits in an owner, so a token with one would make an
    // installation whose hook calls fail.
    EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*first, *second);
}

// Fixes the exact text of each status, so renaming a value in the code can't change by accident
// what is passed on to others.
TEST(CodexHookInstallStatus, HasWireNames) {
    EXPECT_EQ(wire_name(CodexHookInstallStatus::NotConfigured), "not_configured");
    EXPECT_EQ(wire_name(CodexHookInstallStatus::Configured), "configured");
    EXPECT_EQ(wire_name(CodexHookInstallStatus::Recoverable), "recoverable");
    EXPECT_EQ(wire_name(CodexHookInstallStatus::Drifted), "drifted");
}

}  // namespace
}  // namespace wrenfold::codex_hooks
