/*
 * Turns JSON into typed records by way of one flat list of tokens. A text goes through nlohmann's
 * SAX parser and an already parsed value through a recursive walk; both end in the same token
 * list, and the reading methods move a shared index along it. A syntax fault is stored beside the
 * tokens that precede it and is reported only when reading gets that far, so a wrong type earlier
 * in the text is named first. Reading methods return false on failure, and the first error is kept
 * with its position. After the last read, finish must be called, since it is what notices unread
 * tokens and a fault behind a whole value.
 */
#include "common/record_reader.h"

#include "common/json_text.h"
#include "common/utf8.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

namespace wrenfold::common {

// Not file-local: the reader's token list, which the header names, holds them.
namespace json_tokens {

// Stands both for a bracket that was never closed and for a fault without a place in the text.
inline constexpr std::size_t no_index = std::numeric_limits<std::size_t>::max();

// Readers of whole numbers have to accept Integer as well as Unsigned, because a parsed value may
// hold 5 as either.
enum class TokenKind : std::uint8_t {
    Null,
    Boolean,
    Integer,  // a negative integer, or any integer of an already parsed value
    Unsigned,
    Float,
    String,
    Key,
    BeginObject,
    EndObject,
    BeginArray,
    EndArray,
};

// The kind says which union member may be read. The text stays outside the union, so a token can
// be moved and copied by the default operations when the vector grows.
struct Token {
    TokenKind kind = TokenKind::Null;
    // Set for booleans and numbers alone; the other kinds leave it at the zero the constructor
    // writes.
    union {
        bool boolean;
        std::int64_t integer;
        std::uint64_t unsigned_number;
        double floating;
    };
    // read_string and read_any move a string's text out, so it is good for one reading. The text
    // of a key is left in place, because messages still quote it after the key was taken.
    std::string text;  // of a string or a key
    // The offset of the token's last byte in the text, for a refusal's position.
    std::size_t end = 0;
    // Of an opening bracket: the index of its closing token, or none when the input ended first.
    std::size_t close = no_index;

    // Lets emplace_back build a token from its kind; the value is then written through the
    // reference that emplace_back returns.
    explicit Token(TokenKind token_kind) : kind(token_kind), unsigned_number(0) {}
};

}  // namespace json_tokens

namespace {

using json_tokens::no_index;
using json_tokens::Token;
using json_tokens::TokenKind;

constexpr std::string_view recursion_limit_text = "recursion limit exceeded";

// Closing brackets do not count: they have no `close` index to jump to.
[[nodiscard]] bool is_container(const Token& token) {
    return token.kind == TokenKind::BeginObject || token.kind == TokenKind::BeginArray;
}

// How a refusal names the value it found.
std::string describe(const Token& token) {
    // Containers are described by an empty one of their kind, so the wording cannot depend on
    // their contents. A closing bracket is named as the container it ends, and a key as a string.
    switch (token.kind) {
        case TokenKind::Null: return describe_json_value(nullptr);
        case TokenKind::Boolean: return describe_json_value(token.boolean);
        case TokenKind::Integer: return describe_json_value(token.integer);
        case TokenKind::Unsigned: return describe_json_value(token.unsigned_number);
        case TokenKind::Float: return describe_json_value(token.floating);
        case TokenKind::String:
        case TokenKind::Key: return describe_json_value(token.text);
        case TokenKind::BeginArray:
        case TokenKind::EndArray: return describe_json_value(nlohmann::json::array());
        case TokenKind::BeginObject:
        case TokenKind::EndObject: return describe_json_value(nlohmann::json::object());
    }
    // Reached only by a kind outside the enumerators; the cases above cover each of them.
    return "value";
}

std::string invalid_type(const Token& token, std::string_view expectation) {
    return "invalid type: " + describe(token) + ", expected " + std::string(expectation);
}

// A text iterator that publishes how far nlohmann's lexer has read, so that each token can say
// where it ends.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // nlohmann works on its own copies of the iterators, so the position is published through a
    // pointer that the copies share. The begin and end iterators get the same pointer, and the end
    // does no harm because only an increment writes to it.
    CountingIterator(const char* position, const char** reached) : m_position(position), m_reached(reached) {}

    reference operator*() const { return *m_position; }
    // Once k bytes have been read, the shared pointer stands at the text's start plus k.
    CountingIterator& operator++() {
        *m_reached = ++m_position;
        return *this;
    }
    // Goes through the prefix form so that this step is published too.
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    friend bool operator==(const CountingIterator& left, const CountingIterator& right) {
        return left.m_position == right.m_position;
    }

private:
    const char* m_position;
    const char** m_reached;
};

// nlohmann's message without its own prefix and position: "syntax error while parsing value -
// invalid literal; last read: 'tru'". What it quotes of the text is made well-formed UTF-8.
std::string syntax_error_words(const std::string& what) {
    std::string_view words = what;
    if (const auto at = words.find("parse error"); at != std::string_view::npos) {
        words.remove_prefix(at);
        if (const auto colon = words.find(": "); colon != std::string_view::npos) words.remove_prefix(colon + 2);
    } else if (words.starts_with("[json.exception.")) {
        if (const auto bracket = words.find("] "); bracket != std::string_view::npos) words.remove_prefix(bracket + 2);
    }
    return lossy_utf8(words);
}

}  // namespace

// `index` may go back when a container is read a second time, while `reached` normally only grows.
// Errors take their position from `reached`, not from `index`.
struct RecordReader::Tokens {
    // Filled before the reader is handed out and neither grown nor shrunk while reading, so the
    // pointers that take and peek return stay valid across further reads.
    std::vector<Token> tokens;
    // A view, not a copy: the caller's text has to outlive the reader, because positions are
    // worked out from it when an error occurs.
    std::string_view text;
    bool from_text = false;
    // What ended the tokens before a whole value: a syntax error, the recursion limit, or what
    // follows the value.
    std::optional<std::string> fault;
    std::size_t fault_offset = no_index;

