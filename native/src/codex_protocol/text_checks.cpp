#include "codex_protocol/text_checks.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <optional>

#include "domain/domain.h"

namespace wrenfold::codex_protocol {

namespace {

using domain::decode_utf8_at;
using domain::is_blank;
using domain::is_white_space;

// Below U+0020 and U+007F to U+009F: what would let a value break a log line, a terminal or a
// line-oriented peer.
bool is_control(char32_t scalar) { return scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F); }

void append_utf8(std::string& out, char32_t scalar) {
    if (scalar < 0x80) {
        out += static_cast<char>(scalar);
    } else if (scalar < 0x800) {
        out += static_cast<char>(0xC0 | (scalar >> 6));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
        out += static_cast<char>(0xE0 | (scalar >> 12));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (scalar >> 18));
        out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    }
}

// Well-formed UTF-8 without a control character.
bool is_clean_utf8(std::string_view text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        const auto scalar = decode_utf8_at(text, offset);
        if (!scalar || is_control(scalar->value)) {
            return false;
        }
        offset += scalar->length;
    }
    return true;
}

// The upper-case forms that are more than one character; the C library's tables give only
// one-to-one mappings.
struct SpecialUpper {
    char32_t lower;
    std::array<char32_t, 3> upper;  // unused places are 0
};

constexpr SpecialUpper special_upper[] = {
    {0x00DF, {0x0053, 0x0053, 0}},      {0x0149, {0x02BC, 0x004E, 0}},      {0x01F0, {0x004A, 0x030C, 0}},
    {0x0390, {0x0399, 0x0308, 0x0301}}, {0x03B0, {0x03A5, 0x0308, 0x0301}}, {0x0587, {0x0535, 0x0552, 0}},
    {0x1E96, {0x0048, 0x0331, 0}},      {0x1E97, {0x0054, 0x0308, 0}},      {0x1E98, {0x0057, 0x030A, 0}},
    {0x1E99, {0x0059, 0x030A, 0}},      {0x1E9A, {0x0041, 0x02BE, 0}},      {0x1F50, {0x03A5, 0x0313, 0}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}}, {0x1F54, {0x03A5, 0x0313, 0x0301}}, {0x1F56, {0x03A5, 0x0313, 0x0342}},
    {0x1FB6, {0x0391, 0x0342, 0}},      {0x1FC6, {0x0397, 0x0342, 0}},      {0x1FD2, {0x0399, 0x0308, 0x0300}},
    {0x1FD3, {0x0399, 0x0308, 0x0301}}, {0x1FD6, {0x0399, 0x0342, 0}},      {0x1FD7, {0x0399, 0x0308, 0x0342}},
    {0x1FE2, {0x03A5, 0x0308, 0x0300}}, {0x1FE3, {0x03A5, 0x0308, 0x0301}}, {0x1FE4, {0x03A1, 0x0313, 0}},
    {0x1FE6, {0x03A5, 0x0342, 0}},      {0x1FE7, {0x03A5, 0x0308, 0x0342}}, {0x1FF6, {0x03A9, 0x0342, 0}},
    {0xFB00, {0x0046, 0x0046, 0}},      {0xFB01, {0x0046, 0x0049, 0}},      {0xFB02, {0x0046, 0x004C, 0}},
    {0xFB03, {0x0046, 0x0046, 0x0049}}, {0xFB04, {0x0046, 0x0046, 0x004C}}, {0xFB05, {0x0053, 0x0054, 0}},
    {0xFB06, {0x0053, 0x0054, 0}},      {0xFB13, {0x0544, 0x0546, 0}},      {0xFB14, {0x0544, 0x0535, 0}},
    {0xFB15, {0x0544, 0x053B, 0}},      {0xFB16, {0x054E, 0x0546, 0}},      {0xFB17, {0x0544, 0x053D, 0}},
};

