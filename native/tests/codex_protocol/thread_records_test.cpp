/*
 * Feeds hand-built JSON answers to the readers for thread, turn, review, fork and resume results,
 * and checks the ids they give back or the error they refuse with. The first two groups are
 * tables: a row's text is parsed, handed to a reader, and the outcome compared with the row. The
 * resume group compares working directories on disk, so its fixture builds a small directory tree
 * and its answers are put together in code. There `protocol` marks an answer whose form, ids or
 * paths cannot be used, and `rejected` a readable answer about the wrong thread, directory or
 * state.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex_protocol/thread_records.h"
#include "codex_protocol/protocol_fixtures.h"
#include "support/row_name.h"
#include "support/temp_dir.h"

namespace wrenfold::codex_protocol {
namespace {

using nlohmann::json;
using tests::PrintTo;

using fixtures::protocol;
using fixtures::rejected;

// --- Answers of thread/start, turn/start, turn/steer and review/start ----------------------

// Each answer reader, with its handle flattened to one text so one table covers them all.
using AnswerReader = std::function<Result<std::string, CodexAppServerError>(const json&)>;

// map() turns an accepted handle into its id and leaves a refusal's error as it is, which the test
// relies on when it compares the error.
const AnswerReader thread_start = [](const json& result) {
    return thread_start_handle(result).map([](const CodexThreadHandle& handle) { return handle.thread_id; });
};
const AnswerReader turn_start = [](const json& result) {
    return turn_start_handle(result).map([](const CodexTurnHandle& handle) { return handle.turn_id; });
};
// The steer reader also takes the turn that was steered, fixed here to "turn-1". The comparison is
// exact, so rows answering "turn-2" or "Turn-1" are refused.
const AnswerReader steer_of_turn_1 = [](const json& result) {
    return turn_steer_handle(result, "turn-1").map([](const CodexTurnHandle& handle) { return handle.turn_id; });
};
// Both ids are joined with a bar so that one comparison covers them and a swap would show: review
// thread "rv" and turn "t1" must give "rv|t1", not "t1|rv".
const AnswerReader review_start = [](const json& result) {
    return review_start_handle(result).map(
        [](const CodexReviewHandle& handle) { return handle.review_thread_id + "|" + handle.turn_id; });
};

struct AnswerRow {
    const char* name;
    AnswerReader reader;
    // Owned text rather than a pointer, because the 257-byte row builds its JSON by joining
    // strings at run time.
    std::string result;
    std::optional<std::string> accepted;  // nothing: refused with Protocol
};

class AnswerTest : public testing::TestWithParam<AnswerRow> {};

// json::parse throws on bad syntax, so a row's text must be valid JSON even when a refusal is
// expected. What the rows vary is the shape and the ids of the answer.
TEST_P(AnswerTest, ReadsTheHandleOrRefusesWithProtocol) {
    const AnswerRow& row = GetParam();
    const auto handle = row.reader(json::parse(row.result));
    if (row.accepted) {
        // ASSERT leaves the test here on failure, before the next line would read a value that is
        // not there.
        ASSERT_TRUE(handle.has_value());
        EXPECT_EQ(*handle, *row.accepted);
    } else {
        ASSERT_FALSE(handle.has_value());
        EXPECT_EQ(handle.error(), protocol);
    }
}

// In the array form, fields are matched by position: [["th-1"]] is an answer whose first field is
// a thread whose first field is the id. Length counts there, so [["th-1"], 1] is refused, while an
// unlisted object key such as "model" is skipped. Ids come back byte for byte, so " th-1 " keeps
// its spaces, but blank ids, ids with a tab and an id of 257 bytes are refused.
INSTANTIATE_TEST_SUITE_P(
    Rows, AnswerTest,
    testing::Values(
        AnswerRow{"thread_start_object", thread_start, R"({"thread":{"id":"th-1","name":null},"model":"m"})", "th-1"},
        AnswerRow{"thread_start_array_form", thread_start, R"([["th-1"]])", "th-1"},
        AnswerRow{"thread_start_id_kept_untrimmed", thread_start, R"({"thread":{"id":" th-1 "}})", " th-1 "},
        AnswerRow{"thread_start_id_257_bytes", thread_start, R"({"thread":{"id":")" + std::string(257, 'x') + R"("}})",
                  std::nullopt},
        AnswerRow{"thread_start_id_blank", thread_start, R"({"thread":{"id":"   "}})", std::nullopt},
        AnswerRow{"thread_start_id_number", thread_start, R"({"thread":{"id":7}})", std::nullopt},
        AnswerRow{"thread_start_without_thread", thread_start, R"({"id":"th-1"})", std::nullopt},
        AnswerRow{"thread_start_array_too_long", thread_start, R"([["th-1"], 1])", std::nullopt},
        AnswerRow{"thread_start_null", thread_start, "null", std::nullopt},
        AnswerRow{"turn_start_object", turn_start, R"({"turn":{"id":"turn-9","status":"inProgress"}})", "turn-9"},
        AnswerRow{"turn_start_blank_id", turn_start, R"({"turn":{"id":"  "}})", std::nullopt},
        AnswerRow{"turn_start_tab_in_id", turn_start, R"({"turn":{"id":"a\tb"}})", std::nullopt},
        AnswerRow{"turn_start_turn_is_string", turn_start, R"({"turn":"turn-9"})", std::nullopt},
        AnswerRow{"steer_same_turn", steer_of_turn_1, R"({"turnId":"turn-1"})", "turn-1"},
        AnswerRow{"steer_array_form", steer_of_turn_1, R"(["turn-1"])", "turn-1"},
        AnswerRow{"steer_other_turn", steer_of_turn_1, R"({"turnId":"turn-2"})", std::nullopt},
        AnswerRow{"steer_turn_differs_in_case", steer_of_turn_1, R"({"turnId":"Turn-1"})", std::nullopt},
        AnswerRow{"steer_without_turn_id", steer_of_turn_1, R"({"turn":{"id":"turn-1"}})", std::nullopt},
        AnswerRow{"review_object", review_start, R"({"reviewThreadId":"rv","turn":{"id":"t1"},"x":1})", "rv|t1"},
        AnswerRow{"review_array_form", review_start, R"(["rv",["t1"]])", "rv|t1"},
        AnswerRow{"review_array_out_of_order", review_start, R"([["t1"],"rv"])", std::nullopt},
        AnswerRow{"review_bad_turn_id", review_start, R"({"reviewThreadId":"rv","turn":{"id":""}})", std::nullopt},
        AnswerRow{"review_without_turn", review_start, R"({"reviewThreadId":"rv"})", std::nullopt}),
    tests::RowName{});

// --- Fork answers ---------------------------------------------------------------------------

struct ForkRow {
    const char* name;
    const char* result;
    // False expects Protocol, and the two fields below are then not compared.
    bool accepted;
    // The ids in the order of the answer, ended turns included.
    std::vector<std::string> turn_ids;
    // The id of the turn whose status is "inProgress", or nothing when no turn is running.
    std::optional<std::string> active_turn_id;
};

class ForkTest : public testing::TestWithParam<ForkRow> {};

// A handle is given only if the whole list of turns passes: one bad turn refuses the answer
// instead of being left out of the list.
TEST_P(ForkTest, ScansTheTurnsInOrder) {
    const ForkRow& row = GetParam();
    const auto handle = fork_handle(json::parse(row.result));
    if (!row.accepted) {
        ASSERT_FALSE(handle.has_value());
        EXPECT_EQ(handle.error(), protocol);
        // A refused answer has no handle, so the checks below must not be reached.
        return;
    }
    ASSERT_TRUE(handle.has_value());
    // The thread id is not part of the row, so an accepted row has to name its thread "new".
    EXPECT_EQ(handle->thread_id, "new");
    EXPECT_EQ(handle->turn_ids, row.turn_ids);
    EXPECT_EQ(handle->active_turn_id, row.active_turn_id);
}

// In the second row a, c and d have ended and b is "inProgress", so the ids are a, b, c, d and the
// active turn is b. A second running turn or a repeated id refuses the answer, even if the repeats
// differ in status. "items" and "itemsView" may be missing or null, but "items" as an object or
// "itemsView" as a number is refused.
INSTANTIATE_TEST_SUITE_P(
    Rows, ForkTest,
    testing::Values(
        ForkRow{"no_turns", R"({"thread":{"id":"new","turns":[]}})", true, {}, std::nullopt},
        ForkRow{"ended_turns_and_one_running",
                R"({"thread":{"id":"new","turns":[
                    {"id":"a","status":"completed","items":[1,2]},
                    {"id":"b","status":"inProgress","itemsView":"full"},
                    {"id":"c","status":"failed","extra":true},
                    {"id":"d","status":"interrupted","items":null,"itemsView":null}]}})",
                true,
                {"a", "b", "c", "d"},
                "b"},
        ForkRow{"array_forms_nested", R"([["new",[["a","completed",[],"notLoaded"]]]])", true, {"a"}, std::nullopt},
        ForkRow{
            "two_in_progress",
            R"({"thread":{"id":"new","turns":[{"id":"a","status":"inProgress"},{"id":"b","status":"inProgress"}]}})",
            false,
            {},
            std::nullopt},
        ForkRow{"repeated_turn_id",
                R"({"thread":{"id":"new","turns":[{"id":"a","status":"completed"},{"id":"a","status":"failed"}]}})",
                false,
                {},
                std::nullopt},
        ForkRow{"unknown_status_queued",
                R"({"thread":{"id":"new","turns":[{"id":"a","status":"queued"}]}})",
                false,
                {},
                std::nullopt},
        ForkRow{"turn_id_blank",
                R"({"thread":{"id":"new","turns":[{"id":" ","status":"completed"}]}})",
                false,
                {},
                std::nullopt},
        ForkRow{
            "thread_id_with_control_character", R"({"thread":{"id":"new\u0085","turns":[]}})", false, {}, std::nullopt},
        ForkRow{"items_not_a_list",
                R"({"thread":{"id":"new","turns":[{"id":"a","status":"completed","items":{}}]}})",
                false,
                {},
                std::nullopt},
        ForkRow{"items_view_a_number",
                R"({"thread":{"id":"new","turns":[{"id":"a","status":"completed","itemsView":1}]}})",
                false,
                {},
                std::nullopt},
        ForkRow{"turns_missing", R"({"thread":{"id":"new"}})", false, {}, std::nullopt},
        ForkRow{"turn_without_status", R"({"thread":{"id":"new","turns":[{"id":"a"}]}})", false, {}, std::nullopt}),
    tests::RowName{});

// Looks at the record before the scan of the turns. Turn "a" leaves out both optional keys and
// turn "b" gives both, so one answer shows the defaults next to the values that were sent.
TEST(ForkedTurnRecord, ItemsDefaultToNoneAndTheViewToAbsent) {
    const auto record = read_thread_fork_control_wire(
        json::parse(R"({"thread":{"id":"new","turns":[{"id":"a","status":"odd"},{"id":"b","status":"completed",
                        "items":[{},{},{}],"itemsView":"notLoaded"}]}})"));
    ASSERT_TRUE(record.has_value());
    ASSERT_EQ(record->thread.turns.size(), 2U);
    // The reader carries an unknown status unchanged; only the scan refuses it.
    EXPECT_EQ(record->thread.turns[0].status, "odd");
    // A missing "items" key counts as an empty list, so code using the count needs no separate
    // case for it.
    EXPECT_EQ(record->thread.turns[0].item_count, 0U);
    EXPECT_FALSE(record->thread.turns[0].items_view.has_value());
    // The record keeps how many items there were: three empty objects give 3, so the items need no
    // fields of their own to be counted.
    EXPECT_EQ(record->thread.turns[1].item_count, 3U);
    EXPECT_EQ(record->thread.turns[1].items_view, "notLoaded");
}

// --- Resume acceptance ----------------------------------------------------------------------

// A working tree with the expected directory, a symbolic link to it and an unrelated directory.
class ResumeAcceptance : public testing::Test {
protected:
    // Runs before each test on a fresh fixture, so no test sees another's directories. The link's
    // target comes first in create_directory_symlink: "link" points to "work", and both resolve to
    // the same canonical path.
    void SetUp() override {
        std::filesystem::create_directory(m_dir.path() / "work");
        std::filesystem::create_directory(m_dir.path() / "other");
        std::filesystem::create_directory_symlink(m_dir.path() / "work", m_dir.path() / "link");
    }

    // The directory of `name` ("work", "link", "other" or one that does not exist).
    [[nodiscard]] std::string at(const char* name) const { return m_dir.at(name); }
    [[nodiscard]] std::string work() const { return at("work"); }

    // A resume result for thread "th" in "work"; the arguments replace its parts.
    [[nodiscard]] json result(const char* status, json turns, json page = nullptr) const {
        // The directory appears twice, in the thread and at the top level, because the two are
        // checked separately and tests change them one at a time. The status is an object with a
        // "type" key; plain text there is a form error.
        json value{{"thread", {{"id", "th"}, {"status", {{"type", status}}}, {"cwd", work()}, {"turns", turns}}},
                   {"cwd", work()},
                   {"model", "ignored"}};
        // A null page leaves the key out altogether. An empty array is not null, so it gives a
        // page that is present but has no turns.
        if (!page.is_null()) value["initialTurnsPage"] = {{"data", std::move(page)}, {"nextCursor", nullptr}};
        return value;
    }

    tests::TempDir m_dir;
};

// Has neither "items" nor "itemsView". That is enough for a turn in the thread's own list, but the
// same turn in a page is refused with protocol.
json turn(const char* id, const char* status) { return {{"id", id}, {"status", status}}; }
// The form a page turn needs: an empty item list and the view "notLoaded".
json unloaded_turn(const char* id, const char* status) {
    return {{"id", id}, {"status", status}, {"items", json::array()}, {"itemsView", "notLoaded"}};
}

// The transfer check wants nothing to be running: the thread must be "idle" and the status of its
// turns one of the ended ones. An unknown status such as "queued" does not count as ended and is
// rejected.
TEST_F(ResumeAcceptance, TransferAcceptsOnlyAnIdleThreadWhoseTurnsEnded) {
    struct Row {
        const char* name;
        json result;
        std::optional<CodexAppServerError> error;
    };
    // Lists of a single turn are written with json::array, because plain braces around one json
    // value can yield that value itself instead of a list holding it. The row with two running
    // turns in its page is accepted, which shows that this check reads the thread's own turns and
    // not the page.
    const std::vector<Row> rows{
        {"idle_without_turns", result("idle", json::array()), std::nullopt},
        {"idle_with_ended_turns",
         result("idle", {turn("a", "completed"), turn("b", "failed"), turn("c", "interrupted")}), std::nullopt},
        {"page_not_looked_at", result("idle", json::array(), {turn("p", "inProgress"), turn("q", "inProgress")}),
         std::nullopt},
        {"only_turn_in_progress", result("idle", json::array({turn("a", "inProgress")})), rejected},
        {"active_thread", result("active", json::array()), rejected},
        {"unknown_turn_status", result("idle", json::array({turn("a", "queued")})), rejected},
        // The state is judged before the ids, so a running turn with a bad id is still a refusal.
        {"status_checked_before_ids", result("idle", {turn(" ", "completed"), turn("b", "inProgress")}), rejected},
        {"bad_turn_id", result("idle", json::array({turn("a\nb", "completed")})), protocol},
        {"status_as_plain_string",
         json{{"thread", {{"id", "th"}, {"status", "idle"}, {"cwd", work()}, {"turns", json::array()}}},
              {"cwd", work()}},
         protocol},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto accepted = validate_companion_resume_response(row.result, "th", work());
        if (row.error) {
            ASSERT_FALSE(accepted.has_value());
            EXPECT_EQ(accepted.error(), *row.error);
        } else {
            ASSERT_TRUE(accepted.has_value());
            // On success the transfer check gives back the thread id and nothing about turns.
            EXPECT_EQ(*accepted, "th");
        }
    }
}

// Runs the same changed answer through both checks, so the rules on thread id and directories
// cannot drift apart between them. The base answer is idle without turns, which both accept, so a
// refusal comes from the row's change.
TEST_F(ResumeAcceptance, BothTransferAndFollowUpCheckTheThreadAndItsDirectories) {
    struct Row {
        const char* name;
        // Edits a good answer in place, which keeps a row down to the one thing it tests.
        std::function<void(json&)> change;
        std::optional<CodexAppServerError> error;
    };
    // For directories, "link" resolves to "work" and is accepted, "other" exists but is a
    // different directory and is rejected, and "gone" cannot be resolved, which is protocol. Ids
    // follow the same split: "TH" and " th " are usable ids of another thread and are rejected,
    // while a blank id is protocol.
    const std::vector<Row> rows{
        {"as_sent", [](json&) {}, std::nullopt},
        {"result_cwd_is_a_link", [&](json& r) { r["cwd"] = at("link"); }, std::nullopt},
        {"thread_cwd_is_a_link", [&](json& r) { r["thread"]["cwd"] = at("link"); }, std::nullopt},
        {"other_thread", [](json& r) { r["thread"]["id"] = "th2"; }, rejected},
        {"thread_in_other_case", [](json& r) { r["thread"]["id"] = "TH"; }, rejected},
        {"thread_with_spaces", [](json& r) { r["thread"]["id"] = " th "; }, rejected},
        {"thread_id_blank", [](json& r) { r["thread"]["id"] = "  "; }, protocol},
        {"result_cwd_other_directory", [&](json& r) { r["cwd"] = at("other"); }, rejected},
        {"thread_cwd_other_directory", [&](json& r) { r["thread"]["cwd"] = at("other"); }, rejected},
        {"result_cwd_missing_on_disk", [&](json& r) { r["cwd"] = at("gone"); }, protocol},
        {"result_cwd_relative", [](json& r) { r["cwd"] = "work"; }, protocol},
        {"result_without_cwd", [](json& r) { r.erase("cwd"); }, protocol},
        {"thread_without_cwd", [](json& r) { r["thread"].erase("cwd"); }, protocol},
        {"thread_without_turns", [](json& r) { r["thread"].erase("turns"); }, protocol},
        {"unlisted_keys_ignored",
         [](json& r) {
             r["thread"]["name"] = "x";
             r["thread"]["status"]["activeFlags"] = json::array();
         },
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Built anew for each row, since the change would otherwise carry over into the next one.
        json value = result("idle", json::array());
        row.change(value);
        const auto transfer = validate_companion_resume_response(value, "th", work());
        const auto followup = validate_companion_followup_resume_response(value, "th", work());
        if (row.error) {
            ASSERT_FALSE(transfer.has_value());
            EXPECT_EQ(transfer.error(), *row.error);
            ASSERT_FALSE(followup.has_value());
            EXPECT_EQ(followup.error(), *row.error);
        } else {
            EXPECT_TRUE(transfer.has_value());
            ASSERT_TRUE(followup.has_value());
            // The extra parentheses keep the comma inside the braces from being taken as a
            // separator of macro arguments.
            EXPECT_EQ(*followup, (CodexFollowupResumeAcceptance{"th", std::nullopt}));
        }
    }
}

// The follow-up check needs the thread's status and its turns to agree: "active" with a running
// turn gives that turn's id, "idle" without one gives no id, and a contradiction between them is
// rejected. If a page is present the turn is looked for there, otherwise among the thread's own
// turns.
TEST_F(ResumeAcceptance, FollowUpFindsTheRunningTurn) {
    struct Row {
        const char* name;
        json result;
        std::optional<CodexAppServerError> error;
        // Defaults to nothing, so rows that expect an error or an idle thread can leave it out.
        std::optional<std::string> active_turn_id = std::nullopt;
    };
    // A page may hold at most one turn, with no items and the view "notLoaded", and the thread's
    // own list must then be empty; breaking this is protocol. Without a page, a "completed"
    // followed by b "inProgress" on an active thread gives "b". Two running turns are rejected
    // here, whereas a fork answer with two is protocol.
    const std::vector<Row> rows{
        {"active_with_running_turn_in_page",
         result("active", json::array(), json::array({unloaded_turn("t1", "inProgress")})), std::nullopt, "t1"},
        {"active_with_ended_turn_only",
         result("active", json::array(), json::array({unloaded_turn("t1", "completed")})), rejected},
        {"idle_with_ended_turn_in_page",
         result("idle", json::array(), json::array({unloaded_turn("t1", "interrupted")})), std::nullopt},
        {"idle_with_empty_page", result("idle", json::array(), json::array()), std::nullopt},
        {"idle_with_running_turn", result("idle", json::array(), json::array({unloaded_turn("t1", "inProgress")})),
         rejected},
        {"not_loaded_thread", result("notLoaded", json::array()), rejected},
        {"page_of_two_turns",
         result("idle", json::array(), {unloaded_turn("t1", "completed"), unloaded_turn("t2", "completed")}), protocol},
        {"page_and_thread_turns",
         result("idle", json::array({turn("a", "completed")}), json::array({unloaded_turn("t1", "completed")})),
         protocol},
        {"page_turn_with_items",
         result("idle", json::array(),
                {{{"id", "t1"}, {"status", "completed"}, {"items", {1}}, {"itemsView", "notLoaded"}}}),
         protocol},
        {"page_turn_without_view", result("idle", json::array(), json::array({turn("t1", "completed")})), protocol},
        {"page_turn_bad_id", result("active", json::array(), json::array({unloaded_turn("", "inProgress")})), protocol},
        {"page_turn_unknown_status", result("idle", json::array(), json::array({unloaded_turn("t1", "queued")})),
         rejected},
        {"without_page_uses_thread_turns", result("active", {turn("a", "completed"), turn("b", "inProgress")}),
         std::nullopt, "b"},
        {"two_running_thread_turns", result("active", {turn("a", "inProgress"), turn("b", "inProgress")}), rejected},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto accepted = validate_companion_followup_resume_response(row.result, "th", work());
        if (row.error) {
            ASSERT_FALSE(accepted.has_value());
            EXPECT_EQ(accepted.error(), *row.error);
        } else {
            ASSERT_TRUE(accepted.has_value());
            EXPECT_EQ(*accepted, (CodexFollowupResumeAcceptance{"th", row.active_turn_id}));
        }
    }
}

TEST_F(ResumeAcceptance, ANullPageReadsLikeNoPage) {
    json value = result("active", json::array({turn("a", "inProgress")}));
    // Set by hand because result() drops a null page instead of writing it.
    value["initialTurnsPage"] = nullptr;
    const auto accepted = validate_companion_followup_resume_response(value, "th", work());
    ASSERT_TRUE(accepted.has_value());
    // The id comes from the thread's own turns, so the null page was passed over and not read as
    // an empty one.
    EXPECT_EQ(accepted->active_turn_id, "a");
}

// The argument order matters: a path that is relative or cannot be resolved is protocol on the
// response side and rejected on the expected side, so swapping the two would change the error.
TEST_F(ResumeAcceptance, SameCanonicalPathNamesTheSideAtFault) {
    struct Row {
        const char* name;
        std::string response;
        std::string expected;
        // Two valid but different directories are a successful answer of false, not an error.
        Result<bool, CodexAppServerError> outcome;
    };
    // Paths are compared after links and trailing separators are resolved: "work/" against "link"
    // is true, since both end at "work". A relative path is refused even though a directory of
    // that name exists in the tree.
    const std::vector<Row> rows{
        {"same", work(), work(), true},
        {"link_and_target", at("link"), work(), true},
        {"trailing_separator", work() + "/", at("link"), true},
        {"different", at("other"), work(), false},
        {"response_relative", "work", work(), fail(protocol)},
        {"response_missing", at("gone"), work(), fail(protocol)},
        {"expected_relative", work(), "work", fail(rejected)},
        {"expected_missing", work(), at("gone"), fail(rejected)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Compares the whole result, so one line covers true, false and both errors.
        EXPECT_EQ(same_canonical_response_path(row.response, row.expected), row.outcome);
    }
}

}  // namespace
}  // namespace wrenfold::codex_protocol
