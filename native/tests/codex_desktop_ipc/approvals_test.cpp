// Following a thread for its snapshot, the pending approval chosen from it, and the answer sent
// to the thread's owner, against the fake router.

#include "codex_desktop_ipc/codex_desktop_ipc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codex_desktop_ipc/ipc_fixture.h"
#include "support/row_name.h"

namespace wrenfold::codex_desktop_ipc {
namespace {

using nlohmann::json;
using tests::PrintTo;
using namespace tests::router_scripts;
using codex_protocol::CodexApprovalDecision;
using codex_protocol::CodexApprovalKind;
using codex_protocol::CodexRequestId;

// The method of a request decides the kind of its approval: the rows below pair these three with
// "command", "file_change" and "permissions". The AnotherKind row keeps id 7 and the params of
// command_7, changes only the method to file_method, and that alone makes it a different approval.
constexpr std::string_view command_method = "item/commandExecution/requestApproval";
constexpr std::string_view file_method = "item/fileChange/requestApproval";
constexpr std::string_view permissions_method = "item/permissions/requestApproval";

// An approval as a JSON object, to compare whole.
[[nodiscard]] json line(const std::optional<CodexDesktopIpcApproval>& approval) {
    // No approval becomes JSON null, so a row can expect "nothing pending" with the same
    // comparison as a found approval.
    if (!approval) return nullptr;
    // The request id goes through to_json, so the number 7 and the text "7" stay different values.
    // An absent reason or permissions is written as an explicit null, which keeps the set of keys
    // the same for any approval and lets expected_line be compared whole.
    return {{"conversationId", approval->conversation_id},
            {"turnId", approval->turn_id},
            {"itemId", approval->item_id},
            {"requestId", approval->request_id.to_json()},
            {"reason", approval->reason ? json(*approval->reason) : json(nullptr)},
            {"permissions", approval->permissions.value_or(nullptr)},
            {"kind", codex_protocol::approval_kind_text(approval->kind)}};
}

// The defaults are the values that file_request and permissions_request send and that command_7 is
// expected to show, so a row names only what it changes. The id is a json value because both
// number and text ids occur. The keys must stay the same as those `line` writes, or no row with an
// approval can match.
[[nodiscard]] json expected_line(json id, std::string_view kind, json reason = "Run the tests",
                                 json permissions = nullptr, std::string_view turn = "turn-1",
                                 std::string_view item = "item-1") {
    return {{"conversationId", thread_id},
            {"turnId", turn},
            {"itemId", item},
            {"requestId", std::move(id)},
            {"reason", std::move(reason)},
            {"permissions", std::move(permissions)},
            {"kind", kind}};
}

// The patch reaches only into params and follows merge-patch rules: a null removes the key, an
// object is merged, anything else replaces the value. So {"reason", nullptr} tests a missing
// reason, not one that is null. The request is taken by value, which leaves the shared command_7
// unchanged.
[[nodiscard]] json request_with(json request, const json& params_changes) {
    request["params"].merge_patch(params_changes);
    return request;
}

// The turn can be set so that a row can pass an empty one: file_request(9, "") is a request of a
// known method that still does not count as a pending approval.
[[nodiscard]] json file_request(json id, std::string_view turn = "turn-1") {
    return approval_request(
        std::move(id), file_method,
        {{"threadId", thread_id}, {"turnId", turn}, {"itemId", "item-1"}, {"reason", "Run the tests"}});
}

// The permissions are not checked here, so a row can pass an array or an oversized object.
// PermissionsMissing passes {}, which is a null value, and then removes the key through
// request_with.
[[nodiscard]] json permissions_request(json id, json permissions) {
    return approval_request(std::move(id), permissions_method,
                            {{"threadId", thread_id},
                             {"turnId", "turn-1"},
                             {"itemId", "item-1"},
                             {"reason", "Run the tests"},
                             {"permissions", std::move(permissions)}});
}

// A permissions object whose compact JSON is exactly `size` bytes.
[[nodiscard]] json permissions_of_size(std::size_t size) {
    // The empty note is put in first so that its key and quotes are already part of the measured
    // size.
    json permissions = {{"network", {{"enabled", true}}}, {"note", ""}};
    // The object with the empty note dumps to 38 bytes, so a size of 32,768 adds 32,730 letters.
    // The letter n is not escaped in JSON, so one letter is one byte. A size below 38 would wrap
    // around in the unsigned subtraction and ask for an enormous string.
    permissions["note"] = std::string(size - permissions.dump().size(), 'n');
    return permissions;
}

// Appends whole pieces rather than single chars, because "é" takes two bytes in UTF-8. 2000 of
// them are 4000 bytes, yet the row expects the reason to be kept, while 2001 lose it: the limit on
// a reason counts characters, not bytes.
[[nodiscard]] std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// Serves both as what the desktop app asks for and as what the user was shown, so an accept that
// uses it on both sides finds the permissions unchanged. other_network differs from it in the
// write path alone.
const json network = {{"network", {{"enabled", true}}}, {"fileSystem", {{"write", json::array({"/work"})}}}};

// ---- which request is the pending approval ----------------------------------------------------

struct SelectionRow {
    const char* name;
    json requests;
    json expected;  // the approval as `line` writes it, or null
};

// RouterTest also serves plain TEST_F tests further down, so it is not parameterised itself;
// WithParamInterface adds the row to it for TEST_P.
class Selection : public tests::RouterTest, public testing::WithParamInterface<SelectionRow> {};

// Checks the choice alone: the wanted snapshot is the first message after the follow broadcast, so
// no waiting is involved and the outcome depends only on the row's requests.
TEST_P(Selection, OfTheSnapshotsRequests) {
    const SelectionRow& row = GetParam();
    // The script has to be served before the inspection connects. Its read(1) takes the follow
    // broadcast, so the snapshot goes out only once the client has asked for the thread.
    serve(script({steps({handshake(), read(1), send(snapshot(row.requests))})}));
    const auto approval = inspect_external_approval(home(), thread_id);
    // The result has two layers: an error means the inspection failed, while a success holding an
    // empty optional means nothing is pending. The assertion rules out the first, so the
    // dereference below is valid and may still give null.
    ASSERT_TRUE(approval) << approval.error();
    EXPECT_EQ(line(*approval), row.expected);
    expect_closed();
}

// The valid request that the rejection rows fall back to. They put it first and the doubtful
// request second; since the later valid request wins, a doubtful one that got through would show
// up in place of 7. Getting 7 also shows that one bad request does not spoil the whole snapshot.
const json command_7 = command_request(7);

// A bad id, turn, item, thread, method or permissions object disqualifies a request, but a bad
// reason only turns into null and the request stays pending. Limits are tested on both sides: 256
// bytes for a text id, 4096 for a turn id, 32,768 for the permissions and 2000 characters for the
// reason. A numeric id must be an integer that fits a signed 64-bit value, so INT64_MIN is kept,
// while 9223372036854775808, one above the maximum, and 8.5 are not.
INSTANTIATE_TEST_SUITE_P(DesktopIpc, Selection,
    testing::Values(
        SelectionRow{"NoRequests", json::array(), nullptr},
        SelectionRow{"Command", json::array({command_7}), expected_line(7, "command")},
        SelectionRow{"FileChange", json::array({file_request("req-2")}), expected_line("req-2", "file_change")},
        SelectionRow{"Permissions", json::array({permissions_request(3, network)}),
                     expected_line(3, "permissions", "Run the tests", network)},
        SelectionRow{"TheLaterOfTwoWins", json::array({command_7, command_request(8, "turn-2", "item-2")}),
                     expected_line(8, "command", "Run the tests", nullptr, "turn-2", "item-2")},
        SelectionRow{"AnInvalidLaterOneIsSkipped", json::array({command_7, file_request(9, "")}),
                     expected_line(7, "command")},
        SelectionRow{"PermissionsAtTheBound",
                     json::array({command_7, permissions_request(3, permissions_of_size(32'768))}),
                     expected_line(3, "permissions", "Run the tests", permissions_of_size(32'768))},
        SelectionRow{"PermissionsBeyondTheBound",
                     json::array({command_7, permissions_request(3, permissions_of_size(32'769))}),
                     expected_line(7, "command")},
        SelectionRow{"PermissionsAnArray", json::array({command_7, permissions_request(3, json::array({"network"}))}),
                     expected_line(7, "command")},
        SelectionRow{"PermissionsMissing",
                     json::array({command_7, request_with(permissions_request(3, {}), {{"permissions", nullptr}})}),
                     expected_line(7, "command")},
        SelectionRow{"ACommandKeepsNoPermissions", json::array({request_with(command_7, {{"permissions", network}})}),
                     expected_line(7, "command")},
        SelectionRow{"UnknownMethod",
                     json::array({command_7, approval_request(5, "item/tool/requestUserInput",
                                                              command_7["params"])}),
                     expected_line(7, "command")},
        SelectionRow{"AnotherThread", json::array({command_7, command_request(8, "turn-1", "item-1", "other-thread")}),
                     expected_line(7, "command")},
        SelectionRow{"TextIdKeptAsText", json::array({command_request("7")}), expected_line("7", "command")},
        SelectionRow{"SmallestIntegerId", json::array({command_request(INT64_MIN)}), expected_line(INT64_MIN, "command")},
        SelectionRow{"IdBeyondSigned64Bits", json::array({command_7, command_request(9223372036854775808ULL)}),
                     expected_line(7, "command")},
        SelectionRow{"FractionalId", json::array({command_7, command_request(8.5)}), expected_line(7, "command")},
        SelectionRow{"IdNull", json::array({command_7, command_request(nullptr)}), expected_line(7, "command")},
        SelectionRow{"IdMissing",
                     json::array({command_7, [] {
                                      json request = command_request(8);
                                      // The id sits beside params, where request_with does not
                                      // reach, so it is erased by hand. The IdNull row covers the
                                      // key being present with a null value.
                                      request.erase("id");
                                      return request;
                                  }()}),
                     expected_line(7, "command")},
        SelectionRow{"IdTextWithAControlCharacter", json::array({command_7, command_request("a\x01")}),
                     expected_line(7, "command")},
        SelectionRow{"IdTextAt256Bytes", json::array({command_request(std::string(256, 'i'))}),
                     expected_line(std::string(256, 'i'), "command")},
        SelectionRow{"IdTextBeyond256Bytes", json::array({command_7, command_request(std::string(257, 'i'))}),
                     expected_line(7, "command")},
        SelectionRow{"TurnIdAt4096Bytes", json::array({command_request(8, std::string(4096, 't'))}),
                     expected_line(8, "command", "Run the tests", nullptr, std::string(4096, 't'))},
        SelectionRow{"TurnIdBeyond4096Bytes", json::array({command_7, command_request(8, std::string(4097, 't'))}),
                     expected_line(7, "command")},
        SelectionRow{"ItemIdWithNul", json::array({command_7, command_request(8, "turn-1", std::string("it\0em", 5))}),
                     expected_line(7, "command")},
        SelectionRow{"TurnIdANumber", json::array({command_7, request_with(command_request(8), {{"turnId", 4}})}),
                     expected_line(7, "command")},
        SelectionRow{"ParamsNotAnObject",
                     json::array({command_7, {{"id", 8}, {"method", command_method}, {"params", "x"}}}),
                     expected_line(7, "command")},
        SelectionRow{"ElementNotAnObject", json::array({command_7, "pending"}), expected_line(7, "command")},
        SelectionRow{"ReasonOfSpacesOnly", json::array({request_with(command_7, {{"reason", " \t\u3000 "}})}),
                     expected_line(7, "command", nullptr)},
        SelectionRow{"ReasonTrimmedAtTheEndsOnly",
                     json::array({request_with(command_7, {{"reason", "\u00a0 Run  the\ntests \u2003"}})}),
                     expected_line(7, "command", "Run  the\ntests")},
        SelectionRow{"ReasonOf2000Characters", json::array({request_with(command_7, {{"reason", repeated("é", 2000)}})}),
                     expected_line(7, "command", repeated("é", 2000))},
        SelectionRow{"ReasonOf2001Characters", json::array({request_with(command_7, {{"reason", repeated("é", 2001)}})}),
                     expected_line(7, "command", nullptr)},
        SelectionRow{"ReasonWithNul", json::array({request_with(command_7, {{"reason", std::string("Run\0it", 6)}})}),
                     expected_line(7, "command", nullptr)},
        SelectionRow{"ReasonNotText", json::array({request_with(command_7, {{"reason", json::array({"Run"})}})}),
                     expected_line(7, "command", nullptr)},
        SelectionRow{"ReasonMissing", json::array({request_with(command_7, {{"reason", nullptr}})}),
                     expected_line(7, "command", nullptr)}),
    tests::RowName{});

// ---- the snapshot wait ------------------------------------------------------------------------

struct SnapshotRow {
    const char* name;
    json before;  // steps after the follow broadcast was read, before the thread's own snapshot
    // A row gives either the expected approval or the expected error, and both are checked by one
    // comparison.
    Result<json, CodexDesktopIpcError> outcome;  // the approval as `line` writes it
    // For a row that expects an error there is no stop-following broadcast, so this then lists
    // everything written after the follow broadcast.
    std::vector<std::string> our_answers;  // frames written between the follow and stop-following broadcasts
};

class SnapshotWait : public tests::RouterTest, public testing::WithParamInterface<SnapshotRow> {};

// Puts the row's messages between the follow broadcast and a valid snapshot. Rows that expect an
// error get that snapshot too, so the error shows that the wait ended before reaching it and not
// that the router had nothing more to send.
TEST_P(SnapshotWait, ForTheThreadsSnapshot) {
    const SnapshotRow& row = GetParam();
    serve(script({steps({handshake(), read(1), row.before, send(snapshot(json::array({command_7})))})}));
    const auto approval = inspect_external_approval(home(), thread_id);
    // Mapping with `line` converts only a success and passes an error through, so the comparison
    // covers both kinds of outcome.
    EXPECT_EQ(approval.map(line), row.outcome);
    expect_closed();

    const std::vector<std::string> read = bodies();
    // Frame 0 is the handshake and frame 1 the follow broadcast. With fewer than two, the index
    // and the begin() + 2 below would run past the end, so the test has to stop here.
    ASSERT_GE(read.size(), 2u);
    EXPECT_EQ(read[1], tests::following_frame(true));
    std::vector<std::string> answers(read.begin() + 2, read.end());
    // Only a successful inspection says that it stops following. After an error no frame is taken
    // off the list, so an unexpected stop-following broadcast would remain in answers and fail the
    // last comparison.
    if (row.outcome) {
        // Calling back() or pop_back() on an empty vector is undefined, so a missing broadcast
        // must end the test first.
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.back(), tests::following_frame(false));
        answers.pop_back();
    }
    // Compares the order as well as the number of answers: 32 refusals followed by 32 discovery
    // answers is not the same as the two kinds mixed.
    EXPECT_EQ(answers, row.our_answers);
}

// The changes start at the top of the frame, unlike those of request_with, so rows spell out the
// path from params or targetClientIds down. The base snapshot has no requests. If a snapshot meant
// to be passed over were taken after all, the outcome would be null and not `found`, which makes
// the mistake visible.
[[nodiscard]] json snapshot_with(const json& changes) { return with_changes(snapshot(json::array()), changes); }

// The approval in the snapshot that the test itself appends after the row's messages. Expecting it
// means the wait passed over whatever came before.
const json found = expected_line(7, "command");
const std::string refusal(tests::refusal_frame);
const std::string discovery_answer(tests::discovery_answer_frame);
// A request from another client that the router passes on. It is refused under its own requestId
// and the wait goes on; without that id there is nothing to address a refusal to, and the wait
// ends with InvalidForwardedRequest.
const json forwarded_request = {{"type", "request"}, {"requestId", "fwd-1"}, {"method", "thread-follower-compact"}};
const json discovery_request = {{"type", "client-discovery-request"}, {"requestId", "disc-1"}};

// The wait covers 64 messages. After 63 others the wanted snapshot is the 64th and is found; after
// 64 it comes too late. Broadcasts, responses and answered requests use up the same count, as the
// rows of 32 plus 32 show. A snapshot for another client, thread or host is passed over, but one
// addressed to client-7 that lacks a usable owner or request list ends the wait with
// InvalidDesktopSnapshot.
INSTANTIATE_TEST_SUITE_P(DesktopIpc, SnapshotWait,
    testing::Values(
        SnapshotRow{"AtOnce", json::array(), found, {}},
        SnapshotRow{"AfterOneForOtherClients", send(snapshot(json::array(), thread_id, owner_client, {"client-8"})),
                    found, {}},
        SnapshotRow{"AfterOneForAnotherThread", send(snapshot(json::array(), "other-thread")), found, {}},
        SnapshotRow{"AfterOneForAnotherHost", send(snapshot_with({{"params", {{"hostId", "remote"}}}})), found, {}},
        SnapshotRow{"AfterAChangeThatIsNoSnapshot",
                    send(snapshot_with({{"params", {{"change", {{"type", "patch"}}}}}})), found, {}},
        SnapshotRow{"AfterOneOfAnotherConversationState",
                    send(snapshot_with({{"params", {{"change", {{"conversationState", {{"id", "other"}}}}}}}})),
                    found, {}},
        SnapshotRow{"AfterParamsThatAreNoObject", send(snapshot_with({{"params", "snapshot"}})), found, {}},
        SnapshotRow{"AddressedAmongOtherValues",
                    send(snapshot(json::array({command_request(9)}), thread_id, owner_client, {7, nullptr, "client-7"})),
                    expected_line(9, "command"), {}},
        SnapshotRow{"After63Others", repeat(63, snapshot(json::array(), "other-thread")), found, {}},
        SnapshotRow{"After64Others", repeat(64, snapshot(json::array(), "other-thread")),
                    fail(CodexDesktopIpcError::DesktopSnapshotUnavailable), {}},
        SnapshotRow{"OtherBroadcastsAndResponsesCount",
                    steps({repeat(32, broadcast()), repeat(32, response("thread-follower-compact", {}))}),
                    fail(CodexDesktopIpcError::DesktopSnapshotUnavailable), {}},
        SnapshotRow{"ForwardedRequestIsRefused", send(forwarded_request), found, {refusal}},
        SnapshotRow{"DiscoveryIsAnswered", send(discovery_request), found, {discovery_answer}},
        SnapshotRow{"AnsweredRequestsCount", steps({repeat(32, forwarded_request), repeat(32, discovery_request)}),
                    fail(CodexDesktopIpcError::DesktopSnapshotUnavailable),
                    [] {
                        // The requests are still answered although the wait fails in the end: 32
                        // and 32 make 64, so the last answer is written before the count runs out.
                        // The order follows the order in which the row sends them.
                        std::vector<std::string> answers(32, refusal);
                        answers.insert(answers.end(), 32, discovery_answer);
                        return answers;
                    }()},
        SnapshotRow{"ForwardedRequestWithoutId", send(with_changes(forwarded_request, {{"requestId", nullptr}})),
                    fail(CodexDesktopIpcError::InvalidForwardedRequest), {}},
        SnapshotRow{"UnknownType", send({{"type", "event"}}), fail(CodexDesktopIpcError::InvalidRouterMessage), {}},
        SnapshotRow{"TypeNotText", send({{"type", nullptr}, {"method", "thread-stream-state-changed"}}),
                    fail(CodexDesktopIpcError::InvalidRouterMessage), {}},
        SnapshotRow{"AddressedWithoutParams", send(snapshot_with({{"params", nullptr}})),
                    fail(CodexDesktopIpcError::InvalidDesktopSnapshot), {}},
        SnapshotRow{"WithoutTargets", send(snapshot_with({{"targetClientIds", nullptr}})),
                    fail(CodexDesktopIpcError::InvalidDesktopSnapshot), {}},
        SnapshotRow{"TargetsNotAnArray", send(snapshot_with({{"targetClientIds", "client-7"}})),
                    fail(CodexDesktopIpcError::InvalidDesktopSnapshot), {}},
        SnapshotRow{"OwnerNotText", send(snapshot_with({{"sourceClientId", 3}})),
                    fail(CodexDesktopIpcError::InvalidDesktopSnapshot), {}},
        SnapshotRow{"OwnerEmpty", send(snapshot_with({{"sourceClientId", ""}})),
                    fail(CodexDesktopIpcError::InvalidDesktopSnapshot), {}},
        SnapshotRow{"OwnerWithoutId", send(snapshot_with({{"sourceClientId", nullptr}})),
                    fail(CodexDesktopIpcError::InvalidDesktopSnapshot), {}},
        SnapshotRow{"RequestsNotAnArray",
                    send(snapshot_with({{"params", {{"change", {{"conversationState", {{"requests", {{"0", command_7}}}}}}}}}})),
                    fail(CodexDesktopIpcError::InvalidDesktopSnapshot), {}},
        SnapshotRow{"RequestsMissing",
                    send(snapshot_with({{"params", {{"change", {{"conversationState", {{"requests", nullptr}}}}}}}})),
                    fail(CodexDesktopIpcError::InvalidDesktopSnapshot), {}}),
    tests::RowName{});

using DesktopIpcSnapshot = tests::RouterTest;

// No router script is served here, so the expected error can only come from checking the id before
// a connection is tried.
TEST_F(DesktopIpcSnapshot, AConversationIdIsCheckedBeforeAnythingIsOpened) {
    // One id is empty, one is a byte longer than 4096, and one contains a NUL. The length 7 is
    // passed explicitly because a string built from the bare literal would end at "thr", which is
    // an acceptable id.
    for (const std::string& id : {std::string(), std::string(4097, 'c'), std::string("thr\0ead", 7)}) {
        EXPECT_EQ(inspect_external_approval(home(), id).error(), CodexDesktopIpcError::InvalidConversationId);
    }
}

TEST_F(DesktopIpcSnapshot, AnInspectionClosedByTheRouterStillGivesItsApproval) {
    // The stop-following broadcast then meets a closed connection, which is of no consequence.
    serve(script({steps({handshake(), read(1), send(snapshot(json::array({command_7}))), close()})}));
    // value_or turns a failed inspection into an empty optional, which `line` writes as null. That
    // differs from `found`, so a failure fails the comparison without the error being read.
    EXPECT_EQ(line(inspect_external_approval(home(), thread_id).value_or(std::nullopt)), found);
    expect_closed();
}

// ---- answering --------------------------------------------------------------------------------

[[nodiscard]] CodexDesktopIpcApproval approval_of(CodexRequestId id, CodexApprovalKind kind,
                                                  std::optional<json> permissions = std::nullopt) {
    // The ids and the reason are those the request helpers send, so an approval built here matches
    // its request unless a row changes one side. Permissions are absent by default, which is how
    // the AcceptPermissionsNobodySaw row gets an approval that never showed any.
    return CodexDesktopIpcApproval{.conversation_id = std::string(thread_id),
                                   .turn_id = "turn-1",
                                   .item_id = "item-1",
                                   .request_id = std::move(id),
                                   .reason = "Run the tests",
                                   .permissions = std::move(permissions),
                                   .kind = kind};
}

// A respond exchange: the snapshot holding `requests`, the answer read, and `confirmation` sent
// back (null: the connection is closed instead).
[[nodiscard]] json respond_script(const json& requests, const json& confirmation) {
    // The first read(1) takes the follow broadcast, the second the answer. Without the second, the
    // confirmation or the close could come before the answer was written, and the ConnectionClosed
    // row would no longer show a failure after a completed write.
    json connection = steps({handshake(), read(1), send(snapshot(requests)), read(1)});
    connection.push_back(confirmation.is_null() ? close() : send(confirmation));
    return script({connection});
}

[[nodiscard]] json confirmed(std::string_view method) { return response(method, {{"ok", true}}); }

// The pending request and the approval are separate fields because they may differ: the user
// decides on what was shown earlier, while the answer is checked against a fresh snapshot.
struct AnswerRow {
    const char* name;
    json pending;  // the snapshot's request
    CodexDesktopIpcApproval approval;
    CodexApprovalDecision decision;
    std::string frame;  // the answer as written, request id replaced
};

class Answer : public tests::RouterTest, public testing::WithParamInterface<AnswerRow> {};

TEST_P(Answer, IsWrittenToTheOwner) {
    const AnswerRow& row = GetParam();
    // The confirmation must name the method the answer was sent with, or it counts as
    // uncorrelated. Taking the method from approval_answer_method does not weaken the check, since
    // the row's frame spells the method out as literal text.
    const std::string method(approval_answer_method(row.approval.kind));
    serve(respond_script(json::array({row.pending}), confirmed(method)));
    const auto answered = respond_external_approval(home(), row.approval, row.decision);
    EXPECT_TRUE(answered) << answered.error();
    expect_closed();
    const std::vector<std::string> read = bodies();
    // Exactly four frames: handshake, follow, answer, stop-following. A repeated answer would
    // change the count.
    ASSERT_EQ(read.size(), 4u);
    EXPECT_EQ(tests::with_drawn_id(read[0]), tests::handshake_frame);
    EXPECT_EQ(read[1], tests::following_frame(true));
    // The handshake and the answer carry a request id drawn at run time, so it is replaced before
    // comparing; the two broadcasts are compared as they are.
    EXPECT_EQ(tests::with_drawn_id(read[2]), row.frame);
    EXPECT_EQ(read[3], tests::following_frame(false));
}

// The frame is compared as text, so the keys stand in sorted order without spaces, as the JSON
// library writes them, and params must be given the same way. client-7 is this client, and owner-3
// is the sender of the snapshot, to whom the answer is addressed.
[[nodiscard]] std::string answer_frame(std::string_view method, std::string_view params) {
    return std::string(R"({"method":")") + std::string(method) + R"(","params":)" + std::string(params) +
           R"(,"requestId":"<id>","sourceClientId":"client-7","targetClientId":"owner-3","type":"request","version":1})";
}

// Only the first member of params, without braces, so a row adds "{" before it and the remaining
// members after it.
const std::string conversation = std::string(R"("conversationId":")") + std::string(thread_id) + "\"";
const std::string command_answer = "thread-follower-command-approval-decision";
const std::string file_answer = "thread-follower-file-approval-decision";
const std::string permissions_answer = "thread-follower-permissions-request-approval-response";
// The dumped form of `network`. The library keeps object keys sorted, so fileSystem comes before
// network although the value above is written the other way round.
const std::string network_text = R"({"fileSystem":{"write":["/work"]},"network":{"enabled":true}})";

// Commands and file changes carry a decision, and a cancel is sent as "decline". Permissions carry
// no decision: accepting sends the granted set back with scope "turn", while declining and
// cancelling send an empty set.
INSTANTIATE_TEST_SUITE_P(
    DesktopIpc, Answer,
    testing::Values(
        AnswerRow{"AcceptCommand", command_7, approval_of(CodexRequestId(7), CodexApprovalKind::Command),
                  CodexApprovalDecision::Accept,
                  answer_frame(command_answer, "{" + conversation + R"(,"decision":"accept","requestId":7})")},
        AnswerRow{"DeclineCommand", command_7, approval_of(CodexRequestId(7), CodexApprovalKind::Command),
                  CodexApprovalDecision::Decline,
                  answer_frame(command_answer, "{" + conversation + R"(,"decision":"decline","requestId":7})")},
        AnswerRow{"CancelCommandIsADecline", command_7, approval_of(CodexRequestId(7), CodexApprovalKind::Command),
                  CodexApprovalDecision::Cancel,
                  answer_frame(command_answer, "{" + conversation + R"(,"decision":"decline","requestId":7})")},
        AnswerRow{"AcceptFileChangeWithATextId", file_request("req-2"),
                  approval_of(CodexRequestId(std::string("req-2")), CodexApprovalKind::FileChange),
                  CodexApprovalDecision::Accept,
                  answer_frame(file_answer, "{" + conversation + R"(,"decision":"accept","requestId":"req-2"})")},
        AnswerRow{"CancelFileChange", file_request("req-2"),
                  approval_of(CodexRequestId(std::string("req-2")), CodexApprovalKind::FileChange),
                  CodexApprovalDecision::Cancel,
                  answer_frame(file_answer, "{" + conversation + R"(,"decision":"decline","requestId":"req-2"})")},
        AnswerRow{"AcceptPermissionsGrantsThem", permissions_request(3, network),
                  approval_of(CodexRequestId(3), CodexApprovalKind::Permissions, network),
                  CodexApprovalDecision::Accept,
                  answer_frame(permissions_answer, "{" + conversation + R"(,"requestId":3,"response":{"permissions":)" +
                                                       network_text + R"(,"scope":"turn"}})")},
        AnswerRow{"DeclinePermissionsGrantsNone", permissions_request(3, network),
                  approval_of(CodexRequestId(3), CodexApprovalKind::Permissions, network),
                  CodexApprovalDecision::Decline,
                  answer_frame(permissions_answer,
                               "{" + conversation + R"(,"requestId":3,"response":{"permissions":{},"scope":"turn"}})")},
        AnswerRow{"CancelPermissionsGrantsNone", permissions_request(3, network),
                  approval_of(CodexRequestId(3), CodexApprovalKind::Permissions, network),
                  CodexApprovalDecision::Cancel,
                  answer_frame(permissions_answer,
                               "{" + conversation + R"(,"requestId":3,"response":{"permissions":{},"scope":"turn"}})")},
        // Declining grants nothing, so a permission set that changed meanwhile does not matter.
        AnswerRow{"DeclinePermissionsThatChanged", permissions_request(3, {{"network", {{"enabled", false}}}}),
                  approval_of(CodexRequestId(3), CodexApprovalKind::Permissions, network),
                  CodexApprovalDecision::Decline,
                  answer_frame(permissions_answer,
                               "{" + conversation + R"(,"requestId":3,"response":{"permissions":{},"scope":"turn"}})")},
        // The same permissions, however the desktop app orders their keys.
        AnswerRow{
            "AcceptPermissionsSentInAnotherOrder",
            permissions_request(3, json::parse(R"({"network":{"enabled":true},"fileSystem":{"write":["/work"]}})")),
            approval_of(CodexRequestId(3), CodexApprovalKind::Permissions, network), CodexApprovalDecision::Accept,
            answer_frame(permissions_answer, "{" + conversation + R"(,"requestId":3,"response":{"permissions":)" +
                                                 network_text + R"(,"scope":"turn"}})")},
        // The reason is shown, not granted: another one does not stop the answer.
        AnswerRow{"AcceptWithAnotherReason", request_with(command_7, {{"reason", "Run all tests"}}),
                  approval_of(CodexRequestId(7), CodexApprovalKind::Command), CodexApprovalDecision::Accept,
                  answer_frame(command_answer, "{" + conversation + R"(,"decision":"accept","requestId":7})")}),
    tests::RowName{});

// What the fresh snapshot shows instead of the approval that was decided on: nothing is
// answered and the thread's following is left to the closed connection.
struct ChangedRow {
    const char* name;
    json requests;
    CodexDesktopIpcApproval approval;
    // The decision affects what counts as changed. Accepting requires the pending permissions to
    // equal those shown, while declining the same mismatch is still answered, as
    // DeclinePermissionsThatChanged shows above.
    CodexApprovalDecision decision;
};

class Changed : public tests::RouterTest, public testing::WithParamInterface<ChangedRow> {};

TEST_P(Changed, ApprovalsAreNotAnswered) {
    const ChangedRow& row = GetParam();
    // The script ends with the snapshot and expects no answer, because the client should give up
    // as soon as it has compared the pending approval with the one decided on.
    serve(script({steps({handshake(), read(1), send(snapshot(row.requests))})}));
    EXPECT_EQ(respond_external_approval(home(), row.approval, row.decision).error(),
              CodexDesktopIpcError::ExternalApprovalChanged);
    expect_closed();
    EXPECT_EQ(bodies().size(), 2u) << "only the handshake and the follow broadcast";
}

// Keeps the shape of `network` and changes only the write path from /work to /, so the mismatch
// can be found only by comparing values, not keys.
const json other_network = {{"network", {{"enabled", true}}}, {"fileSystem", {{"write", json::array({"/"})}}}};

// Most rows change a single property of the approval. In AnotherRequestNowPending request 7 is
// still in the snapshot, but 8 comes later and is therefore the pending one, so a decision on 7 is
// refused: the comparison is with the chosen approval, not with any request in the list.
INSTANTIATE_TEST_SUITE_P(
    DesktopIpc, Changed,
    testing::Values(
        ChangedRow{"NoPendingApproval", json::array(), approval_of(CodexRequestId(7), CodexApprovalKind::Command),
                   CodexApprovalDecision::Accept},
        ChangedRow{"NumberNowText", json::array({command_request("7")}),
                   approval_of(CodexRequestId(7), CodexApprovalKind::Command), CodexApprovalDecision::Accept},
        ChangedRow{"TextNowNumber", json::array({command_7}),
                   approval_of(CodexRequestId(std::string("7")), CodexApprovalKind::Command),
                   CodexApprovalDecision::Decline},
        ChangedRow{"AnotherRequestNowPending", json::array({command_7, command_request(8)}),
                   approval_of(CodexRequestId(7), CodexApprovalKind::Command), CodexApprovalDecision::Accept},
        ChangedRow{"AnotherTurn", json::array({command_request(7, "turn-2")}),
                   approval_of(CodexRequestId(7), CodexApprovalKind::Command), CodexApprovalDecision::Accept},
        ChangedRow{"AnotherItem", json::array({command_request(7, "turn-1", "item-2")}),
                   approval_of(CodexRequestId(7), CodexApprovalKind::Command), CodexApprovalDecision::Cancel},
        ChangedRow{"AnotherKind", json::array({approval_request(7, file_method, command_7["params"])}),
                   approval_of(CodexRequestId(7), CodexApprovalKind::Command), CodexApprovalDecision::Accept},
        // The permissions that accepting would grant are not the ones that were shown.
        ChangedRow{"AcceptPermissionsThatChanged", json::array({permissions_request(3, other_network)}),
                   approval_of(CodexRequestId(3), CodexApprovalKind::Permissions, network),
                   CodexApprovalDecision::Accept},
        ChangedRow{"AcceptPermissionsNobodySaw", json::array({permissions_request(3, network)}),
                   approval_of(CodexRequestId(3), CodexApprovalKind::Permissions), CodexApprovalDecision::Accept}),
    tests::RowName{});

// The owner's answer, and whether it confirms the decision.
struct ConfirmationRow {
    const char* name;
    json confirmation;  // null: the connection is closed after the answer was read
    std::optional<CodexDesktopIpcError> error;
    // True by default because a refusal from the owner also ends the exchange in an orderly way.
    // It is false where no matching response arrives: the connection closed, or the response
    // belongs to another method.
    bool stopped_following = true;
};

class Confirmation : public tests::RouterTest, public testing::WithParamInterface<ConfirmationRow> {};

TEST_P(Confirmation, OfTheOwner) {
    const ConfirmationRow& row = GetParam();
    serve(respond_script(json::array({command_7}), row.confirmation));
    // The approval matches command_7, so the answer is always sent and the rows differ only in
    // what comes back.
    const auto answered = respond_external_approval(home(), approval_of(CodexRequestId(7), CodexApprovalKind::Command),
                                                    CodexApprovalDecision::Accept);
    if (row.error) {
        EXPECT_EQ(answered.error(), *row.error);
    } else {
        EXPECT_TRUE(answered) << answered.error();
    }
    expect_closed();
    const std::vector<std::string> read = bodies();
    ASSERT_GE(read.size(), 3u);
    // The size is tested first so that read[3] is not touched when only handshake, follow and
    // answer were written. The same expression then covers both expectations of the row.
    EXPECT_EQ(read.size() == 4 && read[3] == tests::following_frame(false), row.stopped_following);
}

// The rows below change one field of this valid confirmation at a time, so the field changed is
// the reason for the rejection.
const json command_confirmed = confirmed("thread-follower-command-approval-decision");

// A confirmation counts only if ok is the boolean true, not the text "true", and handledByClientId
// names the owner the answer was addressed to. An error response is a rejection even without a
// method, whereas a successful response for another method is reported as uncorrelated.
INSTANTIATE_TEST_SUITE_P(
    DesktopIpc, Confirmation,
    testing::Values(
        ConfirmationRow{"Confirmed", command_confirmed, std::nullopt},
        ConfirmationRow{"OkFalse", with_changes(command_confirmed, {{"result", {{"ok", false}}}}),
                        CodexDesktopIpcError::ExternalApprovalResponseRejected},
        ConfirmationRow{"OkAsText", with_changes(command_confirmed, {{"result", {{"ok", "true"}}}}),
                        CodexDesktopIpcError::ExternalApprovalResponseRejected},
        ConfirmationRow{"NoResult", with_changes(command_confirmed, {{"result", nullptr}}),
                        CodexDesktopIpcError::ExternalApprovalResponseRejected},
        ConfirmationRow{"HandledByAnotherClient", with_changes(command_confirmed, {{"handledByClientId", "owner-4"}}),
                        CodexDesktopIpcError::ExternalApprovalResponseRejected},
        ConfirmationRow{"HandlerMissing", with_changes(command_confirmed, {{"handledByClientId", nullptr}}),
                        CodexDesktopIpcError::ExternalApprovalResponseRejected},
        ConfirmationRow{"ErrorAnswer", error_response("thread-follower-command-approval-decision", "no-handler"),
                        CodexDesktopIpcError::ExternalApprovalResponseRejected},
        ConfirmationRow{"RouterErrorWithoutMethod",
                        {{"type", "response"}, {"requestId", "$request"}, {"resultType", "error"}, {"error", "gone"}},
                        CodexDesktopIpcError::ExternalApprovalResponseRejected},
        // The answer was written; whether the owner has it is open, and it is not asked again.
        ConfirmationRow{"ConnectionClosed", nullptr, CodexDesktopIpcError::SocketReadFailed, false},
        ConfirmationRow{"AnotherMethodsResponse", confirmed("thread-follower-file-approval-decision"),
                        CodexDesktopIpcError::UncorrelatedRouterResponse, false}),
    tests::RowName{});

}  // namespace
}  // namespace wrenfold::codex_desktop_ipc