// The Greek letters with a subscript iota take a capital iota after their capital form.
std::optional<std::array<char32_t, 3>> iota_subscript_upper(char32_t scalar) {
    const auto with_iota = [](char32_t first) { return std::array<char32_t, 3>{first, 0x0399, 0}; };
    if (scalar >= 0x1F80 && scalar <= 0x1F8F) return with_iota(0x1F08 + (scalar & 0x7));
    if (scalar >= 0x1F90 && scalar <= 0x1F9F) return with_iota(0x1F28 + (scalar & 0x7));
    if (scalar >= 0x1FA0 && scalar <= 0x1FAF) return with_iota(0x1F68 + (scalar & 0x7));
    switch (scalar) {
        case 0x1FB2: return with_iota(0x1FBA);
        case 0x1FB3:
        case 0x1FBC: return with_iota(0x0391);
        case 0x1FB4: return with_iota(0x0386);
        case 0x1FB7: return std::array<char32_t, 3>{0x0391, 0x0342, 0x0399};
        case 0x1FC2: return with_iota(0x1FCA);
        case 0x1FC3:
        case 0x1FCC: return with_iota(0x0397);
        case 0x1FC4: return with_iota(0x0389);
        case 0x1FC7: return std::array<char32_t, 3>{0x0397, 0x0342, 0x0399};
        case 0x1FF2: return with_iota(0x1FFA);
        case 0x1FF3:
        case 0x1FFC: return with_iota(0x03A9);
        case 0x1FF4: return with_iota(0x038F);
        case 0x1FF7: return std::array<char32_t, 3>{0x03A9, 0x0342, 0x0399};
        default: return std::nullopt;
    }
}

// The UTF-8 locale whose case tables cover all of Unicode, made once; nothing when the system
// has none, and then only ASCII letters change case.
locale_t utf8_locale() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

void append_upper(std::string& out, char32_t scalar) {
    const auto append_all = [&](const std::array<char32_t, 3>& upper) {
        for (const char32_t part : upper) {
            if (part != 0) append_utf8(out, part);
        }
    };
    for (const auto& entry : special_upper) {
        if (entry.lower == scalar) {
            append_all(entry.upper);
            return;
        }
    }
    if (const auto upper = iota_subscript_upper(scalar)) {
        append_all(*upper);
        return;
    }
    if (scalar < 0x80) {
        append_utf8(out, (scalar >= 'a' && scalar <= 'z') ? scalar - 0x20 : scalar);
        return;
    }
    if (const locale_t locale = utf8_locale(); locale != static_cast<locale_t>(nullptr)) {
        const wint_t upper = towupper_l(static_cast<wint_t>(scalar), locale);
        if (upper <= 0x10FFFF && !(upper >= 0xD800 && upper <= 0xDFFF)) {
            append_utf8(out, static_cast<char32_t>(upper));
            return;
        }
    }
    append_utf8(out, scalar);
}

}  // namespace

Result<std::string, CodexAppServerError> control_value(std::string_view text, std::size_t maximum_bytes) {
    if (is_blank(text) || text.size() > maximum_bytes || !is_clean_utf8(text)) {
        return fail(CodexAppServerError::RejectedInput);
    }
    return std::string(text);
}

Result<std::string, CodexAppServerError> control_path(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.size() > control_path_maximum_bytes || !is_clean_utf8(path)) {
        return fail(CodexAppServerError::RejectedInput);
    }
    // A parent step could lead the path out of the directory it seems to name; a "." step
    // cannot, so it is kept as given.
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (path.substr(start, end - start) == "..") {
            return fail(CodexAppServerError::RejectedInput);
        }
        start = end + 1;
    }
    return std::string(path);
}

