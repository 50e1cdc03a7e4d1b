// The dispatcher's argument decoders over a page call: the input's first line is the command
// name and the rest the body, as the page bridge hands them over. Every decoder reads the key
// "value" of the body, and a refusal is answered as the dispatcher answers it; the managed-task
// requests' readers take the value as their commands hand it to them.

#include "command_dispatch/command_dispatch.h"
#include "commands/managed_requests.h"
#include "tools/headless_app.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace {

using wrenfold::command_dispatch::DecodeError;
using wrenfold::command_dispatch::Invocation;

// Takes any answer and keeps none.
class DiscardingReply final : public wrenfold::shell::CommandReply {
public:
    void resolve_json(std::string) override {}
    void resolve_bytes(std::string) override {}
    void reject(std::string) override {}
};

wrenfold::tools::HeadlessApp& app() {
    static wrenfold::tools::HeadlessApp headless{wrenfold::shell::AppContext{}};
    return headless;
}

template <typename Decoded>
void answer(Invocation& call, const wrenfold::Result<Decoded, DecodeError>& decoded) {
    if (decoded) {
        call.resolve_null();
    } else {
        call.reject_text(decoded.error());
    }
}

// Every managed request's reader over the value, as the managed commands read it.
void read_managed_requests(Invocation& call) {
    namespace commands = wrenfold::commands;
    auto value = call.strict_value("value");
    if (!value) return call.reject_text(value.error());
    const auto read = [&call](const auto& reading) {
        if (!reading) call.reject_text(call.invalid("value", reading.error()));
    };
    read(commands::read_start_thread_request(*value));
    read(commands::read_start_turn_request(*value));
    read(commands::read_steer_turn_request(*value));
    read(commands::read_interrupt_turn_request(*value));
    read(commands::read_fork_thread_request(*value));
    read(commands::read_archive_thread_request(*value));
    read(commands::read_drain_events_request(*value));
    read(commands::read_approval_response_request(*value));
    read(commands::read_list_models_request(*value));
    read(commands::read_list_skills_request(*value));
    read(commands::read_start_skill_turn_request(*value));
    read(commands::read_start_named_skill_turn_request(*value));
    read(commands::read_realtime_start_request(*value));
    call.resolve_null();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto line_end = input.find('\n');
    const std::string command(line_end == std::string_view::npos ? std::string_view("fuzz_command")
                                                                 : input.substr(0, line_end));
    const std::string body(line_end == std::string_view::npos ? input : input.substr(line_end + 1));

    const std::function<void(Invocation&)> decoders[] = {
        [](Invocation& call) { answer(call, call.text("value")); },
        [](Invocation& call) { answer(call, call.optional_text("value")); },
        [](Invocation& call) { answer(call, call.boolean("value")); },
        [](Invocation& call) { answer(call, call.unsigned8("value")); },
        [](Invocation& call) { answer(call, call.unsigned16("value")); },
        [](Invocation& call) {
            answer(call, call.listed("value", {"one", "two"}));
        },
        [](Invocation& call) { answer(call, call.optional_texts("value")); },
        [](Invocation& call) { answer(call, call.object("value")); },
        [](Invocation& call) { answer(call, call.strict_value("value")); },
        &read_managed_requests,
        [](Invocation& call) {
            (void)call.given_text("value");
            (void)call.given_integer("value");
            call.resolve_null();
        },
    };
    for (const auto& decode : decoders) {
        wrenfold::shell::CommandCall call;
        call.command = command;
        call.window_label = "main";
        call.webview_label = "main";
        call.body = body;
        Invocation invocation(app(), std::move(call), std::make_unique<DiscardingReply>());
        decode(invocation);
    }
    return 0;
}
