#pragma once

// The microphone permission: answered at once when the user already decided, otherwise asked
// for, waiting a while for the user to answer the system's prompt.

#include "common/result.h"
#include "platform/speech.h"

#include <chrono>
#include <string_view>

namespace wrenfold::microphone_access {

inline constexpr std::chrono::seconds answer_wait{30};

enum class MicrophoneAccessError {
    // Audio capture is unknown to the desktop, or the user did not answer in time.
    Unavailable,
};

[[nodiscard]] std::string_view display_text(MicrophoneAccessError error);

// Whether the microphone may be used: true only when authorised. A decision not yet made is
// asked for, and the answer waited for up to `wait`.
[[nodiscard]] Result<bool, MicrophoneAccessError> request_microphone_access(
    platform::SpeechBackend& backend, std::chrono::milliseconds wait = answer_wait);

}  // namespace wrenfold::microphone_access
