// The socket's trust checks, the handshake and the loop that waits for one response, against the
// fake router.

#include "codex_desktop_ipc/codex_desktop_ipc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "codex_desktop_ipc/ipc_fixture.h"
#include "support/row_name.h"

namespace wrenfold::codex_desktop_ipc {
namespace {

using nlohmann::json;
using tests::PrintTo;
using namespace tests::router_scripts;
using Kind = DesktopDeliveryFailure::Kind;
namespace fs = std::filesystem;

// The owner that stands for somebody else. Giving a file to it, or serving as it, takes root, so
// the cases that use it are skipped for an ordinary user.
constexpr uid_t nobody = 65534;
// Gives {"input":[{"type":"text","text":"Go on"}]}. The explicit json::array matters because
// nlohmann/json can read braces around a single element as a copy of that element, which would
// lose the list.
const json plain_start_turn_params = {{"input", json::array({{{"type", "text"}, {"text", "Go on"}}})}};

// The failure when the turn surely did not start: the socket was refused, the handshake failed, or
// the router answered that no client took the request.
[[nodiscard]] DesktopDeliveryFailure not_delivered_failure(CodexDesktopIpcError code) {
    return {Kind::NotDelivered, code};
}
// The failure once the start request has been written but no usable answer came back. The turn may
// be running, so a caller cannot treat this as a plain "not sent" and repeat it.
[[nodiscard]] DesktopDeliveryFailure unconfirmed_failure(CodexDesktopIpcError code) {
    return {Kind::Unconfirmed, code};
}

TEST(DesktopIpcRequestIds, AreFreshVersionFourUuids) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::optional<std::string> id = random_uuid_v4();
        // An empty optional means no id could be drawn; the assertion stops the test before the
        // dereferences below.
        ASSERT_TRUE(id);
        ASSERT_TRUE(tests::is_uuid_v4(*id)) << *id;
        // In the 8-4-4-4-12 layout the third group starts at index 8+1+4+1 = 14, and its first
        // digit is the version.
        EXPECT_EQ((*id)[14], '4');
        // The fourth group starts at 14+4+1 = 19. Its first digit carries the variant in its two
        // high bits, 10, which leaves 8, 9, a and b.
        EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
        seen.insert(*id);
    }
    // The set drops duplicates, so a single repeated id would leave fewer than 2000 entries.
    EXPECT_EQ(seen.size(), 2000u);
}

// ---- trust checks ---------------------------------------------------------------------------

// A home prepared by `prepare` (which may start the router), and the code both exchanges give.
struct TrustRow {
    const char* name;
    // Runs inside the test body and gets the fixture itself, so that a row can start the router
    // first and then spoil one thing about what the router laid out.
    std::function<void(tests::RouterTest&, const fs::path& home, const fs::path& elsewhere)> prepare;
    CodexDesktopIpcError error;
    // Set for rows that change an owner or let the router run as another user. Without root they
    // are skipped, not failed.
    bool needs_root = false;
};

// The fixture supplies the home and the router, the parameter supplies the row, so a row's changes
// to the files do not reach the next row.
class TrustChecks : public tests::RouterTest, public testing::WithParamInterface<TrustRow> {};

// Two connections, one for each exchange the row tries.
const json two_empty_connections = script({json::array(), json::array()});

// Starts the router with a connection for both calls of the test. A row that passes options
// changes one property of the folder, the socket file or the serving process and keeps the rest at
// their defaults.
void serve_router(tests::RouterTest& test, tests::DesktopRouterOptions options = {}) {
    test.serve(two_empty_connections, options);
}

// Runs the read-only exchange and the delivering one against the same prepared home. Both must
// stop at the same check; the delivering one also has to report NotDelivered, because a refusal at
// this stage comes before the start request.
TEST_P(TrustChecks, RefuseTheSocketBeforeAnythingIsSent) {
    const TrustRow& row = GetParam();
    // Comes before prepare, whose lchown would otherwise fail for an ordinary user.
    if (row.needs_root && !tests::running_as_root()) GTEST_SKIP() << "changing an owner needs root";
    // Lives until both exchanges are done, so a link into it still has its target. A rename cannot
    // cross file systems, so the row that moves the folder here needs the home to be on the same
    // one.
    tests::TempDir elsewhere("/tmp");
    row.prepare(*this, home(), elsewhere.path());
    EXPECT_EQ(inspect_external_approval(home(), thread_id).error(), row.error);
    EXPECT_EQ(deliver(home(), thread_id, plain_start_turn_params).error(), not_delivered_failure(row.error));
}

