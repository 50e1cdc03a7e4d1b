#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::shell {

// The page event that carries a web view's file drags, and the one that tells the page its
// window's scale changed.
inline constexpr std::string_view drag_drop_event = "webview://drag-drop";
inline constexpr std::string_view scale_change_event = "window://scale-change";

// The local files named by a "text/uri-list" payload, in order: "file:" URIs with an empty or
// "localhost" host, percent-decoded. Comment lines, other schemes, files on other hosts and URIs
// that do not decode to an absolute path without NUL are left out.
[[nodiscard]] std::vector<std::string> file_paths_from_uri_list(std::string_view uri_list);

enum class DragDropKind { Enter, Over, Leave, Drop };

// One page event of a drag over a web view, with the position in the view's logical pixels.
struct DragDropEvent {
    DragDropKind kind;
    std::vector<std::string> paths;
    int x = 0;
    int y = 0;
};

// The event's JSON payload: {type, paths, position {x, y}}, the position in physical pixels
// (logical times the window's scale), as the page divides it back.
[[nodiscard]] std::string drag_drop_payload(const DragDropEvent& event, int scale_factor);
[[nodiscard]] std::string scale_change_payload(int scale_factor);

// Turns the toolkit's drag signals over one web view into the page's drag events. The toolkit
// tells nothing of the dragged files until their data is asked for, which can only be done from
// a motion; and it reports a leave just before every drop, so a leave is only sent once the
// toolkit has had the chance to report the drop that may follow it. Main thread only, like the
// signals it is fed from.
class DragTracker {
public:
    struct Step {
        // The page events to send now, in order.
        std::vector<DragDropEvent> events;
        // Ask the drag's source for its uri-list.
        bool request_data = false;
        // Call `leave_settled` once the events waiting now have been handled.
        bool defer_leave = false;
        // The drop was taken: answer the source, and let these files be read by the page.
        bool finish_drop = false;
        std::vector<std::string> dropped_files;
    };

    Step motion(int x, int y);
    Step data_received(std::string_view uri_list);
    Step leave();
    Step leave_settled();
    Step drop(int x, int y);

    // Whether a drag is being followed, from its first motion until its leave or drop was sent.
    [[nodiscard]] bool active() const { return m_active; }

private:
    Step finish();
    void reset();

    bool m_active = false;
    bool m_requested = false;
    bool m_received = false;
    bool m_entered = false;
    bool m_leave_pending = false;
    bool m_drop_pending = false;
    std::vector<std::string> m_paths;
    int m_x = 0;
    int m_y = 0;
};

}  // namespace wrenfold::shell
