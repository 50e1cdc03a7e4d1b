// The registry file's content: its text form, its reader and the checks of its records.

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <utility>

#include "common/hex.h"
#include "common/strict_json.h"
#include "domain/domain.h"
#include "profile_registry/detail.h"

namespace wrenfold::profile_registry {

namespace {

using detail::Error;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compared for equality only, so a file with any other number is refused rather than converted. It
// must stay equal to the default of `RegistryFile::schema_version`, or a freshly made registry
// would be written and then refused at the next load.
constexpr std::uint16_t current_schema_version = 2;
// Counted in bytes: the salt and the fingerprint each take twice as many hexadecimal digits.
constexpr std::size_t digest_bytes = 32;

// These names must match the ones `to_json` writes. The reader refuses an unlisted key, so a field
// added to the writer alone makes the next load fail.
constexpr std::array<std::string_view, 4> file_keys = {"schemaVersion", "principalSalt", "activeAccountId", "profiles"};
constexpr std::array<std::string_view, 4> record_keys = {"accountId", "label", "credentialGeneration",
                                                         "principalFingerprint"};

// Only the keys of `keys`, each of them but `optional_key` present.
bool has_exactly_keys(const Json& object, std::span<const std::string_view> keys, std::string_view optional_key) {
    // This pass refuses unknown keys and the one below refuses missing ones. A record without
    // "principalFingerprint" passes both; one with an extra "note" fails here.
    for (const auto& item : object.items()) {
        if (std::find(keys.begin(), keys.end(), item.key()) == keys.end()) {
            return false;
        }
    }
    return std::all_of(keys.begin(), keys.end(),
                       [&](std::string_view key) { return key == optional_key || object.contains(key); });
}

// A JSON integer that fits `Int`: a float (even 2.0), a string or a negative number is none.
template <typename Int>
std::optional<Int> read_unsigned(const Json& value) {
    if (!value.is_number_integer()) {
        return std::nullopt;
    }
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        // For a 64-bit `Int` no value can exceed the maximum, so the test is compiled out. For a
        // 16-bit one 65535 passes and 65536 is refused instead of being cut down to 0 by the cast.
        if constexpr (std::numeric_limits<Int>::max() < std::numeric_limits<std::uint64_t>::max()) {
            if (number > std::numeric_limits<Int>::max()) {
                return std::nullopt;
            }
        }
        return static_cast<Int>(number);
    }
    // Only "-0" is a signed integer that is not negative.
    if (value.get<std::int64_t>() != 0) {
        return std::nullopt;
    }
    return Int{0};
}

std::optional<std::string> read_string(const Json& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    return value.get<std::string>();
}

// A missing key or null is none; a text is itself; anything else does not parse.
std::optional<std::optional<std::string>> read_optional_string(const Json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        // A present outer value around an empty inner one: reading succeeded and there is no text.
        // A plain `std::nullopt` would report a failure instead.
        return std::optional<std::string>{};
    }
    auto text = read_string(*found);
    if (!text) {
        return std::nullopt;
    }
    return std::optional<std::string>{std::move(*text)};
}

std::optional<ManagedCodexProfileRecord> read_record(const Json& value) {
    // The key check comes first because the `at` calls below throw on a missing key.
    if (!value.is_object() || !has_exactly_keys(value, record_keys, "principalFingerprint")) {
        return std::nullopt;
    }
    auto account_id = read_string(value.at("accountId"));
    auto label = read_string(value.at("label"));
    const auto generation = read_unsigned<std::uint64_t>(value.at("credentialGeneration"));
    auto fingerprint = read_optional_string(value, "principalFingerprint");
    // `!fingerprint` is true only for a value of the wrong type. An absent fingerprint gets
    // through here and is refused later by `validate_record`.
    if (!account_id || !label || !generation || *generation == 0 || !fingerprint) {
        return std::nullopt;
    }
    return ManagedCodexProfileRecord{
        .account_id = std::move(*account_id),
        .label = std::move(*label),
        .credential_generation = *generation,
        .principal_fingerprint = std::move(*fingerprint),
    };
}

