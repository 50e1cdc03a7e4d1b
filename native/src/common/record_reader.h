#pragma once

// The one strict reader of records, from JSON text (the workflow registry and run files) or from
// a value already parsed (a command's request); both sources follow the same rules and give the
// same texts, and text adds where reading stopped.
//
// A record is read from an object whose keys may come in any order: a key the record does not
// know is skipped, a known key given twice is refused ("duplicate field `{}`"), and so is a
// required key that is missing ("missing field `{}`"). It is also read from an array of its
// field values in key order, where fields with a default may be left off the end ("invalid
// length {}, expected {} with N elements" otherwise). A tagged union carries its tag under one
// key anywhere in the object, or as the first value of the array. A value of the wrong JSON
// type is refused with "invalid type: {found}, expected {expectation}". A record's rules may
// narrow this: no array form, unknown keys refused ("unknown field `{}`, expected {}"), fields
// read in their declared order rather than the keys', an array's length checked before its
// values; each family of records keeps the rules its readers have always had, so that the
// first fault found, and its text, stay the same.
//
// Text goes through nlohmann's SAX parser into a flat list of tokens, and the records are read
// from the tokens; an already parsed value is walked into the same tokens. Nothing may nest
// deeper than `max_read_depth` ("recursion limit exceeded"), which bounds the recursion of the
// record readers, so a hostile text cannot exhaust the stack. When the text is not JSON, the
// records are read from the tokens before the fault: a record that fails there reports its own
// error, as a reader going through the text in order would, and otherwise the syntax error is
// reported in nlohmann's words.
//
// A record type takes part by a function `bool read(RecordReader&, Record&)` found beside it,
// which reads one value with the members below and returns false once the reader has failed.

#include "common/result.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace wrenfold::common {

// Where reading text stopped: the line from 1, and the byte of that line from 1 (0 before the
// line's first byte).
struct TextPosition {
    std::size_t line = 1;
    std::size_t column = 0;

    friend bool operator==(const TextPosition&, const TextPosition&) = default;
};

// Why a record could not be read. Reading gives the whole record or this; nothing half-read.
class ReadError {
public:
    ReadError() = default;
    ReadError(std::string message, std::optional<TextPosition> position)
        : m_message(std::move(message)), m_position(position) {}

    // The reading rule's text, without the position.
    [[nodiscard]] const std::string& message() const noexcept { return m_message; }
    // Only for a record read from text.
    [[nodiscard]] const std::optional<TextPosition>& position() const noexcept { return m_position; }

    // The message, followed by " at line {} column {}" when it was read from text.
    [[nodiscard]] std::string display_text() const;

    friend bool operator==(const ReadError&, const ReadError&) = default;
    friend std::ostream& operator<<(std::ostream& out, const ReadError& error) { return out << error.display_text(); }

private:
    std::string m_message;
    std::optional<TextPosition> m_position;
};

// The most arrays and objects a value read here may lie in, its own included.
inline constexpr std::size_t max_read_depth = 128;

// A callable borrowed for the length of one call, without the allocation of a std::function.
template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
public:
    template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
        FunctionRef(F&& callable)
    noexcept  // NOLINT: a borrowed callable converts implicitly, as a lambda argument
        : m_object(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
          m_call([](void* object, Args... arguments) -> R {
              return std::invoke(*static_cast<std::remove_reference_t<F>*>(object), std::forward<Args>(arguments)...);
          }) {}

    R operator()(Args... arguments) const { return m_call(m_object, std::forward<Args>(arguments)...); }

private:
    void* m_object;
    R (*m_call)(void*, Args...);
};

enum class Presence {
    Required,  // "missing field" when absent; an array must reach it
    Defaulted,  // absent keeps the record's default; an array may end before it
};

struct FieldShape {
    std::string_view key;
    Presence presence = Presence::Required;
};

// How a list of names reads in a refusal, for two names: "`a` or `b`", or "one of `a`, `b`".
// One name is always "`a`", three or more always "one of `a`, `b`, `c`".
enum class NameList {
    Natural,
    OneOf,
};

enum class RecordForms {
    ObjectOrArray,  // by key, or as an array of the values in key order
    ObjectOnly,  // an array is a value of the wrong type
};

// A key the record does not declare.
enum class UnknownKeys {
    Skip,
    RefuseFirst,  // the first such key is the refusal, before any value is read
    RefuseWhereMet,  // refused where it stands among the keys, after the values before it
};

