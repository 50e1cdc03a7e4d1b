#pragma once

// The one reader of JSON text that comes from outside the process: files on disk, lines of a
// child, hook input, command arguments. It builds the same value as nlohmann's own parser (the
// last of two equal keys wins, and an ordered value keeps the first one's place), but through
// nlohmann's SAX interface, so that what the library would accept silently can be refused or
// reported: a key given twice, a byte order mark, a value nested too deep.
//
// Always: the text is one JSON value with nothing after it but white space; empty text, comments
// and bytes that are not well-formed UTF-8 are malformed. A value nested deeper than the bound is
// refused as soon as its opening bracket is read, before any of it is built, and the reader
// itself never recurses, so a hostile text cannot exhaust the stack.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace wrenfold::common {

enum class JsonReadError {
    Malformed,  // not one JSON value, or more than one
    ByteOrderMark,  // a byte order mark that the caller refuses
    TooDeep,  // nested deeper than the caller's bound
    RepeatedKey,  // an object gives a key twice, and the caller refuses that
};

[[nodiscard]] std::string_view display_text(JsonReadError error);

// What becomes of a key that an object gives a second time.
enum class RepeatedKeys {
    Refuse,  // at any depth: `RepeatedKey`
    KeepLast,  // the last value wins, as in nlohmann's parser
    KeepLastAndReport,  // the last value wins, and each repetition is listed in the document
};

enum class ByteOrderMark {
    Refuse,  // `ByteOrderMark`
    Skip,  // as nlohmann's parser does
};

// nlohmann's parser takes a NUL byte outside a string as the end of the text (a C string's end)
// and never looks at what follows it.
enum class NulByte {
    Refuse,  // anywhere: `Malformed`
    EndsText,  // as nlohmann's parser does; a NUL inside a string is malformed all the same
};

// No bound on nesting. Every reader of outside input will take a finite bound; until then a
// caller without a bound of its own reads as nlohmann's parser does.
inline constexpr std::size_t unbounded_depth = std::numeric_limits<std::size_t>::max();

struct JsonReadOptions {
    RepeatedKeys repeated_keys = RepeatedKeys::Refuse;
    ByteOrderMark byte_order_mark = ByteOrderMark::Refuse;
    NulByte nul_byte = NulByte::Refuse;
    // The most arrays and objects a value may lie in, itself included: a scalar has depth 0,
    // `[]` and `{}` depth 1, `[{}]` depth 2.
    std::size_t max_depth = unbounded_depth;
};

// The one bound on nesting for text from outside the process. Nothing this system reads or
// writes nests deeper than a few tens of levels, while copying, comparing and writing a value
// recurse once per level; a deeper text is refused before it is built, so it cannot exhaust the
// stack later.
inline constexpr std::size_t max_outside_json_depth = 512;

// For the readers of outside input that keep nlohmann's leniency (the last of two equal keys
// wins, a byte order mark is skipped) but bound the nesting and take nothing after the value,
// not even what follows a NUL.
inline constexpr JsonReadOptions lenient_outside_options{
    .repeated_keys = RepeatedKeys::KeepLast,
    .byte_order_mark = ByteOrderMark::Skip,
    .nul_byte = NulByte::Refuse,
    .max_depth = max_outside_json_depth,
};

// Accepts exactly what nlohmann's parser accepts, for the readers that have not chosen their
// own rules.
inline constexpr JsonReadOptions library_parser_options{
    .repeated_keys = RepeatedKeys::KeepLast,
    .byte_order_mark = ByteOrderMark::Skip,
    .nul_byte = NulByte::EndsText,
    .max_depth = unbounded_depth,
};

// One repetition of a key: the key, and the depth of the object that repeats it (1 for the
// top-level object).
struct RepeatedKey {
    std::size_t depth = 0;
    std::string key;

    friend bool operator==(const RepeatedKey&, const RepeatedKey&) = default;
};

template <typename Json>
struct JsonDocument {
    Json value;
    // In the order the repetitions were read; filled only under `KeepLastAndReport`.
    std::vector<RepeatedKey> repeated_keys;
};

// The value of `text`; `Json` is `nlohmann::json` or `nlohmann::ordered_json`.
template <typename Json>
[[nodiscard]] Result<JsonDocument<Json>, JsonReadError> read_json_document(std::string_view text,
                                                                           const JsonReadOptions& options);

template <typename Json>
[[nodiscard]] Result<Json, JsonReadError> read_json(std::string_view text, const JsonReadOptions& options) {
    auto document = read_json_document<Json>(text, options);
    if (!document) return fail(document.error());
    return std::move(document->value);
}

extern template Result<JsonDocument<nlohmann::json>, JsonReadError> read_json_document<nlohmann::json>(
    std::string_view, const JsonReadOptions&);
extern template Result<JsonDocument<nlohmann::ordered_json>, JsonReadError> read_json_document<nlohmann::ordered_json>(
    std::string_view, const JsonReadOptions&);

}  // namespace wrenfold::common
