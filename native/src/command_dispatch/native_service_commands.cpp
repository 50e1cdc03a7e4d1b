/*
 * The command bodies for speech, microphone access, the status sound, screenshot candidates and
 * app experiences read their arguments, call the matching module and give one reply. Each group
 * has its own way to answer: speech results share a template, the screenshot commands look up
 * their state through the application and refuse the call if it is absent, and the app experience
 * commands run inside a guard that turns exceptions into a refusal. The `read` overloads fill the
 * request records, and return false as soon as an argument can't be read.
 */
#include "command_dispatch/native_service_commands.h"

#include "microphone_access/microphone_access.h"
#include "native_speech/native_speech.h"
#include "screenshot_candidates/screenshot_candidates.h"

#include <exception>

namespace wrenfold::command_dispatch {
namespace {

using app_sense::AppSenseState;
using screenshot_candidates::ScreenshotCandidateState;
using widget_status_sound::WidgetStatusSoundState;

// Serves the speech commands whatever their success type. With a void `Reply` there is nothing to
// dereference, so that branch is chosen at compile time and the page gets null; otherwise the
// value itself is the reply.
template <typename Reply>
void answer_speech(Invocation& call, const Result<Reply, native_speech::NativeSpeechError>& reply) {
    if (!reply) return call.reject_text(native_speech::display_text(reply.error()));
    if constexpr (std::is_void_v<Reply>) {
        call.resolve_null();
    } else {
        call.resolve(*reply);
    }
}

// The screenshot state of the application, which every screenshot command reaches through it.
ScreenshotCandidateState* screenshot_state(Invocation& call) {
    // A null return means that the call has already been refused. Callers therefore just skip
    // their work, with no else branch: a second answer there would be one too many.
    ScreenshotCandidateState* state = call.app().states().find<ScreenshotCandidateState>();
    if (state == nullptr) call.reject_text(screenshot_detection_unavailable_text);
    return state;
}

// Shared by the commands that change the folder, whose scan can fail. On success the page gets the
// scan as it stands after the change, so it needs no separate listing call.
void answer_scan(Invocation& call, const Result<screenshot_candidates::ScreenshotCandidateScanDto,
                                                screenshot_candidates::ScreenshotCandidateError>& scan) {
    if (!scan) return call.reject_text(screenshot_candidates::display_text(scan.error()));
    call.resolve_json_text(screenshot_candidates::scan_json(*scan));
}

// The app experiences answer a fault that ended a body by an exception (it poisoned the state's
// lock) as any other failure to change the settings, and the main thread goes on.
template <typename Body>
void answer_app_sense(Invocation& call, Body&& body) {
    // Failures the state reports as values are answered inside the body with their own text; only
    // an exception reaches the handler. The body runs before this function returns, so the
    // callers' lambdas can capture their locals by reference.
    try {
        body();
    } catch (...) {
        call.reject_text(app_sense::command_text(app_sense::AppSenseError::Persistence));
    }
}

// `read` uses a position in this array as the kind, and the shape below lists the same array. A
// new name must be added here and to the shape's expected text, and must be one that `parse_kind`
// knows.
constexpr std::string_view sound_kind_names[] = {"complete", "error"};
constexpr common::UnitEnumShape sound_kind_shape{"one of `complete`, `error`", sound_kind_names,
                                                 common::KeyedForm::Refused, common::NameList::OneOf};

}  // namespace

bool read(common::CallArguments& arguments, NativeSpeechStartRequest& request) {
    // The language may be left out, but the session id may not. The id is read first, and if that
    // fails the language isn't looked at.
    return arguments.text("sessionId", request.session_id) && arguments.optional_text("language", request.language);
}

bool read(common::CallArguments& arguments, NativeSpeechSessionRequest& request) {
    return arguments.text("sessionId", request.session_id);
}

bool read(common::CallArguments& arguments, PlayWidgetStatusSoundRequest& request) {
    std::size_t kind = 0;
    if (!arguments.listed("kind", sound_kind_shape, kind)) return false;
    // The index becomes a name again before it is parsed: "error" is at index 1, so
    // `sound_kind_names[1]` gives "error" to `parse_kind`. This way the enum's numeric values need
    // not follow the order of the array.
    request.kind = widget_status_sound::parse_kind(sound_kind_names[kind])
                       .value_or(widget_status_sound::WidgetStatusSoundKind::Complete);
    // Read last, so a call with both a bad kind and a bad volume is refused for its kind.
    return arguments.unsigned8("volume", request.volume);
}

bool read(common::CallArguments& arguments, ConfigureScreenshotCandidateFolderRequest& request) {
    return arguments.text("directory", request.directory);
}

bool read(common::CallArguments& arguments, CaptureAppExperienceRequest& request) {
    return arguments.text("experienceId", request.experience_id);
}

bool read(common::CallArguments& arguments, RemoveAppExperienceRequest& request) {
    return arguments.text("appKey", request.app_key);
}

void native_speech_start(Invocation& call, const NativeSpeechStartRequest& request) {
    answer_speech(call, native_speech::schedule_start(call.app(), request.session_id, request.language));
}

void native_speech_stop(Invocation& call, const NativeSpeechSessionRequest& request) {
    answer_speech(call, native_speech::schedule_stop(call.app(), request.session_id));
}

void native_speech_cancel(Invocation& call, const NativeSpeechSessionRequest& request) {
    answer_speech(call, native_speech::schedule_cancel(call.app(), request.session_id));
}

void request_native_speech_access(Invocation& call) {
    answer_speech(call, native_speech::request_access(platform::system_speech_backend()));
}

void request_microphone_access(Invocation& call) {
    // The microphone module has its own error type and text, so its result can't go through
    // `answer_speech`. A success passes on the value of the request, which the page must still
    // look at.
    auto granted = microphone_access::request_microphone_access(platform::system_speech_backend());
    if (!granted) return call.reject_text(microphone_access::display_text(granted.error()));
    call.resolve(*granted);
}

void play_widget_status_sound(Invocation& call, WidgetStatusSoundState& player,
                              const PlayWidgetStatusSoundRequest& request) {
    auto played = widget_status_sound::play_widget_status_sound(player, request.kind, request.volume);
    if (!played) return call.reject_text(played.error().display_text());
    call.resolve(*played);
}

void list_screenshot_candidates(Invocation& call) {
    if (ScreenshotCandidateState* state = screenshot_state(call)) {
        // `scan()` gives its result directly, with no error to check, so this skips `answer_scan`.
        call.resolve_json_text(screenshot_candidates::scan_json(state->scan()));
    }
}

void configure_screenshot_candidate_folder(Invocation& call, const ConfigureScreenshotCandidateFolderRequest& request) {
    if (ScreenshotCandidateState* state = screenshot_state(call)) {
        // Both configuring and clearing take the application's asset scope along with the state,
        // so the two must be given the same one.
        answer_scan(call, state->configure(request.directory, call.app().asset_scope()));
    }
}

void clear_screenshot_candidate_folder(Invocation& call) {
    if (ScreenshotCandidateState* state = screenshot_state(call))
        answer_scan(call, state->clear(call.app().asset_scope()));
}

void active_experience(Invocation& call, AppSenseState& state) {
    answer_app_sense(call, [&] {
        // The foreground application is asked for inside the guard, so an exception from that
        // query is answered too, not just one from the state.
        auto active = state.resolve(call.app().foreground());
        if (!active) return call.reject_text(app_sense::command_text(active.error()));
        call.resolve_json_text(app_sense::active_experience_json(*active));
    });
}

void app_experience_bindings(Invocation& call, AppSenseState& state) {
    answer_app_sense(call, [&] {
        auto bindings = state.bindings();
        if (!bindings) return call.reject_text(app_sense::command_text(bindings.error()));
        call.resolve_json_text(app_sense::bindings_json(*bindings));
    });
}

void capture_app_experience(Invocation& call, AppSenseState& state, const CaptureAppExperienceRequest& request) {
    answer_app_sense(call, [&] {
        // The request names only the experience. The application it is bound to is whichever one
        // `foreground()` reports when the command runs, not one chosen by the page.
        auto binding = state.capture_binding(call.app().foreground(), request.experience_id);
        if (!binding) return call.reject_text(app_sense::command_text(binding.error()));
        call.resolve_json_text(app_sense::binding_json(*binding));
    });
}

void remove_app_experience(Invocation& call, AppSenseState& state, const RemoveAppExperienceRequest& request) {
    answer_app_sense(call, [&] {
        // Removal goes by the application's key, not the experience id that capturing takes, and
        // does not depend on what is in the foreground.
        auto removed = state.remove_binding(request.app_key);
        if (!removed) return call.reject_text(app_sense::command_text(removed.error()));
        call.resolve_null();
    });
}

}  // namespace wrenfold::command_dispatch
