#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "domain/errors.h"
#include "common/result.h"

// The small value types that name accounts, tasks and the identity stamped on events. Each is
// checked once, when it is made or read from JSON, and trusted afterwards. All are plain values,
// safe to copy and to use from any thread.
namespace wrenfold::domain {

// ---- Text rules shared by the identifiers and the boundary checks of other modules ----------

// One Unicode scalar value decoded from UTF-8, with the number of bytes it took.
struct Utf8Scalar {
    char32_t value = 0;
    std::size_t length = 0;
};

// The scalar value that starts at byte `offset` of `text`, or nothing when the bytes there are
// not well-formed UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
[[nodiscard]] std::optional<Utf8Scalar> decode_utf8_at(std::string_view text, std::size_t offset) noexcept;

// Characters with the Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t scalar) noexcept;

// Whether nothing is left of `text` once white space is removed from both ends. Bytes that are
// not well-formed UTF-8 count as something left.
[[nodiscard]] bool is_blank(std::string_view text) noexcept;

// `text` without the white space at both ends. Bytes that are not well-formed UTF-8 count as
// something kept.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

// The form of an e-mail address that tells one principal from another: white space at both ends
// dropped and ASCII letters lowered, since neither ever tells principals apart. Every comparison
// of two accounts' addresses, and the principal fingerprint, uses this one form; two forms would
// let one account's readings or sign-ins be taken for another's, or be refused as a stranger's.
[[nodiscard]] std::string email_key(std::string_view email);

// The most bytes an identifier or an account label may hold.
inline constexpr std::size_t identifier_maximum_bytes = 256;

// ---- Identifiers ----------------------------------------------------------------------------

// The opaque identifier of an account: kept exactly as given, never trimmed; not blank, at most
// 256 bytes, only ASCII letters, digits, "_" and "-".
class AccountId {
public:
    [[nodiscard]] static Result<AccountId, IdentifierError> create(std::string text);

    [[nodiscard]] const std::string& value() const noexcept { return m_value; }

    bool operator==(const AccountId&) const = default;
    auto operator<=>(const AccountId&) const = default;

private:
    explicit AccountId(std::string value) : m_value(std::move(value)) {}
    std::string m_value;
};

// The opaque identifier of a task, under the same rules as `AccountId`.
class TaskId {
public:
    [[nodiscard]] static Result<TaskId, IdentifierError> create(std::string text);

    [[nodiscard]] const std::string& value() const noexcept { return m_value; }

    bool operator==(const TaskId&) const = default;
    auto operator<=>(const TaskId&) const = default;

private:
    explicit TaskId(std::string value) : m_value(std::move(value)) {}
    std::string m_value;
};

// The generation of one account's credentials. Zero is refused so that "no generation yet" can
// never pass for a real one when identities are compared.
class CredentialGeneration {
public:
    [[nodiscard]] static Result<CredentialGeneration, IdentifierError> create(std::uint64_t value);

    [[nodiscard]] std::uint64_t value() const noexcept { return m_value; }

    bool operator==(const CredentialGeneration&) const = default;
    auto operator<=>(const CredentialGeneration&) const = default;

private:
    explicit CredentialGeneration(std::uint64_t value) : m_value(value) {}
    std::uint64_t m_value;
};

// The provider of an account; there is one, written as "codex".
enum class ProviderId {
    Codex,
};

[[nodiscard]] std::string_view provider_id_text(ProviderId provider);

// How an account's Codex runs: a profile the system manages in its own Codex home, the current
// system Codex account, or an account seen only through the Codex desktop app.
enum class ProviderMode {
    CodexManaged,
    CodexSystemCompanion,
    CodexDesktopCompanion,
};

// "codex_managed", "codex_system_companion" or "codex_desktop_companion".
[[nodiscard]] std::string_view provider_mode_text(ProviderMode mode);
// The mode written as `text`, or nothing for any other text (the match is exact).
[[nodiscard]] std::optional<ProviderMode> parse_provider_mode(std::string_view text);

// Stamps task owners, tasks and events, so that anything from an older identity is refused.
struct EventIdentity {
    ProviderId provider_id = ProviderId::Codex;
    AccountId account_id;
    CredentialGeneration credential_generation;

    bool operator==(const EventIdentity&) const = default;
};

// The key of per-account maps.
struct AccountKey {
    ProviderId provider_id = ProviderId::Codex;
    AccountId account_id;

