#pragma once

// Writes JSON text straight into a string, for replies the page polls often enough that building
// a JSON value first would cost more than the answer itself. The text reads as the value that
// `reply_json_text` writes: no white space, the same escapes, a string that is not well-formed
// UTF-8 with its bad bytes replaced the same way; a fractional number may take the other of its
// shortest forms (1e-05 rather than 0.00001).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::common {

class JsonWriter {
public:
    JsonWriter() = default;
    // Room for about `expected_bytes` of text, so that a large reply grows its buffer once.
    explicit JsonWriter(std::size_t expected_bytes) { m_text.reserve(expected_bytes); }

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The key of the next member of the object being written.
    void key(std::string_view name);

    void string(std::string_view text);
    void optional_string(const std::optional<std::string>& text);
    void unsigned_number(std::uint64_t value);
    void signed_number(std::int64_t value);
    void optional_unsigned(const std::optional<std::uint64_t>& value);
    void number(double value);
    void optional_number(const std::optional<double>& value);
    void boolean(bool value);
    void null();

    // The text so far; whole once every object and array begun is ended.
    [[nodiscard]] const std::string& text() const noexcept { return m_text; }
    [[nodiscard]] std::string take() && { return std::move(m_text); }

private:
    // A comma before every value of an array but its first; a member's value follows its key.
    void before_value();

    std::string m_text;
    // One entry per open array or object: whether it has a value yet.
    std::vector<bool> m_has_value;
    bool m_after_key = false;
};

}  // namespace wrenfold::common
