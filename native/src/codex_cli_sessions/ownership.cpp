#include "codex_cli_sessions/ownership.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/terminal.h"

namespace wrenfold::codex_cli_sessions {

ProcessObservation observe_receipt(const CodexCliSessionReceipt& receipt) {
    ProcessObservation observation;
    if (!platform::process_exists(receipt.pid)) return observation;
    observation.process_exists = true;
    if (auto identity = platform::inspect_process(receipt.pid)) observation.identity = std::move(*identity);
    observation.foreground_process_group = platform::terminal_foreground_group(receipt.tty);
    return observation;
}

Result<void, CodexCliSessionError> terminate_owned(const CodexCliSessionReceipt& receipt,
                                                   const common::SteadyClock& clock) {
    if (classify_ownership(receipt, observe_receipt(receipt)) != ReceiptOwnership::Owned) {
        return fail(CodexCliSessionError::OwnershipUnverified);
    }
    if (receipt.process_group_id == platform::own_process_group())
        return fail(CodexCliSessionError::OwnershipUnverified);
    if (!platform::terminate_process_group(receipt.process_group_id)) {
        return fail(CodexCliSessionError::TerminationFailed);
    }
    const auto signalled = clock.now();
    while (true) {
        const bool late = clock.now() - signalled >= termination_wait;
        if (!platform::process_exists(receipt.pid)) return {};
        // A process that is still there but can no longer be read is in the middle of its exit:
        // it is gone only once it has gone, or once its id names another process.
        const auto identity = platform::inspect_process(receipt.pid);
        if (identity && identity->start_signature != receipt.process_start_signature) return {};
        if (late) return fail(CodexCliSessionError::TerminationFailed);
        std::this_thread::sleep_for(process_poll_interval);
    }
}

Result<void, CodexCliSessionError> stop_or_confirm_exited(const CodexCliSessionReceipt& receipt) {
    switch (classify_ownership(receipt, observe_receipt(receipt))) {
        case ReceiptOwnership::Exited:
        case ReceiptOwnership::Reused: return {};
        case ReceiptOwnership::Owned: return terminate_owned(receipt);
        case ReceiptOwnership::Unverified: return fail(CodexCliSessionError::OwnershipUnverified);
    }
    return fail(CodexCliSessionError::OwnershipUnverified);
}

Result<void, CodexCliSessionError> wait_for_committed_resume(const CodexCliSessionReceipt& receipt,
                                                             const common::SteadyClock& clock) {
    const auto started = clock.now();
    // The start of the current run of positive looks, while `holding`.
    bool holding = false;
    common::SteadyClock::time_point hold{};
    while (true) {
        const auto looked = clock.now();
        const auto observation = observe_receipt(receipt);
        switch (classify_ownership(receipt, observation)) {
            case ReceiptOwnership::Exited:
            case ReceiptOwnership::Reused: return fail(CodexCliSessionError::RelaunchIncomplete);
            case ReceiptOwnership::Unverified: holding = false; break;
            case ReceiptOwnership::Owned:
                if (observation.identity && process_is_committed_resume(receipt, *observation.identity)) {
                    if (!holding) {
                        holding = true;
                        hold = looked;
                    }
                    if (looked - hold >= committed_resume_hold) return {};
                } else {
                    holding = false;
                }
                break;
        }
        // The bound is for a replacement that never becomes Codex. One that is Codex right now
        // is looked at again rather than given up: a slow look is no break in its run.
        if (!holding && looked - started >= committed_resume_wait) {
            return fail(CodexCliSessionError::RelaunchIncomplete);
        }
        std::this_thread::sleep_for(process_poll_interval);
    }
}

bool process_is_committed_resume(const CodexCliSessionReceipt& receipt, const platform::ProcessIdentity& identity) {
    if (!receipt.resume_thread_id) return false;
    const auto& thread = *receipt.resume_thread_id;
    const auto& arguments = identity.arguments;
    if (arguments.empty()) return false;
    // /proc names the resolved executable (/bin/sh is dash here), so the name the program was
    // started by counts too: the session's first shell and the wait wrapper both run as "sh".
    for (const auto& name : {std::filesystem::path(identity.executable), std::filesystem::path(arguments.front())}) {
        if (name.filename() == "sh") return false;
    }
    if (std::find(arguments.begin(), arguments.end(), platform::wait_wrapper_name) != arguments.end()) return false;
    const auto size = arguments.size();
    if (receipt.yolo) {
        return size >= 3 && arguments[size - 3] == "--yolo" && arguments[size - 2] == "resume" &&
               arguments[size - 1] == thread;
    }
    return size >= 2 && arguments[size - 2] == "resume" && arguments[size - 1] == thread &&
           std::find(arguments.begin(), arguments.end(), "--yolo") == arguments.end();
}

}  // namespace wrenfold::codex_cli_sessions
