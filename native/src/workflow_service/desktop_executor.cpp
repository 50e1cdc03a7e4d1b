#include "workflow_service/desktop_executor.h"

#include "common/hex.h"
#include "common/one_slot.h"
#include "workflow/validation.h"

#include <sys/stat.h>

#include <memory>
#include <string_view>
#include <variant>

namespace wrenfold::workflow_service {

namespace {

using workflow::RuntimeError;
using workflow::WorkflowAction;
using ActionResult = Result<void, RuntimeError>;

constexpr std::string_view built_in_provider = "vellumgate";
constexpr std::string_view control_center_operation = "open_control_center";

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/';
}

// Only a POSIX absolute path names a file here; the drive-letter and UNC forms that validation
// lets through name nothing on this system.
bool local_absolute(const std::string& path) { return path.starts_with('/'); }

// A desktop entry is a regular file named "*.desktop"; anything else (a program, a folder, a
// document) is never launched, so that a workflow cannot start an arbitrary executable.
bool desktop_entry(const std::string& path) {
    struct stat info {};
    return local_absolute(path) && path.ends_with(".desktop") && ::stat(path.c_str(), &info) == 0 &&
           S_ISREG(info.st_mode);
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::string file_uri(const std::string& absolute_path) {
    std::string uri = "file://";
    for (const char c : absolute_path) {
        const auto byte = static_cast<unsigned char>(c);
        if (unreserved(byte)) {
            uri.push_back(c);
        } else {
            uri.push_back('%');
            common::append_hex(uri, byte, common::HexCase::Upper);
        }
    }
    return uri;
}

ActionResult DesktopWorkflowActionExecutor::on_main_thread(std::function<ActionResult()> work,
                                                           const char* dropped_text) const {
    auto [sender, receiver] = common::OneSlot<ActionResult>::make();
    auto answer = std::make_shared<common::OneSlot<ActionResult>::Sender>(std::move(sender));
    m_app.post_to_main([answer, work = std::move(work)]() mutable { (void)answer->send(work()); });
    answer.reset();
    // The wait ends with the answer, or when the main thread drops the work unrun (its sender
    // goes with it).
    for (;;) {
        auto [outcome, result] = receiver.receive(std::chrono::seconds(1));
        switch (outcome) {
            case common::OneSlot<ActionResult>::Outcome::Received: return std::move(*result);
            case common::OneSlot<ActionResult>::Outcome::Closed: return fail(RuntimeError(dropped_text));
            case common::OneSlot<ActionResult>::Outcome::TimedOut: continue;
        }
    }
}

ActionResult DesktopWorkflowActionExecutor::execute(const WorkflowAction& action,
                                                    const workflow::ExecutionContext& /*context*/) const {
    shell::AppHandle& app = m_app;
    return std::visit(
        [&](const auto& kind) -> ActionResult {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, WorkflowAction::RunCommand>) {
                return fail(RuntimeError(commands_disabled_text));
            } else if constexpr (std::is_same_v<Kind, WorkflowAction::OpenUrl>) {
                // The opener gets the serialization the URL rule judged, never the text as written,
                // so a text that was not validated cannot open something other than it appears to.
                auto url = workflow::url_to_open(kind.url);
                if (!url) return fail(RuntimeError(url_not_opened_text));
                return on_main_thread(
                    [&app, url = std::move(*url)]() -> ActionResult {
                        if (app.open_url(url)) return {};
                        return fail(RuntimeError(url_not_opened_text));
                    },
                    url_not_opened_text);
            } else if constexpr (std::is_same_v<Kind, WorkflowAction::OpenPath>) {
                if (!local_absolute(kind.path) || !exists(kind.path)) return fail(RuntimeError(path_not_opened_text));
                return on_main_thread(
                    [&app, uri = file_uri(kind.path)]() -> ActionResult {
                        if (app.open_url(uri)) return {};
                        return fail(RuntimeError(path_not_opened_text));
                    },
                    path_not_opened_text);
            } else if constexpr (std::is_same_v<Kind, WorkflowAction::LaunchApp>) {
                if (!desktop_entry(kind.path)) return fail(RuntimeError(path_not_opened_text));
                return on_main_thread(
                    [&app, path = kind.path]() -> ActionResult {
                        if (app.launch_desktop_entry(path)) return {};
                        return fail(RuntimeError(path_not_opened_text));
                    },
                    path_not_opened_text);
            } else {
                // Nothing here reaches Codex: the one provider action is the built-in window.
                if (kind.provider != built_in_provider || kind.operation != control_center_operation) {
                    return fail(RuntimeError(provider_unavailable_text));
                }
                return on_main_thread(
                    [&app, open = m_open_control_center]() -> ActionResult {
                        auto refused = open ? open(app)
                                            : std::optional<std::string>("the control centre is unavailable");
                        if (refused) return fail(RuntimeError(*refused));
                        return {};
                    },
                    provider_unavailable_text);
            }
        },
        action.kind);
}

}  // namespace wrenfold::workflow_service
