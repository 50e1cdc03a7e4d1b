// Against the real Codex program, on Codex homes signed in to made-up ChatGPT accounts whose
// backend is the loopback model: the start-up probe and a managed session read the account's
// address and plan and its usage (the 5-hour and weekly windows), distinct addresses give
// distinct principal fingerprints, and no app-server child outlives its reading.

#include "codex_sessions/account.h"
#include "codex_sessions/managed_session.h"

#include "fakes/loopback_model.h"
#include "fakes/signed_in_home.h"
#include "support/peer_codex.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace wrenfold::codex_sessions {
namespace {

using codex_app_server::running_app_server_children;
namespace fs = std::filesystem;

// Wall-clock time cut down to whole seconds. The tests take one value before a reading and one
// after it, to bracket the reset times that come back.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Supplies the reading time handed to `probe`, `open_managed_session` and `normalize`, which take
// milliseconds where the brackets use seconds.
UnixMillis now_millis() {
    return static_cast<UnixMillis>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// `name` becomes the home's directory under `m_root`, so it must differ between accounts. `email`
// is used both to sign in and to work out the expected fingerprint.
struct Account {
    const char* name;
    const char* email;
    const char* plan;
    // How the profile shows the plan.
    const char* shown_plan;
};

// The addresses must differ: one test compares the two fingerprints, the other binds the first
// home to the second address. A further row also changes the fingerprint count that the first test
// asserts.
constexpr Account accounts[] = {
    {"ada", "ada@example.com", "plus", "Plus"},
    {"grace", "grace@example.org", "pro", "Pro"},
};

class CodexSignedInPeer : public testing::Test {
protected:
    // Each test starts its own model, so its list of requests holds only that test's reads. A
    // fatal failure here skips the test body.
    void SetUp() override {
        ASSERT_TRUE(fs::is_regular_file(m_executable)) << m_executable << " is not installed";
        fs::remove_all(m_root);
        auto model = tests::LoopbackModel::start({});
        ASSERT_TRUE(model) << model.error();
        m_model = std::move(*model);
        // A fixed salt lets the tests work out the same fingerprint as the session and compare the
        // two.
        m_salt.fill(0x5a);
    }
    // Also runs after a failed `SetUp`, when `m_model` may still be null; `reset` accepts that.
    // The `error_code` overload keeps a failed removal from throwing.
    void TearDown() override {
        m_model.reset();
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    // A fatal assertion cannot be used in a function that returns a value, so failure is recorded
    // and an empty home returned. Callers must check `codex_home` before going on.
    [[nodiscard]] tests::SignedInHome signed_in_home(const Account& account) {
        auto home = tests::write_signed_in_home(m_root / account.name, account.email, m_model->chatgpt_base_url(),
                                                {.plan = account.plan, .account_id = ""});
        EXPECT_TRUE(home) << home.error();
        return home ? *home : tests::SignedInHome{};
    }

    [[nodiscard]] static CodexProfileSpec companion_spec(const tests::SignedInHome& home) {
        CodexProfileSpec spec = CodexProfileSpec::current_companion();
        spec.codex_home = home.codex_home;
        spec.force_file_credentials_store = true;
        return spec;
    }

    // Sets the salt but no expected fingerprint, so a test that wants the address checked must
    // fill in `principal_binding.principal_fingerprint` itself.
    [[nodiscard]] CodexProfileSpec managed_spec(const tests::SignedInHome& home) const {
        CodexProfileSpec spec = companion_spec(home);
        spec.account_id = *domain::AccountId::create("acct-peer-" + home.account_id);
        spec.label = "Peer account";
        spec.mode = domain::ProviderMode::CodexManaged;
        spec.principal_binding.salt = m_salt;
        return spec;
    }

    // The usage requests that carried `home`'s credentials.
    [[nodiscard]] std::size_t usage_reads_of(const tests::SignedInHome& home) const {
        std::size_t count = 0;
        for (const auto& request : m_model->requests()) {
            // Both accounts share one model within a test, so path and method alone are not
            // enough. After the second account's turn the list holds reads for both, and the two
            // headers pick out that home's own.
            if (request.method != "GET" || request.target != tests::loopback_usage_path) continue;
            const auto account = request.headers.find("chatgpt-account-id");
            const auto bearer = request.headers.find("authorization");
            if (account != request.headers.end() && account->second == home.account_id &&
                bearer != request.headers.end() && bearer->second == "Bearer " + home.access_token) {
                ++count;
            }
        }
        return count;
    }

    fs::path m_executable = WRENFOLD_PEER_CODEX;
    // The process id keeps test processes running at the same time from deleting each other's
    // homes.
    fs::path m_root = fs::path(WRENFOLD_PEER_CODEX_HOME) / ("signed-in-" + std::to_string(::getpid()));
    std::unique_ptr<tests::LoopbackModel> m_model;
    PrincipalDigest m_salt{};
    // Built from `m_executable`, so it must stay declared after it: members are initialised in
    // declaration order.
    const CodexAppServerClient m_client{m_executable, tests::peer_request_timeout};
};

// The reading of `account`, with the loopback model's usage read between `before` and `after`
// (Unix seconds).
void expect_account_and_usage(const CodexLiveProfile& profile, const Account& account, std::int64_t before,
                              std::int64_t after, UnixMillis fetched_at) {
    EXPECT_EQ(profile.account.email(), account.email);
    EXPECT_EQ(profile.account.plan(), account.shown_plan);
    ASSERT_TRUE(profile.usage);
    const auto usage = profile.usage->normalize(profile.account.identity(), fetched_at);
    ASSERT_TRUE(usage) << usage.error();
    EXPECT_FALSE(usage->is_stale);

    struct ExpectedWindow {
        const char* display_name;
        std::int64_t seconds;
        double used_ratio;
        std::int64_t reset_after;
    };
    // Windows are compared by position, so this order, shortest first, is part of what is checked.
    const ExpectedWindow expected[] = {
        {"5 hour", tests::loopback_five_hour_window_seconds, tests::loopback_five_hour_used_percent / 100.0,
         tests::loopback_five_hour_reset_after_seconds},
        {"Weekly", tests::loopback_weekly_window_seconds, tests::loopback_weekly_used_percent / 100.0,
         tests::loopback_weekly_reset_after_seconds},
    };
    ASSERT_EQ(usage->windows.size(), std::size(expected));
    for (std::size_t index = 0; index < std::size(expected); ++index) {
        const auto& window = usage->windows[index];
        const ExpectedWindow& want = expected[index];
        SCOPED_TRACE(want.display_name);
        EXPECT_EQ(window.display_name, want.display_name);
        EXPECT_EQ(window.window_seconds, static_cast<std::uint64_t>(want.seconds));
        ASSERT_TRUE(window.used_ratio);
        EXPECT_DOUBLE_EQ(*window.used_ratio, want.used_ratio);
        EXPECT_FALSE(window.limit_reached);
        ASSERT_TRUE(window.resets_at);
        // The reset lies a fixed delay after a moment within the reading. With `before` 1000,
        // `after` 1003 and a delay of 600, it must fall between 1,600,000 and 1,603,000
        // milliseconds.
        EXPECT_GE(*window.resets_at, static_cast<std::uint64_t>((before + want.reset_after) * 1'000));
        EXPECT_LE(*window.resets_at, static_cast<std::uint64_t>((after + want.reset_after) * 1'000));
    }
    // The loop compares against the model's own constants; this literal pins the scale, so 42
    // percent must arrive as 0.42. The loop has already asserted that the value is present.
    EXPECT_DOUBLE_EQ(*usage->windows[0].used_ratio, 0.42);
}

TEST_F(CodexSignedInPeer, ProbeAndManagedSessionReadTheAccountAndItsUsage) {
    std::vector<PrincipalDigest> fingerprints;
    for (const Account& account : accounts) {
        SCOPED_TRACE(account.email);
        const tests::SignedInHome home = signed_in_home(account);
        ASSERT_FALSE(home.codex_home.empty());

        // Taken before the probe starts, while the closing `now_seconds()` runs after it returns,
        // so the bracket covers the whole reading.
        const auto probe_start = now_seconds();
        const UnixMillis probed_at = now_millis();
        const auto probed = probe(m_client, companion_spec(home), probed_at);
        ASSERT_TRUE(probed) << display_text(probed.error());
        EXPECT_EQ(running_app_server_children(), 0U);
        expect_account_and_usage(*probed, account, probe_start, now_seconds(), probed_at);
        // The companion spec is given no salt or binding here, and its profile must come back
        // without a fingerprint.
        EXPECT_FALSE(probed->principal_fingerprint);

        const auto open_start = now_seconds();
        const UnixMillis opened_at = now_millis();
        auto opened = open_managed_session(m_client, managed_spec(home), opened_at);
        ASSERT_TRUE(opened) << display_text(opened.error());
        expect_account_and_usage(opened->profile, account, open_start, now_seconds(), opened_at);
        ASSERT_TRUE(opened->profile.principal_fingerprint);
        EXPECT_EQ(*opened->profile.principal_fingerprint, principal_fingerprint(m_salt, account.email));
        fingerprints.push_back(*opened->profile.principal_fingerprint);

        // The session holds the one child; it goes with the session.
        EXPECT_EQ(running_app_server_children(), 1U);
        // The pid has to be copied out first, because the next line destroys the session that
        // knows it.
        const pid_t pid = opened->session.connection().child_pid();
        opened = fail(CodexAppServerError::Launch);
        // A result of -1 with `ECHILD` means the child has already been reaped. Zero would mean it
        // is still running, and the pid itself that it had exited but nobody had waited for it.
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        EXPECT_EQ(running_app_server_children(), 0U);

        // Codex read the usage once per reading, with this home's credentials.
        EXPECT_EQ(usage_reads_of(home), 2U);
    }
    ASSERT_EQ(fingerprints.size(), 2U);
    // Both were made with the same salt, so the difference comes from the address.
    EXPECT_NE(fingerprints[0], fingerprints[1]);
}

TEST_F(CodexSignedInPeer, AHomeSignedInToAnotherAddressIsAMismatch) {
    const tests::SignedInHome ada = signed_in_home(accounts[0]);
    ASSERT_FALSE(ada.codex_home.empty());
    CodexProfileSpec spec = managed_spec(ada);
    // The home is signed in as the first account but the binding expects the second, under the
    // same salt, so only the address disagrees.
    spec.principal_binding.principal_fingerprint = principal_fingerprint(m_salt, accounts[1].email);
    const auto opened = open_managed_session(m_client, spec, now_millis());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), CodexAppServerError::ProfileMismatch);
    EXPECT_EQ(running_app_server_children(), 0U);

    // The same home and spec with the right fingerprint must open, which shows that the refusal
    // above came from the address alone.
    spec.principal_binding.principal_fingerprint = principal_fingerprint(m_salt, accounts[0].email);
    {
        // The inner scope destroys the session, and its child with it, before the count below is
        // taken.
        const auto matched = open_managed_session(m_client, spec, now_millis());
        ASSERT_TRUE(matched) << display_text(matched.error());
    }
    EXPECT_EQ(running_app_server_children(), 0U);
}

}  // namespace
}  // namespace wrenfold::codex_sessions