    std::size_t index = 0;  // the next token to read
    std::size_t reached = 0;  // how many tokens reading has gone through
    // The first failure. Later ones do not replace it, so a caller may return false through
    // several levels without losing the cause.
    std::optional<ReadError> error;

    // Turns a byte offset into a line and a column, both counted from 1, with columns in bytes. In
    // "[1,\n  x]" the x has offset 6: one newline stands before it, so the line is 2, and that
    // newline is at offset 3, so the column is 6 - 3 = 3.
    [[nodiscard]] std::optional<TextPosition> position_at(std::size_t offset) const {
        // A parsed value has no text to point into, so its errors carry no position.
        if (!from_text) return std::nullopt;
        if (offset == no_index) return TextPosition{1, 0};
        // Keeps the offset on a byte of the text; the test for an empty text stops size() - 1 from
        // wrapping around.
        offset = std::min(offset, text.size() == 0 ? 0 : text.size() - 1);
        const std::string_view before = text.substr(0, offset);
        const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
        const std::size_t line_start = before.rfind('\n');
        const std::size_t column = line_start == std::string_view::npos ? offset + 1 : offset - line_start;
        return TextPosition{line, column};
    }

    // Places the error at the last byte of the furthest token gone through, so a caller takes the
    // token first and complains about it afterwards. It returns false so that callers can write
    // `return fail(...)`.
    bool fail(std::string message) {
        if (!error) {
            const std::size_t offset = reached == 0 ? no_index : tokens[reached - 1].end;
            error = ReadError(std::move(message), position_at(offset));
        }
        return false;
    }

    // Used wherever the tokens run out. The message is the stored fault, or the end-of-input
    // wording when none was stored, and the position is the fault's own rather than the last
    // token's.
    bool fail_at_fault() {
        if (!error) {
            error = ReadError(fault.value_or("EOF while parsing a value"), position_at(fault_offset));
        }
        return false;
    }

    // Only raises the mark, so rereading earlier tokens does not move it back.
    void reach(std::size_t count) { reached = std::max(reached, count); }

    // The next token, or null when the input ended before it (reading has then failed).
    Token* take() {
        if (index >= tokens.size()) {
            fail_at_fault();
            return nullptr;
        }
        // Marked before the token is returned, so a failure about this token is placed at its end.
        reach(index + 1);
        return &tokens[index++];
    }

    // Changes nothing and reports nothing. On null the caller decides whether the end of the
    // tokens is a failure.
    [[nodiscard]] const Token* peek() const { return index < tokens.size() ? &tokens[index] : nullptr; }

    // Past the next value, whatever it holds.
    bool skip_value() {
        // Must be called where a value starts. A container is passed in one jump, without visiting
        // its contents.
        Token* token = take();
        if (token == nullptr) return false;
        if (!is_container(*token)) return true;
        // The input ended inside this container. Every token then counts as gone through, and the
        // stored fault is what gets reported.
        if (token->close == no_index) {
            index = tokens.size();
            reach(index);
            return fail_at_fault();
        }
        // For `[1,2]` the tokens are 0 to 3 and `close` is 3, so reading goes on at 4.
        index = token->close + 1;
        reach(index);
        return true;
    }
};

namespace {

// The tokens of a text, from nlohmann's SAX events.
class TextTokenizer {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    // The last argument is a reference to the caller's pointer, so each event sees the newest
    // position that CountingIterator wrote. The pointer and the token vector must outlive the
    // tokenizer.
    TextTokenizer(std::vector<Token>& tokens, std::string_view text, const char* const& reached)
        : m_tokens(tokens), m_text(text), m_reached(reached) {}

    // As with the other events, returning true tells nlohmann to go on and false makes it stop.
    bool null() {
        push(TokenKind::Null);
        return true;
    }
    bool boolean(bool value) {
        push(TokenKind::Boolean).boolean = value;
        return true;
    }
    bool number_integer(number_integer_t value) {
        push_number(TokenKind::Integer).integer = value;
        return true;
    }
    bool number_unsigned(number_unsigned_t value) {
        push_number(TokenKind::Unsigned).unsigned_number = value;
        return true;
    }
    // nlohmann also reports an integer too large for 64 bits here, as a float, so an unsigned read
    // refuses it by type rather than by range.
    bool number_float(number_float_t value, const string_t& /*text*/) {
        push_number(TokenKind::Float).floating = value;
        return true;
    }
    // nlohmann hands over its own buffer by a mutable reference, so the text can be moved instead
    // of copied.
    bool string(string_t& value) {
        push(TokenKind::String).text = std::move(value);
        return true;
    }
    bool key(string_t& value) {
        push(TokenKind::Key).text = std::move(value);
        return true;
    }
    bool binary(binary_t& /*value*/) { return false; }  // text never holds one

    bool start_object(std::size_t /*size*/) { return open(TokenKind::BeginObject); }
    bool start_array(std::size_t /*size*/) { return open(TokenKind::BeginArray); }
    bool end_object() { return close(TokenKind::EndObject); }
    bool end_array() { return close(TokenKind::EndArray); }

    template <typename Exception>
    bool parse_error(std::size_t position, const std::string& /*last_token*/, const Exception& error) {
        // The first fault stands, and its offset is set together with it.
        if (!m_fault) {
            m_fault = syntax_error_words(error.what());
            // `position` counts what the lexer read, the offending byte or the end included.
            m_fault_offset = position == 0 || m_text.empty() ? no_index : std::min(position, m_text.size()) - 1;
        }
        return false;
    }