    bool operator==(const AccountKey&) const = default;
    auto operator<=>(const AccountKey&) const = default;
};

// One account as the system knows it. The label is kept as given (not trimmed, no alphabet rule);
// the e-mail address and the plan are kept as given.
class AccountProfile {
public:
    // Refuses a blank label (`Empty`) and one of more than 256 bytes (`TooLong`), kind
    // "account label". Takes the label by value: a borrowed text is copied, an owned one moved.
    [[nodiscard]] static Result<AccountProfile, IdentifierError> create(ProviderMode mode, AccountId id,
                                                                        CredentialGeneration credential_generation,
                                                                        std::string label,
                                                                        std::optional<std::string> email,
                                                                        std::optional<std::string> plan);

    [[nodiscard]] ProviderMode mode() const noexcept { return m_mode; }
    [[nodiscard]] const AccountId& id() const noexcept { return m_id; }
    [[nodiscard]] CredentialGeneration credential_generation() const noexcept { return m_credential_generation; }
    [[nodiscard]] const std::string& label() const noexcept { return m_label; }
    [[nodiscard]] const std::optional<std::string>& email() const noexcept { return m_email; }
    [[nodiscard]] const std::optional<std::string>& plan() const noexcept { return m_plan; }
    // ("codex", id, credential generation).
    [[nodiscard]] EventIdentity identity() const;

    bool operator==(const AccountProfile&) const = default;

private:
    AccountProfile(ProviderMode mode, AccountId id, CredentialGeneration credential_generation, std::string label,
                   std::optional<std::string> email, std::optional<std::string> plan);

    ProviderMode m_mode;
    AccountId m_id;
    CredentialGeneration m_credential_generation;
    std::string m_label;
    std::optional<std::string> m_email;
    std::optional<std::string> m_plan;
};

// What the page may offer for one account.
enum class UsageCapability {
    Unavailable,
    Subscription,
    ManagedApi,
};

enum class SwitchStrategy {
    ManagedProfileSelection,
    ObservedProfileSelection,
    OfficialReauthentication,
    Unsupported,
};

// "unavailable", "subscription", "managed_api".
[[nodiscard]] std::string_view usage_capability_text(UsageCapability usage);
// "managed_profile_selection", "observed_profile_selection", "official_reauthentication",
// "unsupported".
[[nodiscard]] std::string_view switch_strategy_text(SwitchStrategy strategy);

struct CapabilitySet {
    UsageCapability usage = UsageCapability::Unavailable;
    bool can_monitor = false;
    bool can_refresh = false;
    bool can_launch_isolated = false;
    bool can_switch_official_app = false;
    SwitchStrategy switch_strategy = SwitchStrategy::Unsupported;
    bool token_activity = false;
    bool approvals = false;
    bool background_agents = false;
    bool managed_sessions = false;

    bool operator==(const CapabilitySet&) const = default;
};

// ---- Debug renderings, for logs and test failures ------------------------------------------
// `AccountId("a")`, `TaskId("t")`, `CredentialGeneration(3)`, `Codex`, `CodexManaged`,
// `AccountKey { provider_id: Codex, account_id: AccountId("a") }`.

// A text inside a debug rendering, quoted with its quotes, backslashes and control bytes escaped
// so that a log line cannot be forged by the value.
[[nodiscard]] std::string quoted_text(std::string_view text);
[[nodiscard]] std::string debug_text(const AccountId& id);
[[nodiscard]] std::string debug_text(const TaskId& id);
[[nodiscard]] std::string debug_text(CredentialGeneration generation);
[[nodiscard]] std::string debug_text(ProviderId provider);
[[nodiscard]] std::string debug_text(ProviderMode mode);
[[nodiscard]] std::string debug_text(const AccountKey& key);
[[nodiscard]] std::string debug_text(const EventIdentity& identity);

std::ostream& operator<<(std::ostream& out, const AccountId& id);
std::ostream& operator<<(std::ostream& out, const TaskId& id);
std::ostream& operator<<(std::ostream& out, CredentialGeneration generation);
std::ostream& operator<<(std::ostream& out, ProviderId provider);
std::ostream& operator<<(std::ostream& out, ProviderMode mode);
std::ostream& operator<<(std::ostream& out, const AccountKey& key);
std::ostream& operator<<(std::ostream& out, const EventIdentity& identity);

// ---- JSON ------------------------------------------------------------------------------------
// The readers below are the JSON library's extension points, so they report failures the way the
// library does, by throwing `nlohmann::json::exception`; callers catch it at their `get<T>()`. A
// value of the wrong JSON type is a `type_error`; a string refused by the identifier rules is an
// `other_error` whose message ends with the `IdentifierError` display text.

namespace json_detail {
[[noreturn]] void throw_type_error(const std::string& message);
[[noreturn]] void throw_value_error(const std::string& message);
[[nodiscard]] AccountId account_id_from_string(std::string text);
[[nodiscard]] TaskId task_id_from_string(std::string text);
[[nodiscard]] CredentialGeneration credential_generation_from_unsigned(std::uint64_t value);
[[nodiscard]] ProviderMode provider_mode_from_string(const std::string& text);
}  // namespace json_detail

}  // namespace wrenfold::domain

