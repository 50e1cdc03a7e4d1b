#pragma once

#include <string_view>

namespace wrenfold::native_speech {

// Why a speech command failed. The page learns only that recognition is unavailable.
enum class NativeSpeechError {
    Unavailable,
};

[[nodiscard]] std::string_view display_text(NativeSpeechError error);

}  // namespace wrenfold::native_speech