enum class FieldOrder {
    AsGiven,  // the keys' order; a missing required key is refused after the last key
    AsDeclared,  // the fields' order; a missing required key is refused at its turn
};

enum class ArrayLength {
    AfterValues,  // the values are read first, so a value's fault comes before the length's
    BeforeValues,
};

struct RecordRules {
    RecordForms forms = RecordForms::ObjectOrArray;
    UnknownKeys unknown_keys = UnknownKeys::Skip;
    FieldOrder order = FieldOrder::AsGiven;
    ArrayLength array_length = ArrayLength::AfterValues;
    NameList unknown_key_list = NameList::Natural;  // the declared keys an unknown key's refusal names
};

// A record's fields in key order, and its description in messages ("struct Workflow").
struct StructShape {
    std::string_view description;
    std::span<const FieldShape> fields;
    RecordRules rules = {};
};

enum class TagForms {
    Name,  // the tag is one of the names, as a JSON string
    NameOrIndex,  // or the name's position among them, from 0
};

// A union whose tag stands under `tag_key`, with its names in their fixed order.
struct TaggedShape {
    std::string_view tag_key;
    std::string_view description;  // "internally tagged enum WorkflowStep"
    std::span<const std::string_view> names;
    TagForms forms = TagForms::Name;
};

// The object form of an enumeration: its name as the only key, with null as its value.
enum class KeyedForm {
    Checked,  // each fault of the object is named: no key, a second key, a value that is no null
    AsAWhole,  // any object but one key over null is a value of the wrong type
    Refused,  // no object form: an object is a value of the wrong type
};

// An enumeration read from one of its names, or from its object form.
struct UnitEnumShape {
    std::string_view description;  // "enum OnError"
    std::span<const std::string_view> names;
    KeyedForm keyed_form = KeyedForm::Checked;
    NameList list = NameList::Natural;  // the names an unknown name's refusal lists
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": the names a refusal says were expected.
[[nodiscard]] std::string expected_names(std::span<const std::string_view> names, NameList list = NameList::Natural);

// The JSON kinds a reader can tell apart before it reads a value.
enum class ValueKind {
    Null,
    Boolean,
    Integer,  // of either sign
    Float,
    String,
    Array,
    Object,
};

class RecordReader {
public:
    [[nodiscard]] static RecordReader from_text(std::string_view text);
    [[nodiscard]] static RecordReader from_value(const nlohmann::json& value);

    RecordReader(RecordReader&&) noexcept;
    RecordReader& operator=(RecordReader&&) noexcept;
    ~RecordReader();

    // Each read takes the next value; false once reading has failed.
    [[nodiscard]] bool read_string(std::string& out);
    // Null or a string.
    [[nodiscard]] bool read_optional_string(std::optional<std::string>& out);
    [[nodiscard]] bool read_boolean(bool& out);
    [[nodiscard]] bool read_u8(std::uint8_t& out);
    [[nodiscard]] bool read_u16(std::uint16_t& out);
    [[nodiscard]] bool read_u32(std::uint32_t& out);
    [[nodiscard]] bool read_u64(std::uint64_t& out);
    // Null or an unsigned 64-bit integer.
    [[nodiscard]] bool read_optional_u64(std::optional<std::uint64_t>& out);
    [[nodiscard]] bool read_string_list(std::vector<std::string>& out);
    // Repeated texts collapse into one.
    [[nodiscard]] bool read_string_set(std::set<std::string>& out);
    // An object of strings; a key given twice keeps its last value. Another value is refused as
    // not the `expectation`.
    [[nodiscard]] bool read_string_map(std::map<std::string, std::string>& out, std::string_view expectation = "a map");
    // Any JSON value; a key given twice in one of its objects keeps its last value.
    [[nodiscard]] bool read_any(nlohmann::json& out);
    // Null is none; any other value is read as by `read_any`.
    [[nodiscard]] bool read_optional_any(std::optional<nlohmann::json>& out);
    // The index of one of the names.
    [[nodiscard]] bool read_unit_enum(const UnitEnumShape& shape, std::size_t& index);

    // A record of `shape`: `read_field(i)` reads the value of its field i, at most once each.
    [[nodiscard]] bool read_struct(const StructShape& shape, FunctionRef<bool(std::size_t)> read_field);
    // A tagged union: `choose(i)` makes the record variant i and gives the shape of its fields, or
    // nullptr for a variant without fields, whose other keys and values are ignored; then
    // `read_field` reads that variant's fields as `read_struct` does.
    [[nodiscard]] bool read_tagged(const TaggedShape& shape, FunctionRef<const StructShape*(std::size_t)> choose,
                                   FunctionRef<bool(std::size_t)> read_field);

