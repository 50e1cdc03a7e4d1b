#include "common/utf8.h"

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

}  // namespace wrenfold::common
