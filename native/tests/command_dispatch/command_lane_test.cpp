// The command lane: lane commands run off the main thread, one at a time and in the order they
// arrived, while a window command sent meanwhile is answered at once; a lane body that throws
// is answered with its failure text and the lane serves the calls after it; a lane that ends
// finishes its running job and drops the queued ones.

#include "codex_app_server/fake_codex_fixture.h"
#include "command_dispatch/command_dispatch.h"
#include "command_dispatch/shell_commands.h"
#include "fakes/fake_codex_scenario.h"
#include "support/eventually.h"
#include "support/threads.h"
#include "tools/headless_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace wrenfold::command_dispatch {
namespace {

using nlohmann::json;
using tools::HeadlessApp;
namespace fake_codex = tests::fake_codex;

// What the lane bodies reach through the state registry, as the application's lane commands
// reach their owners: how to start the fake Codex program, and a record of the bodies that ran.
struct LanePeer {
    LanePeer(codex_app_server::CodexAppServerClient client_to_use, codex_protocol::CodexProfileSpec spec_to_use)
        : client(std::move(client_to_use)), spec(std::move(spec_to_use)) {}

    codex_app_server::CodexAppServerClient client;
    codex_protocol::CodexProfileSpec spec;

    struct Ran {
        std::string label;
        std::thread::id thread;
    };
    std::mutex mutex;
    std::vector<Ran> ran;  // guarded by `mutex`

    void record(const std::string& label) {
        std::lock_guard lock(mutex);
        ran.push_back({label, std::this_thread::get_id()});
    }
    std::vector<Ran> ran_so_far() {
        std::lock_guard lock(mutex);
        return ran;
    }
};

// "label": which call, as the answer names it.
struct LabelRequest {
    std::string label;
};
bool read(common::CallArguments& arguments, LabelRequest& request) { return arguments.text("label", request.label); }

// Asks the fake Codex program for its threads, which it answers slowly, and answers the label.
void lane_codex_command(Invocation& call, LanePeer& peer, const LabelRequest& request) {
    peer.record(request.label);
    auto connection = peer.client.connect(peer.spec);
    if (!connection) return call.reject_text(codex_protocol::display_text(connection.error()));
    auto threads = connection->request(2, "thread/list", json::object());
    if (!threads) return call.reject_text(codex_protocol::display_text(threads.error()));
    call.resolve(request.label);
}

void lane_record_command(Invocation& call, LanePeer& peer, const LabelRequest& request) {
    peer.record(request.label);
    call.resolve(request.label);
}

void lane_throwing_command(Invocation& call) {
    if (auto* peer = call.app().states().find<LanePeer>()) peer->record("throwing");
    throw std::runtime_error("the lane job failed");
}

constexpr CommandSpec lane_table[] = {
    {"plugin:window|scale_factor", RunsOn::MainThread, &serve<&window_scale_factor>, ""},
    {"test_lane_codex_command", RunsOn::Lane, &serve<&lane_codex_command, "peer">, "the test lane is unavailable"},
    {"test_lane_record_command", RunsOn::Lane, &serve<&lane_record_command, "peer">, "the test lane is unavailable"},
    {"test_lane_throwing_command", RunsOn::Lane, &serve<&lane_throwing_command>, "the test lane is unavailable"},
};

shell::AppContext lane_context() {
    shell::AppContext context;
    shell::WindowConfig main;
    main.label = "main";
    context.windows.push_back(main);
    return context;
}

struct LaneAnswer {
    std::string label;  // which call
    bool ok = false;
    std::string body;
    std::thread::id thread;  // where the answer reached the page
};

// Answers the way the shell's reply does: on the main thread at once, and from another thread
// by posting the answer to the main thread, where it is recorded in the order it arrives.
class MainThreadReply final : public shell::CommandReply {
public:
    MainThreadReply(HeadlessApp& app, std::thread::id main_thread, std::string label, std::vector<LaneAnswer>& answers)
        : m_app(app), m_main_thread(main_thread), m_label(std::move(label)), m_answers(answers) {}
    void resolve_json(std::string text) override { answer(true, std::move(text)); }
    void resolve_bytes(std::string bytes) override { answer(true, std::move(bytes)); }
    void reject(std::string text) override { answer(false, std::move(text)); }

private:
    void answer(bool ok, std::string body) {
        auto record = [&answers = m_answers, label = m_label, ok, body = std::move(body)]() mutable {
            answers.push_back({std::move(label), ok, std::move(body), std::this_thread::get_id()});
        };
        if (std::this_thread::get_id() == m_main_thread) {
            record();
        } else {
            m_app.post_to_main(std::move(record));
        }
    }
    HeadlessApp& m_app;
    std::thread::id m_main_thread;
    std::string m_label;
    std::vector<LaneAnswer>& m_answers;
};

class CommandLaneTest : public codex_app_server::FakeCodexTest {
protected:
    void SetUp() override {
        FakeCodexTest::SetUp();
        auto peer = std::make_unique<LanePeer>(client(), m_spec);
        m_peer = peer.get();
        ASSERT_TRUE(m_app.states().manage(std::move(peer)));
    }