// create_directories leaves the mode to the umask, so chmod sets it exactly. Otherwise a row about
// the socket could be stopped earlier by the folder check and give the wrong error. The assertion
// needs a function returning void, and on failure it leaves this helper, not its caller.
void make_private_folder(const fs::path& path, mode_t mode = 0700) {
    fs::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

INSTANTIATE_TEST_SUITE_P(
    DesktopIpc, TrustChecks,
    testing::Values(TrustRow{"NoIpcFolder", [](tests::RouterTest&, const fs::path&, const fs::path&) {},
                             CodexDesktopIpcError::IpcDirectoryMissing},
                    TrustRow{"FolderMode0750",
                             [](tests::RouterTest& test, const fs::path&, const fs::path&) {
                                 // Group read and search are enough to refuse the folder, even
                                 // without write permission.
                                 serve_router(test, tests::DesktopRouterOptions::folder_mode(0750));
                             },
                             CodexDesktopIpcError::InsecureIpcDirectory},
                    TrustRow{"FolderSticky",
                             [](tests::RouterTest& test, const fs::path&, const fs::path&) {
                                 // The permission bits are those of an acceptable 0700 folder, so
                                 // a check that masked the mode with 0777 would let this one
                                 // through. The extra bit alone has to refuse it.
                                 serve_router(test, tests::DesktopRouterOptions::folder_mode(01700));
                             },
                             CodexDesktopIpcError::InsecureIpcDirectory},
                    TrustRow{"FolderSetGroupId",
                             [](tests::RouterTest& test, const fs::path&, const fs::path&) {
                                 // The same point for the set-group-id bit: 02700 also masks down
                                 // to 0700.
                                 serve_router(test, tests::DesktopRouterOptions::folder_mode(02700));
                             },
                             CodexDesktopIpcError::InsecureIpcDirectory},
                    // The router listens in a trusted folder elsewhere; the home's "ipc" only points there.
                    TrustRow{"FolderIsALinkToATrustedFolder",
                             [](tests::RouterTest& test, const fs::path& home, const fs::path& elsewhere) {
                                 // Served first, so that the folder exists with a listening socket
                                 // in it. The socket stays connected to its listener when the
                                 // folder moves, so going through the link would work; what
                                 // refuses it is the look at the link itself, without following
                                 // it.
                                 serve_router(test);
                                 fs::rename(home / "ipc", elsewhere / "ipc");
                                 fs::create_directory_symlink(elsewhere / "ipc", home / "ipc");
                             },
                             CodexDesktopIpcError::InsecureIpcDirectory},
                    TrustRow{"FolderIsAFile",
                             [](tests::RouterTest&, const fs::path& home, const fs::path&) {
                                 // The mode is the one a good folder has, which leaves the file
                                 // type as the reason for the refusal.
                                 tests::write_file(home / "ipc", "", 0700);
                             },
                             CodexDesktopIpcError::InsecureIpcDirectory},
                    TrustRow{"NoSocket",
                             [](tests::RouterTest&, const fs::path& home, const fs::path&) {
                                 // A good folder without "ipc.sock" gives another error than a
                                 // missing folder, so the two states can be told apart.
                                 make_private_folder(home / "ipc");
                             },
                             CodexDesktopIpcError::DesktopIpcUnavailable},
                    TrustRow{"SocketMode0660",
                             [](tests::RouterTest& test, const fs::path&, const fs::path&) {
                                 // Group access to the socket file is refused just as it is for
                                 // the folder.
                                 serve_router(test, tests::DesktopRouterOptions::socket_file_mode(0660));
                             },
                             CodexDesktopIpcError::InsecureIpcSocket},
                    TrustRow{"SocketMode0700",
                             [](tests::RouterTest& test, const fs::path&, const fs::path&) {
                                 // No group or other bits are set here, yet the owner's execute
                                 // bit is enough: the mode must match and not merely keep others
                                 // out.
                                 serve_router(test, tests::DesktopRouterOptions::socket_file_mode(0700));
                             },
                             CodexDesktopIpcError::InsecureIpcSocket},
                    TrustRow{"SocketIsALinkToTheSocket",
                             [](tests::RouterTest& test, const fs::path& home, const fs::path&) {
                                 serve_router(test);
                                 // The real socket stays in the same private folder with its owner
                                 // and mode unchanged, so the link under the expected name is the
                                 // one thing wrong.
                                 fs::rename(home / "ipc" / "ipc.sock", home / "ipc" / "real.sock");
                                 fs::create_symlink(home / "ipc" / "real.sock", home / "ipc" / "ipc.sock");
                             },
                             CodexDesktopIpcError::InsecureIpcSocket},
                    TrustRow{"SocketIsAFile",
                             [](tests::RouterTest&, const fs::path& home, const fs::path&) {
                                 make_private_folder(home / "ipc");
                                 // An ordinary file with the owner and the 0600 mode of a good
                                 // socket, so the type check has to catch it.
                                 tests::write_file(home / "ipc" / "ipc.sock", "", 0600);
                             },
                             CodexDesktopIpcError::InsecureIpcSocket},
                    TrustRow{"FolderOfAnotherOwner",
                             [](tests::RouterTest& test, const fs::path& home, const fs::path&) {
                                 serve_router(test);
                                 // Done after serving, so the folder already has its contents and
                                 // its mode, and the owner is what differs.
                                 ASSERT_EQ(::lchown((home / "ipc").c_str(), nobody, nobody), 0);
                             },
                             CodexDesktopIpcError::InsecureIpcDirectory, true},
                    TrustRow{"SocketOfAnotherOwner",
                             [](tests::RouterTest& test, const fs::path& home, const fs::path&) {
                                 serve_router(test);
                                 // The folder still belongs to the user here, so the folder check
                                 // passes and the error names the socket.
                                 ASSERT_EQ(::lchown((home / "ipc" / "ipc.sock").c_str(), nobody, nobody), 0);
                             },
                             CodexDesktopIpcError::InsecureIpcSocket, true},
                    // Every file is the user's own, but the process that listens is not.
                    TrustRow{"PeerOfAnotherUser",
                             [](tests::RouterTest& test, const fs::path&, const fs::path&) {
                                 // Nothing on disk gives this away. The listener's identity is
                                 // known once a connection exists, so this refusal comes after
                                 // connecting, unlike the file checks above.
                                 serve_router(test, tests::DesktopRouterOptions::serving_as(nobody));
                             },
                             CodexDesktopIpcError::SocketPeerOwnerMismatch, true},
                    TrustRow{"NobodyListens",
                             [](tests::RouterTest&, const fs::path& home, const fs::path&) {
                                 make_private_folder(home / "ipc");
                                 // A socket file that was bound once and is no longer listened on.
                                 const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                                 // Zeroed because the copy of the path below adds no terminator;
                                 // the zero bytes behind it end the string.
                                 sockaddr_un address{};
                                 address.sun_family = AF_UNIX;
                                 const std::string path = (home / "ipc" / "ipc.sock").string();
                                 // Copies without a bound of its own, so the temporary home must
                                 // be short enough for its socket path to fit in sun_path.
                                 path.copy(address.sun_path, path.size());
                                 // Binding creates the socket file. There is no listen, and
                                 // closing the descriptor leaves the file in place, so a later
                                 // connect finds a socket that refuses.
                                 ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
                                 ::close(fd);
                                 // bind takes the mode from the umask. Without this chmod the mode
                                 // check could answer InsecureIpcSocket and the connect would not
                                 // be tried.
                                 ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
                             },
                             CodexDesktopIpcError::SocketConnectFailed}),
    tests::RowName{});

using DesktopIpcSocketPath = tests::RouterTest;

// The trust rows check the error codes; this test also checks what the foreign process saw: a
// connection that was closed with no bytes on it, for both exchanges.
TEST_F(DesktopIpcSocketPath, APeerOfAnotherUserIsLeftAfterItsConnectionIsClosed) {
    if (!tests::running_as_root()) GTEST_SKIP() << "serving as another user needs root";
    // One scripted connection for each of the two calls below.
    serve(two_empty_connections, tests::DesktopRouterOptions::serving_as(nobody));
    EXPECT_EQ(deliver(home(), thread_id, plain_start_turn_params).error(),
              not_delivered_failure(CodexDesktopIpcError::SocketPeerOwnerMismatch));
    EXPECT_EQ(inspect_external_approval(home(), thread_id).error(), CodexDesktopIpcError::SocketPeerOwnerMismatch);
    expect_closed();
    EXPECT_TRUE(router().record().empty()) << "nothing was sent to the other user's process";
}

// A home whose socket path is `length` bytes long, holding the router's socket.
[[nodiscard]] fs::path home_with_socket_path_of(const fs::path& router_home, std::size_t length) {
    const std::string tail = "/ipc/ipc.sock";
    fs::path home = router_home / "h";
    // With a router home of 20 bytes, "/h" makes 22 and the tail adds 13. For a length of 107 that
    // leaves 107 - 35 = 72 fillers. The += joins text without a separator, so the folder name
    // itself grows.
    home += std::string(length - (home.string().size() + tail.size()), 'x');
    // An EXPECT, because an ASSERT does not compile in a function that returns a value.
    EXPECT_EQ((home / "ipc" / "ipc.sock").string().size(), length);
    make_private_folder(home / "ipc");
    // A bound socket belongs to its file and not to the name, so the router is still reached under
    // the new path.
    fs::rename(router_home / "ipc" / "ipc.sock", home / "ipc" / "ipc.sock");
    return home;
}

// 108 on Linux. The terminating zero takes one of them, so the longest path that fits is one byte
// shorter.
const std::size_t address_bytes = sizeof(sockaddr_un{}.sun_path);

TEST_F(DesktopIpcSocketPath, TheLongestPathAnAddressHoldsIsReached) {
    serve(script({steps({handshake(), read(1), send(turn_started())})}));
    // Fills the address except for the terminator: 107 bytes on Linux. This is the accepting side
    // of the limit that the next test crosses by one.
    const fs::path long_home = home_with_socket_path_of(home(), address_bytes - 1);
    EXPECT_EQ(deliver(long_home, thread_id, plain_start_turn_params).value_or("no turn"), "turn-9");
    expect_closed();
}

// One byte longer, and cut to fit, the path would name the socket that a router listens on; it
// must be refused instead.
TEST_F(DesktopIpcSocketPath, APathTooLongForAnAddressIsNeverCutShort) {
    serve(script({steps({handshake(), read(1), send(turn_started())})}));
    // The path now fills the whole array and leaves no room for the terminator.
    const fs::path long_home = home_with_socket_path_of(home(), address_bytes);
    const fs::path full = long_home / "ipc" / "ipc.sock";
    // Drops the last byte, so the name ends in "ipc.soc". This is the path a client that shortened
    // the address would connect to.
    const fs::path cut = full.string().substr(0, address_bytes - 1);
    // Puts the live socket at the shortened name, so that a cut address would succeed and give
    // "turn-9" instead of failing unnoticed.
    fs::rename(full, cut);
    // The socket the full path names is the same one, present and trusted, but never reached.
    fs::create_hard_link(cut, full);
    // The file checks pass for the full path, so the refusal is the connect step's and still means
    // that nothing was delivered.
    EXPECT_EQ(deliver(long_home, thread_id, plain_start_turn_params).error(),
              not_delivered_failure(CodexDesktopIpcError::SocketConnectFailed));
    EXPECT_TRUE(router().record().empty()) << "the router at the cut path was reached";
}

// ---- the handshake --------------------------------------------------------------------------

struct HandshakeRow {
    const char* name;
    // What the router sends back for the first frame. "$request" in it stands for the id of the
    // request just read, which a script cannot know because ids are drawn at random.
    json answer;
    std::optional<CodexDesktopIpcError> error;  // none: the handshake passes
    // The snapshot script is built from it, so a row whose answer gives a different id has to
    // repeat that id here, as LongestClientId does.
    std::string client = std::string(own_client);  // the client id it gives
};

// Covers the first answer on a connection: which ones pass, and which error names the others.
class Handshake : public tests::RouterTest, public testing::WithParamInterface<HandshakeRow> {};

// Starts from a good answer, so a row spells out what it spoils and everything else is known to be
// acceptable.
[[nodiscard]] json initialize_answer(const json& changes) { return with_changes(initialize_success(), changes); }

TEST_P(Handshake, AnswersOfTheRouter) {
    const HandshakeRow& row = GetParam();
    // The second read and the snapshot matter to the passing rows, which go on to a full exchange.
    // A refused answer ends the connection before them.
    serve(script({steps({read(1), send(row.answer), read(1),
                         send(snapshot(json::array(), thread_id, owner_client, json::array({row.client})))})}));
    // Inspecting gives the bare error code, with no delivery kind around it.
    const auto approval = inspect_external_approval(home(), thread_id);
    if (row.error) {
        EXPECT_EQ(approval.error(), *row.error);
    } else {
        ASSERT_TRUE(approval) << approval.error();
        // The snapshot is scripted with an empty first list, so a completed exchange reports no
        // external approval; false here is a result and not a failure.
        EXPECT_FALSE(*approval);
    }
    expect_closed();
    ASSERT_FALSE(bodies().empty());
    // The client's first frame is compared as a whole, after its random id has been replaced by a
    // fixed one. The assertion before it keeps the index in range.
    EXPECT_EQ(tests::with_drawn_id(bodies()[0]), tests::handshake_frame);
}

// Exactly at the limit and accepted; the row that appends one more "c" is refused, so the limit is
// inclusive.
const std::string longest_id(max_router_identifier_bytes, 'c');

// The rows follow the order of judgement. A wrong method or request id is uncorrelated; a matching
// response that is not exactly "success" is rejected, so "Success" with a capital fails; a success
// with an unusable client id is invalid. ClientIdNumber puts 7 in both places so that the type
// decides and not a mismatch, and the NUL row gives its length, 9, because the text would
// otherwise end at the zero. Forwarded and discovery requests are errors here, although they are
// answered after the handshake.
INSTANTIATE_TEST_SUITE_P(
    DesktopIpc, Handshake,
    testing::Values(
        HandshakeRow{"Success", initialize_success(), std::nullopt},
        HandshakeRow{"LongestClientId", initialize_success(longest_id), std::nullopt, longest_id},
        HandshakeRow{"RouterErrorWithoutMethod",
                     {{"type", "response"}, {"requestId", "$request"}, {"resultType", "error"}, {"error", "busy"}},
                     CodexDesktopIpcError::InitializeRejected},
        HandshakeRow{"NoResultType", initialize_answer({{"resultType", nullptr}}),
                     CodexDesktopIpcError::InitializeRejected},
        HandshakeRow{"ResultTypeOtherText", initialize_answer({{"resultType", "Success"}}),
                     CodexDesktopIpcError::InitializeRejected},
        HandshakeRow{"ClientIdDiffersFromHandler", initialize_answer({{"handledByClientId", "client-8"}}),
                     CodexDesktopIpcError::InvalidInitializeResponse},
        HandshakeRow{"NoHandler", initialize_answer({{"handledByClientId", nullptr}}),
                     CodexDesktopIpcError::InvalidInitializeResponse},
        HandshakeRow{"NoResult", initialize_answer({{"result", nullptr}}),
                     CodexDesktopIpcError::InvalidInitializeResponse},
        HandshakeRow{"ClientIdNumber", initialize_answer({{"result", {{"clientId", 7}}}, {"handledByClientId", 7}}),
                     CodexDesktopIpcError::InvalidInitializeResponse},
        HandshakeRow{"ClientIdEmpty", initialize_success(""), CodexDesktopIpcError::InvalidInitializeResponse},
        HandshakeRow{"ClientIdTooLong", initialize_success(longest_id + "c"),
                     CodexDesktopIpcError::InvalidInitializeResponse},
        HandshakeRow{"ClientIdWithNul", initialize_success(std::string("client\0-7", 9)),
                     CodexDesktopIpcError::InvalidInitializeResponse},
        HandshakeRow{"OtherMethod", initialize_answer({{"method", "initialized"}}),
                     CodexDesktopIpcError::UncorrelatedRouterResponse},
        HandshakeRow{"OtherRequestId", initialize_answer({{"requestId", "0"}}),
                     CodexDesktopIpcError::UncorrelatedRouterResponse},
        HandshakeRow{"ForwardedRequest",
                     {{"type", "request"}, {"requestId", "fwd-1"}, {"method", "ping"}, {"sourceClientId", "x"}},
                     CodexDesktopIpcError::UnexpectedForwardedRequest},
        HandshakeRow{"DiscoveryRequest",
                     {{"type", "client-discovery-request"}, {"requestId", "disc-1"}},
                     CodexDesktopIpcError::UnexpectedClientDiscovery},
        HandshakeRow{"UnknownType", {{"type", "event"}}, CodexDesktopIpcError::InvalidRouterMessage}),
    tests::RowName{});

// ---- waiting for the response after the handshake ----------------------------------------------

struct WaitRow {
    const char* name;
    // Spliced in after the start request has been read, so whatever goes wrong here happens when
    // the request is already out.
    json before_answer;  // steps between reading the start request and sending its answer
    json answer;  // null: none is sent
    // Compared as a whole: the turn id on success, or both the kind and the code on failure.
    Result<std::string, DesktopDeliveryFailure> outcome;
    std::vector<std::string> our_answers;  // frames this system wrote after the start request
};

// Covers the loop that reads frames after the start request, answers those that ask for something
// and stops at the response, an error or the frame limit.
class Wait : public tests::RouterTest, public testing::WithParamInterface<WaitRow> {};

TEST_P(Wait, ForAStartedTurn) {
    const WaitRow& row = GetParam();
    // steps joins the nested lists into one, so an empty before_answer adds nothing.
    json connection = steps({handshake(), read(1), row.before_answer});
    if (!row.answer.is_null()) connection.push_back(send(row.answer));
    serve(script({connection}));
    EXPECT_EQ(deliver(home(), thread_id, plain_start_turn_params), row.outcome);
    expect_closed();
    // From here on this name hides the script step read, which was last needed above.
    const std::vector<std::string> read = bodies();
    // Entry 0 is the handshake and entry 1 the start request; the assertion keeps begin() + 2
    // within the vector.
    ASSERT_GE(read.size(), 2u);
    // Compares order and number too, so an extra answer fails the row just as a missing one does.
    EXPECT_EQ(std::vector<std::string>(read.begin() + 2, read.end()), row.our_answers);
}

// Takes json and not text, so that rows can put a null or a number where a string belongs. A null
// given here stays in the frame as a value.
[[nodiscard]] json forwarded(json request_id, json method) {
    return {{"type", "request"},
            {"requestId", std::move(request_id)},
            {"method", std::move(method)},
            {"sourceClientId", "desktop"},
            {"version", 1},
            {"params", json::object()}};
}

const std::string refusal_text(tests::refusal_frame);
const std::string discovery_answer_text(tests::discovery_answer_frame);

// A call may read 64 frames and the response is one of them. 63 broadcasts and the answer make 64
// and pass; 64 broadcasts leave no read for the answer. A response to another request ends the
// wait instead of being skipped, even though the right one follows. A success must name its
// method, but an error may omit it and match by request id alone; "no-client-found" is also the
// one failure here that is certainly not delivered.
INSTANTIATE_TEST_SUITE_P(
    DesktopIpc, Wait,
    testing::Values(
        WaitRow{"ImmediateAnswer", json::array(), turn_started(), std::string("turn-9"), {}},
        WaitRow{"After63Broadcasts", repeat(63, broadcast()), turn_started(), std::string("turn-9"), {}},
        WaitRow{"After64Broadcasts",
                repeat(64, broadcast()),
                turn_started(),
                fail(unconfirmed_failure(CodexDesktopIpcError::RouterFrameLimitExceeded)),
                {}},
        WaitRow{"AfterOtherResponsesAreNotSkipped",
                send({{"type", "response"},
                      {"requestId", "someone-else"},
                      {"resultType", "success"},
                      {"method", "thread-follower-start-turn"}}),
                turn_started(),
                fail(unconfirmed_failure(CodexDesktopIpcError::UncorrelatedRouterResponse)),
                {}},
        WaitRow{"ResponseWithoutRequestId",
                json::array(),
                with_changes(turn_started(), {{"requestId", nullptr}}),
                fail(unconfirmed_failure(CodexDesktopIpcError::UncorrelatedRouterResponse)),
                {}},
        WaitRow{"ResponseForAnotherMethod",
                json::array(),
                with_changes(turn_started(), {{"method", "initialize"}}),
                fail(unconfirmed_failure(CodexDesktopIpcError::UncorrelatedRouterResponse)),
                {}},
        WaitRow{"SuccessWithoutMethod",
                json::array(),
                with_changes(turn_started(), {{"method", nullptr}}),
                fail(unconfirmed_failure(CodexDesktopIpcError::UncorrelatedRouterResponse)),
                {}},
        WaitRow{
            "ErrorWithoutMethodIsTheAnswer",
            json::array(),
            {{"type", "response"}, {"requestId", "$request"}, {"resultType", "error"}, {"error", "no-client-found"}},
            fail(not_delivered_failure(CodexDesktopIpcError::DesktopOwnerUnavailable)),
            {}},
        WaitRow{"ForwardedRequestIsRefused",
                send(forwarded("fwd-1", "thread-follower-compact")),
                turn_started(),
                std::string("turn-9"),
                {refusal_text}},
        WaitRow{"DiscoveryIsAnswered",
                send({{"type", "client-discovery-request"}, {"requestId", "disc-1"}}),
                turn_started(),
                std::string("turn-9"),
                {discovery_answer_text}},
        WaitRow{"ForwardedAndDiscoveryCountAgainstTheFrames",
                steps({repeat(32, forwarded("fwd-1", "thread-follower-compact")),
                       repeat(32, {{"type", "client-discovery-request"}, {"requestId", "disc-1"}})}),
                turn_started(), fail(unconfirmed_failure(CodexDesktopIpcError::RouterFrameLimitExceeded)),
                [] {
                    // 32 refusals and then 32 discovery answers, in the order the frames were
                    // sent: all 64 frames are answered before the limit ends the wait. Built in a
                    // lambda because an initializer list cannot repeat an element.
                    std::vector<std::string> answers(32, refusal_text);
                    answers.insert(answers.end(), 32, discovery_answer_text);
                    return answers;
                }()},
        WaitRow{"ForwardedRequestWithoutMethod",
                send(forwarded("fwd-1", nullptr)),
                turn_started(),
                fail(unconfirmed_failure(CodexDesktopIpcError::InvalidForwardedRequest)),
                {}},
        WaitRow{"ForwardedRequestWithAnOverlongId",
                send(forwarded(std::string(max_router_identifier_bytes + 1, 'f'), "thread-follower-compact")),
                turn_started(),
                fail(unconfirmed_failure(CodexDesktopIpcError::InvalidForwardedRequest)),
                {}},
        WaitRow{"ForwardedRequestWithANumberId",
                send(forwarded(5, "thread-follower-compact")),
                turn_started(),
                fail(unconfirmed_failure(CodexDesktopIpcError::InvalidForwardedRequest)),
                {}},
        WaitRow{"DiscoveryWithoutRequestId",
                send({{"type", "client-discovery-request"}}),
                turn_started(),
                fail(unconfirmed_failure(CodexDesktopIpcError::InvalidDiscoveryRequest)),
                {}},
        WaitRow{"DiscoveryWithAnEmptyRequestId",
                send({{"type", "client-discovery-request"}, {"requestId", ""}}),
                turn_started(),
                fail(unconfirmed_failure(CodexDesktopIpcError::InvalidDiscoveryRequest)),
                {}},
        WaitRow{"UnknownType",
                send({{"type", "client-discovery-response"}}),
                turn_started(),
                fail(unconfirmed_failure(CodexDesktopIpcError::InvalidRouterMessage)),
                {}},
        WaitRow{"NotAnObject",
                send(json::array({"response"})),
                turn_started(),
                fail(unconfirmed_failure(CodexDesktopIpcError::InvalidRouterMessage)),
                {}},
        WaitRow{"ConnectionClosed",
                close(),
                nullptr,
                fail(unconfirmed_failure(CodexDesktopIpcError::SocketReadFailed)),
                {}}),
    tests::RowName{});

// The 64-frame budget holds in the handshake as well, apart from the one that follows it.
using DesktopIpcExchange = tests::RouterTest;

// Shows that the count starts again after the handshake. The first connection carries 63 + 1
// frames before the start request and 63 + 1 after it, 128 in total, which one shared budget of 64
// would refuse.
TEST_F(DesktopIpcExchange, TheHandshakeHasABudgetOfItsOwn) {
    serve(script({steps({read(1), repeat(63, broadcast()), send(initialize_success()), read(1), repeat(63, broadcast()),
                         send(turn_started())}),
                  steps({read(1), repeat(64, broadcast()), send(initialize_success())})}));
    // The calls take the scripted connections in order, so this one has to come first.
    EXPECT_EQ(deliver(home(), thread_id, plain_start_turn_params).value_or("no turn"), "turn-9");
    // Here 64 broadcasts use up the handshake's budget before its answer. The start request has
    // not been written yet, so the failure is NotDelivered, where the same excess after it gives
    // Unconfirmed.
    EXPECT_EQ(deliver(home(), thread_id, plain_start_turn_params).error(),
              not_delivered_failure(CodexDesktopIpcError::RouterFrameLimitExceeded));
    expect_closed();
}

}  // namespace
}  // namespace wrenfold::codex_desktop_ipc