template <>
struct std::hash<wrenfold::domain::AccountId> {
    std::size_t operator()(const wrenfold::domain::AccountId& id) const noexcept {
        return std::hash<std::string>{}(id.value());
    }
};

template <>
struct std::hash<wrenfold::domain::TaskId> {
    std::size_t operator()(const wrenfold::domain::TaskId& id) const noexcept {
        return std::hash<std::string>{}(id.value());
    }
};

template <>
struct std::hash<wrenfold::domain::AccountKey> {
    std::size_t operator()(const wrenfold::domain::AccountKey& key) const noexcept {
        return std::hash<std::string>{}(key.account_id.value()) ^ static_cast<std::size_t>(key.provider_id);
    }
};

namespace nlohmann {

// Written and read as a JSON string.
template <>
struct adl_serializer<wrenfold::domain::AccountId> {
    template <typename Json>
    static void to_json(Json& json, const wrenfold::domain::AccountId& id) {
        json = id.value();
    }
    template <typename Json>
    static wrenfold::domain::AccountId from_json(const Json& json) {
        if (!json.is_string()) {
            wrenfold::domain::json_detail::throw_type_error("account id must be a JSON string");
        }
        return wrenfold::domain::json_detail::account_id_from_string(json.template get<std::string>());
    }
};

// Written and read as a JSON string.
template <>
struct adl_serializer<wrenfold::domain::TaskId> {
    template <typename Json>
    static void to_json(Json& json, const wrenfold::domain::TaskId& id) {
        json = id.value();
    }
    template <typename Json>
    static wrenfold::domain::TaskId from_json(const Json& json) {
        if (!json.is_string()) {
            wrenfold::domain::json_detail::throw_type_error("task id must be a JSON string");
        }
        return wrenfold::domain::json_detail::task_id_from_string(json.template get<std::string>());
    }
};

// Written as a JSON integer; read from a non-negative integer. A negative integer is an invalid
// value, a fraction or any other type an invalid type, zero the generation's own refusal.
template <>
struct adl_serializer<wrenfold::domain::CredentialGeneration> {
    template <typename Json>
    static void to_json(Json& json, wrenfold::domain::CredentialGeneration generation) {
        json = generation.value();
    }
    template <typename Json>
    static wrenfold::domain::CredentialGeneration from_json(const Json& json) {
        if (json.is_number_unsigned()) {
            return wrenfold::domain::json_detail::credential_generation_from_unsigned(
                json.template get<std::uint64_t>());
        }
        if (json.is_number_integer()) {
            const auto value = json.template get<std::int64_t>();
            if (value < 0) {
                wrenfold::domain::json_detail::throw_value_error(
                    "invalid value: credential generation must be a non-negative integer");
            }
            return wrenfold::domain::json_detail::credential_generation_from_unsigned(
                static_cast<std::uint64_t>(value));
        }
        wrenfold::domain::json_detail::throw_type_error("credential generation must be a JSON integer");
    }
};

// Written as "codex". Read from the string "codex", the bytes of "codex", or a one-entry object
// {"codex": null} naming the variant; anything else is refused naming the one accepted variant.
template <>
struct adl_serializer<wrenfold::domain::ProviderId> {
    template <typename Json>
    static void to_json(Json& json, wrenfold::domain::ProviderId provider) {
        json = std::string(wrenfold::domain::provider_id_text(provider));
    }
    template <typename Json>
    static wrenfold::domain::ProviderId from_json(const Json& json) {
        constexpr std::string_view codex = "codex";
        if (json.is_string() && json.template get_ref<const std::string&>() == codex) {
            return wrenfold::domain::ProviderId::Codex;
        }
        if (json.is_binary()) {
            const auto& bytes = json.get_binary();
            if (std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) == codex) {
                return wrenfold::domain::ProviderId::Codex;
            }
        }
        if (json.is_object() && json.size() == 1 && json.contains(codex) && json.at(codex).is_null()) {
            return wrenfold::domain::ProviderId::Codex;
        }
        wrenfold::domain::json_detail::throw_value_error("unknown provider variant, expected \"codex\"");
    }
};

