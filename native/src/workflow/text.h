#pragma once

#include <string_view>

namespace wrenfold::workflow {

// Whether anything is left of the text once Unicode white space is trimmed from both ends, that
// is, whether it holds a character that is not white space. A byte that starts no well-formed
// UTF-8 character counts as such a character.
[[nodiscard]] bool has_text_beyond_white_space(std::string_view text) noexcept;

}  // namespace wrenfold::workflow