    // Sends one call from window "main" of the test's thread, which stands for the main thread.
    void send(const std::string& command, const std::string& label, json args = json::object()) {
        shell::CommandCall call;
        call.command = command;
        call.window_label = "main";
        call.webview_label = "main";
        call.body = args.dump();
        m_dispatcher.handle(m_app, std::move(call),
                            std::make_unique<MainThreadReply>(m_app, m_main_thread, label, m_answers));
    }
    void send_lane(const std::string& command, const std::string& label) {
        send(command, label, json{{"label", label}});
    }
    // Runs the main thread's posted work until `count` answers have arrived.
    void answered(std::size_t count) {
        m_app.run_until([&] { return m_answers.size() >= count; });
    }
    // Whether `label` has an answer yet, after running the posted work already there.
    bool has_answer(const std::string& label) {
        m_app.run_until([] { return true; });
        for (const auto& answer : m_answers) {
            if (answer.label == label) return true;
        }
        return false;
    }

    const std::thread::id m_main_thread = std::this_thread::get_id();
    HeadlessApp m_app{lane_context()};
    // After the application, so that its lane is joined before the states go.
    Dispatcher m_dispatcher{lane_table};
    LanePeer* m_peer = nullptr;
    std::vector<LaneAnswer> m_answers;  // main thread only
};

std::vector<std::string> labels(const std::vector<LaneAnswer>& answers) {
    std::vector<std::string> out;
    for (const auto& answer : answers) out.push_back(answer.label);
    return out;
}

TEST_F(CommandLaneTest, AWindowCommandIsAnsweredWhileALaneCommandWaitsAndLaneCallsKeepTheirOrder) {
    // The fake's first "thread/list" is answered after three seconds.
    scenario(json{{"requests",
                   {{"thread/list", json::array({json::array({fake_codex::delay_ms(3000),
                                                              fake_codex::result({{"data", json::array()}})})})}}}});
    const auto main_thread = m_main_thread;

    send_lane("test_lane_codex_command", "slow");
    // The slow body is now waiting on the fake for its answer.
    ASSERT_EQ(received_after_handshake(1).size(), 1U);
    send("plugin:window|scale_factor", "window");
    EXPECT_TRUE(has_answer("window")) << "the window command is answered in its own call";
    EXPECT_FALSE(has_answer("slow")) << "while the lane command still waits";
    send_lane("test_lane_record_command", "second");
    send_lane("test_lane_record_command", "third");
    send_lane("test_lane_record_command", "fourth");

    answered(5);
    EXPECT_EQ(labels(m_answers), (std::vector<std::string>{"window", "slow", "second", "third", "fourth"}));
    for (const auto& answer : m_answers) {
        SCOPED_TRACE(answer.label);
        EXPECT_TRUE(answer.ok) << answer.body;
        EXPECT_EQ(answer.body, answer.label == "window" ? "1" : json(answer.label).dump());
        EXPECT_EQ(answer.thread, main_thread) << "every answer reaches the page on the main thread";
    }

    const auto ran = m_peer->ran_so_far();
    std::vector<std::string> ran_labels;
    for (const auto& body : ran) ran_labels.push_back(body.label);
    EXPECT_EQ(ran_labels, (std::vector<std::string>{"slow", "second", "third", "fourth"}));
    for (const auto& body : ran) {
        SCOPED_TRACE(body.label);
        EXPECT_NE(body.thread, main_thread);
        EXPECT_EQ(body.thread, ran.front().thread) << "one worker runs every lane body";
    }
}

TEST_F(CommandLaneTest, ALaneBodyThatThrowsIsAnsweredWithItsFailureAndTheLaneGoesOn) {
    send("test_lane_throwing_command", "throwing");
    send_lane("test_lane_record_command", "after");
    // A lane call's arguments are decoded as any other's.
    send("test_lane_record_command", "no label");

    answered(3);
    ASSERT_EQ(labels(m_answers), (std::vector<std::string>{"throwing", "after", "no label"}));
    EXPECT_FALSE(m_answers[0].ok);
    EXPECT_EQ(m_answers[0].body, json("the test lane is unavailable").dump());
    EXPECT_TRUE(m_answers[1].ok);
    EXPECT_EQ(m_answers[1].body, json("after").dump());
    EXPECT_FALSE(m_answers[2].ok);
    EXPECT_EQ(m_answers[2].body, json("invalid args `label` for command `test_lane_record_command`: command "
                                      "test_lane_record_command missing required key label")
                                     .dump());
    const auto ran = m_peer->ran_so_far();
    ASSERT_EQ(ran.size(), 2U);
    EXPECT_EQ(ran[0].label, "throwing");
    EXPECT_EQ(ran[1].label, "after");
}

// At quit the application stops the dispatcher before it destroys itself, which every lane job
// holds: the slow call in flight ends first, the queued one never begins, and a call sent after
// runs nothing.
TEST_F(CommandLaneTest, AStoppedDispatcherEndsTheRunningCallDropsTheQueuedOnesAndTakesNoMore) {
    scenario(json{{"requests",
                   {{"thread/list", json::array({json::array({fake_codex::delay_ms(3000),
                                                              fake_codex::result({{"data", json::array()}})})})}}}});
    send_lane("test_lane_codex_command", "slow");
    ASSERT_EQ(received_after_handshake(1).size(), 1U);
    send_lane("test_lane_record_command", "queued");

    m_dispatcher.stop();
    EXPECT_TRUE(has_answer("slow")) << "the running call ended before the stop returned";
    send_lane("test_lane_record_command", "after");
    send("plugin:window|scale_factor", "window after");
    EXPECT_FALSE(has_answer("after"));
    EXPECT_FALSE(has_answer("window after"));
    std::vector<std::string> ran;
    for (const auto& body : m_peer->ran_so_far()) ran.push_back(body.label);
    EXPECT_EQ(ran, std::vector<std::string>{"slow"});
    m_dispatcher.stop();  // a second stop, as the destructor's, does nothing
}

TEST(CommandLane, EndingFinishesTheRunningJobAndDropsTheQueuedOnes) {
    auto lane = std::make_unique<CommandLane>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first_started{false};
    std::atomic<bool> first_finished{false};
    std::atomic<bool> second_ran{false};
    // Held by the queued job alone, as a lane job holds its call and reply.
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> held_by_job = held;
    lane->post([&, released] {
        first_started = true;
        released.wait();
        first_finished = true;
    });
    lane->post([&, held = std::move(held)] { second_ran = true; });
    ASSERT_TRUE(tests::eventually([&] { return first_started.load(); }));
    EXPECT_FALSE(held_by_job.expired());

    std::atomic<pid_t> ender{0};
    std::thread ending([&] {
        ender = tests::current_thread_id();
        lane.reset();
    });
    // The ending thread waits in the join for the running job, the stop already asked for.
    ASSERT_TRUE(tests::eventually([&] { return ender.load() != 0 && tests::thread_sleeping(ender.load()); }));
    EXPECT_FALSE(first_finished.load());
    release.set_value();
    ending.join();

    EXPECT_TRUE(first_finished.load());
    EXPECT_FALSE(second_ran.load()) << "a job queued behind the running one never begins";
    EXPECT_TRUE(held_by_job.expired()) << "it is let go of unrun, so the call it holds is answered";
}

}  // namespace
}  // namespace wrenfold::command_dispatch
