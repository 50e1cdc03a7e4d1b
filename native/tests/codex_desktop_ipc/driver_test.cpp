// The test-only driver, wrenfold-desktop-ipc, run as a separate program against the fake router
// the way an outside check runs it from a shell: one line of JSON, an exit status, and the frames
// the router recorded.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex_desktop_ipc/ipc_fixture.h"
#include "common/child_process.h"

namespace wrenfold {
namespace {

using nlohmann::json;
using namespace tests::router_scripts;

// Tests start a fresh driver process through run_driver and compare its exit status and its
// printed text exactly. Where a connection is expected, serve comes first with the steps the
// router will play, and expect_closed comes before bodies, so the recorded frames are read once
// the router has ended. Status 0 goes with a printed result, 1 with a JSON object naming a code,
// and 2 with unusable arguments and no output. The text in approval_line plays two parts: it is
// what inspect must print and what respond takes as its argument.
struct DriverRun {
    std::optional<int> status;
    std::string output;
};

// Runs one driver process with these arguments and the test's own environment. The program's path
// comes from the WRENFOLD_DESKTOP_IPC macro, which the build has to define.
[[nodiscard]] DriverRun run_driver(const std::vector<std::string>& arguments) {
    common::ChildCommand command(WRENFOLD_DESKTOP_IPC, common::current_environment());
    for (const std::string& argument : arguments) command.add_argument(argument);
    auto run = common::run_captured(command, std::chrono::seconds(30), 1024 * 1024);
    // An empty status equals no number, so a driver that could not be run fails the status checks
    // instead of passing as some exit code, and this text then shows up in the output comparison.
    if (!run) return DriverRun{std::nullopt, "the driver did not run"};
    return DriverRun{run->exit.exit_code, std::move(run->output)};
}

// The request id is the number 7, and the turn, item and reason are the defaults of
// command_request. approval_line repeats those values, so the two must change together.
const json command_7 = command_request(7);
// The member order here is the order inspect prints, and the comparison is on text, so it matters.
// It is not the sorted order a json object dumps in.
const std::string approval_line =
    std::string(R"({"conversationId":")") + std::string(thread_id) +
    R"(","turnId":"turn-1","itemId":"item-1","requestId":7,"reason":"Run the tests","permissions":null,"kind":"command"})";

// A null in the changes removes that member and a new name adds one: a null requestId gives an
// approval without any requestId, while permissions keeps the null it has in approval_line. The
// result has its names sorted, so respond must not depend on their order.
[[nodiscard]] std::string approval_with(const json& changes) {
    return with_changes(json::parse(approval_line), changes).dump();
}

class DesktopIpcDriver : public tests::RouterTest {
protected:
    [[nodiscard]] DriverRun inspect(std::string_view thread = thread_id) {
        return run_driver({"inspect", home().string(), std::string(thread)});
    }
};

TEST_F(DesktopIpcDriver, InspectPrintsThePendingApprovalAndFollowsTheThreadForThatLongOnly) {
    // handshake covers two steps, reading the request and answering it. The next read waits for
    // the follow broadcast, so the snapshot goes out only after the driver has asked to follow the
    // thread.
    serve(script({steps({handshake(), read(1), send(snapshot(json::array({command_7})))})}));
    const DriverRun run = inspect();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, R"({"approval":)" + approval_line + "}\n");
    expect_closed();
    // This local hides the script function read for the rest of the test, so scripts have to be
    // built above it.
    const std::vector<std::string> read = bodies();
    // The script has no read step for the third frame, the broadcast that ends the following, yet
    // the record must hold it.
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(tests::with_drawn_id(read[0]), tests::handshake_frame);
    EXPECT_EQ(read[1], tests::following_frame(true));
    EXPECT_EQ(read[2], tests::following_frame(false));
}

TEST_F(DesktopIpcDriver, InspectPrintsNullWhenNothingIsPending) {
    serve(script({steps({handshake(), read(1), send(snapshot(json::array()))})}));
    const DriverRun run = inspect();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "{\"approval\":null}\n");
    expect_closed();
}

