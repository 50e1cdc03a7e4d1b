#pragma once

// The desktop's action executor: it opens URLs, paths and desktop entries through the shell and
// the control centre for the one built-in provider operation, and refuses command actions. Every
// action is carried out on the main thread, where the shell and the windows live; the run's
// thread posts it there and waits for its answer. One executor serves every run.

#include "shell/shell.h"
#include "workflow/engine_types.h"

#include <functional>
#include <optional>
#include <string>

namespace wrenfold::workflow_service {

// The texts a failed action gives the engine; the shell's own detail is never passed on.
inline constexpr const char* path_not_opened_text = "the selected path could not be opened";
inline constexpr const char* url_not_opened_text = "the selected URL could not be opened";
inline constexpr const char* commands_disabled_text =
    "command actions are disabled unless an executable is explicitly allowlisted";
inline constexpr const char* provider_unavailable_text = "provider action requires an active managed provider session";

// "file://" and the path with every byte outside the unreserved characters and "/" written as
// "%XX", so that a name with spaces, "#" or "%" reaches the handler as itself.
[[nodiscard]] std::string file_uri(const std::string& absolute_path);

class DesktopWorkflowActionExecutor final : public workflow::WorkflowActionExecutor {
public:
    // Opens the control centre on its settings panel, as the command does without a panel;
    // nothing or its error's text. The application wires it, since the window is not ours.
    using OpenControlCenter = std::function<std::optional<std::string>(shell::AppHandle& app)>;

    // `app` must outlive every run.
    DesktopWorkflowActionExecutor(shell::AppHandle& app, OpenControlCenter open_control_center)
        : m_app(app), m_open_control_center(std::move(open_control_center)) {}

    [[nodiscard]] Result<void, workflow::RuntimeError> execute(
        const workflow::WorkflowAction& action, const workflow::ExecutionContext& context) const override;

private:
    // Runs `work` on the main thread and gives its answer; the failure text when the main thread
    // dropped the work without running it (the application is ending).
    [[nodiscard]] Result<void, workflow::RuntimeError> on_main_thread(
        std::function<Result<void, workflow::RuntimeError>()> work, const char* dropped_text) const;

    shell::AppHandle& m_app;
    OpenControlCenter m_open_control_center;
};

}  // namespace wrenfold::workflow_service
