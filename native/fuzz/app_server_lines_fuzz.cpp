// The app-server line reader and record readers: an app-server child's output is cut into lines
// by the connection's reader, each line is parsed as the connection parses it, and its "result"
// (and the line itself) is handed to every record reader of the protocol, as the client's
// requests do with the answers they wait for.

#include "codex_app_server/framing.h"
#include "codex_protocol/approvals.h"
#include "codex_protocol/messages.h"
#include "codex_protocol/models.h"
#include "codex_protocol/run_settings.h"
#include "codex_protocol/skills.h"
#include "codex_protocol/thread_records.h"
#include "common/strict_json.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using nlohmann::json;
namespace protocol = wrenfold::codex_protocol;

void read_records(const json& value) {
    (void)protocol::read_thread_start_control_wire(value);
    (void)protocol::read_turn_start_control_wire(value);
    (void)protocol::read_turn_steer_control_wire(value);
    (void)protocol::read_thread_fork_control_wire(value);
    (void)protocol::read_review_start_control_wire(value);
    (void)protocol::read_thread_resume_control_wire(value);
    (void)protocol::thread_start_handle(value);
    (void)protocol::turn_start_handle(value);
    (void)protocol::turn_steer_handle(value, "turn-1");
    (void)protocol::review_start_handle(value);
    (void)protocol::fork_handle(value);

    if (auto models = protocol::read_model_list_control_wire(value)) {
        for (const auto& model : models->data) (void)protocol::model_capability(model);
    }
    protocol::ModelCatalogueListing listing(false);
    (void)listing.accept_page(value);
    (void)protocol::read_service_tier(value);

    (void)protocol::read_skills_list_control_wire(value);
    (void)protocol::read_fuzzy_file_search_control_wire(value);
    (void)protocol::skills_from_result(value);
    (void)protocol::file_search_matches_from_result(value);

    (void)protocol::read_approval_decision(value);
    (void)protocol::read_approval_kind(value);
    if (value.is_object()) (void)protocol::read_approval_reason(value);

    (void)protocol::read_companion_network_access(value);
    (void)protocol::read_companion_sandbox_policy(value);
    (void)protocol::read_companion_approval_policy(value);
    (void)protocol::read_companion_approvals_reviewer(value);
    (void)protocol::read_companion_run_settings(value);
    (void)protocol::validate_permission_profile(value);
}

void read_message(const std::string& line) {
    // As the connection parses a line of the child.
    auto parsed = wrenfold::common::read_json<json>(line, wrenfold::common::library_parser_options);
    if (!parsed) return;
    const json& message = *parsed;
    read_records(message);
    if (!message.is_object()) return;
    if (const auto id = message.find("id"); id != message.end()) (void)protocol::parse_request_id(*id);
    for (const char* member : {"result", "params"}) {
        const auto found = message.find(member);
        if (found == message.end()) continue;
        // The client hands a copy of the answer's result to its caller.
        const json result = *found;
        read_records(result);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace wrenfold::codex_app_server;
    const int fd = ::memfd_create("app-server-output", MFD_CLOEXEC);
    if (fd < 0) __builtin_trap();
    for (std::size_t written = 0; written < size;) {
        const auto n = ::write(fd, data + written, size - written);
        if (n <= 0) __builtin_trap();
        written += static_cast<std::size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);

    auto channel = make_line_channel();
    forward_bounded_json_lines(UniqueFd(fd), std::move(channel.sender));
    for (;;) {
        Received item = channel.receiver.try_receive();
        if (item.status != ReceiveStatus::Line) break;
        read_message(item.line);
    }
    return 0;
}
