/*
 * Turns the body of one command call into typed arguments and keeps the first reason the call has
 * to be refused. The body is parsed once, on construction; a failure there is only noticed when an
 * argument is asked for, so that the message can name the key. The typed readers go through the
 * same presence check and answer false once a refusal stands, so a caller may chain them and
 * report a single message. The given_ look-ups stand apart: they neither consult nor record a
 * refusal, and answer none when the value is absent or of another type.
 */
#include "common/call_arguments.h"

namespace wrenfold::common {

namespace {

// The body's usual reading, with every key given twice listed for the values that refuse them.
constexpr JsonReadOptions arguments_options = [] {
    // The last value of a repeated key wins in the parsed object; the repetition is only reported,
    // so each value can decide through `repeats_allowed` whether it matters.
    JsonReadOptions options = lenient_outside_options;
    options.repeated_keys = RepeatedKeys::KeepLastAndReport;
    return options;
}();

}  // namespace

CallArguments::CallArguments(std::string command, CallPayload payload, std::string_view body)
    : m_command(std::move(command)), m_payload(payload) {
    if (payload != CallPayload::Json) return;
    // An empty body counts as an object without members, so a required key is then reported as
    // missing rather than the body as malformed.
    auto document = read_json_document<nlohmann::json>(body.empty() ? std::string_view("{}") : body, arguments_options);
    // Text that does not parse and a document that is not an object both leave `m_object` empty;
    // `present` and `require_object` turn that into a refusal later.
    if (!document || !document->value.is_object()) return;
    m_object = std::move(document->value);
    m_repeated_keys = std::move(document->repeated_keys);
}

std::string CallArguments::invalid(std::string_view key, std::string_view description) const {
    // With command "open" and a missing key "id" the text becomes: invalid args `id` for command
    // `open`: command open missing required key id.
    return "invalid args `" + std::string(key) + "` for command `" + m_command + "`: " + std::string(description);
}

bool CallArguments::refuse(std::string_view key, std::string_view description) {
    // The first refusal stays; later ones change nothing. The constant false lets callers return
    // this call directly.
    if (!m_refusal) {
        m_refusal = true;
        m_refusal_text = invalid(key, description);
    }
    return false;
}

const nlohmann::json* CallArguments::find(std::string_view key) const {
    if (!m_object) return nullptr;
    const auto found = m_object->find(key);
    return found == m_object->end() ? nullptr : &*found;
}

// True means the look-up could be made, not that the key exists: an absent key gives true with a
// null `value`, which the optional readers accept and `required` refuses.
bool CallArguments::present(std::string_view key, const nlohmann::json*& value) {
    value = nullptr;
    if (m_refusal) return false;
    // Tested before `m_object`, which is empty for a bytes payload too and would otherwise yield
    // the less exact message below.
    if (m_payload == CallPayload::Bytes) {
        return refuse(key, "command " + m_command + " expected a value for key " + std::string(key) +
                               " but the IPC call used a bytes payload");
    }
    if (!m_object) return refuse(key, "the arguments are not a JSON object");
    value = find(key);
    return true;
}

const nlohmann::json* CallArguments::required(std::string_view key) {
    const nlohmann::json* value = nullptr;
    if (!present(key, value)) return nullptr;
    if (value == nullptr) refuse(key, "command " + m_command + " missing required key " + std::string(key));
    return value;
}

bool CallArguments::repeats_allowed(std::string_view key, Repeats repeats) {
    // A repetition of whichever key counts, not just of `key`: the refusal is filed under `key`
    // but names the first repeated one.
    if (repeats == Repeats::LastWins || m_repeated_keys.empty()) return true;
    return refuse(key, "duplicate field `" + m_repeated_keys.front().key + "`");
}

bool CallArguments::text(std::string_view key, std::string& out) {
    const nlohmann::json* value = required(key);
    return value != nullptr && read_value(key, *value, [&](RecordReader& reader) { return reader.read_string(out); });
}

bool CallArguments::optional_text(std::string_view key, std::optional<std::string>& out) {
    const nlohmann::json* value = nullptr;
    if (!present(key, value)) return false;
    if (value == nullptr) {
        out.reset();
        return true;
    }
    return read_value(key, *value, [&](RecordReader& reader) { return reader.read_optional_string(out); });
}

bool CallArguments::boolean(std::string_view key, bool& out) {
    const nlohmann::json* value = required(key);
    return value != nullptr && read_value(key, *value, [&](RecordReader& reader) { return reader.read_boolean(out); });
}

bool CallArguments::unsigned8(std::string_view key, std::uint8_t& out) {
    const nlohmann::json* value = required(key);
    return value != nullptr && read_value(key, *value, [&](RecordReader& reader) { return reader.read_u8(out); });
}

bool CallArguments::unsigned16(std::string_view key, std::uint16_t& out) {
    const nlohmann::json* value = required(key);
    return value != nullptr && read_value(key, *value, [&](RecordReader& reader) { return reader.read_u16(out); });
}

bool CallArguments::listed(std::string_view key, const UnitEnumShape& shape, std::size_t& index) {
    const nlohmann::json* value = required(key);
    return value != nullptr &&
           read_value(key, *value, [&](RecordReader& reader) { return reader.read_unit_enum(shape, index); });
}

bool CallArguments::optional_texts(std::string_view key, std::optional<std::map<std::string, std::string>>& out) {
    const nlohmann::json* value = nullptr;
    if (!present(key, value)) return false;
    // An explicit null is treated like an absent key here, before the map reader sees it.
    if (value == nullptr || value->is_null()) {
        out.reset();
        return true;
    }
    // Read into a local map first, so `out` keeps its former content when the reading is refused.
    std::map<std::string, std::string> texts;
    if (!read_value(key, *value,
                    [&](RecordReader& reader) { return reader.read_string_map(texts, "a map of strings"); })) {
        return false;
    }
    out = std::move(texts);
    return true;
}

bool CallArguments::require_object() {
    if (m_refusal) return false;
    if (m_object) return true;
    // No single key is at fault, so the refusal is filed under the name "args".
    return refuse("args", "expected a JSON object");
}

std::optional<std::string> CallArguments::given_text(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<long long> CallArguments::given_integer(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    return value->get<long long>();
}

std::optional<std::vector<std::string>> CallArguments::given_texts(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr || !value->is_array()) return std::nullopt;
    std::vector<std::string> texts;
    for (const auto& item : *value) {
        // Items that are not strings are skipped: ["a", 1, "b"] gives two texts, and [1] gives an
        // empty list rather than none.
        if (item.is_string()) texts.push_back(item.get<std::string>());
    }
    return texts;
}

}  // namespace wrenfold::common