    // Mutable, because from_text stores a caught exception here and then moves the fault out.
    [[nodiscard]] std::optional<std::string>& fault() { return m_fault; }
    [[nodiscard]] std::size_t fault_offset() const { return m_fault_offset; }

private:
    // Counts the bytes handed to the lexer, including one it may have read ahead.
    [[nodiscard]] std::size_t read_so_far() const { return static_cast<std::size_t>(m_reached - m_text.data()); }

    // Right for tokens whose last byte is also the last byte read: strings, keys, brackets and
    // literals. The reference is valid only until the next token is added.
    Token& push(TokenKind kind) {
        Token& token = m_tokens.emplace_back(kind);
        const std::size_t read = read_so_far();
        token.end = read == 0 ? 0 : read - 1;
        return token;
    }

    // The lexer reads one byte past a number unless the number ends the text.
    Token& push_number(TokenKind kind) {
        Token& token = push(kind);
        const std::size_t read = read_so_far();
        // A JSON number ends in a digit, so any other last byte belongs to what follows. In `[12,`
        // four bytes have been read and the last is the comma, so the end goes back from 3 to 2,
        // the digit 2.
        const bool looked_past = read > 0 && !(m_text[read - 1] >= '0' && m_text[read - 1] <= '9');
        if (looked_past && token.end > 0) --token.end;
        return token;
    }

    bool open(TokenKind kind) {
        // The stack holds the containers already open, so max_read_depth of them may nest and the
        // next one is refused. nlohmann stops on false without calling parse_error, so the fault
        // has to be stored here.
        if (m_open.size() >= max_read_depth) {
            m_fault = std::string(recursion_limit_text);
            const std::size_t read = read_so_far();
            m_fault_offset = read == 0 ? no_index : read - 1;
            return false;
        }
        // Taken before the push, so the size is the index the bracket itself is about to get.
        m_open.push_back(m_tokens.size());
        push(kind);
        return true;
    }

    bool close(TokenKind kind) {
        // Again the size before the push is the index of the closing token. The stack cannot be
        // empty, because nlohmann ends only a container it has started.
        m_tokens[m_open.back()].close = m_tokens.size();
        m_open.pop_back();
        push(kind);
        return true;
    }

    std::vector<Token>& m_tokens;
    std::string_view m_text;
    const char* const& m_reached;
    // Token indices of the brackets still open, innermost last. Those left here when parsing stops
    // keep `close` at no_index, which is how readers notice a cut-off container.
    std::vector<std::size_t> m_open;
    std::optional<std::string> m_fault;
    std::size_t m_fault_offset = no_index;
};

// The tokens of an already parsed value. The walk stops at the recursion limit, so it recurses
// at most that deep.
bool walk(const nlohmann::json& value, std::size_t depth, std::vector<Token>& tokens,
          std::optional<std::string>& fault) {
    using Type = nlohmann::json::value_t;
    // Tokens made here keep `end` at 0, which is harmless because a reader of a parsed value gives
    // no positions.
    switch (value.type()) {
        case Type::null: tokens.emplace_back(TokenKind::Null); return true;
        case Type::boolean: tokens.emplace_back(TokenKind::Boolean).boolean = value.get<bool>(); return true;
        case Type::number_integer:
            tokens.emplace_back(TokenKind::Integer).integer = value.get<std::int64_t>();
            return true;
        case Type::number_unsigned:
            tokens.emplace_back(TokenKind::Unsigned).unsigned_number = value.get<std::uint64_t>();
            return true;
        case Type::number_float: tokens.emplace_back(TokenKind::Float).floating = value.get<double>(); return true;
        case Type::string:
            // Copied, since the value is const and belongs to the caller.
            tokens.emplace_back(TokenKind::String).text = value.get_ref<const std::string&>();
            return true;
        case Type::object:
        case Type::array: {
            // `depth` is the number of containers around this one, so the limit falls at the same
            // nesting as it does for text.
            if (depth >= max_read_depth) {
                fault = std::string(recursion_limit_text);
                return false;
            }
            const bool object = value.is_object();
            // An index rather than a reference: the tokens added for the contents may move the
            // vector's storage.
            const std::size_t open = tokens.size();
            tokens.emplace_back(object ? TokenKind::BeginObject : TokenKind::BeginArray);
            if (object) {
                // nlohmann keeps an object's members sorted by key, so fields arrive in that order
                // and not in the order in which they were written.
                for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
                    tokens.emplace_back(TokenKind::Key).text = key;
                    // Leaves at once, so the enclosing brackets stay without a `close`, just as in
                    // a text that breaks off.
                    if (!walk(member, depth + 1, tokens, fault)) return false;
                }
            } else {
                for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) {
                    if (!walk(element, depth + 1, tokens, fault)) return false;
                }
            }
            tokens[open].close = tokens.size();
            tokens.emplace_back(object ? TokenKind::EndObject : TokenKind::EndArray);
            return true;
        }
        case Type::binary:
        case Type::discarded: break;
    }
    // Binary and discarded values have no JSON text form. Tokens made before this one are kept, so
    // an earlier mismatch is still reported first.
    fault = "invalid type: " + describe_json_value(value) + ", expected a JSON value";
    return false;
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string invalid_length(std::size_t given, const StructShape& shape) {
    // A shape with two fields given three values yields "invalid length 3, expected ... with 2
    // elements"; only a count of one takes the singular.
    const std::size_t count = shape.fields.size();
    return "invalid length " + std::to_string(given) + ", expected " + std::string(shape.description) + " with " +
           std::to_string(count) + (count == 1 ? " element" : " elements");
}

