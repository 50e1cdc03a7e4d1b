/*
 * Turns a drag over a window into the events and JSON payloads a page receives, and parses the
 * dragged URI list into local paths. `DragTracker` is a state machine: each input returns a `Step`
 * telling the caller what to send or do next. The file list is requested once per drag and may
 * arrive after further motion, a leave or the drop, so flags record what is still awaited.
 */
#include "shell/drag_drop.h"

#include "common/hex.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace wrenfold::shell {
namespace {

// Gives nothing for a malformed escape: "%2" is too short and "%zz" has no hex digits, while
// "a%20b" becomes "a b".
std::optional<std::string> percent_decoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = common::hex_digit_value(text[i + 1]);
        const int low = common::hex_digit_value(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return decoded;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// The path of one "file:" URI on this machine.
std::optional<std::string> local_file_path(std::string_view uri) {
    if (!starts_with_ignoring_case(uri, "file:")) return std::nullopt;
    std::string_view rest = uri.substr(5);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        const std::string_view host = rest.substr(0, slash);
        // A file on another host is no file the page could load here.
        if (!host.empty() && !(host.size() == 9 && starts_with_ignoring_case(host, "localhost"))) return std::nullopt;
        rest.remove_prefix(slash);
    }
    // A query or fragment is no part of a file's name.
    if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    auto path = percent_decoded(rest);
    // Checked after decoding, since "%00" becomes a NUL only then, and a NUL would cut the path
    // short in C calls.
    if (!path || !path->starts_with('/') || path->find('\0') != std::string::npos) return std::nullopt;
    return path;
}

// Lines are split at "\n", so the "\r" of a CRLF ending is still attached.
std::string_view trimmed(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return line;
}

const char* kind_name(DragDropKind kind) {
    switch (kind) {
        case DragDropKind::Enter: return "enter";
        case DragDropKind::Over: return "over";
        case DragDropKind::Leave: return "leave";
        case DragDropKind::Drop: return "drop";
    }
    return "leave";
}

}  // namespace

std::vector<std::string> file_paths_from_uri_list(std::string_view uri_list) {
    std::vector<std::string> paths;
    while (!uri_list.empty()) {
        const std::size_t end = uri_list.find('\n');
        const std::string_view line = trimmed(uri_list.substr(0, end));
        // The last line may lack a newline; the whole rest is then consumed, which ends the loop.
        uri_list.remove_prefix(end == std::string_view::npos ? uri_list.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (auto path = local_file_path(line)) paths.push_back(std::move(*path));
    }
    return paths;
}

std::string drag_drop_payload(const DragDropEvent& event, int scale_factor) {
    // Positions are multiplied by the scale: x 10 at scale 2 is sent as 20. A scale below 1 counts
    // as 1.
    const int scale = std::max(scale_factor, 1);
    nlohmann::ordered_json payload;
    payload["type"] = kind_name(event.kind);
    payload["paths"] = event.paths;
    payload["position"] = {{"x", event.x * scale}, {"y", event.y * scale}};
    // The paths are the user's own file names, which need not be valid UTF-8.
    return payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string scale_change_payload(int scale_factor) {
    return nlohmann::ordered_json{{"scaleFactor", std::max(scale_factor, 1)}}.dump();
}

// The first motion asks for the data and reports nothing; Over events start once Enter has been
// sent. Motion also cancels a pending leave.
DragTracker::Step DragTracker::motion(int x, int y) {
    Step step;
    m_active = true;
    m_leave_pending = false;
    m_x = x;
    m_y = y;
    if (!m_requested) {
        m_requested = true;
        step.request_data = true;
    } else if (m_entered) {
        step.events.push_back({DragDropKind::Over, m_paths, x, y});
    }
    return step;
}

DragTracker::Step DragTracker::data_received(std::string_view uri_list) {
    // Data that comes after a reset, unrequested or a second time is ignored.
    if (!m_active || !m_requested || m_received) return {};
    m_received = true;
    m_paths = file_paths_from_uri_list(uri_list);
    // The drop was waiting for these paths, so it is reported at once, without an Enter before it.
    if (m_drop_pending) return finish();
    Step step;
    // With a leave pending no Enter is sent, and `leave_settled` then sends no Leave either.
    if (!m_leave_pending) {
        m_entered = true;
        step.events.push_back({DragDropKind::Enter, m_paths, m_x, m_y});
    }
    return step;
}

// Nothing is reported yet: a motion or drop that arrives before `leave_settled` cancels the leave.
DragTracker::Step DragTracker::leave() {
    Step step;
    if (!m_active) return step;
    m_leave_pending = true;
    step.defer_leave = true;
    return step;
}

DragTracker::Step DragTracker::leave_settled() {
    Step step;
    if (!m_leave_pending) return step;
    if (m_entered) step.events.push_back({DragDropKind::Leave, {}, m_x, m_y});
    reset();
    return step;
}

DragTracker::Step DragTracker::drop(int x, int y) {
    m_active = true;
    m_leave_pending = false;
    m_x = x;
    m_y = y;
    // With the paths at hand the drop ends here; otherwise `data_received` ends it, using the
    // position stored above.
    if (m_received) return finish();
    m_drop_pending = true;
    Step step;
    if (!m_requested) {
        m_requested = true;
        step.request_data = true;
    }
    return step;
}

DragTracker::Step DragTracker::finish() {
    Step step;
    step.events.push_back({DragDropKind::Drop, m_paths, m_x, m_y});
    step.finish_drop = true;
    // The paths are copied into the step before `reset` clears them.
    step.dropped_files = m_paths;
    reset();
    return step;
}

// Assigning a fresh tracker puts each member back to its initial value, so the next motion
// requests data anew.
void DragTracker::reset() { *this = DragTracker{}; }

}  // namespace wrenfold::shell
