#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace wrenfold::domain {

// The value an identifier failure is about; its text is part of every message.
enum class IdentifierKind {
    AccountId,
    TaskId,
    AccountLabel,
};

// "account id", "task id" or "account label".
[[nodiscard]] std::string_view kind_text(IdentifierKind kind);

// The failure of every domain constructor and reader. `kind` is meaningful for `Empty`,
// `TooLong` and `InvalidCharacters`, `maximum` only for `TooLong`.
class IdentifierError {
public:
    enum class Variant {
        Empty,
        TooLong,
        InvalidCharacters,
        ZeroCredentialGeneration,
        ZeroEventStreamGeneration,
    };

    [[nodiscard]] static IdentifierError empty(IdentifierKind kind);
    [[nodiscard]] static IdentifierError too_long(IdentifierKind kind, std::size_t maximum);
    [[nodiscard]] static IdentifierError invalid_characters(IdentifierKind kind);
    [[nodiscard]] static IdentifierError zero_credential_generation();
    [[nodiscard]] static IdentifierError zero_event_stream_generation();

    [[nodiscard]] Variant variant() const noexcept { return m_variant; }
    [[nodiscard]] IdentifierKind kind() const noexcept { return m_kind; }
    [[nodiscard]] std::size_t maximum() const noexcept { return m_maximum; }

    // The fixed English message, e.g. "account id exceeds the maximum length of 256".
    [[nodiscard]] std::string display_text() const;
    // The variant name with its named fields, e.g. `TooLong { kind: "account id", maximum: 256 }`.
    [[nodiscard]] std::string debug_text() const;

    bool operator==(const IdentifierError&) const = default;

private:
    IdentifierError(Variant variant, IdentifierKind kind, std::size_t maximum)
        : m_variant(variant), m_kind(kind), m_maximum(maximum) {}

    Variant m_variant;
    IdentifierKind m_kind;
    std::size_t m_maximum;
};

// Writes the debug form, so logs and test failures show the variant and its fields.
std::ostream& operator<<(std::ostream& out, const IdentifierError& error);

}  // namespace wrenfold::domain
