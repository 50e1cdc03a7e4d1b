#pragma once

// The bodies of the native services' commands: speech sessions and their permissions, status
// chimes, screenshot candidates and app experiences.
//
// The speech session commands and the app experiences run on the main thread: the first only
// post work there, the second read the application in front, which only the main thread may. The
// permission requests wait for the user, a chime waits for its device and the screenshot commands
// list folders, so those run on the blocking pool.

#include "app_sense/app_sense.h"
#include "command_dispatch/command_dispatch.h"
#include "widget_status_sound/widget_status_sound.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wrenfold::command_dispatch {

inline constexpr std::string_view native_speech_unavailable_text = "Native speech recognition is unavailable";
inline constexpr std::string_view microphone_unavailable_text = "Microphone authorization is unavailable";
inline constexpr std::string_view status_sound_job_failure_text =
    "status sound acknowledgement failed: the job ended without an answer";
inline constexpr std::string_view screenshot_detection_unavailable_text = "screenshot detection is unavailable";

// "sessionId", and "language" (absent or null for the system's).
struct NativeSpeechStartRequest {
    std::string session_id;
    std::optional<std::string> language;
};
[[nodiscard]] bool read(common::CallArguments& arguments, NativeSpeechStartRequest& request);

// "sessionId": the session a stop or a cancel is meant for.
struct NativeSpeechSessionRequest {
    std::string session_id;
};
[[nodiscard]] bool read(common::CallArguments& arguments, NativeSpeechSessionRequest& request);

void native_speech_start(Invocation& call, const NativeSpeechStartRequest& request);
void native_speech_stop(Invocation& call, const NativeSpeechSessionRequest& request);
void native_speech_cancel(Invocation& call, const NativeSpeechSessionRequest& request);
void request_native_speech_access(Invocation& call);
void request_microphone_access(Invocation& call);

// "kind" ("complete" or "error") and "volume" (0 to 255).
struct PlayWidgetStatusSoundRequest {
    widget_status_sound::WidgetStatusSoundKind kind = widget_status_sound::WidgetStatusSoundKind::Complete;
    std::uint8_t volume = 0;
};
[[nodiscard]] bool read(common::CallArguments& arguments, PlayWidgetStatusSoundRequest& request);

void play_widget_status_sound(Invocation& call, widget_status_sound::WidgetStatusSoundState& player,
                              const PlayWidgetStatusSoundRequest& request);

// "directory": the folder to watch.
struct ConfigureScreenshotCandidateFolderRequest {
    std::string directory;
};
[[nodiscard]] bool read(common::CallArguments& arguments, ConfigureScreenshotCandidateFolderRequest& request);

void list_screenshot_candidates(Invocation& call);
void configure_screenshot_candidate_folder(Invocation& call, const ConfigureScreenshotCandidateFolderRequest& request);
void clear_screenshot_candidate_folder(Invocation& call);

// "experienceId": the experience the application in front is bound to.
struct CaptureAppExperienceRequest {
    std::string experience_id;
};
[[nodiscard]] bool read(common::CallArguments& arguments, CaptureAppExperienceRequest& request);

// "appKey": the application whose binding goes.
struct RemoveAppExperienceRequest {
    std::string app_key;
};
[[nodiscard]] bool read(common::CallArguments& arguments, RemoveAppExperienceRequest& request);

void active_experience(Invocation& call, app_sense::AppSenseState& state);
void app_experience_bindings(Invocation& call, app_sense::AppSenseState& state);
void capture_app_experience(Invocation& call, app_sense::AppSenseState& state,
                            const CaptureAppExperienceRequest& request);
void remove_app_experience(Invocation& call, app_sense::AppSenseState& state,
                           const RemoveAppExperienceRequest& request);

}  // namespace wrenfold::command_dispatch