TEST_F(DesktopIpcDriver, WhatInspectPrintsRespondAnswers) {
    const json permissions = {{"network", {{"enabled", true}}}};
    // The id is text here, where command_7 has a number: it must come back in the answer as the
    // same JSON type.
    const json pending = approval_request(
        "req-4", "item/permissions/requestApproval",
        {{"threadId", thread_id}, {"turnId", "turn-2"}, {"itemId", "item-5"}, {"permissions", permissions}});
    // Shared by both connections, because respond follows the thread and takes its own snapshot
    // before it answers.
    const json follow_and_snapshot = steps({handshake(), read(1), send(snapshot(json::array({pending})))});
    json answered = follow_and_snapshot;
    answered.push_back(read(1));
    answered.push_back(send(response("thread-follower-permissions-request-approval-response", {{"ok", true}})));
    // The driver runs twice, so the script lists two connections: the first serves inspect and the
    // second serves respond.
    serve(script({follow_and_snapshot, answered}));

    const DriverRun inspected = inspect();
    ASSERT_EQ(inspected.status, 0) << inspected.output;
    // Parsing and dumping sorts the member names, so respond gets the printed approval's values
    // but not its exact text.
    const std::string approval = json::parse(inspected.output)["approval"].dump();
    const DriverRun run = run_driver({"respond", home().string(), approval, "accept"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "{\"ok\":true}\n");
    expect_closed();
    // Frames are recorded per connection. The second holds the handshake, the follow broadcast,
    // the decision and the stop broadcast.
    const std::vector<std::string> read = bodies(2);
    ASSERT_EQ(read.size(), 4u);
    // Accepting grants just the permissions that were asked for, with the scope "turn". The target
    // owner-3 is the sender of the snapshot, and client-7 is the id the handshake gave out.
    EXPECT_EQ(
        tests::with_drawn_id(read[2]),
        std::string(
            R"({"method":"thread-follower-permissions-request-approval-response","params":{"conversationId":")") +
            std::string(thread_id) +
            R"(","requestId":"req-4","response":{"permissions":{"network":{"enabled":true}},"scope":"turn"}},"requestId":"<id>","sourceClientId":"client-7","targetClientId":"owner-3","type":"request","version":1})");
    EXPECT_EQ(read[3], tests::following_frame(false));
}

TEST_F(DesktopIpcDriver, RespondPrintsTheCodeOfAnAnswerTheOwnerDidNotConfirm) {
    // The owner's response is a success at the router's level, but its result says ok is false,
    // and that alone must turn into an error with status 1.
    serve(script({steps({handshake(), read(1), send(snapshot(json::array({command_7}))), read(1),
                         send(response("thread-follower-command-approval-decision", {{"ok", false}}))})}));
    const DriverRun run = run_driver({"respond", home().string(), approval_line, "cancel"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "{\"error\":\"external-approval-response-rejected\"}\n");
    expect_closed();
    const std::vector<std::string> read = bodies();
    ASSERT_EQ(read.size(), 4u);
    // The command-line word "cancel" is sent as the decision "decline", and the request id stays
    // the number 7.
    EXPECT_EQ(
        tests::with_drawn_id(read[2]),
        std::string(R"({"method":"thread-follower-command-approval-decision","params":{"conversationId":")") +
            std::string(thread_id) +
            R"(","decision":"decline","requestId":7},"requestId":"<id>","sourceClientId":"client-7","targetClientId":"owner-3","type":"request","version":1})");
}

TEST_F(DesktopIpcDriver, DeliverPrintsTheStartedTurn) {
    // The turn id sits two results deep, since response wraps the given value in a result of its
    // own.
    serve(
        script({steps({handshake(), read(1),
                       send(response("thread-follower-start-turn", {{"result", {{"turn", {{"id", "turn-9"}}}}}}))})}));
    const DriverRun run = run_driver(
        {"deliver", home().string(), std::string(thread_id), R"({"input":[{"type":"text","text":"Go on"}]})"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "{\"turnId\":\"turn-9\"}\n");
    expect_closed();
    const std::vector<std::string> read = bodies();
    // A delivery follows nothing: the handshake and the start request are the only frames.
    ASSERT_EQ(read.size(), 2u);
    // The request names no target client, unlike an approval's answer. The input item was given
    // with type before text and goes out with its names sorted.
    EXPECT_EQ(
        tests::with_drawn_id(read[1]),
        std::string(R"({"method":"thread-follower-start-turn","params":{"conversationId":")") + std::string(thread_id) +
            R"(","turnStartParams":{"input":[{"text":"Go on","type":"text"}]}},"requestId":"<id>","sourceClientId":"client-7","type":"request","version":1})");
}

TEST_F(DesktopIpcDriver, DeliverPrintsTheKindOfItsFailure) {
    // The two router errors must stay apart: no-client-found means nobody took the request and
    // prints notDelivered, while thread-busy leaves the outcome open and prints unconfirmed.
    serve(script({steps({handshake(), read(1), send(error_response("thread-follower-start-turn", "no-client-found"))}),
                  steps({handshake(), read(1), send(error_response("thread-follower-start-turn", "thread-busy"))})}));
    const std::vector<std::string> arguments = {"deliver", home().string(), std::string(thread_id), R"({"input":[]})"};
    const DriverRun nobody = run_driver(arguments);
    EXPECT_EQ(nobody.status, 1);
    EXPECT_EQ(nobody.output, "{\"notDelivered\":\"desktop-owner-unavailable\"}\n");
    const DriverRun refused = run_driver(arguments);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output, "{\"unconfirmed\":\"start-request-rejected\"}\n");
    expect_closed();
}

