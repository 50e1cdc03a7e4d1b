/*
 * Turns the backend's microphone status into yes, no or an error. A settled status is answered at
 * once; an open one sends the question and blocks the calling thread on a one-slot channel for up
 * to `wait`.
 */
#include "microphone_access/microphone_access.h"

#include "common/one_slot.h"

#include <memory>

namespace wrenfold::microphone_access {

std::string_view display_text(MicrophoneAccessError error) {
    switch (error) {
        case MicrophoneAccessError::Unavailable: return "Microphone authorization is unavailable";
    }
    return {};
}

Result<bool, MicrophoneAccessError> request_microphone_access(platform::SpeechBackend& backend,
                                                              std::chrono::milliseconds wait) {
    const auto status = backend.microphone_authorization();
    if (!status) return fail(MicrophoneAccessError::Unavailable);
    // A refusal is a plain false, not an error; the error is kept for having no status or no
    // answer.
    if (*status != platform::SpeechAuthorization::NotDetermined)
        return *status == platform::SpeechAuthorization::Authorized;
    using Slot = common::OneSlot<bool>;
    auto [sender, receiver] = Slot::make();
    // The answer may come on any thread, and after the wait gave up: the slot then drops it.
    backend.request_microphone_access(
        [sender = std::make_shared<Slot::Sender>(std::move(sender))](bool granted) { (void)sender->send(granted); });
    auto [outcome, granted] = receiver.receive(wait);
    // `granted` may be read only after this check.
    if (outcome != Slot::Outcome::Received) return fail(MicrophoneAccessError::Unavailable);
    return *granted;
}

}  // namespace wrenfold::microphone_access