    // An array of records, each read by its own `read`.
    template <typename Element>
    [[nodiscard]] bool read_list(std::vector<Element>& out) {
        return read_elements("a sequence", [&] {
            Element element{};
            if (!read(*this, element)) return false;
            out.push_back(std::move(element));
            return true;
        });
    }
    // An array whose elements `read_element` takes one at a time, reading or skipping each.
    [[nodiscard]] bool read_sequence(FunctionRef<bool()> read_element) {
        return read_elements("a sequence", read_element);
    }
    // Null is none; anything else is read as the record.
    template <typename Record>
    [[nodiscard]] bool read_optional(std::optional<Record>& out) {
        if (next_is_null()) return skip_null();
        Record record{};
        if (!read(*this, record)) return false;
        out = std::move(record);
        return true;
    }

    // Whether the next value is null; false at the end of what was read.
    [[nodiscard]] bool next_is_null() const;
    // The kind of the next value; none at the end of what was read.
    [[nodiscard]] std::optional<ValueKind> next_kind() const;
    // Past the next value, whatever it holds, for a reader that takes only some kinds.
    [[nodiscard]] bool skip();
    // The next value, read by an owner's reader of parsed values: `read` takes the value and
    // gives a `Result` whose error is the refusal's text or has a `display_text()`.
    template <typename Value, typename Read>
    [[nodiscard]] bool read_with(Value& out, Read&& read) {
        nlohmann::json value;
        if (!read_any(value)) return false;
        auto read_value = std::forward<Read>(read)(value);
        if (!read_value) return fail(refusal_text(read_value.error()));
        out = std::move(*read_value);
        return true;
    }
    // Refuses with `message`, where reading stands; always false.
    bool fail(std::string message);
    // After the top-level record: true when the text held nothing more than that value.
    [[nodiscard]] bool finish();
    [[nodiscard]] ReadError take_error() &&;

private:
    struct Tokens;

    template <typename Error>
    static std::string refusal_text(const Error& error) {
        if constexpr (std::is_convertible_v<const Error&, std::string_view>) {
            return std::string(std::string_view(error));
        } else {
            return std::string(error.display_text());
        }
    }

    explicit RecordReader(std::unique_ptr<Tokens> tokens);

    [[nodiscard]] bool read_elements(std::string_view expectation, FunctionRef<bool()> read_element);
    [[nodiscard]] bool read_object_fields(const StructShape& shape, FunctionRef<bool(std::size_t)> read_field,
                                          std::string_view tag_key);
    [[nodiscard]] bool read_fields_as_declared(const StructShape& shape, FunctionRef<bool(std::size_t)> read_field,
                                               std::string_view tag_key);
    [[nodiscard]] bool refuse_unknown_keys(const StructShape& shape, std::string_view tag_key);
    [[nodiscard]] bool read_array_fields(const StructShape& shape, FunctionRef<bool(std::size_t)> read_field,
                                         bool after_tag);
    [[nodiscard]] bool read_tag(const TaggedShape& shape, std::size_t& variant);
    [[nodiscard]] bool skip_null();
    // Null is none; anything else is read by the member `read_value`.
    template <typename Value, typename Read>
    [[nodiscard]] bool read_nullable(std::optional<Value>& out, Read read_value);
    template <typename Unsigned>
    [[nodiscard]] bool read_unsigned(Unsigned& out, std::string_view width);

    std::unique_ptr<Tokens> m_tokens;
};

// The record read from `text`, or the first refusal with where reading stopped.
template <typename Record>
[[nodiscard]] Result<Record, ReadError> read_json_text(std::string_view text) {
    RecordReader reader = RecordReader::from_text(text);
    Record record{};
    if (!read(reader, record) || !reader.finish()) return fail(std::move(reader).take_error());
    return record;
}

// The record read from an already parsed value, or the first refusal.
template <typename Record>
[[nodiscard]] Result<Record, ReadError> read_json_value(const nlohmann::json& value) {
    RecordReader reader = RecordReader::from_value(value);
    Record record{};
    if (!read(reader, record) || !reader.finish()) return fail(std::move(reader).take_error());
    return record;
}

}  // namespace wrenfold::common