// The file's fields as typed values, before any check of what they hold.
std::optional<RegistryFile> read_file_object(const Json& value) {
    if (!value.is_object() || !has_exactly_keys(value, file_keys, "activeAccountId")) {
        return std::nullopt;
    }
    // A version such as 70000 does not fit 16 bits and fails as malformed, while 3 is read here
    // and refused by `parse_registry_file` as an unsupported schema.
    const auto version = read_unsigned<std::uint16_t>(value.at("schemaVersion"));
    auto salt = read_string(value.at("principalSalt"));
    auto active = read_optional_string(value, "activeAccountId");
    const Json& profiles = value.at("profiles");
    if (!version || !salt || !active || !profiles.is_array()) {
        return std::nullopt;
    }
    RegistryFile file{
        .schema_version = *version,
        .principal_salt = std::move(*salt),
        .active_account_id = std::move(*active),
        .profiles = {},
    };
    // One unreadable record fails the whole file; none is skipped, so a later write cannot
    // silently drop a profile.
    for (const auto& item : profiles) {
        auto record = read_record(item);
        if (!record) {
            return std::nullopt;
        }
        file.profiles.push_back(std::move(*record));
    }
    return file;
}

// An absent value is written as an explicit null, which `read_optional_string` treats the same as
// a missing key.
OrderedJson optional_text(const std::optional<std::string>& text) {
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// `ordered_json` keeps insertion order, so the order of these assignments is the order of keys in
// the file. Profiles keep the order of the vector.
OrderedJson to_json(const RegistryFile& file) {
    OrderedJson profiles = OrderedJson::array();
    for (const auto& record : file.profiles) {
        OrderedJson item = OrderedJson::object();
        item["accountId"] = record.account_id;
        item["label"] = record.label;
        item["credentialGeneration"] = record.credential_generation;
        item["principalFingerprint"] = optional_text(record.principal_fingerprint);
        profiles.push_back(std::move(item));
    }
    OrderedJson object = OrderedJson::object();
    object["schemaVersion"] = file.schema_version;
    object["principalSalt"] = file.principal_salt;
    object["activeAccountId"] = optional_text(file.active_account_id);
    object["profiles"] = std::move(profiles);
    return object;
}

}  // namespace

// A prepared record has no fingerprint, and `validate_record` refuses it until one is set.
void ManagedCodexProfileRecord::bind_principal(const codex_protocol::PrincipalDigest& fingerprint) {
    principal_fingerprint = common::hex_text(fingerprint);
}

