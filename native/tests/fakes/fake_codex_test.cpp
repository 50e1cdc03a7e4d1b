// The fake Codex program, run as a child the way the client runs it: installed in a temporary
// HOME and driven through its standard streams.

#include "fakes/fake_codex_scenario.h"
#include "support/eventually.h"
#include "support/row_name.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Runs the installed fake as a real child process and compares its output, exit status, error text
// and logs with what a scenario should produce. A fixture prepares a temporary HOME and an
// environment map, a test adjusts that map or writes a scenario, and then the child is started
// with a copy of it. That order matters, because changing the map after the start no longer
// reaches the child. Requests go in through one pipe, while replies collect in a single buffer
// that the byte, line and whole-stream readers share, so what one leaves over the next one sees.
// The end of the child is collected once and remembered, which lets later checks and the
// destructor agree on it.
extern char** environ;

namespace wrenfold::tests {
namespace {

using nlohmann::json;
namespace fake = fake_codex;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The default limit for reads and for waiting on the child. A wait that succeeds returns early, so
// this costs time only when something expected does not come; checks that nothing happens pass a
// shorter time.
constexpr auto patience = 5s;

// One child with piped standard streams; killed and reaped when the object goes.
class Child {
public:
    // `env` becomes the child's entire environment; nothing else is inherited. `execve` does not
    // search PATH, so `program` must be a usable path. A failed exec does not throw here: it
    // appears later as "exit 127".
    Child(const std::filesystem::path& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env) {
        int in[2], out[2], err[2];
        // Close-on-exec drops all six original descriptors in the new program, while the copies
        // made by `dup2` do not carry the flag and stay open as 0, 1 and 2. Without it the child
        // would also hold the write end of its own input and would never see end of file after
        // `close_stdin`.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        }
        std::vector<std::string> argv_text{program.string()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<std::string> env_text;
        for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
        // The pointers are taken only once both string vectors are complete, since a later
        // `push_back` could reallocate and leave them dangling. Building them before the fork also
        // keeps allocation out of the child. Both arrays need the closing null that `execve` looks
        // for.
        std::vector<char*> argv, envp;
        for (auto& text : argv_text) argv.push_back(text.data());
        for (auto& text : env_text) envp.push_back(text.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        if (m_pid == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // The parent has just closed its copies of the child's ends. If it still held the write
        // ends of the output pipes, reads would never reach end of file after the child ended.
        m_in = in[1];
        m_out = out[0];
        m_err = err[0];
    }
    // A copy would own the same pid and descriptors, so two destructors would kill and close them.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        // Once `m_status` is set the child has been reaped and its pid may belong to another
        // process, so it must not be signalled. Otherwise SIGKILL is used because it cannot be
        // ignored, and so the blocking `waitpid` below also ends for a child that ignores SIGTERM.
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            int ignored = 0;
            ::waitpid(m_pid, &ignored, 0);
        }
        for (const int fd : {m_in, m_out, m_err}) {
            if (fd >= 0) ::close(fd);
        }
    }

    void write(std::string_view bytes) {
        // A pipe may accept fewer bytes than offered, so the view shrinks by what was taken until
        // it is empty. The call blocks while the pipe is full and the child is not reading.
        while (!bytes.empty()) {
            const ssize_t written = ::write(m_in, bytes.data(), bytes.size());
            if (written <= 0) throw std::runtime_error("write to the fake failed");
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
    }
    // `dump()` without an indent gives a single line and escapes line feeds inside strings, so the
    // one added here is the only one. It throws on text that is not UTF-8; such input has to go
    // through `write`.
    void send(const json& message) { write(message.dump() + "\n"); }

    // The child sees end of file after it has read what is already in the pipe. No `write` may
    // follow.
    void close_stdin() { close_fd(m_in); }
    void close_stdout() { close_fd(m_out); }

    // Exactly `count` bytes of standard output, or what came before the stream ended or the
    // deadline passed.
    std::string read_bytes(std::size_t count, std::chrono::milliseconds timeout = patience) {
        // The deadline is fixed once, so a stream of small chunks cannot stretch the total wait.
        // `fill` may read past `count`; the surplus stays in `m_buffer` for the next reader.
        const auto deadline = Clock::now() + timeout;
        while (m_buffer.size() < count && fill(deadline)) {}
        const std::string out = m_buffer.substr(0, std::min(count, m_buffer.size()));
        m_buffer.erase(0, out.size());
        return out;
    }

    // The next line without its line feed, or nothing when none came in time.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = patience) {
        const auto deadline = Clock::now() + timeout;
        // The buffer is searched before reading, since one chunk can hold several lines. On a
        // timeout an unfinished line stays buffered, and a later call can still complete it.
        while (m_buffer.find('\n') == std::string::npos) {
            if (!fill(deadline)) return std::nullopt;
        }
        const auto end = m_buffer.find('\n');
        std::string line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        return line;
    }

    // Throws when no line comes in time or when the line is not JSON, so the test stops there
    // rather than comparing an empty value.
    json read_message() {
        const auto line = read_line();
        if (!line) throw std::runtime_error("no line from the fake");
        return json::parse(*line);
    }

    std::string rest_of_stdout() {
        // Each chunk gets a fresh deadline, so the limit is on silence and not on the total time.
        // The loop ends at end of file or after five quiet seconds, and the result does not tell
        // the two apart.
        while (fill(Clock::now() + patience)) {}
        return std::exchange(m_buffer, std::string());
    }

    // The wait status once the child has ended, or nothing after the timeout. A test that
    // checks that the child stays truly needs the time to pass: there is nothing else to see.
    std::optional<int> wait(std::chrono::milliseconds timeout = patience) {
        (void)eventually(
            [&] {
                int status = 0;
                // `WNOHANG` keeps each poll from blocking. A child can be reaped only once, so the
                // status is stored and later calls return it without asking the system again.
                if (!m_status && ::waitpid(m_pid, &status, WNOHANG) == m_pid) m_status = status;
                return m_status.has_value();
            },
            timeout);
        return m_status;
    }

    [[nodiscard]] pid_t pid() const noexcept { return m_pid; }

    // Reads until end of file with no time limit, so call it after `wait` has returned a status;
    // with the child still running it could block.
    std::string stderr_text() {
        std::string text;
        char chunk[4096];
        ssize_t count = 0;
        while ((count = ::read(m_err, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(count));
        return text;
    }

private:
    // Takes the field by reference and sets it to -1, which makes a second close harmless, keeps
    // the destructor from closing a reused number, and makes `fill` return false for output.
    static void close_fd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    // Adds at most one chunk to `m_buffer`. False means that no more can be had by this deadline:
    // it has passed, the output is closed, the stream ended or a call failed.
    bool fill(Clock::time_point deadline) {
        // The cast drops fractions, so less than one millisecond left counts as expired. It also
        // keeps a negative value from reaching `poll`, which would take it as waiting without
        // limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || m_out < 0) return false;
        pollfd entry{m_out, POLLIN, 0};
        // `poll` also wakes when the other end is closed, even though only `POLLIN` is requested.
        // The read then returns 0, so a finished child ends the wait at once instead of using up
        // the timeout.
        if (::poll(&entry, 1, static_cast<int>(left)) <= 0) return false;
        char chunk[65536];
        const ssize_t count = ::read(m_out, chunk, sizeof chunk);
        if (count <= 0) return false;
        m_buffer.append(chunk, static_cast<std::size_t>(count));
        return true;
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    int m_err = -1;
    // Output that was read from the pipe but not yet handed to a caller.
    std::string m_buffer;
    // The raw wait status, empty until the child has been reaped; the destructor relies on it to
    // know whether there is still a process to kill.
    std::optional<int> m_status;
};

// The test's own environment without anything that would steer the fake, with a private HOME.
std::map<std::string, std::string> base_env(const std::filesystem::path& home) {
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        // Splits at the first equals sign, so a value may contain more of them: "A=b=c" gives the
        // name "A" and the value "b=c".
        const auto equals = text.find('=');
        if (equals == std::string::npos) continue;
        const std::string name = text.substr(0, equals);
        // The prefix covers the scenario, log and version variables. Dropping CODEX_HOME as well
        // makes the fake fall back to the private HOME unless a test sets it.
        if (name.starts_with("WRENFOLD_FAKE_CODEX") || name == "CODEX_HOME") continue;
        env[name] = text.substr(equals + 1);
    }
    // Set after the loop so that it replaces the inherited value.
    env["HOME"] = home.string();
    return env;
}

// Turns a raw wait status into text that reads well in a failed comparison: on Linux an exit with
// 4 arrives as 1024 and becomes "exit 4", and death by SIGKILL becomes "signal 9".
std::string exit_text(std::optional<int> status) {
    if (!status) return "still running";
    if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
    if (WIFSIGNALED(*status)) return "signal " + std::to_string(WTERMSIG(*status));
    return "other";
}

// A HOME with the fake installed where discovery looks first, and a log beside it.
struct Installed {
    // Members are initialized in the order they are declared, and the later ones use the earlier:
    // `codex` and `log` need `home`, and `env` needs both `home` and `log`. Reordering them would
    // read members that do not exist yet.
    TempDir home;
    std::filesystem::path codex = fake::install(home.path());
    std::filesystem::path log = home.path() / "fake-codex.log";
    std::map<std::string, std::string> env = with_log(base_env(home.path()), log);

    static std::map<std::string, std::string> with_log(std::map<std::string, std::string> env,
                                                       const std::filesystem::path& log) {
        env[fake::log_variable] = log.string();
        return env;
    }

    // Call before starting a child, since the path travels in its environment. A second call
    // overwrites the same file.
    void use_scenario(const json& scenario) {
        const auto path = home.path() / "scenario.json";
        fake::write_scenario(path, scenario);
        env[fake::scenario_variable] = path.string();
    }

    std::unique_ptr<Child> app_server(std::vector<std::string> prefix = {}) {
        // The extra arguments go in front of the subcommand, so `{"-c", "x"}` gives "-c x
        // app-server --stdio". The child gets `env` as it is at this moment.
        prefix.insert(prefix.end(), {"app-server", "--stdio"});
        return std::make_unique<Child>(codex, prefix, env);
    }
};

// The first run of non-space characters after the first "/", the way the client reads the
// version out of a user agent.
std::string product_version(const std::string& agent) {
    const auto slash = agent.find('/');
    if (slash == std::string::npos) return {};
    const auto start = agent.find_first_not_of(" \t\n\f\r", slash + 1);
    if (start == std::string::npos) return {};
    // Without a later space `find_first_of` returns `npos`, and the huge length is cut to the end
    // of the string. "x/0.144.6 y" gives "0.144.6"; a text with no slash, or nothing but spaces
    // after it, gives an empty string.
    return agent.substr(start, agent.find_first_of(" \t\n\f\r", start) - start);
}

// Uses id 1, so the other requests in these tests take different ids. Object keys are kept sorted,
// so two calls dump to identical text, which the log test relies on.
json initialize_request() {
    return {{"id", 1},
            {"method", "initialize"},
            {"params",
             {{"capabilities", {{"experimentalApi", true}, {"requestAttestation", false}}},
              {"clientInfo", {{"name", "wrenfold"}, {"title", "Wrenfold"}, {"version", "0.1.0"}}}}}};
}

TEST(FakeCodexInstall, InstalledCopyIsAPrivateRegularExecutable) {
    Installed fixture;
    struct stat info {};
    // `lstat` does not follow links, so a symbolic link in place of the copy would fail the
    // regular file check.
    ASSERT_EQ(::lstat(fixture.codex.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mask includes the set-user, set-group and sticky bits, so these must be clear too.
    EXPECT_EQ(info.st_mode & 07777, 0755U);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(std::filesystem::canonical(fixture.codex), fixture.home.path() / ".local/bin/codex");
}

// An empty optional or a null pointer leaves that source of the version unset. `stdout_text` is
// compared whole, so the presence or absence of a final line feed counts.
struct VersionRow {
    const char* name;
    std::optional<json> scenario;  // through WRENFOLD_FAKE_CODEX_SCENARIO
    std::optional<json> sidecar;  // beside the installed executable
    const char* version_variable;  // WRENFOLD_FAKE_CODEX_VERSION, when not null
    std::string stdout_text;
    std::string status;
};

class FakeCodexVersion : public testing::TestWithParam<VersionRow> {};
using tests::PrintTo;

TEST_P(FakeCodexVersion, PrintsTheConfiguredLine) {
    const VersionRow& row = GetParam();
    Installed fixture;
    if (row.scenario) fixture.use_scenario(*row.scenario);
    if (row.sidecar) fake::write_scenario(fake::sidecar_scenario(fixture.codex), *row.sidecar);
    if (row.version_variable != nullptr) fixture.env[fake::version_variable] = row.version_variable;
    Child child(fixture.codex, {"--version"}, fixture.env);
    // Output is drained before waiting: a child blocked on a full pipe would never exit.
    EXPECT_EQ(child.rest_of_stdout(), row.stdout_text);
    EXPECT_EQ(exit_text(child.wait()), row.status);
}

// The rows fix the precedence: the variable beats the scenario, and without either the built-in
// version is printed. A plain version string gets a line feed added, while the `stdout` form is
// written exactly as given, hence "not a version" without one. The invalid byte is given in hex
// because JSON text cannot carry it.
INSTANTIATE_TEST_SUITE_P(
    Rows, FakeCodexVersion,
    testing::Values(
        VersionRow{"Default", std::nullopt, std::nullopt, nullptr, "codex-cli 0.144.6\n", "exit 0"},
        VersionRow{"FromVariable", std::nullopt, std::nullopt, "codex-cli 0.144.4", "codex-cli 0.144.4\n", "exit 0"},
        VersionRow{"FromScenario", json{{"version", "codex-cli 0.145.0"}}, std::nullopt, nullptr, "codex-cli 0.145.0\n",
                   "exit 0"},
        VersionRow{"VariableOverScenario", json{{"version", "codex-cli 0.145.0"}}, std::nullopt, "codex-cli 0.144.4",
                   "codex-cli 0.144.4\n", "exit 0"},
        VersionRow{"FromSidecarFile", std::nullopt, json{{"version", "codex-cli 0.144.4"}}, nullptr,
                   "codex-cli 0.144.4\n", "exit 0"},
        VersionRow{"GarbageAndFailure", json{{"version", {{"stdout", "not a version"}, {"exit", 4}}}}, std::nullopt,
                   nullptr, "not a version", "exit 4"},
        VersionRow{"InvalidUtf8", json{{"version", {{"stdout_hex", "636f6465782d636c6920ff0a"}}}}, std::nullopt,
                   nullptr, "codex-cli \xff\n", "exit 0"},
        VersionRow{"DiesBySignal", json{{"version", {{"kill", true}}}}, std::nullopt, nullptr, "", "signal 9"}),
    RowName{});

TEST(FakeCodexVersion, DelayedVersionKeepsRunningUntilKilled) {
    Installed fixture;
    fixture.use_scenario({{"version", {{"delay_ms", 10000}}}});
    Child child(fixture.codex, {"--version"}, fixture.env);
    // The delay is far longer than the wait, so an empty status shows that the child is still
    // sleeping. The destructor then kills it, and the test does not take the full ten seconds.
    EXPECT_FALSE(child.wait(300ms).has_value());
}

TEST(FakeCodexAppServer, DefaultHandshakeAndAnswers) {
    struct Case {
        const char* name;
        std::vector<std::string> prefix;
        const char* version_variable;
        bool codex_home_through_link;
        std::string agent_version;
    };
    const Case cases[] = {
        {"plain", {}, nullptr, false, "0.144.6"},
        {"file credential store", {"-c", "cli_auth_credentials_store=\"file\""}, nullptr, false, "0.144.6"},
        {"other version", {}, "codex-cli 0.144.4", false, "0.144.4"},
        {"codex home through a link", {}, nullptr, true, "0.144.6"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        Installed fixture;
        if (item.version_variable != nullptr) fixture.env[fake::version_variable] = item.version_variable;
        // With CODEX_HOME unset the answer must name ".codex" under HOME.
        std::filesystem::path expected_home = fixture.home.path() / ".codex";
        if (item.codex_home_through_link) {
            // CODEX_HOME names the link but the answer must name its target, so this case fails if
            // the path is echoed back unresolved.
            expected_home = fixture.home.path() / "homes" / "work";
            std::filesystem::create_directories(expected_home);
            std::filesystem::create_directory_symlink(expected_home, fixture.home.path() / "link");
            fixture.env["CODEX_HOME"] = (fixture.home.path() / "link").string();
        }
        auto child = fixture.app_server(item.prefix);
        child->send(initialize_request());
        const json answer = child->read_message();
        ASSERT_EQ(answer["id"], 1);
        const json& result = answer["result"];
        EXPECT_EQ(product_version(result["userAgent"].get<std::string>()), item.agent_version);
        EXPECT_EQ(result["codexHome"], expected_home.string());
        // In the cases without the link the test never makes this directory, so the check shows
        // that the fake did.
        EXPECT_TRUE(std::filesystem::is_directory(expected_home));
        EXPECT_EQ(result["platformFamily"], "unix");
        EXPECT_EQ(result["platformOs"], "linux");

        // A notification has no id and gets no reply; the next line read must already be the
        // answer to request 2.
        child->write("{\"method\":\"initialized\"}\n");
        child->send({{"id", 2}, {"method", "account/read"}, {"params", json::object()}});
        // Compares exact text, so this also fixes the compact form and the type of the id: a
        // number here, a string in the next request.
        EXPECT_EQ(child->read_line(), "{\"id\":2,\"result\":{}}");
        child->send({{"id", "text-id"}, {"method", "thread/list"}, {"params", json::object()}});
        EXPECT_EQ(child->read_line(), "{\"id\":\"text-id\",\"result\":{}}");
        child->close_stdin();
        EXPECT_EQ(exit_text(child->wait()), "exit 0");
    }
}

TEST(FakeCodexAppServer, ScenarioOrdersNotificationsDelaysErrorsAndSilence) {
    Installed fixture;
    // The outer array under a method holds one entry per request, and an inner array holds the
    // actions for that one request, run in order. So `initialize` has a single entry of four
    // actions. A value that is just "${id}" becomes the number 1, while inside longer text it is
    // inserted as "1".
    fixture.use_scenario(
        {{"requests",
          {{"initialize", json::array({json::array(
                              {fake::notification("account/updated", {{"home", "${CODEX_HOME}"}}), fake::delay_ms(300),
                               fake::result({{"userAgent", "x/${VERSION} y"},
                                             {"codexHome", "${CODEX_HOME}"},
                                             {"echo", "${id}"},
                                             {"text", "request ${id} ${method} ${env:MARKER}"}}),
                               fake::server_request("srv-1", "currentTime/read", {{"threadId", "t1"}})})})},
           {"thread/start",
            {{"responses", json::array({fake::error({{"code", -32600}, {"message", "no"}}), fake::silence()})},
             {"default", fake::result({{"thread", {{"id", "th-${id}"}}}})}}}}}});
    fixture.env["MARKER"] = "m1";
    auto child = fixture.app_server();
    const std::string home = (fixture.home.path() / ".codex").string();

    const auto started = Clock::now();
    child->send(initialize_request());
    EXPECT_EQ(child->read_message(), json({{"method", "account/updated"}, {"params", {{"home", home}}}}));
    const json answer = child->read_message();
    // The clock started before the request was sent, so the 300 ms delay lies wholly inside the
    // measured time; the lower bound leaves 50 ms of slack.
    EXPECT_GE(Clock::now() - started, 250ms);
    EXPECT_EQ(
        answer,
        json(
            {{"id", 1},
             {"result",
              {{"userAgent", "x/0.144.6 y"}, {"codexHome", home}, {"echo", 1}, {"text", "request 1 initialize m1"}}}}));
    EXPECT_EQ(child->read_line(),
              "{\"id\":\"srv-1\",\"method\":\"currentTime/read\",\"params\":{\"threadId\":\"t1\"}}");

    // The listed responses are used up one per request: id 2 gets the error, id 3 gets silence,
    // and ids 4 and 5 get the default.
    child->send({{"id", 2}, {"method", "thread/start"}, {"params", json::object()}});
    EXPECT_EQ(child->read_line(), "{\"error\":{\"code\":-32600,\"message\":\"no\"},\"id\":2}");
    child->send({{"id", 3}, {"method", "thread/start"}, {"params", json::object()}});
    // The wait has to run out here. The next line read must belong to id 4, so a late answer to id
    // 3 would be noticed as well.
    EXPECT_EQ(child->read_line(400ms), std::nullopt);
    child->send({{"id", 4}, {"method", "thread/start"}, {"params", json::object()}});
    EXPECT_EQ(child->read_line(), "{\"id\":4,\"result\":{\"thread\":{\"id\":\"th-4\"}}}");
    child->send({{"id", 5}, {"method", "thread/start"}, {"params", json::object()}});
    EXPECT_EQ(child->read_line(), "{\"id\":5,\"result\":{\"thread\":{\"id\":\"th-5\"}}}");
}

TEST(FakeCodexAppServer, HoldsAnAnswerUntilTheTestMakesTheFile) {
    Installed fixture;
    const auto release = fixture.home.path() / "release";
    fixture.use_scenario({{"requests",
                           {{"thread/start",
                             {{"default", json::array({fake::wait_for_file(release),
                                                       fake::result({{"thread", {{"id", "th-${id}"}}}})})}}}}}});
    auto child = fixture.app_server();
    child->send(initialize_request());
    (void)child->read_message();
    child->send({{"id", 2}, {"method", "thread/start"}, {"params", json::object()}});
    EXPECT_EQ(child->read_line(400ms), std::nullopt);
    // The temporary stream is closed at the end of the statement, so the text is written out
    // before the read below starts.
    std::ofstream(release) << "go\n";
    EXPECT_EQ(child->read_line(), "{\"id\":2,\"result\":{\"thread\":{\"id\":\"th-2\"}}}");
}

TEST(FakeCodexAppServer, RawOutputIsWrittenByteForByte) {
    // One byte more than 1024 * 1024.
    constexpr std::size_t over_long = 1048577;
    Installed fixture;
    // The last entry needs an inner array because its two actions belong to one request; side by
    // side in the outer array they would answer two separate requests.
    fixture.use_scenario({{"requests",
                           {{"raw/crlf", json::array({fake::raw("{\"id\":${id},\"result\":{}}\r\n")})},
                            {"raw/bytes", json::array({fake::raw_bytes("\xc3\x28\n")})},
                            {"raw/long", json::array({fake::raw_repeat("a", over_long)})},
                            {"raw/unterminated", json::array({json::array({fake::raw("{}"), fake::exit_with(0)})})}}}});
    auto child = fixture.app_server();
    child->send({{"id", 7}, {"method", "raw/crlf"}, {"params", json::object()}});
    // `read_line` removes only the line feed, so the carriage return must still be there. The
    // placeholder in the raw text has become 7.
    EXPECT_EQ(child->read_line(), "{\"id\":7,\"result\":{}}\r");
    child->send({{"id", 8}, {"method", "raw/bytes"}, {"params", json::object()}});
    EXPECT_EQ(child->read_line(), "\xc3\x28");
    child->send({{"id", 9}, {"method", "raw/long"}, {"params", json::object()}});
    // This output has no line feed, so `read_line` would time out; the bytes are counted instead.
    EXPECT_EQ(child->read_bytes(over_long), std::string(over_long, 'a'));
    child->send({{"id", 10}, {"method", "raw/unterminated"}, {"params", json::object()}});
    EXPECT_EQ(child->rest_of_stdout(), "{}");
    EXPECT_EQ(exit_text(child->wait()), "exit 0");
}

TEST(FakeCodexAppServer, DiesOnCue) {
    struct Case {
        const char* name;
        // The actions for one request, either a single one or an array; the loop wraps it in the
        // outer array of entries.
        json entry;
        std::string status;
    };
    const Case cases[] = {
        {"exit with a status", json::array({fake::result(json::object()), fake::exit_with(7)}), "exit 7"},
        {"killed by itself", fake::kill_self(), "signal 9"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        Installed fixture;
        fixture.use_scenario({{"requests", {{"account/read", json::array({item.entry})}}}});
        auto child = fixture.app_server();
        child->send(initialize_request());
        // Shows that the child is alive and answering before the request that ends it.
        EXPECT_EQ(child->read_message()["id"], 1);
        child->send({{"id", 2}, {"method", "account/read"}, {"params", json::object()}});
        EXPECT_EQ(exit_text(child->wait()), item.status);
    }
}

TEST(FakeCodexAppServer, StartNotificationResponseAndEndHooks) {
    Installed fixture;
    // `on_response` is keyed by the id as text, "41", though the request carries the number;
    // "${id}" gives the number back. `on_eof` replaces the usual exit status 0 with 5.
    fixture.use_scenario(
        {{"on_start", fake::notification("hello", json::object())},
         {"on_initialized", fake::server_request(41, "item/commandExecution/requestApproval", {{"threadId", "t"}})},
         {"on_notification", {{"client/ping", fake::notification("pong", {{"m", "${method}"}})}}},
         {"on_response", {{"41", fake::notification("serverRequest/resolved", {{"requestId", "${id}"}})}}},
         {"on_eof", fake::exit_with(5)}});
    auto child = fixture.app_server();
    // Read before anything is sent, so the start hook cannot depend on input.
    EXPECT_EQ(child->read_line(), "{\"method\":\"hello\",\"params\":{}}");
    child->send(initialize_request());
    EXPECT_EQ(child->read_message()["id"], 1);
    child->write("{\"method\":\"initialized\"}\n");
    EXPECT_EQ(child->read_message(),
              json({{"id", 41}, {"method", "item/commandExecution/requestApproval"}, {"params", {{"threadId", "t"}}}}));
    child->write("{\"method\":\"client/ping\"}\n");
    EXPECT_EQ(child->read_line(), "{\"method\":\"pong\",\"params\":{\"m\":\"client/ping\"}}");
    // With an id and a result but no method, this is a response to the fake's own request 41.
    child->write("{\"id\":41,\"result\":{\"decision\":\"accept\"}}\n");
    EXPECT_EQ(child->read_line(), "{\"method\":\"serverRequest/resolved\",\"params\":{\"requestId\":41}}");
    child->close_stdin();
    EXPECT_EQ(exit_text(child->wait()), "exit 5");
}

TEST(FakeCodexAppServer, LogRecordsArgvEnvironmentAndRawLinesAsTheyArrive) {
    Installed fixture;
    fixture.env["WRENFOLD_LOG_MARKER"] = "seen";
    auto child = fixture.app_server({"-c", "cli_auth_credentials_store=\"file\""});
    // The byte 0xff never occurs in UTF-8. The line goes through `write`, because `dump()` would
    // throw on it.
    const std::string invalid = "{\"bad\":\"\xff\"}";
    child->write(invalid + "\n");
    child->write("not json\r\n");
    child->send(initialize_request());
    const auto answer = child->read_line();
    ASSERT_TRUE(answer.has_value());

    // Read while the fake still runs: every record is on disk before the answer was written.
    const auto records = fake::read_log(fixture.log);
    // Guards the two indexed reads below.
    ASSERT_GE(records.size(), 2U);
    EXPECT_EQ(records[0]["argv"],
              json({fixture.codex.string(), "-c", "cli_auth_credentials_store=\"file\"", "app-server", "--stdio"}));
    EXPECT_EQ(records[1]["env"]["WRENFOLD_LOG_MARKER"], "seen");
    EXPECT_EQ(records[1]["env"]["HOME"], fixture.home.path().string());
    // The invalid line is logged in hex and decoded back to the same bytes by `received_lines`.
    // The carriage return is kept, as only the line feed ends a line.
    EXPECT_EQ(fake::received_lines(fixture.log),
              (std::vector<std::string>{invalid, "not json\r", initialize_request().dump()}));
    // What it sent is logged once written, so the record may follow the answer a moment later.
    std::vector<std::string> sent;
    EXPECT_TRUE(eventually([&] {
        sent = fake::sent_lines(fixture.log);
        return !sent.empty();
    }));
    // Exactly one message was sent, so the two unreadable lines before the request drew no reply.
    EXPECT_EQ(sent, std::vector<std::string>{*answer});

    // No line feed follows, so closing the input is what ends this last line.
    child->write("{\"id\":2,\"method\":\"x\",\"params\":{}}");
    child->close_stdin();
    EXPECT_EQ(exit_text(child->wait()), "exit 0");
    const auto last = fake::read_log(fixture.log);
    // Without this flag the test would pass even if no record were marked, since the loop would
    // then check nothing.
    bool unterminated = false;
    for (const json& record : last) {
        if (record.value("unterminated", false)) {
            unterminated = true;
            EXPECT_EQ(record["received"], "{\"id\":2,\"method\":\"x\",\"params\":{}}");
        }
    }
    EXPECT_TRUE(unterminated);
}

TEST(FakeCodexAppServer, ClosedOutputEndsQuietly) {
    Installed fixture;
    auto child = fixture.app_server();
    // Closed before the request goes out, so the answer meets a pipe without a reader. The input
    // stays open, so the exit cannot come from end of file, and a death by SIGPIPE would show as a
    // signal instead of "exit 0".
    child->close_stdout();
    child->send(initialize_request());
    EXPECT_EQ(exit_text(child->wait()), "exit 0");
    EXPECT_EQ(child->stderr_text(), "");
}

// The session log of a Codex home, a JSON value per line, once it has `count` lines.
std::vector<json> interactive_log(const std::filesystem::path& codex_home, std::size_t count) {
    // Cleared and read afresh on each try, so no line is counted twice. After the timeout the list
    // may be shorter than `count`; callers check its size before indexing.
    std::vector<json> lines;
    (void)eventually(
        [&] {
            lines.clear();
            std::ifstream in(codex_home / "fake-interactive.log");
            for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
            return lines.size() >= count;
        },
        patience);
    return lines;
}

TEST(FakeCodexInteractive, StaysUntilSigtermOrIgnoresItWhenItsHomeSaysSo) {
    for (const bool ignore : {false, true}) {
        SCOPED_TRACE(ignore ? "ignoring" : "ending");
        Installed fixture;
        const auto codex_home = fixture.home.path() / "codex-home";
        std::filesystem::create_directories(codex_home);
        if (ignore) write_file(codex_home / "fake-interactive.json", R"({"ignore_sigterm": true})");
        fixture.env["CODEX_HOME"] = codex_home.string();
        Child child(fixture.codex, {"--yolo", "resume", "0199a3b2-0000-7000-8000-00000000abcd"}, fixture.env);

        // Waiting for the first record shows that the program is running. A SIGTERM that arrived
        // before the exec would end the child by the default action, not with "exit 0".
        const auto started = interactive_log(codex_home, 1);
        ASSERT_EQ(started.size(), 1U);
        EXPECT_EQ(started[0]["pid"], child.pid());
        EXPECT_EQ(started[0]["argv"].back(), "0199a3b2-0000-7000-8000-00000000abcd");
        EXPECT_EQ(exit_text(child.wait(100ms)), "still running");

        ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
        // When the signal is ignored the child outlives this check, and the destructor ends it
        // with SIGKILL.
        if (ignore) {
            EXPECT_EQ(exit_text(child.wait(300ms)), "still running");
        } else {
            EXPECT_EQ(exit_text(child.wait()), "exit 0");
            const auto ended = interactive_log(codex_home, 2);
            ASSERT_EQ(ended.size(), 2U);
            EXPECT_EQ(ended[1]["terminated"], true);
        }
    }
}

TEST(FakeCodexUsage, RefusesWhatItCannotFollow) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // Kept as text rather than JSON so that a broken document such as "{" can be written.
        std::optional<std::string> scenario_text;
        std::string status;
        std::string stderr_start;
    };
    // Unusable arguments end with status 2 and an unusable scenario with status 3.
    const Case cases[] = {
        {"unknown mode", {"exec", "hi"}, std::nullopt, "exit 2", "fake codex: unknown mode \"exec\""},
        {"resume without a thread", {"resume"}, std::nullopt, "exit 2", "fake codex: unknown mode \"resume\""},
        {"a second thread", {"resume", "a", "b"}, std::nullopt, "exit 2", "fake codex: unknown mode \"resume\""},
        {"app-server without --stdio", {"app-server"}, std::nullopt, "exit 2", "fake codex: app-server needs"},
        {"scenario not JSON", {"--version"}, "{", "exit 3", "fake codex: the scenario "},
        {"scenario with an unknown action",
         {"app-server", "--stdio"},
         R"({"on_start": {"explode": true}})",
         "exit 3",
         "fake codex: unknown action \"explode\""},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        Installed fixture;
        if (item.scenario_text) {
            const auto path = fixture.home.path() / "scenario.json";
            write_file(path, *item.scenario_text);
            fixture.env[fake::scenario_variable] = path.string();
        }
        Child child(fixture.codex, item.args, fixture.env);
        // Waiting first matters, since `stderr_text` reads until the child's end of the pipe is
        // closed.
        EXPECT_EQ(exit_text(child.wait()), item.status);
        EXPECT_TRUE(child.stderr_text().starts_with(item.stderr_start));
    }
}

}  // namespace
}  // namespace wrenfold::tests
