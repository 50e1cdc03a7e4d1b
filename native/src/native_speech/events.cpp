/*
 * Builds the events sent to the page and their JSON, checks session ids and language tags on the
 * way in, and sorts framework errors into closing kinds. A session's event comes from one of the
 * factories and becomes text in `json`; a framework error passes through `native_error_for_event`
 * first, which decides between an error and a quiet end. These functions share no state, so the
 * order of calls does not matter.
 */
#include "native_speech/native_speech.h"

#include "common/utf8.h"

#include <nlohmann/json.hpp>

namespace wrenfold::native_speech {

std::string_view display_text(NativeSpeechError error) {
    switch (error) {
        case NativeSpeechError::Unavailable: return "Native speech recognition is unavailable";
    }
    return {};
}

// These words go into the payload's "error" field, so changing one changes what the page receives.
std::string_view speech_error_text(SpeechErrorKind kind) {
    switch (kind) {
        case SpeechErrorKind::NotAllowed: return "not-allowed";
        case SpeechErrorKind::ServiceUnavailable: return "service-unavailable";
        case SpeechErrorKind::AudioCapture: return "audio-capture";
        case SpeechErrorKind::LanguageNotSupported: return "language-not-supported";
        case SpeechErrorKind::Aborted: return "aborted";
        case SpeechErrorKind::Network: return "network";
        case SpeechErrorKind::NoSpeech: return "no-speech";
        case SpeechErrorKind::RecognitionFailed: return "recognition-failed";
    }
    return {};
}

// The factories fill the fields by position, in the order the struct declares them. Fields that do
// not belong to the kind get their default values, so equality depends on nothing stale.
NativeSpeechEvent NativeSpeechEvent::started(std::string session_id) {
    return {std::move(session_id), Kind::Started, {}, false, SpeechErrorKind::RecognitionFailed};
}

NativeSpeechEvent NativeSpeechEvent::result(std::string session_id, std::string transcript, bool is_final) {
    return {std::move(session_id), Kind::Result, std::move(transcript), is_final, SpeechErrorKind::RecognitionFailed};
}

NativeSpeechEvent NativeSpeechEvent::ended(std::string session_id) {
    return {std::move(session_id), Kind::Ended, {}, false, SpeechErrorKind::RecognitionFailed};
}

NativeSpeechEvent NativeSpeechEvent::failure(std::string session_id, SpeechErrorKind error) {
    return {std::move(session_id), Kind::Error, {}, false, error};
}

// The ordered JSON type keeps insertion order: a final result "hi" for id "a1" gives
// {"sessionId":"a1","kind":"result","transcript":"hi","isFinal":true}.
std::string NativeSpeechEvent::json() const {
    nlohmann::ordered_json payload{{"sessionId", session_id}};
    switch (kind) {
        case Kind::Started: payload["kind"] = "started"; break;
        case Kind::Result:
            payload["kind"] = "result";
            // A recognizer's text is the one thing here from outside; it is made UTF-8 as sent.
            payload["transcript"] = common::lossy_utf8(transcript);
            payload["isFinal"] = is_final;
            break;
        case Kind::Ended: payload["kind"] = "ended"; break;
        case Kind::Error:
            payload["kind"] = "error";
            payload["error"] = std::string(speech_error_text(error));
            break;
    }
    return payload.dump();
}

bool valid_session_id(std::string_view session_id) {
    if (session_id.empty() || session_id.size() > max_session_id_bytes) return false;
    for (const char c : session_id) {
        // Plain ranges keep the test independent of the locale, and bytes outside ASCII match none
        // of them.
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                             c == '-';
        if (!allowed) return false;
    }
    return true;
}

// Only the form is checked: " pt_BR " becomes "pt-BR", while "en US" falls back to the default for
// its inner space. Whether the language can be recognised is settled when the session starts.
std::string normalize_language(const std::optional<std::string>& language) {
    if (!language) return std::string(default_language);
    const auto trimmed = common::trim_white_space(*language);
    if (!trimmed || trimmed->empty() || trimmed->size() > max_language_bytes) return std::string(default_language);
    std::string tag(*trimmed);
    for (char& c : tag) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                             c == '-';
        // A bad byte discards the whole tag, including the underscores already rewritten.
        if (!allowed) return std::string(default_language);
        if (c == '_') c = '-';
    }
    return tag;
}

// The stopping test must come first, because the same three pairs otherwise map to `Aborted`. Code
// 301 of the first domain gives nothing while stopping and `Aborted` when not; code 1100 of the
// assistant domain gives `Aborted` either way.
std::optional<SpeechErrorKind> native_error_for_event(std::string_view domain, std::int64_t code, bool stopping) {
    using enum SpeechErrorKind;
    // A cancellation that follows a stop or cancel is how the frameworks confirm it.
    if (stopping && ((domain == "kLSRErrorDomain" && code == 301) || (domain == "NSURLErrorDomain" && code == -999) ||
                     (domain == "kAFAssistantErrorDomain" && code == 216))) {
        return std::nullopt;
    }
    if (domain == "kLSRErrorDomain") {
        if (code == 102 || code == 300) return ServiceUnavailable;
        if (code == 201) return NotAllowed;
        if (code == 301) return Aborted;
        return RecognitionFailed;
    }
    if (domain == "NSURLErrorDomain") return code == -999 ? Aborted : Network;
    if (domain == "SFSpeechErrorDomain") {
        if (code == 1 || code == 12) return ServiceUnavailable;
        if (code == 2) return AudioCapture;
        return RecognitionFailed;
    }
    if (domain == "kAFAssistantErrorDomain") {
        if (code == 203) return ServiceUnavailable;
        if (code == 216 || code == 1100) return Aborted;
        if (code == 1101 || code == 1107) return Network;
        if (code == 1110) return NoSpeech;
        if (code == 1700) return NotAllowed;
        return RecognitionFailed;
    }
    // An unknown domain still yields a kind, so the failure is reported and not mistaken for a
    // quiet end.
    return RecognitionFailed;
}

}  // namespace wrenfold::native_speech
