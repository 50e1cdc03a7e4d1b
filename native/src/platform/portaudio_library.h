#pragma once

// PortAudio as the audio layers use it: the library loaded with dlopen at the first chime or
// capture, so that a process that never plays nor listens (the hook relay above all) never maps
// the audio libraries, and its set-up guarded, since the chimes and the captures run on threads
// of their own and PortAudio's initialisation is not safe from two threads at once.

#include "common/result.h"

#include <portaudio.h>

#include <string>

namespace wrenfold::platform::portaudio {

// PortAudio's entry points, looked up once. The library stays loaded: its host APIs keep threads
// and state of their own between streams.
struct Api {
    decltype(&Pa_Initialize) initialize = nullptr;
    decltype(&Pa_Terminate) terminate = nullptr;
    decltype(&Pa_GetErrorText) error_text = nullptr;
    decltype(&Pa_GetDefaultOutputDevice) default_output = nullptr;
    decltype(&Pa_GetDefaultInputDevice) default_input = nullptr;
    decltype(&Pa_GetDeviceInfo) device_info = nullptr;
    decltype(&Pa_OpenStream) open_stream = nullptr;
    decltype(&Pa_StartStream) start_stream = nullptr;
    decltype(&Pa_StopStream) stop_stream = nullptr;
    decltype(&Pa_AbortStream) abort_stream = nullptr;
    decltype(&Pa_CloseStream) close_stream = nullptr;
};

// The loaded library, or the loader's text of why it could not be loaded.
[[nodiscard]] const Result<Api, std::string>& load();

// One use of PortAudio between an initialisation and its termination, which find the devices
// present at that moment (one plugged in since the last use is found). Streams are opened and
// closed inside it; the two calls are made under one lock for the whole process.
class Session {
public:
    // PortAudio's text when it cannot be loaded or initialised.
    [[nodiscard]] static Result<Session, std::string> begin();
    ~Session();
    Session(Session&& other) noexcept;
    Session& operator=(Session&&) = delete;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    [[nodiscard]] const Api& api() const { return *m_api; }
    [[nodiscard]] std::string error_text(PaError error) const { return m_api->error_text(error); }

private:
    explicit Session(const Api& api) : m_api(&api) {}
    const Api* m_api;
};

}  // namespace wrenfold::platform::portaudio