TEST_F(DesktopIpcDriver, RefusedInputsGiveTheirCodesWithoutAnyConnection) {
    // One connection only: the inspection at the end must be the first the router serves.
    serve(script({steps({handshake(), read(1), send(snapshot(json::array()))})}));
    struct Refused {
        std::vector<std::string> arguments;
        std::string output;
    };
    // The same bad conversation id is reported under "error" by inspect and respond but under
    // "notDelivered" by deliver. The turn parameters must be an object with an input array and no
    // threadId of their own.
    const std::vector<Refused> refused = {
        {{"inspect", home().string(), ""}, "{\"error\":\"invalid-conversation-id\"}\n"},
        {{"inspect", home().string(), std::string(4097, 't')}, "{\"error\":\"invalid-conversation-id\"}\n"},
        {{"respond", home().string(), approval_with({{"conversationId", ""}}), "accept"},
         "{\"error\":\"invalid-conversation-id\"}\n"},
        {{"deliver", home().string(), "", R"({"input":[]})"}, "{\"notDelivered\":\"invalid-conversation-id\"}\n"},
        {{"deliver", home().string(), std::string(thread_id), "{}"},
         "{\"notDelivered\":\"invalid-turn-start-params\"}\n"},
        {{"deliver", home().string(), std::string(thread_id), R"({"input":[],"threadId":"t"})"},
         "{\"notDelivered\":\"invalid-turn-start-params\"}\n"},
        {{"deliver", home().string(), std::string(thread_id), R"({"input":"Go on"})"},
         "{\"notDelivered\":\"invalid-turn-start-params\"}\n"},
        {{"deliver", home().string(), std::string(thread_id), "[]"},
         "{\"notDelivered\":\"invalid-turn-start-params\"}\n"},
    };
    for (const Refused& row : refused) {
        // The trace reads the third argument, so a row needs at least three.
        SCOPED_TRACE(row.arguments[0] + " " + row.arguments[2]);
        const DriverRun run = run_driver(row.arguments);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, row.output);
    }
    const DriverRun served = inspect();
    EXPECT_EQ(served.output, "{\"approval\":null}\n");
    expect_closed();
}

TEST_F(DesktopIpcDriver, FailuresOfTheSocketPrintTheirCodes) {
    // Nothing has been served yet, so the home has no router folder. This run has to stay ahead of
    // serve.
    EXPECT_EQ(inspect().output, "{\"error\":\"ipc-directory-missing\"}\n");
    // Mode 0750 opens the folder to its group, which is enough for the driver to refuse it.
    serve(script({json::array()}), tests::DesktopRouterOptions::folder_mode(0750));
    const DriverRun run = inspect();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "{\"error\":\"insecure-ipc-directory\"}\n");
}

TEST_F(DesktopIpcDriver, BadUseExitsTwoAndPrintsNothing) {
    const std::string home_text = home().string();
    const std::string thread(thread_id);
    // These fail before any code applies. Text that is not one whole JSON value belongs here,
    // while valid JSON of the wrong shape for a turn exits with 1. Likewise a conversationId that
    // is removed by null exits with 2, but an empty one gives invalid-conversation-id.
    const std::vector<std::vector<std::string>> uses = {
        {},
        {"inspect"},
        {"inspect", home_text},
        {"inspect", home_text, thread, "extra"},
        {"inspect", "", thread},
        {"follow", home_text, thread},
        {"deliver", home_text, thread},
        {"deliver", home_text, thread, "{\"input\":"},
        {"deliver", home_text, thread, "{\"input\":[]} {}"},
        {"respond", home_text, approval_line},
        {"respond", home_text, approval_line, "allow"},
        {"respond", home_text, approval_line, "Accept"},
        {"respond", home_text, "[]", "accept"},
        {"respond", home_text, approval_with({{"extra", 1}}), "accept"},
        {"respond", home_text, approval_with({{"requestId", nullptr}}), "accept"},
        {"respond", home_text, approval_with({{"requestId", {{"id", 7}}}}), "accept"},
        {"respond", home_text, approval_with({{"requestId", 7.5}}), "accept"},
        {"respond", home_text, approval_with({{"kind", "shell"}}), "accept"},
        {"respond", home_text, approval_with({{"kind", nullptr}}), "accept"},
        {"respond", home_text, approval_with({{"turnId", 4}}), "accept"},
        {"respond", home_text, approval_with({{"conversationId", nullptr}}), "accept"},
        {"respond", home_text, approval_with({{"reason", 1}}), "accept"},
        {"respond", home_text, approval_with({{"permissions", json::array()}}), "accept"},
    };
    for (const auto& arguments : uses) {
        // The arguments are joined in a loop because the first row is empty and has no element to
        // index.
        std::string shown;
        for (const std::string& argument : arguments) shown += argument + " ";
        SCOPED_TRACE(shown);
        const DriverRun run = run_driver(arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.output, "");
    }
}

}  // namespace
}  // namespace wrenfold