// Written and read as "codex_managed", "codex_system_companion" or "codex_desktop_companion".
template <>
struct adl_serializer<wrenfold::domain::ProviderMode> {
    template <typename Json>
    static void to_json(Json& json, wrenfold::domain::ProviderMode mode) {
        json = std::string(wrenfold::domain::provider_mode_text(mode));
    }
    template <typename Json>
    static wrenfold::domain::ProviderMode from_json(const Json& json) {
        if (!json.is_string()) {
            wrenfold::domain::json_detail::throw_type_error("provider mode must be a JSON string");
        }
        return wrenfold::domain::json_detail::provider_mode_from_string(json.template get<std::string>());
    }
};

// Written as {"providerId", "accountId", "credentialGeneration"} in this order, so only into an
// `ordered_json`. Read from an object holding the three keys; other keys are skipped.
template <>
struct adl_serializer<wrenfold::domain::EventIdentity> {
    template <typename Json>
    static void to_json(Json& json, const wrenfold::domain::EventIdentity& identity) {
        static_assert(std::is_same_v<Json, nlohmann::ordered_json>,
                      "an EventIdentity keeps its key order only in an ordered_json");
        json = Json::object();
        json["providerId"] = identity.provider_id;
        json["accountId"] = identity.account_id;
        json["credentialGeneration"] = identity.credential_generation;
    }
    template <typename Json>
    static wrenfold::domain::EventIdentity from_json(const Json& json) {
        if (!json.is_object()) {
            wrenfold::domain::json_detail::throw_type_error("invalid type: expected struct EventIdentity");
        }
        for (const char* key : {"providerId", "accountId", "credentialGeneration"}) {
            if (!json.contains(key)) {
                wrenfold::domain::json_detail::throw_value_error(std::string("missing field \"") + key +
                                                                 "\" in struct EventIdentity");
            }
        }
        return wrenfold::domain::EventIdentity{
            .provider_id = json.at("providerId").template get<wrenfold::domain::ProviderId>(),
            .account_id = json.at("accountId").template get<wrenfold::domain::AccountId>(),
            .credential_generation =
                json.at("credentialGeneration").template get<wrenfold::domain::CredentialGeneration>(),
        };
    }
};

// Written as one object with the keys "usage", "canMonitor", "canRefresh", "canLaunchIsolated",
// "canSwitchOfficialApp", "switchStrategy", "tokenActivity", "approvals", "backgroundAgents",
// "managedSessions" in this order, so only into an `ordered_json`.
template <>
struct adl_serializer<wrenfold::domain::CapabilitySet> {
    template <typename Json>
    static void to_json(Json& json, const wrenfold::domain::CapabilitySet& set) {
        static_assert(std::is_same_v<Json, nlohmann::ordered_json>,
                      "a CapabilitySet keeps its key order only in an ordered_json");
        json = Json::object();
        json["usage"] = std::string(wrenfold::domain::usage_capability_text(set.usage));
        json["canMonitor"] = set.can_monitor;
        json["canRefresh"] = set.can_refresh;
        json["canLaunchIsolated"] = set.can_launch_isolated;
        json["canSwitchOfficialApp"] = set.can_switch_official_app;
        json["switchStrategy"] = std::string(wrenfold::domain::switch_strategy_text(set.switch_strategy));
        json["tokenActivity"] = set.token_activity;
        json["approvals"] = set.approvals;
        json["backgroundAgents"] = set.background_agents;
        json["managedSessions"] = set.managed_sessions;
    }
};

}  // namespace nlohmann