std::string render_registry_file(const RegistryFile& file) {
    // The `false` leaves non-ASCII characters unescaped. The `replace` handler keeps `dump` from
    // throwing on bad UTF-8, which `try_render_registry_file` reports as no text instead.
    return to_json(file).dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

namespace detail {

// The result is a view and owns nothing, so the label's storage must outlive it.
Result<std::string_view, Error> validate_label(std::string_view label) {
    const std::string_view trimmed = domain::trim_white_space(label);
    // The limit counts bytes, not characters: 27 characters of three bytes each make 81 and are
    // refused.
    if (trimmed.empty() || trimmed.size() > max_label_bytes) {
        return fail(Error::InvalidLabel);
    }
    for (std::size_t offset = 0; offset < trimmed.size();) {
        const auto scalar = domain::decode_utf8_at(trimmed, offset);
        // Control characters are judged on decoded scalars, not bytes. "ß" is stored as C3 9F, and
        // a test of single bytes would take its second byte for a control character. A sequence
        // that does not decode is refused too.
        if (!scalar || scalar->value < 0x20 || (scalar->value >= 0x7F && scalar->value <= 0x9F)) {
            return fail(Error::InvalidLabel);
        }
        offset += scalar->length;
    }
    return trimmed;
}

// `starts_with` runs before `substr`, which would throw on a name shorter than the prefix and so
// end the process in this `noexcept` function. A match has 14 prefix characters and 32 digits, 46
// in all.
bool is_generated_managed_profile_leaf(std::string_view name) noexcept {
    return name.size() == managed_id_prefix.size() + 2 * managed_id_random_bytes &&
           name.starts_with(managed_id_prefix) &&
           common::is_hex_token(name.substr(managed_id_prefix.size()), managed_id_random_bytes);
}

Result<void, Error> validate_record(const ManagedCodexProfileRecord& record) {
    // The label goes first, so a record with a bad label and a bad id reports `InvalidLabel`. The
    // trimmed view is dropped: the record keeps its label as it stands.
    if (auto label = validate_label(record.label); !label) {
        return fail(label.error());
    }
    // A zero generation never parses, and `CredentialGeneration` refuses it too, so a record
    // built in memory with one is refused here rather than when its launch settings are made.
    const bool valid = is_generated_managed_profile_leaf(record.account_id) && record.principal_fingerprint &&
                       common::is_hex_token(*record.principal_fingerprint, digest_bytes) &&
                       record.credential_generation != 0 && record.credential_generation < generation_limit;
    if (!valid) {
        return fail(Error::InvalidRegistry);
    }
    return {};
}

Result<RegistryFile, Error> parse_registry_file(std::string_view text) {
    constexpr common::JsonReadOptions options{
        .repeated_keys = common::RepeatedKeys::Refuse,
        .byte_order_mark = common::ByteOrderMark::Refuse,
        .nul_byte = common::NulByte::Refuse,
        .max_depth = common::max_outside_json_depth,
    };
    auto value = common::read_json<Json>(text, options);
    if (!value) {
        return fail(Error::InvalidRegistry);
    }
    // Shape is settled before content, so a file of another version that also has other keys
    // reports `InvalidRegistry`, not `UnsupportedSchema`.
    auto file = read_file_object(*value);
    if (!file) {
        return fail(Error::InvalidRegistry);
    }
    if (file->schema_version != current_schema_version) {
        return fail(Error::UnsupportedSchema);
    }
    if (file->profiles.size() > max_profiles || !common::is_hex_token(file->principal_salt, digest_bytes)) {
        return fail(Error::InvalidRegistry);
    }
    // The set holds views into the records' own ids, so `file->profiles` must not change while it
    // is in use.
    std::set<std::string_view> seen;
    for (const auto& record : file->profiles) {
        if (auto valid = validate_record(record); !valid) {
            return fail(valid.error());
        }
        if (!seen.insert(record.account_id).second) {
            return fail(Error::InvalidRegistry);
        }
    }
    // Checked after the loop, once `seen` holds every id. No active account is valid, also with an
    // empty list.
    if (file->active_account_id && !seen.contains(*file->active_account_id)) {
        return fail(Error::InvalidRegistry);
    }
    // `*file` is not a local variable's name, so without the move the whole content would be
    // copied.
    return std::move(*file);
}

std::optional<std::string> try_render_registry_file(const RegistryFile& file) {
    try {
        // The strict writer throws on text that is not UTF-8 rather than change it.
        return to_json(file).dump(2);
    } catch (const OrderedJson::exception&) {
        return std::nullopt;
    }
}

// Does not check its input, so the text should have passed `is_hex_token` first. The high digit
// comes first: "2a" gives 2 * 16 + 10 = 42. Text that is too short leaves the remaining bytes
// zero, a lone last digit is dropped, and digits beyond the digest's size are ignored.
codex_protocol::PrincipalDigest decode_digest(std::string_view hex) {
    codex_protocol::PrincipalDigest digest{};
    for (std::size_t index = 0; index < digest.size() && 2 * index + 1 < hex.size(); ++index) {
        digest[index] = static_cast<std::uint8_t>(common::hex_digit_value(hex[2 * index]) * 16 +
                                                  common::hex_digit_value(hex[2 * index + 1]));
    }
    return digest;
}

}  // namespace detail

}  // namespace wrenfold::profile_registry
