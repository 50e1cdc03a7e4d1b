// The provider runtime's two goals:
// - `provider_snapshot` through the dispatcher, for 9 accounts with usage and 32 managed task
//   records, costs at most twice writing the same reply from a JSON value built beforehand (and
//   under 50 us a call);
// - start-up with nine probes that each answer after 300 ms takes at most 1.5 times one probe;
// - while usage refreshes of the 8 managed accounts run back to back (each account's rate-limit
//   read answering after 200 ms, the throttle passed by a clock the bench moves), the 99th
//   percentile of a `provider_snapshot` round trip stays within twice the one without refreshes.
// Prints the figures and the goals; never fails on them.

#include "codex_desktop_followup/state.h"
#include "command_dispatch/command_dispatch.h"
#include "commands/commands.h"
#include "commands/scripted_control.h"
#include "common/json_text.h"
#include "support/clocks.h"
#include "tools/headless_app.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace wrenfold;
using commands::ProviderRuntimeService;
using Clock = std::chrono::steady_clock;

// The index alone fixes the account, so calling this again with the same number finds the same
// account. managed(3) has 31 zeros and a 3 after the prefix, and generation 1003. Indexes stay
// within one digit, which keeps that part of the id at 32 characters.
codex_protocol::CodexProfileSpec managed(int index) {
    const std::string id = "codex-managed-" + std::string(31, '0') + std::to_string(index);
    return codex_protocol::CodexProfileSpec{
        .account_id = domain::AccountId::create(id).value(),
        .label = "Profile " + std::to_string(index),
        .codex_home = "/profiles/" + id,
        .sqlite_home = "/home/user/.codex",
        .mode = domain::ProviderMode::CodexManaged,
        .credential_generation = domain::CredentialGeneration::create(1000 + static_cast<unsigned>(index)).value(),
        .force_file_credentials_store = true,
        .principal_binding = {.salt = codex_protocol::PrincipalDigest{}, .principal_fingerprint = std::nullopt},
    };
}

