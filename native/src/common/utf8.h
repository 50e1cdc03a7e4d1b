#pragma once

#include <string_view>

namespace wrenfold::common {

// Whether the bytes are well-formed UTF-8: no overlong forms, no UTF-16 surrogates, nothing
// above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace wrenfold::common
