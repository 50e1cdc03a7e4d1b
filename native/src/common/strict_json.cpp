#include "common/strict_json.h"

#include <optional>
#include <utility>

namespace wrenfold::common {

namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// Builds the value from nlohmann's SAX events the way its own DOM parser does: a stack of the
// open arrays and objects, and the member slot that the next value fills. Returning false from
// an event ends the parse there; `m_error` then says why.
template <typename Json>
class DocumentBuilder {
public:
    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;

    DocumentBuilder(JsonDocument<Json>& document, const JsonReadOptions& options) noexcept
        : m_document(document), m_options(options) {}

    DocumentBuilder(const DocumentBuilder&) = delete;
    DocumentBuilder& operator=(const DocumentBuilder&) = delete;

    bool null() { return place(nullptr); }
    bool boolean(bool value) { return place(value); }
    bool number_integer(number_integer_t value) { return place(value); }
    bool number_unsigned(number_unsigned_t value) { return place(value); }
    bool number_float(number_float_t value, const string_t& /*text*/) { return place(value); }
    bool string(string_t& value) { return place(value); }
    bool binary(binary_t& value) { return place(std::move(value)); }

    bool start_object(std::size_t /*size*/) { return open(Json::value_t::object); }
    bool start_array(std::size_t /*size*/) { return open(Json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& key) {
        auto& members = m_open.back()->template get_ref<typename Json::object_t&>();
        const std::size_t before = members.size();
        m_member = &members[key];
        if (members.size() == before) {
            switch (m_options.repeated_keys) {
                case RepeatedKeys::Refuse: m_error = JsonReadError::RepeatedKey; return false;
                case RepeatedKeys::KeepLast: break;
                case RepeatedKeys::KeepLastAndReport: m_document.repeated_keys.push_back({m_open.size(), key}); break;
            }
        }
        return true;
    }

    template <typename Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const Exception& /*error*/) {
        if (!m_error) m_error = JsonReadError::Malformed;
        return false;
    }

    [[nodiscard]] std::optional<JsonReadError> error() const noexcept { return m_error; }

private:
    template <typename Value>
    Json* slot_for(Value&& value) {
        if (m_open.empty()) {
            m_document.value = Json(std::forward<Value>(value));
            return &m_document.value;
        }
        Json& parent = *m_open.back();
        if (parent.is_array()) {
            auto& elements = parent.template get_ref<typename Json::array_t&>();
            elements.emplace_back(std::forward<Value>(value));
            return &elements.back();
        }
        *m_member = Json(std::forward<Value>(value));
        return m_member;
    }

    template <typename Value>
    bool place(Value&& value) {
        slot_for(std::forward<Value>(value));
        return true;
    }

    bool open(typename Json::value_t type) {
        // Refused before anything of it is built.
        if (m_open.size() >= m_options.max_depth) {
            m_error = JsonReadError::TooDeep;
            return false;
        }
        m_open.push_back(slot_for(type));
        return true;
    }

    bool close() {
        m_open.pop_back();
        return true;
    }

    JsonDocument<Json>& m_document;
    const JsonReadOptions& m_options;
    // Pointers stay valid: a container gets no new member or element while one of its children
    // is open.
    std::vector<Json*> m_open;
    Json* m_member = nullptr;
    std::optional<JsonReadError> m_error;
};

}  // namespace

std::string_view display_text(JsonReadError error) {
    switch (error) {
        case JsonReadError::Malformed: return "the text is not one JSON value";
        case JsonReadError::ByteOrderMark: return "the JSON text starts with a byte order mark";
        case JsonReadError::TooDeep: return "the JSON value is nested too deeply";
        case JsonReadError::RepeatedKey: return "a JSON object gives a key twice";
    }
    return {};
}

template <typename Json>
Result<JsonDocument<Json>, JsonReadError> read_json_document(std::string_view text, const JsonReadOptions& options) {
    if (options.byte_order_mark == ByteOrderMark::Refuse && text.starts_with(byte_order_mark)) {
        return fail(JsonReadError::ByteOrderMark);
    }
    // A NUL inside a string is refused by the parser itself; anywhere else it would end the text.
    if (options.nul_byte == NulByte::Refuse && text.find('\0') != std::string_view::npos) {
        return fail(JsonReadError::Malformed);
    }
    JsonDocument<Json> document;
    DocumentBuilder<Json> builder(document, options);
    bool read = false;
    try {
        // Strict: the value must end the text, white space aside. Comments are not skipped.
        read = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                               /*strict=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception&) {
        return fail(JsonReadError::Malformed);
    }
    if (!read) return fail(builder.error().value_or(JsonReadError::Malformed));
    return document;
}

template Result<JsonDocument<nlohmann::json>, JsonReadError> read_json_document<nlohmann::json>(std::string_view,
                                                                                                const JsonReadOptions&);
template Result<JsonDocument<nlohmann::ordered_json>, JsonReadError> read_json_document<nlohmann::ordered_json>(
    std::string_view, const JsonReadOptions&);

}  // namespace wrenfold::common
