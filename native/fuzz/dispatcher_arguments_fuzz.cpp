// The dispatcher's decoding of a page call, through the record readers of common/: the input's
// first line is the command name and the rest the body, as the page bridge hands them over.
// Every kind of argument and every request record of the owners is read from the key "value" of
// the body, and the commands' own request records from their own keys, each by a row body the
// dispatcher builds, so that a refusal is answered as the dispatcher answers it.

#include "command_dispatch/command_dispatch.h"
#include "command_dispatch/desktop_activity_commands.h"
#include "command_dispatch/desktop_controls_commands.h"
#include "command_dispatch/desktop_followup_commands.h"
#include "command_dispatch/native_service_commands.h"
#include "command_dispatch/provider_commands.h"
#include "command_dispatch/shell_commands.h"
#include "command_dispatch/widget_shell_commands.h"
#include "command_dispatch/workflow_commands.h"
#include "tools/headless_app.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace wrenfold;
using command_dispatch::Invocation;
namespace followup = codex_desktop_followup;

// Takes any answer and keeps none.
class DiscardingReply final : public shell::CommandReply {
public:
    void resolve_json(std::string) override {}
    void resolve_bytes(std::string) override {}
    void reject(std::string) override {}
};

tools::HeadlessApp& app() {
    static tools::HeadlessApp headless{shell::AppContext{}};
    return headless;
}

// Each kind of argument under "value", in a record of its own.
struct Text {
    std::string value;
};
bool read(common::CallArguments& arguments, Text& kind) { return arguments.text("value", kind.value); }
struct OptionalText {
    std::optional<std::string> value;
};
bool read(common::CallArguments& arguments, OptionalText& kind) { return arguments.optional_text("value", kind.value); }
struct Boolean {
    bool value = false;
};
bool read(common::CallArguments& arguments, Boolean& kind) { return arguments.boolean("value", kind.value); }
struct Unsigned8 {
    std::uint8_t value = 0;
};
bool read(common::CallArguments& arguments, Unsigned8& kind) { return arguments.unsigned8("value", kind.value); }
struct Unsigned16 {
    std::uint16_t value = 0;
};
bool read(common::CallArguments& arguments, Unsigned16& kind) { return arguments.unsigned16("value", kind.value); }

constexpr std::string_view listed_names[] = {"one", "two"};
constexpr common::UnitEnumShape listed_shape{"one of `one`, `two`", listed_names, common::KeyedForm::Refused,
                                             common::NameList::OneOf};
struct Listed {
    std::size_t value = 0;
};
bool read(common::CallArguments& arguments, Listed& kind) {
    return arguments.listed("value", listed_shape, kind.value);
}
struct Texts {
    std::optional<std::map<std::string, std::string>> value;
};
bool read(common::CallArguments& arguments, Texts& kind) { return arguments.optional_texts("value", kind.value); }
// The shell's own commands read leniently and never refuse but for a body that is no object.
struct Lenient {
    std::optional<std::string> text;
    std::optional<long long> integer;
    std::optional<std::vector<std::string>> texts;
};
bool read(common::CallArguments& arguments, Lenient& kind) {
    if (!arguments.require_object()) return false;
    kind.text = arguments.given_text("value");
    kind.integer = arguments.given_integer("value");
    kind.texts = arguments.given_texts("value");
    return true;
}

// An owner's record under "value", with no key of the call given twice.
template <typename Record>
struct Under {
    Record value;
};
template <typename Record>
bool read(common::CallArguments& arguments, Under<Record>& under) {
    return arguments.record("value", under.value, common::Repeats::Refused);
}

template <typename Request>
void decoded(Invocation& call, const Request& /*request*/) {
    call.resolve_null();
}

template <typename Request>
constexpr auto body = &command_dispatch::serve<&decoded<Request>>;

template <typename Request>
using Managed = Under<std::optional<Request>>;

constexpr void (*bodies[])(Invocation&) = {
    body<Text>,
    body<OptionalText>,
    body<Boolean>,
    body<Unsigned8>,
    body<Unsigned16>,
    body<Listed>,
    body<Texts>,
    body<Lenient>,
    body<Managed<commands::ManagedCodexStartThreadRequest>>,
    body<Managed<commands::ManagedCodexStartTurnRequest>>,
    body<Managed<commands::ManagedCodexSteerTurnRequest>>,
    body<Managed<commands::ManagedCodexInterruptTurnRequest>>,
    body<Managed<commands::ManagedCodexForkThreadRequest>>,
    body<Managed<commands::ManagedCodexArchiveThreadRequest>>,
    body<Managed<commands::ManagedCodexDrainEventsRequest>>,
    body<Managed<commands::ManagedCodexApprovalResponseRequest>>,
    body<Managed<commands::ManagedCodexListModelsRequest>>,
    body<Managed<commands::ManagedCodexListSkillsRequest>>,
    body<Managed<commands::ManagedCodexStartSkillTurnRequest>>,
    body<Managed<commands::ManagedCodexStartNamedSkillTurnRequest>>,
    body<Managed<commands::ManagedCodexRealtimeStartRequest>>,
    body<Under<followup::CodexDesktopFollowupRequest>>,
    body<Under<followup::CodexDesktopComposerCapabilitiesRequest>>,
    body<Under<followup::CodexDesktopFileSearchRequest>>,
    body<Under<followup::CodexDesktopRunControlsRequest>>,
    body<Under<followup::CodexDesktopFollowupApprovalRequest>>,
    body<Under<followup::CodexDesktopExternalApprovalResponseRequest>>,
    body<Under<workflow_service::StartWorkflowRequest>>,
    body<Under<workflow_service::RespondWorkflowApprovalRequest>>,
    body<Under<workflow::Workflow>>,
    body<Under<workflow::LegacyCustomCommand>>,
    // The commands' own records, under their own keys.
    body<command_dispatch::PresentWidgetAttentionRequest>,
    body<command_dispatch::PlayWidgetStatusSoundRequest>,
    body<command_dispatch::WorkflowResumeRequest>,
    body<command_dispatch::ConversationImageRequest>,
    body<command_dispatch::AccountIdRequest>,
    body<command_dispatch::AccountSwitchRequest>,
    body<command_dispatch::BeginLoginRequest>,
    body<command_dispatch::RequestArgument<followup::CodexDesktopFollowupRequest>>,
    body<command_dispatch::ShellArguments>,
    body<command_dispatch::MessageDialogRequest>,
    body<command_dispatch::FileDialogRequest>,
    body<command_dispatch::EventListenRequest>,
    body<command_dispatch::EventUnlistenRequest>,
    body<command_dispatch::ShortcutsRequest>,
    body<command_dispatch::OpenUrlRequest>,
    body<command_dispatch::ResolveDirectoryRequest>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto line_end = input.find('\n');
    const std::string command(line_end == std::string_view::npos ? std::string_view("fuzz_command")
                                                                 : input.substr(0, line_end));
    const std::string body_text(line_end == std::string_view::npos ? input : input.substr(line_end + 1));

    for (const auto run : bodies) {
        shell::CommandCall call;
        call.command = command;
        call.window_label = "main";
        call.webview_label = "main";
        call.body = body_text;
        Invocation invocation(app(), std::move(call), std::make_unique<DiscardingReply>());
        run(invocation);
    }
    return 0;
}