std::optional<std::size_t> index_of(std::span<const std::string_view> names, std::string_view name) {
    // The position found is the variant's number for the caller, so the order of the names
    // matters. Should a name occur twice, the first one wins.
    for (std::size_t index = 0; index < names.size(); ++index) {
        if (names[index] == name) return index;
    }
    return std::nullopt;
}

// Unit enums pass the list style of their shape, while tags rely on the default.
std::string unknown_variant(std::string_view given, std::span<const std::string_view> names,
                            NameList list = NameList::Natural) {
    return "unknown variant `" + std::string(given) + "`, expected " + expected_names(names, list);
}

// Fields of one record are few; a bit each says which were read.
constexpr std::size_t max_fields = 64;

std::optional<std::size_t> field_of(const StructShape& shape, std::string_view key) {
    // Reading by key covers at most max_fields fields, because the bit set and the position array
    // have no room for more.
    const std::size_t count = std::min(shape.fields.size(), max_fields);
    for (std::size_t field = 0; field < count; ++field) {
        if (shape.fields[field].key == key) return field;
    }
    return std::nullopt;
}

std::string unknown_field(std::string_view given, const StructShape& shape) {
    std::string text = "unknown field `" + std::string(given) + "`, ";
    // Handled here because expected_names would speak of variants for an empty list.
    if (shape.fields.empty()) return text + "there are no fields";
    // The names sit inside the field entries, so they are gathered into one contiguous run for
    // expected_names. They are views into the shape, not copies.
    std::vector<std::string_view> keys;
    keys.reserve(shape.fields.size());
    for (const auto& field : shape.fields) keys.push_back(field.key);
    return text + "expected " + expected_names(keys, shape.rules.unknown_key_list);
}

}  // namespace

std::string ReadError::display_text() const {
    if (!m_position) return m_message;
    return m_message + " at line " + std::to_string(m_position->line) + " column " + std::to_string(m_position->column);
}

std::string expected_names(std::span<const std::string_view> names, NameList list) {
    const auto quoted = backquoted;
    if (names.empty()) return "no variants";
    if (names.size() == 1) return quoted(names[0]);
    // Two names give "`a` or `b`" in the natural style and "one of `a`, `b`" otherwise; three or
    // more take the "one of" form in either style.
    if (names.size() == 2 && list == NameList::Natural) return quoted(names[0]) + " or " + quoted(names[1]);
    std::string text = "one of ";
    for (std::size_t index = 0; index < names.size(); ++index) {
        if (index > 0) text += ", ";
        text += quoted(names[index]);
    }
    return text;
}

// This constructor and the defaulted members below have to be defined after Tokens is complete,
// because the unique_ptr needs the full type to destroy it.
RecordReader::RecordReader(std::unique_ptr<Tokens> tokens) : m_tokens(std::move(tokens)) {}
// The moved-from reader is left without tokens and must not be read from again.
RecordReader::RecordReader(RecordReader&&) noexcept = default;
RecordReader& RecordReader::operator=(RecordReader&&) noexcept = default;
RecordReader::~RecordReader() = default;