std::string bounded_text(std::string_view text, std::size_t maximum_characters) {
    std::string collapsed;
    collapsed.reserve(text.size());
    std::size_t characters = 0;
    // Where each kept character ends, so the cut can be made without decoding again; only the
    // first `maximum_characters` are needed.
    std::size_t cut_end = 0;  // byte length of the first max(N - 1, 0) characters
    bool pending_space = false;
    std::size_t offset = 0;
    const auto push = [&](char32_t scalar) {
        append_utf8(collapsed, scalar);
        ++characters;
        if (maximum_characters > 0 && characters == maximum_characters - 1) {
            cut_end = collapsed.size();
        }
    };
    while (offset < text.size()) {
        const auto scalar = decode_utf8_at(text, offset);
        const char32_t value = scalar ? scalar->value : U'\uFFFD';
        offset += scalar ? scalar->length : 1;
        if (is_white_space(value)) {
            pending_space = characters > 0;
            continue;
        }
        if (pending_space) {
            push(U' ');
            pending_space = false;
        }
        push(value);
    }
    if (characters <= maximum_characters) {
        return collapsed;
    }
    if (maximum_characters == 0) {
        return {};
    }
    collapsed.resize(cut_end);
    collapsed += "\u2026";
    return collapsed;
}

std::string bounded_block(std::string_view text, std::size_t maximum_characters) {
    std::string out;
    out.reserve(std::min(text.size(), maximum_characters * 4));
    std::size_t characters = 0;
    std::size_t cut_end = 0;  // byte length of the first max(N - 1, 0) characters
    std::size_t kept_end = 0;  // byte length up to the last character that is not white space
    std::size_t kept_characters = 0;
    std::size_t offset = 0;
    while (offset < text.size()) {
        const auto scalar = decode_utf8_at(text, offset);
        char32_t value = scalar ? scalar->value : U'\uFFFD';
        offset += scalar ? scalar->length : 1;
        if (characters == 0 && is_white_space(value)) continue;
        if (value != U'\n' && value != U'\t' && is_control(value)) value = U'\uFFFD';
        append_utf8(out, value);
        ++characters;
        if (!is_white_space(value)) {
            kept_end = out.size();
            kept_characters = characters;
        }
        if (maximum_characters > 0 && characters == maximum_characters - 1) cut_end = out.size();
        // Past the bound only whether anything but white space follows still matters.
        if (characters > maximum_characters && kept_characters > maximum_characters) break;
    }
    if (kept_characters <= maximum_characters) {
        out.resize(kept_end);
        return out;
    }
    if (maximum_characters == 0) return {};
    out.resize(cut_end);
    out += "\u2026";
    return out;
}

std::string display_identifier(std::string_view identifier) {
    std::string out;
    out.reserve(identifier.size());
    bool at_piece_start = true;
    std::size_t offset = 0;
    while (offset < identifier.size()) {
        const char byte = identifier[offset];
        if (byte == '_' || byte == '-') {
            at_piece_start = true;
            ++offset;
            continue;
        }
        const auto scalar = decode_utf8_at(identifier, offset);
        const char32_t value = scalar ? scalar->value : U'\uFFFD';
        offset += scalar ? scalar->length : 1;
        if (at_piece_start) {
            if (!out.empty()) out += ' ';
            append_upper(out, value);
            at_piece_start = false;
        } else {
            append_utf8(out, value);
        }
    }
    return out;
}

Result<nlohmann::json, CodexAppServerError> text_user_input(std::string_view text) {
    if (is_blank(text) || text.size() > user_input_maximum_bytes) {
        return fail(CodexAppServerError::RejectedInput);
    }
    std::size_t characters = 0;
    std::size_t offset = 0;
    while (offset < text.size()) {
        const auto scalar = decode_utf8_at(text, offset);
        // A NUL would cut the prompt short in any C-string reader after us, so what the model
        // gets would not be what the user wrote; every other character is the user's to send.
        if (!scalar || scalar->value == 0) {
            return fail(CodexAppServerError::RejectedInput);
        }
        offset += scalar->length;
        ++characters;
    }
    if (characters > user_input_maximum_characters) {
        return fail(CodexAppServerError::RejectedInput);
    }
    return nlohmann::json{{"type", "text"}, {"text", std::string(text)}, {"text_elements", nlohmann::json::array()}};
}

}  // namespace wrenfold::codex_protocol
