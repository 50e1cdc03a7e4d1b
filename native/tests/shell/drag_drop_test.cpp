/*
 * Follows a file drag from the toolkit's signals to what the page is sent. A URI list is decoded
 * into local paths, a DragTracker turns motion, data, leave and drop signals into events and
 * requests, and the payload functions write an event as JSON with scaled positions. The tracker
 * keeps state between calls, so its tests replay whole sequences of signals and compare the
 * outcome of each step as a short line of text.
 */
#include "shell/drag_drop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace wrenfold::shell {
namespace {

using nlohmann::json;

struct UriListCase {
    const char* name;
    std::string uri_list;
    std::vector<std::string> paths;
};

// A bad line costs only itself: in "other schemes" the two remote entries vanish and the local
// file stays. Escapes are decoded once, so "%2523" becomes "%23" and not "#". A host other than
// localhost is refused, and so is "localhostx", which merely begins with it.
TEST(FilePathsFromUriList, KeepsOnlyDecodedLocalFiles) {
    const UriListCase cases[] = {
        {"crlf lines", "file:///tmp/a.png\r\nfile:///tmp/b.png\r\n", {"/tmp/a.png", "/tmp/b.png"}},
        {"bare newlines and no final break", "file:///tmp/a.png\nfile:///tmp/b.png", {"/tmp/a.png", "/tmp/b.png"}},
        {"percent escapes", "file:///tmp/My%20Shots/%C3%A9t%C3%A9%2523.png\r\n", {"/tmp/My Shots/été%23.png"}},
        {"localhost in any case",
         "file://localhost/tmp/a.png\r\nfile://LocalHost/tmp/b.png\r\n",
         {"/tmp/a.png", "/tmp/b.png"}},
        {"a short form without an authority", "file:/tmp/a.png\r\n", {"/tmp/a.png"}},
        {"the scheme in capitals", "FILE:///tmp/a.png\r\n", {"/tmp/a.png"}},
        {"comments and blank lines", "# from the file manager\r\n\r\n  file:///tmp/a.png  \r\n", {"/tmp/a.png"}},
        {"other schemes",
         "https://example.com/a.png\r\nsmb://host/share/a.png\r\nfile:///tmp/a.png\r\n",
         {"/tmp/a.png"}},
        {"a file on another host", "file://fileserver/tmp/a.png\r\nfile://localhostx/tmp/b.png\r\n", {}},
        {"a decoded NUL", "file:///tmp/a%00.png\r\n", {}},
        {"broken escapes", "file:///tmp/a%2.png\r\nfile:///tmp/b%zz.png\r\nfile:///tmp/c%\r\n", {}},
        {"a query or fragment", "file:///tmp/a.png?x=1\r\nfile:///tmp/b.png#frag\r\n", {}},
        {"a relative path", "file:tmp/a.png\r\nfile://localhost\r\n", {}},
        {"nothing", "", {}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(file_paths_from_uri_list(row.uri_list), row.paths);
    }
}

TEST(DragDropPayload, PositionsAreInPhysicalPixels) {
    const DragDropEvent event{DragDropKind::Drop, {"/tmp/a.png"}, 30, 41};
    // Both sides are parsed, so key order and spacing don't matter. At scale 2 the position 30,41
    // becomes 60,82.
    EXPECT_EQ(json::parse(drag_drop_payload(event, 2)),
              json::parse(R"({"type":"drop","paths":["/tmp/a.png"],"position":{"x":60,"y":82}})"));
    // A scale GTK never reports is read as 1, as the page does.
    EXPECT_EQ(json::parse(drag_drop_payload({DragDropKind::Over, {}, 5, 6}, 0))["position"],
              json::parse(R"({"x":5,"y":6})"));
    EXPECT_EQ(json::parse(scale_change_payload(2)), json::parse(R"({"scaleFactor":2})"));
}

TEST(DragDropPayload, FileNamesThatAreNotUtf8StillMakeJson) {
    // The byte 0xff can't occur in UTF-8, and the JSON library throws on such a string when it
    // writes with its default settings. Linux file names may hold it all the same.
    const DragDropEvent event{DragDropKind::Enter, {"/tmp/\xff.png"}, 0, 0};
    const json payload = json::parse(drag_drop_payload(event, 1));
    EXPECT_EQ(payload["type"], "enter");
    // Counts the path without comparing its text, since the odd byte can't come through JSON
    // unchanged.
    EXPECT_EQ(payload["paths"].size(), 1u);
}

// The signals the toolkit gives for one drag, and what the tracker makes of each.
struct Signal {
    // Tells which fields count: the position for Motion and Drop, the list for Data. The builders
    // below fill the rest with zeros or an empty list.
    enum Kind { Motion, Data, Leave, Settle, Drop } kind;
    int x;
    int y;
    std::string uri_list;
};

Signal motion(int x, int y) { return {Signal::Motion, x, y, {}}; }
Signal data(std::string uri_list) { return {Signal::Data, 0, 0, std::move(uri_list)}; }
Signal leave() { return {Signal::Leave, 0, 0, {}}; }
Signal settle() { return {Signal::Settle, 0, 0, {}}; }
Signal drop(int x, int y) { return {Signal::Drop, x, y, {}}; }

// One line per signal: the events sent ("enter@x,y" ...) and the requests made.
std::string describe(const DragTracker::Step& step) {
    std::string text;
    for (const auto& event : step.events) {
        // Indexed by the numeric value of DragDropKind, so the words must stay in the order of
        // that enum; a kind added there needs a word here.
        const char* names[] = {"enter", "over", "leave", "drop"};
        // The number in brackets is how many paths the event carries, so an enter at 10,20 with
        // two files reads "enter@10,20[2]".
        text += std::string(names[static_cast<int>(event.kind)]) + "@" + std::to_string(event.x) + "," +
                std::to_string(event.y) + "[" + std::to_string(event.paths.size()) + "] ";
    }
    if (step.request_data) text += "request ";
    if (step.defer_leave) text += "defer ";
    if (step.finish_drop) text += "finish(" + std::to_string(step.dropped_files.size()) + ") ";
    // Drops the space after the last word. The check is needed because a step that asks for
    // nothing leaves the text empty, and pop_back on an empty string is undefined.
    if (!text.empty()) text.pop_back();
    return text;
}

// The same tracker takes the whole sequence, and a signal without effect still adds an empty line,
// so lines and signals stay paired by position.
std::vector<std::string> run(DragTracker& tracker, const std::vector<Signal>& signals) {
    std::vector<std::string> lines;
    for (const auto& signal : signals) {
        switch (signal.kind) {
            case Signal::Motion: lines.push_back(describe(tracker.motion(signal.x, signal.y))); break;
            case Signal::Data: lines.push_back(describe(tracker.data_received(signal.uri_list))); break;
            case Signal::Leave: lines.push_back(describe(tracker.leave())); break;
            case Signal::Settle: lines.push_back(describe(tracker.leave_settled())); break;
            case Signal::Drop: lines.push_back(describe(tracker.drop(signal.x, signal.y))); break;
        }
    }
    return lines;
}

const std::string two_files = "file:///tmp/a.png\r\nfile:///tmp/b.txt\r\n";

struct SequenceCase {
    const char* name;
    std::vector<Signal> signals;
    std::vector<std::string> expected;
    // Whether a drag is still under way after the last signal; false unless the row says
    // otherwise.
    bool active_after = false;
};

// The toolkit signals a leave before a drop too, so a leave is just deferred: a drop that follows
// cancels it, and otherwise the settle sends it with the last position and no paths. An enter
// waits for the data and takes the latest motion, hence "enter@3,3[2]" after three motions. A drop
// that beats the data is held back until they arrive.
TEST(DragTracker, TurnsToolkitSignalsIntoPageEvents) {
    const SequenceCase cases[] = {
        {"a drop: motion, its data, more motion, then leave and drop in one dispatch",
         {motion(10, 20), data(two_files), motion(12, 22), leave(), drop(14, 24), settle()},
         {"request", "enter@10,20[2]", "over@12,22[2]", "defer", "drop@14,24[2] finish(2)", ""}},
        {"a drag that leaves again",
         {motion(10, 20), data(two_files), leave(), settle()},
         {"request", "enter@10,20[2]", "defer", "leave@10,20[0]"}},
        {"motions before the data arrive ask once and send nothing",
         {motion(1, 1), motion(2, 2), motion(3, 3), data(two_files)},
         {"request", "", "", "enter@3,3[2]"},
         true},
        {"a drop before the data waits for them",
         {motion(1, 1), leave(), drop(5, 6), settle(), data(two_files)},
         {"request", "defer", "", "", "drop@5,6[2] finish(2)"}},
        {"a drag that leaves before its data came is never announced",
         {motion(1, 1), leave(), data(two_files), settle()},
         {"request", "defer", "", ""}},
        {"a drag that comes back starts again",
         {motion(1, 1), data(two_files), leave(), settle(), motion(7, 8), data("file:///tmp/c.png\r\n")},
         {"request", "enter@1,1[2]", "defer", "leave@1,1[0]", "request", "enter@7,8[1]"},
         true},
        {"data nobody asked for, and a leave of no drag, do nothing",
         {data(two_files), leave(), settle()},
         {"", "", ""}},
        {"a list without local files is still a drag",
         {motion(1, 1), data("https://example.com/a.png\r\n"), drop(2, 2)},
         {"request", "enter@1,1[0]", "drop@2,2[0] finish(0)"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // A new tracker for each row, since a drag left active by one row would change how the
        // next begins.
        DragTracker tracker;
        EXPECT_EQ(run(tracker, row.signals), row.expected);
        EXPECT_EQ(tracker.active(), row.active_after);
    }
}

TEST(DragTracker, DropsCarryTheDecodedPaths) {
    DragTracker tracker;
    (void)tracker.motion(1, 1);
    (void)tracker.data_received("file:///tmp/My%20Shot.png\r\n");
    const auto step = tracker.drop(3, 4);
    // Ends the test when there is no event, before the first one is read below.
    ASSERT_EQ(step.events.size(), 1u);
    EXPECT_EQ(step.events[0].paths, std::vector<std::string>{"/tmp/My Shot.png"});
    // The paths leave the tracker twice, in the event for the page and in the list of dropped
    // files, and both have to be the decoded form.
    EXPECT_EQ(step.dropped_files, std::vector<std::string>{"/tmp/My Shot.png"});
}

}  // namespace
}  // namespace wrenfold::shell