// Does not fail on bad text: the fault is stored, and the reads or finish bring it out.
RecordReader RecordReader::from_text(std::string_view text) {
    auto tokens = std::make_unique<Tokens>();
    tokens->text = text;
    tokens->from_text = true;
    // About one token for every eight bytes of a typical record's text.
    tokens->tokens.reserve(text.size() / 8 + 4);
    // Starts at the first byte, so the tokenizer counts zero bytes read until the lexer advances.
    const char* reached = text.data();
    TextTokenizer tokenizer(tokens->tokens, text, reached);
    try {
        // The result is ignored because the tokenizer already holds the fault. Strict parsing
        // makes anything behind the value a fault as well, while the value's own tokens remain
        // readable.
        nlohmann::json::sax_parse(CountingIterator(text.data(), &reached),
                                  CountingIterator(text.data() + text.size(), &reached), &tokenizer,
                                  nlohmann::json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception& error) {
        if (!tokenizer.fault()) tokenizer.fault() = syntax_error_words(error.what());
    }
    tokens->fault = std::move(tokenizer.fault());
    tokens->fault_offset = tokenizer.fault_offset();
    return RecordReader(std::move(tokens));
}

// The tokens hold copies of the strings and numbers, so the value need not outlive this call.
RecordReader RecordReader::from_value(const nlohmann::json& value) {
    auto tokens = std::make_unique<Tokens>();
    walk(value, 0, tokens->tokens, tokens->fault);
    return RecordReader(std::move(tokens));
}

bool RecordReader::fail(std::string message) { return m_tokens->fail(std::move(message)); }

// Also false when the tokens have run out; the read that follows then reports why.
bool RecordReader::next_is_null() const {
    const Token* token = m_tokens->peek();
    return token != nullptr && token->kind == TokenKind::Null;
}

// Takes the next token without looking at its kind, so next_is_null has to be asked first.
bool RecordReader::skip_null() { return m_tokens->take() != nullptr; }

// Looks ahead without taking anything. The answer is empty at the end of the tokens and where no
// value starts, that is at a key or a closing bracket.
std::optional<ValueKind> RecordReader::next_kind() const {
    const Token* token = m_tokens->peek();
    if (token == nullptr) return std::nullopt;
    switch (token->kind) {
        case TokenKind::Null: return ValueKind::Null;
        case TokenKind::Boolean: return ValueKind::Boolean;
        case TokenKind::Integer:
        case TokenKind::Unsigned: return ValueKind::Integer;
        case TokenKind::Float: return ValueKind::Float;
        case TokenKind::String: return ValueKind::String;
        case TokenKind::BeginArray: return ValueKind::Array;
        case TokenKind::BeginObject: return ValueKind::Object;
        case TokenKind::Key:
        case TokenKind::EndObject:
        case TokenKind::EndArray: break;
    }
    return std::nullopt;
}

bool RecordReader::skip() { return m_tokens->skip_value(); }

bool RecordReader::finish() {
    // The order matters: an earlier error stays the answer, and tokens left unread come before a
    // fault that lies behind them.
    if (m_tokens->error) return false;
    if (m_tokens->index < m_tokens->tokens.size()) return fail("trailing characters");
    // For the text `1 2` the value 1 reads without trouble, and the fault about the second number
    // comes to light only here.
    if (m_tokens->fault) return m_tokens->fail_at_fault();
    return true;
}

// Gives a default error when nothing failed, so it is meant for use after a read or finish has
// returned false.
ReadError RecordReader::take_error() && { return m_tokens->error.value_or(ReadError()); }

bool RecordReader::read_string(std::string& out) {
    Token* token = m_tokens->take();
    if (token == nullptr) return false;
    if (token->kind != TokenKind::String) return fail(invalid_type(*token, "a string"));
    // Each token is read once, so its text can move into the record.
    out = std::move(token->text);
    return true;
}

template <typename Value, typename Read>
bool RecordReader::read_nullable(std::optional<Value>& out, Read read_value) {
    // A null empties the optional. Anything else goes to the given reader, which reports wrong
    // types in its own words.
    if (next_is_null()) {
        out.reset();
        return skip_null();
    }
    // Read into a separate value, so a failed read leaves `out` as it was.
    Value value{};
    if (!(this->*read_value)(value)) return false;
    out = std::move(value);
    return true;
}

bool RecordReader::read_optional_string(std::optional<std::string>& out) {
    return read_nullable(out, &RecordReader::read_string);
}

bool RecordReader::read_boolean(bool& out) {
    Token* token = m_tokens->take();
    if (token == nullptr) return false;
    if (token->kind != TokenKind::Boolean) return fail(invalid_type(*token, "a boolean"));
    out = token->boolean;
    return true;
}

template <typename Unsigned>
bool RecordReader::read_unsigned(Unsigned& out, std::string_view width) {
    Token* token = m_tokens->take();
    if (token == nullptr) return false;
    // A whole number out of range is an invalid value, and anything else is an invalid type. For a
    // u8, 300 and -1 are invalid values, while 1.0 is an invalid type because it arrives as a
    // float.
    constexpr auto most = std::numeric_limits<Unsigned>::max();
    if (token->kind == TokenKind::Unsigned && token->unsigned_number <= most) {
        out = static_cast<Unsigned>(token->unsigned_number);
        return true;
    }
    // The sign is tested before the cast; otherwise -1 would turn into the largest 64-bit number
    // and pass as a u64.
    if (token->kind == TokenKind::Integer && token->integer >= 0 &&
        static_cast<std::uint64_t>(token->integer) <= most) {
        out = static_cast<Unsigned>(token->integer);
        return true;
    }
    if (token->kind == TokenKind::Unsigned || token->kind == TokenKind::Integer) {
        return fail("invalid value: " + describe(*token) + ", expected " + std::string(width));
    }
    return fail(invalid_type(*token, width));
}

bool RecordReader::read_u8(std::uint8_t& out) { return read_unsigned(out, "u8"); }
bool RecordReader::read_u16(std::uint16_t& out) { return read_unsigned(out, "u16"); }
bool RecordReader::read_u32(std::uint32_t& out) { return read_unsigned(out, "u32"); }
bool RecordReader::read_u64(std::uint64_t& out) { return read_unsigned(out, "u64"); }

bool RecordReader::read_optional_u64(std::optional<std::uint64_t>& out) {
    return read_nullable(out, &RecordReader::read_u64);
}

// read_element must go past exactly one value or return false. If it took nothing and returned
// true, the loop would not end.
bool RecordReader::read_elements(std::string_view expectation, FunctionRef<bool()> read_element) {
    Token* open = m_tokens->take();
    if (open == nullptr) return false;
    if (open->kind != TokenKind::BeginArray) return fail(invalid_type(*open, expectation));
    while (true) {
        const Token* next = m_tokens->peek();
        // No closing bracket was seen, so the input broke off inside the array.
        if (next == nullptr) return m_tokens->fail_at_fault();
        if (next->kind == TokenKind::EndArray) return m_tokens->take() != nullptr;
        if (!read_element()) return false;
    }
}

bool RecordReader::read_string_list(std::vector<std::string>& out) {
    return read_elements("a sequence", [&] {
        std::string text;
        if (!read_string(text)) return false;
        // Appends without clearing, so `out` keeps what it held before, and after a failure also
        // the elements read up to then.
        out.push_back(std::move(text));
        return true;
    });
}

bool RecordReader::read_string_set(std::set<std::string>& out) {
    return read_elements("a sequence", [&] {
        std::string text;
        if (!read_string(text)) return false;
        // Repeated strings fall together without an error.
        out.insert(std::move(text));
        return true;
    });
}

bool RecordReader::read_string_map(std::map<std::string, std::string>& out, std::string_view expectation) {
    Token* open = m_tokens->take();
    if (open == nullptr) return false;
    if (open->kind != TokenKind::BeginObject) return fail(invalid_type(*open, expectation));
    while (true) {
        // Inside an object the next token is either a key or the closing bracket, so no separate
        // look ahead is needed.
        Token* key = m_tokens->take();
        if (key == nullptr) return false;
        if (key->kind == TokenKind::EndObject) return true;
        std::string text;
        if (!read_string(text)) return false;
        // The last of several equal keys wins: `{"a":"x","a":"y"}` gives y.
        out.insert_or_assign(key->text, std::move(text));
    }
}

bool RecordReader::read_any(nlohmann::json& out) {
    // Built without recursion, as nlohmann's own parser builds a value.
    std::vector<nlohmann::json*> open;
    // The place for the next value of the innermost object. It is set by each key and used by the
    // value right after it, so it need not be restored when a nested container closes.
    nlohmann::json* member = nullptr;
    // Where the next value goes: the result itself, a new element at the end of the innermost
    // array, or the member just named. An array grows only while it is innermost, so pointers in
    // `open` to containers inside it are never left dangling by its growth.
    const auto slot = [&]() -> nlohmann::json& {
        if (open.empty()) return out;
        nlohmann::json& parent = *open.back();
        if (parent.is_array()) return parent.emplace_back();
        return *member;
    };
    // A plain value leaves `open` empty and ends after one turn; a container goes on until its own
    // bracket closes. On failure `out` may hold a part of the value.
    do {
        Token* token = m_tokens->take();
        if (token == nullptr) return false;
        switch (token->kind) {
            case TokenKind::Null: slot() = nullptr; break;
            case TokenKind::Boolean: slot() = token->boolean; break;
            case TokenKind::Integer: slot() = token->integer; break;
            case TokenKind::Unsigned: slot() = token->unsigned_number; break;
            case TokenKind::Float: slot() = token->floating; break;
            case TokenKind::String: slot() = std::move(token->text); break;
            // A repeated key finds the existing member, so its later value replaces the earlier
            // one.
            case TokenKind::Key: member = &(*open.back())[token->text]; break;
            case TokenKind::BeginObject: {
                nlohmann::json& object = slot();
                object = nlohmann::json::object();
                open.push_back(&object);
                break;
            }
            case TokenKind::BeginArray: {
                nlohmann::json& array = slot();
                array = nlohmann::json::array();
                open.push_back(&array);
                break;
            }
            // Relies on reading having started at a value, so that an opening bracket was pushed
            // for this one.
            case TokenKind::EndObject:
            case TokenKind::EndArray: open.pop_back(); break;
        }
    } while (!open.empty());
    return true;
}

bool RecordReader::read_optional_any(std::optional<nlohmann::json>& out) {
    // A null gives an empty optional here, not an optional that holds a JSON null.
    return read_nullable(out, &RecordReader::read_any);
}

bool RecordReader::read_unit_enum(const UnitEnumShape& shape, std::size_t& index) {
    Token* token = m_tokens->take();
    if (token == nullptr) return false;
    // Sets `index` only when the name is known.
    const auto named = [&](const std::string& name) {
        const auto found = index_of(shape.names, name);
        if (!found) return fail(unknown_variant(name, shape.names, shape.list));
        index = *found;
        return true;
    };
    if (token->kind == TokenKind::String) return named(token->text);
    if (token->kind != TokenKind::BeginObject || shape.keyed_form == KeyedForm::Refused) {
        return fail(invalid_type(*token, shape.description));
    }
    // This form is judged in one look before anything inside is taken. Every deviation, such as a
    // second key, is an invalid type placed at the opening bracket.
    if (shape.keyed_form == KeyedForm::AsAWhole) {
        const auto& tokens = m_tokens->tokens;
        // For `{"a":null}` at the start of the tokens, `at` is 1: the key is 1, the null 2, the
        // closing bracket 3, and reading goes on at `at` + 3 = 4.
        const std::size_t at = m_tokens->index;
        const bool one_unit_key = at + 2 < tokens.size() && tokens[at].kind == TokenKind::Key &&
                                  tokens[at + 1].kind == TokenKind::Null && tokens[at + 2].kind == TokenKind::EndObject;
        if (!one_unit_key) return fail(invalid_type(*token, shape.description));
        m_tokens->index = at + 3;
        // An unknown name is therefore placed at the closing bracket and not at the key.
        m_tokens->reach(m_tokens->index);
        return named(tokens[at].text);
    }
    // The form {"name": null}.
    const std::string single_key = "invalid value: map, expected map with a single key";
    Token* key = m_tokens->take();
    if (key == nullptr) return false;
    if (key->kind == TokenKind::EndObject) return fail(single_key);
    // The name is checked before its value, so an unknown name is reported even when the value is
    // wrong too.
    if (!named(key->text)) return false;
    Token* value = m_tokens->take();
    if (value == nullptr) return false;
    if (value->kind != TokenKind::Null) return fail(invalid_type(*value, "unit variant"));
    Token* end = m_tokens->take();
    if (end == nullptr) return false;
    // Anything but the closing bracket here is a second key.
    if (end->kind != TokenKind::EndObject) return fail(single_key);
    return true;
}

// read_field receives a position in shape.fields and has to read exactly the value that stands
// next. It is not called for absent fields, so their targets keep what they held.
bool RecordReader::read_struct(const StructShape& shape, FunctionRef<bool(std::size_t)> read_field) {
    Token* open = m_tokens->take();
    if (open == nullptr) return false;
    // The empty key says that there is no tag to pass over.
    if (open->kind == TokenKind::BeginObject) return read_object_fields(shape, read_field, {});
    if (open->kind == TokenKind::BeginArray && shape.rules.forms == RecordForms::ObjectOrArray) {
        return read_array_fields(shape, read_field, false);
    }
    return fail(invalid_type(*open, shape.description));
}

bool RecordReader::read_object_fields(const StructShape& shape, FunctionRef<bool(std::size_t)> read_field,
                                      std::string_view tag_key) {
    if (shape.rules.order == FieldOrder::AsDeclared) return read_fields_as_declared(shape, read_field, tag_key);
    // An extra pass over the keys, so that an unknown key is reported ahead of a wrong value that
    // stands before it.
    if (shape.rules.unknown_keys == UnknownKeys::RefuseFirst && !refuse_unknown_keys(shape, tag_key)) return false;
    std::uint64_t seen = 0;
    const std::size_t count = std::min(shape.fields.size(), max_fields);
    while (true) {
        Token* key = m_tokens->take();
        if (key == nullptr) return false;
        if (key->kind == TokenKind::EndObject) break;
        // A union's tag was read before its fields.
        if (!tag_key.empty() && key->text == tag_key) {
            if (!m_tokens->skip_value()) return false;
            continue;
        }
        std::size_t field = 0;
        while (field < count && shape.fields[field].key != key->text) ++field;
        // No field has this key. The rule decides between refusing it and passing over its value.
        if (field == count) {
            if (shape.rules.unknown_keys == UnknownKeys::RefuseWhereMet) return fail(unknown_field(key->text, shape));
            if (!m_tokens->skip_value()) return false;
            continue;
        }
        // Field 3 has the bit 1 << 3 = 8. The one has to be 64 bits wide, as the shift can go up
        // to 63.
        const std::uint64_t bit = std::uint64_t{1} << field;
        // By now read_field has already stored the first value; the caller has to drop the record
        // on failure.
        if ((seen & bit) != 0) return fail("duplicate field `" + key->text + "`");
        seen |= bit;
        if (!read_field(field)) return false;
    }
    // Checked once the object is closed, so the error stands at the closing bracket and names the
    // first missing field in declared order.
    for (std::size_t field = 0; field < count; ++field) {
        if (shape.fields[field].presence == Presence::Required && (seen & (std::uint64_t{1} << field)) == 0) {
            return fail(missing_field(shape.fields[field].key));
        }
    }
    return true;
}

bool RecordReader::refuse_unknown_keys(const StructShape& shape, std::string_view tag_key) {
    // Gone through once for the keys alone; reading then starts again after the opening bracket.
    const std::size_t first = m_tokens->index;
    // Kept and put back together with the index; otherwise an error in a value would be placed at
    // the end of the object instead of where it occurred.
    const std::size_t reached = m_tokens->reached;
    while (true) {
        Token* key = m_tokens->take();
        if (key == nullptr) return false;
        if (key->kind == TokenKind::EndObject) break;
        if ((tag_key.empty() || key->text != tag_key) && !field_of(shape, key->text)) {
            return fail(unknown_field(key->text, shape));
        }
        // A container that the input cuts off fails here, so such a fault comes before a wrong
        // type in the values.
        if (!m_tokens->skip_value()) return false;
    }
    m_tokens->index = first;
    m_tokens->reached = reached;
    return true;
}

bool RecordReader::read_fields_as_declared(const StructShape& shape, FunctionRef<bool(std::size_t)> read_field,
                                           std::string_view tag_key) {
    // Where each field's value stands, found in one pass over the keys; the values are then read
    // in the fields' order.
    std::array<std::size_t, max_fields> value_at{};
    // Marks a field whose key has not been met; the same mark later tells absent fields and
    // duplicates apart.
    value_at.fill(no_index);
    while (true) {
        Token* key = m_tokens->take();
        if (key == nullptr) return false;
        if (key->kind == TokenKind::EndObject) break;
        const auto field = field_of(shape, key->text);
        // Both refusing rules act alike here, because this pass is over before the first value is
        // read.
        if (!field && (tag_key.empty() || key->text != tag_key) && shape.rules.unknown_keys != UnknownKeys::Skip) {
            return fail(unknown_field(key->text, shape));
        }
        if (field) {
            if (value_at[*field] != no_index) return fail("duplicate field `" + key->text + "`");
            // The key has just been taken, so the index stands on its value. For fields a and b
            // and the object `{"b":1,"a":2}` the values are tokens 2 and 4, so value_at becomes
            // {4, 2}.
            value_at[*field] = m_tokens->index;
        }
        if (!m_tokens->skip_value()) return false;
    }
    // The place behind the closing bracket, to which reading returns after jumping between the
    // values.
    const std::size_t after = m_tokens->index;
    const std::size_t count = std::min(shape.fields.size(), max_fields);
    for (std::size_t field = 0; field < count; ++field) {
        if (value_at[field] == no_index) {
            // Missing fields and wrong values are found in the same declared order: a wrong first
            // field is reported before a missing second one.
            if (shape.fields[field].presence == Presence::Required) return fail(missing_field(shape.fields[field].key));
            continue;
        }
        // `reached` already covers the whole object, so errors in these values are placed at its
        // closing bracket.
        m_tokens->index = value_at[field];
        if (!read_field(field)) return false;
    }
    m_tokens->index = after;
    return true;
}

bool RecordReader::read_array_fields(const StructShape& shape, FunctionRef<bool(std::size_t)> read_field,
                                     bool after_tag) {
    // After a tag, the caller has gone back to the first element, which is the tag itself. It is
    // passed over here and does not count towards the length.
    if (after_tag && !m_tokens->skip_value()) return false;
    const std::size_t count = shape.fields.size();
    // Too many values never fit, and too few fit only when none of the fields left over is
    // required. With three fields, the last one optional and the others required, two values fit
    // but one does not.
    const auto length_fits = [&](std::size_t given) {
        if (given > count) return false;
        for (std::size_t field = given; field < count; ++field) {
            if (shape.fields[field].presence == Presence::Required) return false;
        }
        return true;
    };
    // Counts first, so a wrong length is reported ahead of a wrong value.
    if (shape.rules.array_length == ArrayLength::BeforeValues) {
        const std::size_t first = m_tokens->index;
        std::size_t values = 0;
        while (true) {
            const Token* next = m_tokens->peek();
            if (next == nullptr) return m_tokens->fail_at_fault();
            if (next->kind == TokenKind::EndArray) break;
            if (!m_tokens->skip_value()) return false;
            ++values;
        }
        if (!length_fits(values)) return fail(invalid_length(values, shape));
        // Only the index goes back. `reached` stays at the last value, so errors in earlier values
        // are placed there.
        m_tokens->index = first;
    }
    std::size_t given = 0;
    while (true) {
        const Token* next = m_tokens->peek();
        // As in read_elements, the end of the tokens here means an unclosed array.
        if (next == nullptr) return m_tokens->fail_at_fault();
        if (next->kind == TokenKind::EndArray) {
            m_tokens->take();
            break;
        }
        // Values past the last field are counted for the refusal.
        if (given < count ? !read_field(given) : !m_tokens->skip_value()) return false;
        ++given;
    }
    if (!length_fits(given)) return fail(invalid_length(given, shape));
    return true;
}

bool RecordReader::read_tag(const TaggedShape& shape, std::size_t& variant) {
    Token* token = m_tokens->take();
    if (token == nullptr) return false;
    if (token->kind == TokenKind::String) {
        const auto found = index_of(shape.names, token->text);
        if (!found) return fail(unknown_variant(token->text, shape.names));
        variant = *found;
        return true;
    }
    // A float counts as a number too, so that where an index is allowed it is refused as a bad
    // index and not as a bad type.
    const bool number = token->kind == TokenKind::Unsigned || token->kind == TokenKind::Integer ||
                        token->kind == TokenKind::Float;
    if (shape.forms == TagForms::NameOrIndex && number) {
        const std::size_t count = shape.names.size();
        // With three names, 2 chooses the last one and 3 is refused with "expected variant index 0
        // <= i < 3".
        if (token->kind == TokenKind::Unsigned && token->unsigned_number < count) {
            variant = static_cast<std::size_t>(token->unsigned_number);
            return true;
        }
        if (token->kind == TokenKind::Integer && token->integer >= 0 &&
            static_cast<std::uint64_t>(token->integer) < count) {
            variant = static_cast<std::size_t>(token->integer);
            return true;
        }
        return fail("invalid value: " + describe(*token) + ", expected variant index 0 <= i < " +
                    std::to_string(count));
    }
    return fail(invalid_type(*token, "variant identifier"));
}

// Reads in two rounds: the tag first, then, from `first` again, the fields of the shape that
// `choose` returns for it.
bool RecordReader::read_tagged(const TaggedShape& shape, FunctionRef<const StructShape*(std::size_t)> choose,
                               FunctionRef<bool(std::size_t)> read_field) {
    Token* open = m_tokens->take();
    if (open == nullptr) return false;
    const std::size_t first = m_tokens->index;
    const std::string missing_tag = missing_field(shape.tag_key);
    std::optional<std::size_t> variant;
    if (open->kind == TokenKind::BeginObject) {
        // The tag may stand anywhere, so the whole object is gone through for it first.
        while (true) {
            Token* key = m_tokens->take();
            if (key == nullptr) return false;
            if (key->kind == TokenKind::EndObject) break;
            if (key->text != shape.tag_key) {
                if (!m_tokens->skip_value()) return false;
                continue;
            }
            // A second tag is refused even when it repeats the same name.
            if (variant) return fail("duplicate field `" + key->text + "`");
            std::size_t chosen = 0;
            if (!read_tag(shape, chosen)) return false;
            variant = chosen;
        }
        if (!variant) return fail(missing_tag);
        const StructShape* fields = choose(*variant);
        // Null means that this variant has nothing to read. The index is already behind the
        // closing bracket, and the other keys have been passed over unchecked.
        if (fields == nullptr) return true;
        // Goes back to the first key but leaves `reached` alone, so errors in the fields are
        // placed at the closing bracket.
        m_tokens->index = first;
        return read_object_fields(*fields, read_field, shape.tag_key);
    }
    if (open->kind == TokenKind::BeginArray) {
        const Token* next = m_tokens->peek();
        if (next == nullptr) return m_tokens->fail_at_fault();
        if (next->kind == TokenKind::EndArray) {
            // Taken before failing, so the error stands at the closing bracket.
            m_tokens->take();
            return fail(missing_tag);
        }
        std::size_t chosen = 0;
        if (!read_tag(shape, chosen)) return false;
        // The rest of the array is gone through before its values are read, as for an object.
        if (open->close == no_index) {
            m_tokens->index = m_tokens->tokens.size();
            m_tokens->reach(m_tokens->index);
            return m_tokens->fail_at_fault();
        }
        // `close` gives the end directly, so the remaining elements need not be visited to find
        // it.
        const std::size_t after = open->close + 1;
        m_tokens->reach(after);
        const StructShape* fields = choose(chosen);
        if (fields == nullptr) {
            // Nothing is read for this variant, so the elements after the tag are passed over
            // however many there are.
            m_tokens->index = after;
            return true;
        }
        // Back to the tag, which read_array_fields passes over because its last argument is true.
        m_tokens->index = first;
        return read_array_fields(*fields, read_field, true);
    }
    return fail(invalid_type(*open, shape.description));
}

}  // namespace wrenfold::common