usage::RawUsageSnapshot usage_at(std::uint64_t now) {
    usage::RawUsageSnapshot snapshot;
    snapshot.fetched_at = now;
    snapshot.stale_at = now + 120'000;
    // The window lengths are in seconds: 18,000 is 5 hours and 604,800 is 7 days, as the labels
    // say. The times built from now are in milliseconds, so the first lies one hour ahead and the
    // second one day.
    snapshot.windows = {{42, true, 18'000, now + 3'600'000, "primary", std::string("5 hour"), false},
                        {7, true, 604'800, now + 86'400'000, "secondary", std::string("Weekly"), false}};
    return snapshot;
}

// Joins a spec, an account made from it and fresh usage into one profile. It always fills in a
// principal fingerprint, so callers that want the system account clear it afterwards.
codex_sessions::CodexLiveProfile live(const codex_protocol::CodexProfileSpec& spec, std::string email,
                                      std::uint64_t now) {
    auto account = domain::AccountProfile::create(spec.mode, spec.account_id, spec.credential_generation, spec.label,
                                                  std::move(email), std::string("plus"));
    return codex_sessions::CodexLiveProfile{spec, std::move(*account), usage_at(now),
                                            codex_protocol::PrincipalDigest{}};
}

// The system account and 8 managed ones with 32 idle tasks; `sessions` gives the managed accounts
// their sessions when it is given one.
std::unique_ptr<commands::ProviderRuntimeState> nine_accounts_and_32_tasks(
    const common::WallClock& clock = common::real_wall_clock(),
    const std::function<std::unique_ptr<codex_sessions::ManagedCodexControl>(int)>& sessions = {}) {
    // One reading of the clock serves every profile and the service, so all nine accounts carry
    // usage of the same age. It comes from the clock passed in, which lets a bench control that
    // age.
    const auto now = commands::current_unix_millis(clock);
    std::vector<codex_sessions::CodexLiveProfile> profiles;
    auto system = live(codex_protocol::CodexProfileSpec::current_companion(), "me@example.com", now);
    system.principal_fingerprint.reset();
    profiles.push_back(std::move(system));
    for (int i = 1; i <= 8; ++i) profiles.push_back(live(managed(i), "user" + std::to_string(i) + "@example.com", now));
    auto service =
        ProviderRuntimeService::live_codex_profiles_with_saved(profiles, {}, managed(1).account_id, now).value();
    commands::ManagedTaskQueue tasks;
    for (int i = 0; i < 32; ++i) {
        auto task = domain::TaskId::create("task-" + std::to_string(i)).value();
        // The owner comes from the service's own router, so the task record built from it and the
        // router agree on who runs the task. This has to happen before the service is moved into
        // the controller.
        auto owner = service.router.start_task(task).value();
        tasks.push_back(commands::ManagedCodexTaskRecord::create(task, owner, "/work", "thread-" + std::to_string(i),
                                                                 std::nullopt,
                                                                 codex_sessions::CodexManagedState::Idle));
    }
    // An empty std::function tests false, so without a factory the service keeps the sessions it
    // was built with. The keys come from the same managed(i) as the profiles, which ties each
    // session to its account.
    if (sessions) {
        for (int i = 1; i <= 8; ++i)
            service.sessions.insert_or_assign(commands::account_key(managed(i).account_id), sessions(i));
    }
    commands::ProviderRuntimeController controller(std::move(service), std::nullopt, "/home/user/.codex");
    controller.managed_tasks = std::move(tasks);
    return commands::ProviderRuntimeState::from_controller(std::move(controller), clock);
}

// The dispatcher takes ownership of the reply, so the total is kept outside it by reference and
// must outlive every reply. Rejections add to the same total as answers.
class CountingReply final : public shell::CommandReply {
public:
    explicit CountingReply(std::size_t& bytes) : m_bytes(bytes) {}
    void resolve_json(std::string text) override { m_bytes += text.size(); }
    void resolve_bytes(std::string bytes) override { m_bytes += bytes.size(); }
    void reject(std::string text) override { m_bytes += text.size(); }

private:
    std::size_t& m_bytes;
};

// The page's `provider_snapshot` from window "main".
shell::CommandCall snapshot_call() {
    shell::CommandCall call;
    call.command = "provider_snapshot";
    call.window_label = "main";
    call.webview_label = "main";
    call.body = "{}";
    return call;
}

// Each sample is the mean of a whole round, since one call is too short to time well by itself,
// and the median then drops rounds that were disturbed. With the defaults that is 62,000 calls and
// the 16th of 31 sorted samples. Both counts must be at least 1.
template <typename Work>
double median_us(Work&& work, int rounds = 31, int calls = 2000) {
    std::vector<double> samples;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        for (int call = 0; call < calls; ++call) work();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls);
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

void snapshot_goal() {
    shell::AppContext context;
    tools::HeadlessApp app(std::move(context));
    // The state has to be registered before the first dispatch and before the lookup that builds
    // the comparison value.
    app.states().manage(nine_accounts_and_32_tasks());
    command_dispatch::Dispatcher dispatcher(command_dispatch::command_table());
    std::size_t bytes = 0;
    const auto through_dispatcher = [&] {
        dispatcher.handle(app, snapshot_call(), std::make_unique<CountingReply>(bytes));
    };
    // Parsed once, outside the timing, so the baseline pays for writing the text and not for
    // gathering the data. The ordered type keeps the fields in the order of the real reply.
    const auto prebuilt = nlohmann::ordered_json::parse(
        app.states().find<commands::ProviderRuntimeState>()->provider_snapshot_internal().value());
    const auto from_prebuilt = [&] {
        CountingReply reply(bytes);
        reply.resolve_json(common::reply_json_text(prebuilt));
    };
    // One untimed call first keeps any first-use cost out of the samples.
    through_dispatcher();
    const double dispatched = median_us(through_dispatcher);
    const double written = median_us(from_prebuilt);
    std::printf("provider_snapshot through the dispatcher: %.1f us a call (%zu bytes)\n", dispatched,
                common::reply_json_text(prebuilt).size());
    std::printf("the same reply written from a prebuilt value: %.1f us a call\n", written);
    std::printf("ratio %.2fx (goal: at most 2x, and under 50 us a call)\n", dispatched / written);
}

void start_up_goal() {
    using namespace std::chrono_literals;
    commands::DiscoveryOptions options;
    // The probe captures nothing, so calls that overlap share no state through it. The sleep
    // stands in for the wait on a real answer.
    options.probe = [](codex_protocol::CodexProfileSpec spec, codex_sessions::UnixMillis now)
        -> Result<commands::DiscoveredCodexProfile, codex_protocol::CodexAppServerError> {
        std::this_thread::sleep_for(300ms);
        if (spec.mode != domain::ProviderMode::CodexManaged) {
            auto profile = live(spec, "me@example.com", now);
            profile.principal_fingerprint.reset();
            return commands::DiscoveredCodexProfile{commands::ProbedDiscoveredProfile{std::move(profile)}};
        }
        return commands::DiscoveredCodexProfile{
            commands::ProbedDiscoveredProfile{live(spec, spec.account_id.value() + "@example.com", now)}};
    };
    // The system account is probed besides the listed ones, so a count of 0 means one probe and 8
    // means nine. The result is the middle of five rounds.
    const auto timed = [&](int managed_count) {
        std::vector<codex_protocol::CodexProfileSpec> specs;
        for (int i = 1; i <= managed_count; ++i) specs.push_back(managed(i));
        std::vector<double> samples;
        for (int round = 0; round < 5; ++round) {
            const auto start = Clock::now();
            // The service lives until the end of the round, after the clock has been read, so
            // tearing it down is not timed.
            const auto service = ProviderRuntimeService::discover_with_managed_profiles(specs, std::nullopt, options);
            samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        std::sort(samples.begin(), samples.end());
        return samples[samples.size() / 2];
    };
    // Nine probes run one after another would need 2,700 ms, a ratio of 9. The goal allows about
    // 450 ms, which can be met only when the probes overlap.
    const double one = timed(0);
    const double nine = timed(8);
    std::printf("start-up, one probe of 300 ms: %.0f ms; nine: %.0f ms; ratio %.2fx (goal: at most 1.5x)\n", one, nine,
                nine / one);
}

// The samples are taken by value because sorting must not reorder the caller's. For 100,000
// samples a share of 0.5 picks index 50,000, and a share of 1 is held to the last index. There
// must be at least one sample, as the size minus one would wrap around at zero.
double percentile_us(std::vector<double> samples, double share) {
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(share * static_cast<double>(samples.size())))];
}

void refresh_goal() {
    using namespace std::chrono_literals;
    // Declared before the app, so it outlives the state that is given it. It starts at the real
    // time and is moved on by the refresher below.
    tests::ManualWallClock clock{std::chrono::system_clock::now()};
    // The bench keeps a share of each record, so it can count the readings left after the controls
    // themselves have gone to the state.
    std::vector<std::shared_ptr<tests::ScriptedRecord>> records;
    const auto sessions = [&records, &clock](int index) -> std::unique_ptr<codex_sessions::ManagedCodexControl> {
        auto record = std::make_shared<tests::ScriptedRecord>();
        const auto now = commands::current_unix_millis(clock);
        // Four runs that read each account once use 4 of these 64 readings. The count of reads
        // further down subtracts from the same 64, so the two numbers must change together.
        for (int reading = 0; reading < 64; ++reading) {
            record->refreshes.push_back(live(managed(index), "user" + std::to_string(index) + "@example.com", now));
        }
        record->during_refresh = [] { std::this_thread::sleep_for(200ms); };
        records.push_back(record);
        return std::make_unique<tests::ScriptedControl>(record);
    };
    shell::AppContext context;
    tools::HeadlessApp app(std::move(context));
    app.states().manage(nine_accounts_and_32_tasks(clock, sessions));
    auto& state = *app.states().find<commands::ProviderRuntimeState>();
    // The system account is left out: its runtime is busy.
    const auto system = codex_desktop_followup::CodexSystemUsageState::from_codex_home(
        codex_app_server::CodexAppServerClient{"/nonexistent/codex", 5s}, "/nonexistent/.codex");
    // The lock is held just for this statement, so the refresher can take it later.
    system.lock()->reconciliation_required = true;

    command_dispatch::Dispatcher dispatcher(command_dispatch::command_table());
    std::size_t bytes = 0;
    const auto round_trip_us = [&] {
        // The call is built before the clock starts, while making the reply and handing both to
        // the dispatcher are part of the measured time.
        auto call = snapshot_call();
        const auto start = Clock::now();
        dispatcher.handle(app, std::move(call), std::make_unique<CountingReply>(bytes));
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    };
    // These round trips are thrown away, so warming up does not count against the quiet figures.
    for (int call = 0; call < 2000; ++call) (void)round_trip_us();

    // With 100,000 samples about 1,000 lie above the 99th percentile, enough that a few stray
    // delays do not decide it.
    constexpr int quiet_calls = 100'000;
    std::vector<double> quiet;
    quiet.reserve(quiet_calls);
    for (int call = 0; call < quiet_calls; ++call) quiet.push_back(round_trip_us());

    constexpr int runs = 4;
    // Both counters are written by the refresher while this thread is running. They are declared
    // before it, so they still exist when its destructor joins.
    std::atomic<int> finished{0};
    std::atomic<int> failed{0};
    std::jthread refresher([&] {
        for (int run = 0; run < runs; ++run) {
            // The clock moves before every refresh, the first included, because the throttle would
            // otherwise hold the run back. Four steps add up to 60 s, short of the 120 s that
            // usage_at puts before stale_at.
            clock.set(clock.now() + 15s);
            if (!state.refresh_provider_usage_internal(system)) ++failed;
            // Counted after a failed refresh too, or the sampling loop below would never end.
            ++finished;
        }
    });
    std::vector<double> busy;
    busy.reserve(quiet_calls * 8);
    while (finished.load() < runs) busy.push_back(round_trip_us());
    // The records are plain data that the refreshes change, so the thread must be done before they
    // are read.
    refresher.join();

    std::size_t asked = 0;
    // A record with 60 readings left adds 4. If every account is read once in each of the four
    // runs, the total is 32.
    for (const auto& record : records) asked += 64 - record->refreshes.size();
    const double quiet_p99 = percentile_us(quiet, 0.99);
    const double busy_p99 = percentile_us(busy, 0.99);
    std::printf("refreshes: %d runs of 8 accounts, %zu rate-limit reads of 200 ms, %d failed\n", runs, asked,
                failed.load());
    std::printf("provider_snapshot p50/p99 without refreshes: %.1f / %.1f us (%zu calls)\n", percentile_us(quiet, 0.5),
                quiet_p99, quiet.size());
    std::printf("provider_snapshot p50/p99 during refreshes:  %.1f / %.1f us (%zu calls)\n", percentile_us(busy, 0.5),
                busy_p99, busy.size());
    std::printf("p99 ratio %.2fx (goal: at most 2x)\n", busy_p99 / quiet_p99);
}

}  // namespace

// The goals run one after another, each with its own state, so the refresh load cannot disturb the
// first two measurements.
int main() {
    snapshot_goal();
    start_up_goal();
    refresh_goal();
    return 0;
}
