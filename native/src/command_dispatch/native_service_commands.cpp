#include "command_dispatch/native_service_commands.h"

#include "app_sense/app_sense.h"
#include "microphone_access/microphone_access.h"
#include "native_speech/native_speech.h"
#include "screenshot_candidates/screenshot_candidates.h"
#include "widget_status_sound/widget_status_sound.h"

#include <exception>

namespace wrenfold::command_dispatch {
namespace {

using app_sense::AppSenseState;
using screenshot_candidates::ScreenshotCandidateState;
using widget_status_sound::WidgetStatusSoundState;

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
    ScreenshotCandidateState* state = call.app().states().find<ScreenshotCandidateState>();
    if (state == nullptr) call.reject_text(screenshot_detection_unavailable_text);
    return state;
}

void answer_scan(Invocation& call, const Result<screenshot_candidates::ScreenshotCandidateScanDto,
                                                screenshot_candidates::ScreenshotCandidateError>& scan) {
    if (!scan) return call.reject_text(screenshot_candidates::display_text(scan.error()));
    call.resolve_json_text(screenshot_candidates::scan_json(*scan));
}

// The app experiences answer a fault that ended a body by an exception (it poisoned the state's
// lock) as any other failure to change the settings, and the main thread goes on.
template <typename Body>
void answer_app_sense(Invocation& call, Body&& body) {
    try {
        body();
    } catch (...) {
        call.reject_text(app_sense::command_text(app_sense::AppSenseError::Persistence));
    }
}

}  // namespace

void native_speech_start(Invocation& call) {
    auto session_id = call.text("sessionId");
    if (!session_id) return call.reject_text(session_id.error());
    auto language = call.optional_text("language");
    if (!language) return call.reject_text(language.error());
    answer_speech(call, native_speech::schedule_start(call.app(), *session_id, *language));
}

void native_speech_stop(Invocation& call) {
    auto session_id = call.text("sessionId");
    if (!session_id) return call.reject_text(session_id.error());
    answer_speech(call, native_speech::schedule_stop(call.app(), *session_id));
}

void native_speech_cancel(Invocation& call) {
    auto session_id = call.text("sessionId");
    if (!session_id) return call.reject_text(session_id.error());
    answer_speech(call, native_speech::schedule_cancel(call.app(), *session_id));
}

void request_native_speech_access(Invocation& call) {
    answer_speech(call, native_speech::request_access(platform::system_speech_backend()));
}

void request_microphone_access(Invocation& call) {
    auto granted = microphone_access::request_microphone_access(platform::system_speech_backend());
    if (!granted) return call.reject_text(microphone_access::display_text(granted.error()));
    call.resolve(*granted);
}

void play_widget_status_sound(Invocation& call) {
    auto player = call.state<WidgetStatusSoundState>("player");
    if (!player) return call.reject_text(player.error());
    auto kind = call.listed("kind", {"complete", "error"});
    if (!kind) return call.reject_text(kind.error());
    auto volume = call.unsigned8("volume");
    if (!volume) return call.reject_text(volume.error());
    auto played = widget_status_sound::play_widget_status_sound(
        **player, widget_status_sound::parse_kind(*kind).value_or(widget_status_sound::WidgetStatusSoundKind::Complete),
        *volume);
    if (!played) return call.reject_text(played.error().display_text());
    call.resolve(*played);
}

void list_screenshot_candidates(Invocation& call) {
    if (ScreenshotCandidateState* state = screenshot_state(call)) {
        call.resolve_json_text(screenshot_candidates::scan_json(state->scan()));
    }
}

void configure_screenshot_candidate_folder(Invocation& call) {
    auto directory = call.text("directory");
    if (!directory) return call.reject_text(directory.error());
    if (ScreenshotCandidateState* state = screenshot_state(call)) {
        answer_scan(call, state->configure(*directory, call.app().asset_scope()));
    }
}

void clear_screenshot_candidate_folder(Invocation& call) {
    if (ScreenshotCandidateState* state = screenshot_state(call))
        answer_scan(call, state->clear(call.app().asset_scope()));
}

void active_experience(Invocation& call) {
    auto state = call.state<AppSenseState>("state");
    if (!state) return call.reject_text(state.error());
    answer_app_sense(call, [&] {
        auto active = (*state)->resolve(call.app().foreground());
        if (!active) return call.reject_text(app_sense::command_text(active.error()));
        call.resolve_json_text(app_sense::active_experience_json(*active));
    });
}

void app_experience_bindings(Invocation& call) {
    auto state = call.state<AppSenseState>("state");
    if (!state) return call.reject_text(state.error());
    answer_app_sense(call, [&] {
        auto bindings = (*state)->bindings();
        if (!bindings) return call.reject_text(app_sense::command_text(bindings.error()));
        call.resolve_json_text(app_sense::bindings_json(*bindings));
    });
}

void capture_app_experience(Invocation& call) {
    auto state = call.state<AppSenseState>("state");
    if (!state) return call.reject_text(state.error());
    auto experience = call.text("experienceId");
    if (!experience) return call.reject_text(experience.error());
    answer_app_sense(call, [&] {
        auto binding = (*state)->capture_binding(call.app().foreground(), *experience);
        if (!binding) return call.reject_text(app_sense::command_text(binding.error()));
        call.resolve_json_text(app_sense::binding_json(*binding));
    });
}

void remove_app_experience(Invocation& call) {
    auto state = call.state<AppSenseState>("state");
    if (!state) return call.reject_text(state.error());
    auto app_key = call.text("appKey");
    if (!app_key) return call.reject_text(app_key.error());
    answer_app_sense(call, [&] {
        auto removed = (*state)->remove_binding(*app_key);
        if (!removed) return call.reject_text(app_sense::command_text(removed.error()));
        call.resolve_null();
    });
}

}  // namespace wrenfold::command_dispatch
