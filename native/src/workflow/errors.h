/*
 * Represents the failure to turn a legacy custom command into a workflow as a value: a kind plus
 * the data that kind carries. The constructor is private, so a new error comes from one of the
 * static factories, which pair a name with NoActions and issues with InvalidResult and leave both
 * empty otherwise. The text isn't stored but built from the kind on each request.
 */
#pragma once

#include "workflow/model.h"

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace wrenfold::workflow {

// Why a legacy custom command did not become a workflow.
class MigrationError {
public:
    enum class Kind {
        EmptyName,
        NoActions,  // carries the command's name, unchanged
        LimitExceeded,
        InvalidResult,  // carries the validation issues, which are not part of the text
    };

    [[nodiscard]] static MigrationError empty_name() { return MigrationError(Kind::EmptyName); }
    [[nodiscard]] static MigrationError no_actions(std::string name) {
        MigrationError error(Kind::NoActions);
        error.m_name = std::move(name);
        return error;
    }
    [[nodiscard]] static MigrationError limit_exceeded() { return MigrationError(Kind::LimitExceeded); }
    [[nodiscard]] static MigrationError invalid_result(std::vector<ValidationIssue> issues) {
        MigrationError error(Kind::InvalidResult);
        error.m_issues = std::move(issues);
        return error;
    }

    [[nodiscard]] Kind kind() const noexcept { return m_kind; }
    [[nodiscard]] const std::string& name() const noexcept { return m_name; }
    [[nodiscard]] const std::vector<ValidationIssue>& issues() const noexcept { return m_issues; }

    [[nodiscard]] std::string display_text() const;

    // Compares kind, name and issues, so two InvalidResult errors with the same display text still
    // differ when their issues do.
    friend bool operator==(const MigrationError&, const MigrationError&) = default;
    friend std::ostream& operator<<(std::ostream& out, const MigrationError& error) {
        return out << error.display_text();
    }

private:
    explicit MigrationError(Kind kind) : m_kind(kind) {}

    Kind m_kind;
    std::string m_name;
    std::vector<ValidationIssue> m_issues;
};

}  // namespace wrenfold::workflow
