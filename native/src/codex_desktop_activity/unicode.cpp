#include "codex_desktop_activity/unicode.h"

namespace wrenfold::codex_desktop_activity::unicode {

std::string_view trim_white_space(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const DecodedChar c = decode_at(text, begin);
        if (!is_white_space(c.code)) break;
        begin += c.length;
    }
    // The end of the last character that is not white space.
    std::size_t end = begin;
    for (std::size_t at = begin; at < text.size();) {
        const DecodedChar c = decode_at(text, at);
        at += c.length;
        if (!is_white_space(c.code)) end = at;
    }
    return text.substr(begin, end - begin);
}

std::size_t utf16_length(std::string_view text) noexcept {
    std::size_t units = 0;
    for (std::size_t at = 0; at < text.size();) {
        // Most texts are mostly ASCII, a unit a byte.
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++units;
            ++at;
            continue;
        }
        const DecodedChar c = decode_at(text, at);
        units += utf16_units(c.code);
        at += c.length;
    }
    return units;
}

}  // namespace wrenfold::codex_desktop_activity::unicode
