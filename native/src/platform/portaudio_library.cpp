/*
 * Loads PortAudio at run time and brackets each use of it in a Session. Session::begin obtains the
 * function table from load, which fills it on the first call, then initialises PortAudio; the
 * destructor terminates it. Sessions point into that one table, which lasts until the process
 * exits, and share a mutex that covers only initialisation and termination, not the streams opened
 * in between.
 */
#include "platform/portaudio_library.h"

#include "common/dynamic_library.h"

#include <dlfcn.h>

#include <mutex>
#include <utility>

namespace wrenfold::platform::portaudio {
namespace {

constexpr const char* library_name = "libportaudio.so.2";

void ignore_alsa_report(const char*, int, const char*, int, const char*, ...) {}

// The sound servers' client libraries that PortAudio's host APIs load write their complaints
// (no server to connect to, no card) to standard error on every use; the caller's own answer
// says what went wrong, so their reporting is turned off.
void silence_audio_libraries() {
    // RTLD_NOLOAD yields a handle only if the library is already mapped, so this must run after
    // PortAudio has been loaded, and it never pulls in a sound library by itself.
    if (void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_NOLOAD)) {
        using ErrorHandler = void (*)(const char*, int, const char*, int, const char*, ...);
        using SetErrorHandler = int (*)(ErrorHandler);
        if (auto set = reinterpret_cast<SetErrorHandler>(dlsym(alsa, "snd_lib_error_set_handler"))) {
            set(&ignore_alsa_report);
        }
    }
    if (void* jack = dlopen("libjack.so.0", RTLD_NOW | RTLD_NOLOAD)) {
        using Reporter = void (*)(const char*);
        using SetReporter = void (*)(Reporter);
        for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
            if (auto set = reinterpret_cast<SetReporter>(dlsym(jack, name))) set([](const char*) {});
        }
    }
}

std::mutex& lifecycle_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

const Result<Api, std::string>& load() {
    // The static initialiser runs once even when several threads arrive together. A failure is
    // kept as well: later calls get the same error without another attempt.
    static const Result<Api, std::string> loaded = []() -> Result<Api, std::string> {
        void* library = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* why = dlerror();
            return fail(std::string(why != nullptr ? why : library_name));
        }
        Api api;
        // The chain stops at the first name that fails to bind, and the partly filled table is
        // then dropped, so callers never receive one with null entries.
        const bool bound = common::bind_symbol(library, "Pa_Initialize", api.initialize) &&
                           common::bind_symbol(library, "Pa_Terminate", api.terminate) &&
                           common::bind_symbol(library, "Pa_GetErrorText", api.error_text) &&
                           common::bind_symbol(library, "Pa_GetDefaultOutputDevice", api.default_output) &&
                           common::bind_symbol(library, "Pa_GetDefaultInputDevice", api.default_input) &&
                           common::bind_symbol(library, "Pa_GetDeviceInfo", api.device_info) &&
                           common::bind_symbol(library, "Pa_OpenStream", api.open_stream) &&
                           common::bind_symbol(library, "Pa_StartStream", api.start_stream) &&
                           common::bind_symbol(library, "Pa_StopStream", api.stop_stream) &&
                           common::bind_symbol(library, "Pa_AbortStream", api.abort_stream) &&
                           common::bind_symbol(library, "Pa_CloseStream", api.close_stream);
        if (!bound) return fail(std::string("libportaudio.so.2 lacks PortAudio's functions"));
        silence_audio_libraries();
        return api;
    }();
    return loaded;
}

Result<Session, std::string> Session::begin() {
    const auto& loaded = load();
    if (!loaded) return fail(loaded.error());
    const std::scoped_lock lock(lifecycle_lock());
    const PaError initialised = loaded->initialize();
    // No Session exists after a failed initialisation, so no termination is made for it, as
    // PortAudio requires the two to be paired.
    if (initialised != paNoError) return fail(std::string(loaded->error_text(initialised)));
    return Session(*loaded);
}

// Emptying the source keeps terminations equal to initialisations: after one move two destructors
// run, but only the one still holding the table terminates.
Session::Session(Session&& other) noexcept : m_api(std::exchange(other.m_api, nullptr)) {}

Session::~Session() {
    if (m_api == nullptr) return;
    const std::scoped_lock lock(lifecycle_lock());
    (void)m_api->terminate();
}

}  // namespace wrenfold::platform::portaudio
