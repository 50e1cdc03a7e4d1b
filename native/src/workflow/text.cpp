/*
 * Decides whether a text holds anything but white space by decoding its UTF-8 one character at a
 * time and stopping at the first byte sequence that is malformed or is not white space.
 */
#include "workflow/text.h"

#include "common/utf8.h"

#include <cstdint>

namespace wrenfold::workflow {

namespace {

// The characters of Unicode's White_Space property.
[[nodiscard]] constexpr bool is_white_space(std::uint32_t code_point) noexcept {
    return (code_point >= 0x09 && code_point <= 0x0D) || code_point == 0x20 || code_point == 0x85 ||
           code_point == 0xA0 || code_point == 0x1680 || (code_point >= 0x2000 && code_point <= 0x200A) ||
           code_point == 0x2028 || code_point == 0x2029 || code_point == 0x202F || code_point == 0x205F ||
           code_point == 0x3000;
}

}  // namespace

bool has_text_beyond_white_space(std::string_view text) noexcept {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const common::Utf8Lead shape = common::utf8_lead(lead);
        // Rules out a bad lead byte and a character cut off at the end, so the reads below stay
        // inside the text.
        if (shape.length == 0 || at + shape.length > text.size()) return true;
        if (shape.length == 1) {
            if (!is_white_space(lead)) return true;
            ++at;
            continue;
        }
        const auto second = static_cast<unsigned char>(text[at + 1]);
        if (second < shape.low || second > shape.high) return true;
        // The mask keeps the lead's payload bits: for E2 80 89 it is 0x0F, leaving 2, and the two
        // continuation bytes make 0x2009, a white space.
        std::uint32_t code_point = lead & (0xFFu >> (shape.length + 1));
        for (std::size_t i = 1; i < shape.length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xC0) != 0x80) return true;
            code_point = (code_point << 6) | (next & 0x3F);
        }
        if (!is_white_space(code_point)) return true;
        at += shape.length;
    }
    return false;
}

}  // namespace wrenfold::workflow
