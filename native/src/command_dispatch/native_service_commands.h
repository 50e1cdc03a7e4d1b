#pragma once

// The bodies of the native services' commands: speech sessions and their permissions, status
// chimes, screenshot candidates and app experiences.
//
// The speech session commands and the app experiences run on the main thread: the first only
// post work there, the second read the application in front, which only the main thread may. The
// permission requests wait for the user, a chime waits for its device and the screenshot commands
// list folders, so those run on the blocking pool.

#include "command_dispatch/command_dispatch.h"

#include <string_view>

namespace wrenfold::command_dispatch {

inline constexpr std::string_view native_speech_unavailable_text = "Native speech recognition is unavailable";
inline constexpr std::string_view microphone_unavailable_text = "Microphone authorization is unavailable";
inline constexpr std::string_view status_sound_job_failure_text =
    "status sound acknowledgement failed: the job ended without an answer";
inline constexpr std::string_view screenshot_detection_unavailable_text = "screenshot detection is unavailable";

void native_speech_start(Invocation& call);
void native_speech_stop(Invocation& call);
void native_speech_cancel(Invocation& call);
void request_native_speech_access(Invocation& call);
void request_microphone_access(Invocation& call);

void play_widget_status_sound(Invocation& call);

void list_screenshot_candidates(Invocation& call);
void configure_screenshot_candidate_folder(Invocation& call);
void clear_screenshot_candidate_folder(Invocation& call);

void active_experience(Invocation& call);
void app_experience_bindings(Invocation& call);
void capture_app_experience(Invocation& call);
void remove_app_experience(Invocation& call);

}  // namespace wrenfold::command_dispatch
