// The relay as Codex runs it: the real executable, started with the options of an installation,
// given one hook event on standard input.

#include "codex_hooks/private_state.h"
#include "codex_hooks/settings_manager.h"
#include "support/temp_dir.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace wrenfold::codex_hooks {
namespace {

namespace fs = std::filesystem;

struct RelayRun {
    // Stays negative when the child did not exit by itself, for instance when a signal ended it,
    // so a crash can't pass for an expected exit code.
    int status = -1;
    std::string output;  // standard output and error together
};

// Runs the relay with `arguments` after "codex-hook-relay", feeding `input` from a file.
RelayRun run_relay(const std::vector<std::string>& arguments, const std::string& input) {
    // mkstemp fills in the X's in place, so the path has to be a writable array. Each call gets a
    // file of its own, which lets several threads run relays at once.
    char input_path[] = "/tmp/wrenfold-relay-input-XXXXXX";
    const int input_fd = mkstemp(input_path);
    EXPECT_GE(input_fd, 0);
    EXPECT_EQ(write(input_fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // The child inherits the descriptor together with its offset, which is at the end after the
    // write; without the rewind the relay would read an empty event.
    lseek(input_fd, 0, SEEK_SET);
    // The open descriptor keeps the contents readable after the name is gone, so no input file is
    // left behind however the run ends.
    unlink(input_path);
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    const pid_t child = fork();
    if (child == 0) {
        dup2(input_fd, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        std::vector<std::string> owned{WRENFOLD_BINARY, "codex-hook-relay"};
        owned.insert(owned.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& argument : owned) argv.push_back(argument.data());
        argv.push_back(nullptr);
        execv(WRENFOLD_BINARY, argv.data());
        // Reached when execv fails. _exit skips the exit handlers and stream buffers copied from
        // the test program, and 127 differs from the codes 0, 1 and 2 that the tests expect.
        _exit(127);
    }
    close(input_fd);
    // read() reports the end of the output once no write end is open, so the parent has to close
    // its own copy before the loop.
    close(out[1]);
    RelayRun run;
    char buffer[4096];
    // The pipe is emptied before waitpid, because a child that fills it would block in its write
    // and not get as far as exiting.
    for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;)
        run.output.append(buffer, static_cast<std::size_t>(got));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class RelayProcessTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(m_codex_home);
        fs::create_directories(m_private.parent_path());
        const auto prepared = common::ensure_private_directory(m_private);
        ASSERT_TRUE(prepared) << display_text(prepared.error());
        auto manager = CodexHookSettingsManager::create(fs::canonical(WRENFOLD_BINARY), m_codex_home / "hooks.json",
                                                        m_private / "latest-lifecycle.json",
                                                        m_private / "install-receipt.json");
        ASSERT_TRUE(manager) << display_text(manager.error());
        auto token = make_codex_hook_owner_token();
        ASSERT_TRUE(token);
        const auto installed = manager->install(*token);
        ASSERT_TRUE(installed) << display_text(installed.error());
        auto receipt = read_codex_hook_install_receipt(m_private / "install-receipt.json");
        ASSERT_TRUE(receipt);
        // The order is owner, store, receipt; the tests pick single options out by index.
        m_options = {"--vellumgate-owner=" + receipt->marker, "--vellumgate-store=" + receipt->store_path,
                     "--vellumgate-receipt=" + receipt->receipt_path};
        m_store = receipt->store_path;
    }

    // A store that can't be opened gives an empty optional, while an existing file of no bytes
    // gives an empty string, so "nothing stored" and "stored nothing useful" stay apart.
    [[nodiscard]] std::optional<std::string> stored() const {
        std::ifstream in(m_store, std::ios::binary);
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Declared first because the initializers of the two paths below read it, and members are
    // initialized in the order of their declaration.
    tests::TempDir m_home;
    fs::path m_codex_home = m_home.path() / "home" / ".codex";
    fs::path m_private = m_home.path() / "config" / "codex-hooks";
    std::vector<std::string> m_options;
    fs::path m_store;
};

const std::string event = R"({"hook_event_name":"UserPromptSubmit","session_id":"s-1","turn_id":"t-1"})";

// The shared libraries an ELF executable names (its DT_NEEDED entries), read from the file.
std::vector<std::string> needed_libraries(const fs::path& executable) {
    std::ifstream in(executable, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), {});
    Elf64_Ehdr header{};
    // A file that is missing or too short ends here with an empty list, which the test below
    // treats as a failure, not as an executable without libraries.
    if (image.size() < sizeof header) return {};
    std::memcpy(&header, image.data(), sizeof header);
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        // Copied out instead of read through a cast pointer, since nothing promises that these
        // bytes are aligned for the structure.
        std::memcpy(&segments[i], image.data() + header.e_phoff + i * sizeof(Elf64_Phdr), sizeof(Elf64_Phdr));
    }
    // Addresses in the dynamic section are where the loader maps them; the file offset follows
    // from the loaded segment that holds the address.
    const auto offset_of = [&](Elf64_Addr address) -> std::size_t {
        for (const auto& segment : segments) {
            if (segment.p_type == PT_LOAD && address >= segment.p_vaddr &&
                address < segment.p_vaddr + segment.p_filesz) {
                // With a segment at address 0x400000 and file offset 0x1000, address 0x400200 lies
                // 0x200 into it and gives offset 0x1200.
                return segment.p_offset + (address - segment.p_vaddr);
            }
        }
        // The image's size stands for "not found": added to a name's offset it fails the bounds
        // check below, so no name is read from it.
        return image.size();
    };
    std::vector<Elf64_Dyn> entries;
    for (const auto& segment : segments) {
        if (segment.p_type != PT_DYNAMIC) continue;
        for (std::size_t at = segment.p_offset; at + sizeof(Elf64_Dyn) <= segment.p_offset + segment.p_filesz;
             at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry{};
            std::memcpy(&entry, image.data() + at, sizeof entry);
            if (entry.d_tag == DT_NULL) break;
            entries.push_back(entry);
        }
    }
    std::size_t strings = image.size();
    // Names are resolved in a later pass because the string table's entry may come after the
    // entries that refer to it.
    for (const auto& entry : entries) {
        if (entry.d_tag == DT_STRTAB) strings = offset_of(entry.d_un.d_ptr);
    }
    std::vector<std::string> needed;
    for (const auto& entry : entries) {
        // d_val is an offset into the string table, not an address. The name ends at its NUL byte,
        // or at the string's own terminator at the latest.
        if (entry.d_tag == DT_NEEDED && strings + entry.d_un.d_val < image.size()) {
            needed.emplace_back(image.c_str() + strings + entry.d_un.d_val);
        }
    }
    return needed;
}

// Every shared library the executable names is loaded and relocated before the relay's first
// line runs, on every hook event; the C++ runtime is linked in, so only the C library's parts remain.
TEST(RelayExecutable, NamesNoSharedLibraryBeyondTheCRuntime) {
    const std::set<std::string> runtimes = {"libm.so.6",  "libc.so.6",  "libpthread.so.0",
                                            "librt.so.1", "libdl.so.2", "ld-linux-x86-64.so.2"};
    const auto needed = needed_libraries(WRENFOLD_BINARY);
    ASSERT_FALSE(needed.empty()) << "no dynamic section read from " << WRENFOLD_BINARY;
    for (const auto& library : needed) EXPECT_TRUE(runtimes.contains(library)) << library;
}

TEST_F(RelayProcessTest, BadOptionsExitTwoAndSayNothing) {
    const std::string owner = m_options[0];
    const std::string store = m_options[1];
    const std::string receipt = m_options[2];
    // Each row breaks one rule and keeps the rest of the options usable. The 64 'A's have the
    // right length but the wrong case, and substr(21) cuts off "--vellumgate-receipt=", 21
    // characters, so that the store option names the receipt's path. The byte 0xff can't occur in
    // UTF-8.
    const struct {
        const char* name;
        std::vector<std::string> arguments;
    } cases[] = {
        {"no options", {}},
        {"unknown option", {owner, store, receipt, "--verbose"}},
        {"owner twice", {owner, owner, store, receipt}},
        {"no owner", {store, receipt}},
        {"short owner", {"--vellumgate-owner=abc", store, receipt}},
        {"upper-case owner", {"--vellumgate-owner=" + std::string(64, 'A'), store, receipt}},
        {"relative store", {owner, "--vellumgate-store=latest-lifecycle.json", receipt}},
        {"store is the receipt", {owner, "--vellumgate-store=" + receipt.substr(21), receipt}},
        {"invalid UTF-8", {owner, store, receipt, "--vellumgate-\xff"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const RelayRun run = run_relay(row.arguments, event);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.output, "");
        // Installing doesn't create the store, so a file here could come only from one of the
        // relay runs.
        EXPECT_FALSE(stored());
    }
}

TEST_F(RelayProcessTest, AValidEventIsStoredExactlyAndTheRelayExitsZero) {
    const RelayRun run = run_relay(m_options, event);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "");
    const auto bytes = stored();
    ASSERT_TRUE(bytes);
    EXPECT_NE(bytes->back(), '\n');
    const auto record = nlohmann::json::parse(*bytes);
    EXPECT_EQ(record.value("eventType", ""), "UserPromptSubmit");
    EXPECT_EQ(bytes->find("s-1"), std::string::npos) << "identifiers are stored only as digests";
    struct stat info {};
    ASSERT_EQ(stat(m_store.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);

    // A later event of another kind for a turn that has stopped is ignored, still with exit 0.
    const std::string stop = R"({"hook_event_name":"Stop","session_id":"s-1","turn_id":"t-1"})";
    // This Stop belongs to the same session and turn as the event before it and replaces that
    // record. It prepares the next run, where the first event comes again for a turn that is now
    // over.
    EXPECT_EQ(run_relay(m_options, stop).status, 0);
    EXPECT_EQ(nlohmann::json::parse(*stored()).value("eventType", ""), "Stop");
    EXPECT_EQ(run_relay(m_options, event).status, 0);
    EXPECT_EQ(nlohmann::json::parse(*stored()).value("eventType", ""), "Stop");
}

TEST_F(RelayProcessTest, ABrokenBindingOrBadInputExitsOneAndStoresNothing) {
    EXPECT_EQ(run_relay(m_options, "").status, 1) << "an empty event";
    // One byte more than 64 KiB.
    EXPECT_EQ(run_relay(m_options, std::string(65'537, ' ')).status, 1) << "an oversized event";
    EXPECT_EQ(run_relay(m_options, R"({"hook_event_name":"Nope","session_id":"s"})").status, 1) << "unknown event";
    const std::string stop = R"({"hook_event_name":"Stop","session_id":"s","turn_id":"t"})";
    // The length is given because the text starts with a NUL: without it the string would be
    // empty. One NUL and the ten characters of {"more":1} make 11.
    EXPECT_EQ(run_relay(m_options, stop + std::string("\0{\"more\":1}", 11)).status, 1) << "bytes after a NUL";
    // 60'000 bytes in all, fewer than the oversized event above, so here the depth is what is
    // tested.
    EXPECT_EQ(run_relay(m_options, std::string(30'000, '[') + std::string(30'000, ']')).status, 1) << "nested too deep";
    EXPECT_FALSE(stored());

    // Another owner than the receipt's, then a hand-edited configuration.
    std::vector<std::string> stranger = m_options;
    // Well formed, so it gets past the check of the options, which would exit with 2, and fails on
    // the comparison with the receipt.
    stranger[0] = "--vellumgate-owner=" + std::string(64, 'a');
    const RelayRun foreign = run_relay(stranger, event);
    EXPECT_EQ(foreign.status, 1);
    EXPECT_EQ(foreign.output, "");
    // Comes last because it spoils the installation for good. Options and receipt still agree; the
    // relay's hooks are what is gone from the configuration.
    std::ofstream(m_codex_home / "hooks.json", std::ios::trunc) << R"({"hooks":{}})";
    EXPECT_EQ(run_relay(m_options, event).status, 1);
    EXPECT_FALSE(stored());
}

// A receipt holding a configuration nested far deeper than any reader takes is an invalid
// receipt: the relay refuses it and lives.
TEST_F(RelayProcessTest, AReceiptNestedTooDeepExitsOneAndStoresNothing) {
    const fs::path path = m_private / "install-receipt.json";
    auto receipt = nlohmann::json::parse(std::ifstream(path));
    // The null marks a place that can be found in the text again. The brackets are then put in as
    // text, which avoids building and writing out a tree 100'000 levels deep.
    receipt["originalConfig"] = nullptr;
    std::string text = receipt.dump();
    const std::string slot = "\"originalConfig\":null";
    text.replace(text.find(slot), slot.size(),
                 "\"originalConfig\":" + std::string(100'000, '[') + std::string(100'000, ']'));
    // Truncating the existing file keeps its permissions, so they can't be what the relay refuses.
    std::ofstream(path, std::ios::trunc) << text;
    const RelayRun run = run_relay(m_options, event);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "");
    EXPECT_FALSE(stored());
}

// Relays started together take turns under the store's lock: the file always holds one whole
// record and nothing is left beside it. A relay that waits longer than the lock's retries allow
// gives up with 1, which a heavily loaded machine can cause, so only that outcome is tolerated.
TEST_F(RelayProcessTest, RelaysStartedTogetherTakeTurns) {
    std::vector<std::thread> relays;
    // Each thread writes its own element and the vector isn't resized, so no lock is needed;
    // joining the threads makes the values visible here. A slot left at -1 fails the check of the
    // statuses.
    std::vector<int> statuses(4, -1);
    for (int i = 0; i < 4; ++i) {
        relays.emplace_back([&, i] {
            const std::string own = R"({"hook_event_name":"PreToolUse","session_id":"s-)" + std::to_string(i) +
                                    R"(","turn_id":"t"})";
            statuses[static_cast<std::size_t>(i)] = run_relay(m_options, own).status;
        });
    }
    for (auto& relay : relays) relay.join();
    int stored_count = 0;
    for (const int status : statuses) {
        EXPECT_TRUE(status == 0 || status == 1) << status;
        stored_count += status == 0 ? 1 : 0;
    }
    // Without this, four relays that all gave up would pass.
    EXPECT_GE(stored_count, 1);
    ASSERT_TRUE(stored());
    EXPECT_EQ(nlohmann::json::parse(*stored()).value("eventType", ""), "PreToolUse");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(m_private)) left.push_back(entry.path().filename().string());
    // Directory entries come in no fixed order. The lock file stays after the runs, and its
    // leading dot sorts it first.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".latest-lifecycle.json.vellumgate-lock", "install-receipt.json",
                                              "latest-lifecycle.json"}));
}

}  // namespace
}  // namespace wrenfold::codex_hooks
