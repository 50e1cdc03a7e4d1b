/*
 * Turns each failure kind into the sentence its caller receives, appending `detail` only where a
 * system or wait error supplies text; `Playback` returns `detail` unchanged because the worker's
 * error was already worded by `output_unavailable_text`.
 */
#include "widget_status_sound/errors.h"

namespace wrenfold::widget_status_sound {

std::string WidgetStatusSoundError::display_text() const {
    switch (kind) {
        case Kind::WorkerCouldNotStart: return "status sound worker could not start: " + detail;
        case Kind::VolumeOutOfRange: return "status sound volume must be between 0 and 100";
        case Kind::WorkerUnavailable: return "status sound worker is unavailable";
        case Kind::OutputDidNotStart: return "status sound output did not start in time";
        case Kind::WorkerStopped: return "status sound worker stopped before playback";
        case Kind::AcknowledgementFailed: return "status sound acknowledgement failed: " + detail;
        case Kind::Playback: return detail;
    }
    // Reached only when `kind` holds a value outside its enumerators.
    return {};
}

std::string output_unavailable_text(const std::string& device_text) {
    return "default audio output is unavailable: " + device_text;
}

}  // namespace wrenfold::widget_status_sound
