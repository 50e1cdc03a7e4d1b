/*
 * Builds compact JSON by appending to one string, with no value tree in between. Each value passes
 * through before_value, which places commas from a stack holding one flag per open object or
 * array. A key is itself written as a string, so it takes the comma, and m_after_key then keeps
 * its value from taking another. The caller must pair each begin with its end and follow each key
 * with one value.
 */
#include "common/json_writer.h"

#include "common/hex.h"
#include "common/json_text.h"
#include "common/utf8.h"

#include <charconv>
#include <cmath>

namespace wrenfold::common {
namespace {

// The escapes nlohmann's writer uses: the short forms where JSON has them, \u00xx for the other
// control bytes, everything else as it is.
void append_escaped(std::string& out, std::string_view text) {
    // Start of the run not yet copied, so that unescaped bytes are appended in runs. For the three
    // bytes a, newline, b: "a" goes out at i = 1, plain becomes 2, and the last append writes "b".
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        out.append(text.substr(plain, i - plain));
        plain = i + 1;
        switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += "\\u00"; append_hex(out, byte);
        }
    }
    out.append(text.substr(plain));
}

}  // namespace

void JsonWriter::before_value() {
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    // At the top level the stack is empty and no comma is written.
    if (!m_has_value.empty()) {
        if (m_has_value.back()) m_text += ',';
        m_has_value.back() = true;
    }
}

void JsonWriter::begin_object() {
    before_value();
    m_text += '{';
    m_has_value.push_back(false);
}

void JsonWriter::end_object() {
    m_text += '}';
    // Needs an object still open: pop_back on an empty vector is undefined.
    m_has_value.pop_back();
}

void JsonWriter::begin_array() {
    before_value();
    m_text += '[';
    m_has_value.push_back(false);
}

void JsonWriter::end_array() {
    m_text += ']';
    m_has_value.pop_back();
}

void JsonWriter::key(std::string_view name) {
    string(name);
    m_text += ':';
    m_after_key = true;
}

void JsonWriter::string(std::string_view text) {
    before_value();
    if (!is_valid_utf8(text)) {
        // Rare enough to leave to the library, whose replacement rules this must match.
        m_text += reply_json_string(text);
        return;
    }
    m_text += '"';
    append_escaped(m_text, text);
    m_text += '"';
}

void JsonWriter::optional_string(const std::optional<std::string>& text) {
    if (text) {
        string(*text);
    } else {
        null();
    }
}

void JsonWriter::unsigned_number(std::uint64_t value) {
    before_value();
    // The longest value, 18446744073709551615, has 20 digits, so to_chars has room and its error
    // code need not be read.
    char digits[24];
    const auto written = std::to_chars(std::begin(digits), std::end(digits), value);
    m_text.append(digits, written.ptr);
}

void JsonWriter::signed_number(std::int64_t value) {
    before_value();
    char digits[24];
    const auto written = std::to_chars(std::begin(digits), std::end(digits), value);
    m_text.append(digits, written.ptr);
}

void JsonWriter::optional_unsigned(const std::optional<std::uint64_t>& value) {
    if (value) {
        unsigned_number(*value);
    } else {
        null();
    }
}

void JsonWriter::number(double value) {
    before_value();
    // JSON has no form for infinity or NaN.
    if (!std::isfinite(value)) {
        m_text += "null";
        return;
    }
    // The shortest text that reads back as the same number, as nlohmann writes it: a whole
    // number keeps ".0" so that it still reads as a floating-point value.
    char digits[32];
    const auto written = std::to_chars(std::begin(digits), std::end(digits), value);
    const std::string_view shown(digits, static_cast<std::size_t>(written.ptr - digits));
    m_text += shown;
    // 2.0 comes out of to_chars as "2" and gets ".0"; "1.5" and "1e+20" already read as floating
    // point.
    if (shown.find_first_of(".e") == std::string_view::npos) m_text += ".0";
}

void JsonWriter::optional_number(const std::optional<double>& value) {
    if (value) {
        number(*value);
    } else {
        null();
    }
}

void JsonWriter::boolean(bool value) {
    before_value();
    m_text += value ? "true" : "false";
}

void JsonWriter::null() {
    before_value();
    m_text += "null";
}

}  // namespace wrenfold::common
