#pragma once

// The arguments of one command call, read by key into the command's request record, in the
// order the record's reader asks for them. Each value is read by the record reader; a refusal
// names the key and the command: "invalid args `{key}` for command `{command}`: {description}",
// where the description is the reader's text, "command {command} missing required key {key}"
// for a key that is absent, "the arguments are not a JSON object" for a body that is no object,
// and "command {command} expected a value for key {key} but the IPC call used a bytes payload"
// for a call that carries bytes. A key the record does not read is ignored, and of a key given
// twice the last value counts, unless the record asks for a value whose call repeats no key.
//
// The first refusal stands; a read after it does nothing and answers false, so a request's
// reader is one chain of reads.

#include "common/record_reader.h"
#include "common/result.h"
#include "common/strict_json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wrenfold::common {

enum class CallPayload {
    Json,  // the arguments object as JSON text; an empty text is an empty object
    Bytes,  // raw bytes, which only a command without JSON arguments takes
};

// Whether a record's value may come in a call that gives some key twice.
enum class Repeats {
    LastWins,  // the body's usual reading
    Refused,  // any key given twice, inside the value or beside it: "duplicate field `{}`"
};

class CallArguments {
public:
    // `body` is borrowed for the reader's life.
    CallArguments(std::string command, CallPayload payload, std::string_view body);

    [[nodiscard]] const std::string& command() const { return m_command; }

    [[nodiscard]] bool text(std::string_view key, std::string& out);
    // Absent or null is none.
    [[nodiscard]] bool optional_text(std::string_view key, std::optional<std::string>& out);
    [[nodiscard]] bool boolean(std::string_view key, bool& out);
    [[nodiscard]] bool unsigned8(std::string_view key, std::uint8_t& out);
    [[nodiscard]] bool unsigned16(std::string_view key, std::uint16_t& out);
    // The index of one of the shape's names.
    [[nodiscard]] bool listed(std::string_view key, const UnitEnumShape& shape, std::size_t& index);
    // An object of strings; absent or null is none.
    [[nodiscard]] bool optional_texts(std::string_view key, std::optional<std::map<std::string, std::string>>& out);

    // A record read by its `read(RecordReader&, Record&)` from the value, whatever its JSON
    // type, so that an array form or a value of another type meets the record's own rules.
    template <typename Record>
    [[nodiscard]] bool record(std::string_view key, Record& out, Repeats repeats = Repeats::LastWins) {
        const nlohmann::json* value = required(key);
        if (value == nullptr || !repeats_allowed(key, repeats)) return false;
        RecordReader reader = RecordReader::from_value(*value);
        if (!read(reader, out) || !reader.finish()) return refuse(key, std::move(reader).take_error().display_text());
        return true;
    }
    // A value read by an owner's reader of parsed values: `read` takes the value and gives a
    // `Result` whose error is the refusal's text or has a `display_text()`.
    template <typename Value, typename Read>
    [[nodiscard]] bool record_with(std::string_view key, Value& out, Read&& read, Repeats repeats = Repeats::LastWins) {
        const nlohmann::json* value = required(key);
        if (value == nullptr || !repeats_allowed(key, repeats)) return false;
        auto read_value = std::forward<Read>(read)(*value);
        if (!read_value) return refuse(key, refusal_text(read_value.error()));
        out = std::move(*read_value);
        return true;
    }
    // A value already read, checked by its type's own rules, such as an identifier's.
    template <typename Out, typename Value, typename Error>
    [[nodiscard]] bool accept(std::string_view key, Out& out, Result<Value, Error> checked) {
        if (m_refusal) return false;
        if (!checked) return refuse(key, refusal_text(checked.error()));
        out = std::move(*checked);
        return true;
    }

    // The shell's own commands read leniently, as the shell always has: they need an arguments
    // object, and a value of another kind than the one asked for reads as absent; each command
    // words its own refusal of a value it needs.
    //
    // Refuses a call without an arguments object under the key "args".
    [[nodiscard]] bool require_object();
    [[nodiscard]] std::optional<std::string> given_text(std::string_view key) const;
    [[nodiscard]] std::optional<long long> given_integer(std::string_view key) const;
    // The strings of a list, the others left out; none for a value that is no list.
    [[nodiscard]] std::optional<std::vector<std::string>> given_texts(std::string_view key) const;
    // The object under `key` when there is one, else the arguments object itself, read by the
    // record's `read_leniently(RecordReader&, Record&)`.
    template <typename Record>
    [[nodiscard]] bool given_record_or_arguments(std::string_view key, Record& out) {
        if (m_refusal || !m_object) return false;
        const nlohmann::json* given = find(key);
        RecordReader reader = RecordReader::from_value(given != nullptr && given->is_object() ? *given : *m_object);
        if (!read_leniently(reader, out) || !reader.finish()) {
            return refuse(key, std::move(reader).take_error().display_text());
        }
        return true;
    }

    // Refuses the call with a description of the reader's own; always false.
    bool refuse(std::string_view key, std::string_view description);
    // "invalid args `{key}` for command `{command}`: {description}".
    [[nodiscard]] std::string invalid(std::string_view key, std::string_view description) const;
    // The first refusal, ready to send; empty while there is none.
    [[nodiscard]] const std::string& refusal() const { return m_refusal_text; }

private:
    template <typename Error>
    static std::string refusal_text(const Error& error) {
        if constexpr (std::is_convertible_v<const Error&, std::string_view>) {
            return std::string(std::string_view(error));
        } else {
            return std::string(error.display_text());
        }
    }

    [[nodiscard]] const nlohmann::json* find(std::string_view key) const;
    // The value under `key`, or null when it is absent; false once refused.
    [[nodiscard]] bool present(std::string_view key, const nlohmann::json*& value);
    // The value under `key`; null once refused, a missing key included.
    [[nodiscard]] const nlohmann::json* required(std::string_view key);
    [[nodiscard]] bool repeats_allowed(std::string_view key, Repeats repeats);
    // Reads `value` with `read_value`; the reader's refusal is the call's.
    template <typename ReadValue>
    [[nodiscard]] bool read_value(std::string_view key, const nlohmann::json& value, ReadValue&& read_value) {
        RecordReader reader = RecordReader::from_value(value);
        if (!std::forward<ReadValue>(read_value)(reader) || !reader.finish()) {
            return refuse(key, std::move(reader).take_error().display_text());
        }
        return true;
    }

    std::string m_command;
    CallPayload m_payload;
    std::optional<nlohmann::json> m_object;  // none for bytes or a body that is no object
    std::vector<RepeatedKey> m_repeated_keys;  // of the body, in the order they were read
    bool m_refusal = false;
    std::string m_refusal_text;
};

}  // namespace wrenfold::common
