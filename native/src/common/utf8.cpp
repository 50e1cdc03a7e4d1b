#include "common/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace wrenfold::common {

// Every line from the app-server passes through here, so runs of ASCII are skipped a word at a
// time rather than decoded one scalar after another.
bool is_valid_utf8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    while (p < end) {
        // Runs of ASCII are the common case; skip them eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, p, sizeof word);
            if ((word & 0x8080808080808080ULL) != 0) {
                break;
            }
            p += 8;
        }
        if (p >= end) {
            break;
        }
        const Utf8Lead lead = utf8_lead(*p);
        if (lead.length == 1) {
            ++p;
            continue;
        }
        const std::size_t length = lead.length;
        if (length == 0) {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < length) {
            return false;
        }
        if (p[1] < lead.low || p[1] > lead.high) {
            return false;
        }
        for (std::size_t i = 2; i < length; ++i) {
            if (p[i] < 0x80 || p[i] > 0xBF) {
                return false;
            }
        }
        p += length;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) {
        return std::string(bytes);
    }
    constexpr std::string_view replacement_character = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size() + replacement_character.size());
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Utf8Lead lead = utf8_lead(byte(i));
        if (lead.length == 1) {
            text.push_back(bytes[i]);
            ++i;
            continue;
        }
        // One replacement for the longest start of a well-formed sequence (its maximal
        // subpart); the byte that broke it starts afresh.
        std::size_t taken = 1;
        if (lead.length != 0 && i + 1 < bytes.size() && byte(i + 1) >= lead.low && byte(i + 1) <= lead.high) {
            taken = 2;
            while (taken < lead.length && i + taken < bytes.size() && byte(i + taken) >= 0x80 &&
                   byte(i + taken) <= 0xBF) {
                ++taken;
            }
        }
        if (taken == lead.length) {
            text.append(bytes.substr(i, lead.length));
        } else {
            text.append(replacement_character);
        }
        i += taken;
    }
    return text;
}

// The code points of `text`, or nothing when it is not well-formed UTF-8 (overlong forms,
// surrogates and values past U+10FFFF included).
std::optional<std::vector<CodePoint>> decode_utf8(std::string_view text) {
    std::vector<CodePoint> points;
    std::size_t index = 0;
    while (index < text.size()) {
        const auto lead = static_cast<unsigned char>(text[index]);
        std::size_t length = 0;
        std::uint32_t value = 0;
        std::uint32_t minimum = 0;
        if (lead < 0x80) {
            length = 1;
            value = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            value = lead & 0x1Fu;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            value = lead & 0x0Fu;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            value = lead & 0x07u;
            minimum = 0x10000;
        } else {
            return std::nullopt;
        }
        if (index + length > text.size()) return std::nullopt;
        for (std::size_t next = 1; next < length; ++next) {
            const auto byte = static_cast<unsigned char>(text[index + next]);
            if ((byte & 0xC0) != 0x80) return std::nullopt;
            value = (value << 6) | (byte & 0x3Fu);
        }
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
        points.push_back({value, index, length});
        index += length;
    }
    return points;
}

// The Unicode White_Space property.
bool is_white_space(std::uint32_t value) noexcept {
    return (value >= 0x09 && value <= 0x0D) || value == 0x20 || value == 0x85 || value == 0xA0 || value == 0x1680 ||
           (value >= 0x2000 && value <= 0x200A) || value == 0x2028 || value == 0x2029 || value == 0x202F ||
           value == 0x205F || value == 0x3000;
}

// `text` without white space at either end; nothing when it is not UTF-8.
std::optional<std::string_view> trim_white_space(std::string_view text) {
    const auto points = decode_utf8(text);
    if (!points) return std::nullopt;
    const auto first = std::find_if(points->begin(), points->end(),
                                    [](const CodePoint& p) { return !is_white_space(p.value); });
    if (first == points->end()) return std::string_view{};
    const auto last = std::find_if(points->rbegin(), points->rend(),
                                   [](const CodePoint& p) { return !is_white_space(p.value); });
    const std::size_t begin = first->offset;
    const std::size_t end = last->offset + last->length;
    return text.substr(begin, end - begin);
}

}  // namespace wrenfold::common
