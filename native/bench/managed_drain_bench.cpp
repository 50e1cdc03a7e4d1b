// `managed_codex_drain_events` applying 10,000 scripted events (turn starts and ends, items,
// status changes, approvals and their resolutions) to 32 task records, the reply written as the
// page receives it: once with 200 approvals pending on each record, once with none. Goal:
// at least 100,000 events per second, and the pending approvals costing at most 2x.

#include "commands/commands.h"
#include "commands/runtime_fixtures.h"
#include "commands/scripted_control.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace wrenfold;
using codex_protocol::CodexApprovalKind;
using codex_protocol::CodexRequestId;
using codex_sessions::CodexManagedLifecycleEvent;
using codex_sessions::CodexManagedState;

constexpr std::size_t records = 32;
constexpr std::size_t events_per_drain = 10'000;
constexpr const char* account = "codex-managed-a";

// Names the thread for both the scripted events and the task records; the two must agree for an
// event to find its record.
std::string thread_of(std::size_t record) { return "thr-" + std::to_string(record); }

// Seven events a round on each record in turn: a turn starts, an item runs, an approval is asked
// for and resolved, the thread is reported active and the turn ends.
std::vector<CodexManagedLifecycleEvent> scripted_events() {
    // 10,000 is not a multiple of seven: 1,428 full rounds give 9,996 events, and the last round
    // is cut after its approval request. That round falls on record 20 (1,428 % 32), which
    // therefore gets a turn start and an approval with no end or resolution.
    std::vector<CodexManagedLifecycleEvent> events;
    events.reserve(events_per_drain);
    for (std::size_t round = 0; events.size() < events_per_drain; ++round) {
        // Rounds rotate over the records: rounds 1 and 33 both go to record 1, but with different
        // turn and approval ids.
        const std::size_t record = round % records;
        const std::string thread = thread_of(record);
        const std::string turn = "turn-" + std::to_string(round);
        // The same id goes into the request and its later resolution, which is what ties the two
        // together.
        const CodexRequestId request(std::string("approval-") + std::to_string(round));
        const std::vector<CodexManagedLifecycleEvent> step{
            {"turn/started", thread, turn, std::nullopt, "inProgress", std::nullopt, std::nullopt,
             CodexManagedState::Running},
            {"item/started", thread, turn, "item-1", "started", std::nullopt, std::nullopt, CodexManagedState::Running},
            {"item/completed", thread, turn, "item-1", "completed", std::nullopt, std::nullopt,
             CodexManagedState::Running},
            {"item/commandExecution/requestApproval", thread, turn, "item-2", "pending", request,
             codex_protocol::CodexApprovalSummary{CodexApprovalKind::Command, std::string("Run it?")},
             CodexManagedState::RequiresInput},
            {"serverRequest/resolved", thread, std::nullopt, std::nullopt, "resolved", request, std::nullopt,
             CodexManagedState::Running},
            {"thread/status/changed", thread, std::nullopt, std::nullopt, "active", std::nullopt, std::nullopt,
             CodexManagedState::Running},
            {"turn/completed", thread, turn, std::nullopt, "completed", std::nullopt, std::nullopt,
             CodexManagedState::Complete},
        };
        for (const auto& event : step) {
            if (events.size() < events_per_drain) events.push_back(event);
        }
    }
    return events;
}

// The session is shared with the control stored in the service, while the state has a single
// owner.
struct Runtime {
    std::unique_ptr<commands::ProviderRuntimeState> state;
    std::shared_ptr<tests::ScriptedRecord> session;
};

// The active managed account with its scripted session and 32 idle task records, each holding
// `pending` approvals on its thread.
Runtime runtime_with(std::size_t pending, std::vector<CodexManagedLifecycleEvent> events) {
    auto spec = tests::managed_spec(account);
    auto service = commands::ProviderRuntimeService::live_codex_profiles_with_saved(
                       {tests::system_profile(), tests::live_profile(spec, "work@example.com")}, {},
                       tests::account_id(account), tests::fixture_now)
                       .value();
    auto session = std::make_shared<tests::ScriptedRecord>();
    // One scripted drain holds the whole stream and reports no failure, so a single command call
    // can receive all 10,000 events.
    session->drains.push_back(codex_sessions::CodexLifecycleDrain{std::move(events), std::nullopt});
    // Filed under the key of the same account that the request in `drain` names.
    service.sessions.insert_or_assign(commands::account_key(tests::account_id(account)),
                                      std::make_unique<tests::ScriptedControl>(session));
    commands::ManagedTaskQueue tasks;
    for (std::size_t index = 0; index < records; ++index) {
        auto task = domain::TaskId::create("task-" + std::to_string(index)).value();
        // The router needs the task id before the next statement moves it into the record.
        auto owner = service.router.start_task(task).value();
        auto record = commands::ManagedCodexTaskRecord::create(std::move(task), std::move(owner), "/work",
                                                               thread_of(index), std::nullopt, CodexManagedState::Idle);
        // These ids start with "waiting-" and the script's with "approval-", so no scripted
        // resolution names one of them. With 200 per record, 6,400 approvals wait across the 32
        // records.
        for (std::size_t approval = 0; approval < pending; ++approval) {
            record.pending_approvals.push_back(commands::ManagedCodexPendingApprovalDto{
                CodexRequestId(std::string("waiting-") + std::to_string(index) + "-" + std::to_string(approval)),
                thread_of(index), "turn-waiting", "item-" + std::to_string(approval), CodexApprovalKind::Command});
        }
        tasks.push_back(std::move(record));
    }
    commands::ProviderRuntimeController controller(std::move(service), std::nullopt, "/home/user/.codex");
    // The tasks go in before the controller is moved into the runtime state on the next line.
    controller.managed_tasks = std::move(tasks);
    return Runtime{commands::ProviderRuntimeState::from_controller(std::move(controller)), std::move(session)};
}

void drain(benchmark::State& state) {
    const auto pending = static_cast<std::size_t>(state.range(0));
    const auto events = scripted_events();
    // Built once and reused, since it names only the provider, account and generation, which are
    // the same in every fresh runtime.
    const commands::ManagedCodexDrainEventsRequest request{
        {domain::ProviderId::Codex, tests::account_id(account), tests::generation(7)}};
    for (auto _ : state) {
        // Building the runtime and copying the events stay off the clock. A new runtime is needed
        // each time because its script holds just one drain and the events change the records.
        state.PauseTiming();
        Runtime runtime = runtime_with(pending, events);
        state.ResumeTiming();
        auto reply = commands::managed_codex_drain_events(*runtime.state, request);
        benchmark::DoNotOptimize(reply);
        state.PauseTiming();
        // Parsing the reply is a check, not part of the measured work. The failed case is tested
        // first, so the reply is only read when there is one.
        if (!reply || nlohmann::json::parse(*reply)["events"].size() != events_per_drain) {
            state.SkipWithError("the drain did not apply every event");
            break;
        }
        // Frees the reply and the runtime while the clock is stopped; left to the end of the loop
        // body, their destructors would run after timing resumes.
        reply = {};
        runtime = Runtime{};
        state.ResumeTiming();
    }
    // Counts events, not drains, so the reported rate compares directly with the goal in events
    // per second.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events_per_drain));
}

}  // namespace

// Both cases replay the same events, so the ratio of their times shows what the waiting approvals
// cost.
BENCHMARK(drain)->ArgName("pending")->Arg(200)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
