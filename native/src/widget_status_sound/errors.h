#pragma once

#include <string>

namespace wrenfold::widget_status_sound {

// Why a chime was not played, with the text the page receives.
struct WidgetStatusSoundError {
    enum class Kind {
        WorkerCouldNotStart,  // setup fails with it; `detail` is the system's text
        VolumeOutOfRange,
        WorkerUnavailable,  // the queue is closed
        OutputDidNotStart,  // no acknowledgement in time
        WorkerStopped,  // the request was dropped unanswered
        AcknowledgementFailed,  // the wait itself failed; `detail` says how
        Playback,  // the worker's own answer, already in its final words: `detail`
    };
    Kind kind = Kind::WorkerUnavailable;
    std::string detail;

    [[nodiscard]] std::string display_text() const;
    friend bool operator==(const WidgetStatusSoundError&, const WidgetStatusSoundError&) = default;
};

// The worker's answer when the default output cannot be opened, with the device's text.
[[nodiscard]] std::string output_unavailable_text(const std::string& device_text);

}  // namespace wrenfold::widget_status_sound
