#pragma once

// The JSON form of the workflow records. Written with every key of a record in its fixed order
// and an absent optional value as null, compact for the page and indented by two spaces for the
// files; writing never fails. Read by the record reader of common/ from text or from a parsed
// value, with `common::read_json_text<Workflow>(text)` and `common::read_json_value<Workflow>(value)`;
// reading checks only shape and types, and validation judges the values.

#include "common/record_reader.h"
#include "workflow/model.h"

#include <nlohmann/json.hpp>

#include <span>
#include <string>

namespace wrenfold::workflow {

enum class Layout {
    Compact,  // no white space at all: replies to the page
    Indented,  // a line break after every opening bracket and every element, two spaces a level: files
};

[[nodiscard]] nlohmann::ordered_json to_json_value(const RetryPolicy& retry);
[[nodiscard]] nlohmann::ordered_json to_json_value(const ExecutionPolicy& policy);
[[nodiscard]] nlohmann::ordered_json to_json_value(const WorkflowAction& action);
[[nodiscard]] nlohmann::ordered_json to_json_value(const WorkflowStep& step);
[[nodiscard]] nlohmann::ordered_json to_json_value(const Workflow& workflow);
[[nodiscard]] nlohmann::ordered_json to_json_value(const ExecutionEvent& event);
[[nodiscard]] nlohmann::ordered_json to_json_value(const ExecutionOutcome& outcome);
[[nodiscard]] nlohmann::ordered_json to_json_value(const WorkflowCheckpoint& checkpoint);
[[nodiscard]] nlohmann::ordered_json to_json_value(const ExecutionReport& report);
[[nodiscard]] nlohmann::ordered_json to_json_value(const ValidationIssue& issue);
[[nodiscard]] nlohmann::ordered_json to_json_value(std::span<const ValidationIssue> issues);

// The text of a value in `layout`; a string that is not well-formed UTF-8 has each bad byte
// written as U+FFFD, so that writing never fails.
[[nodiscard]] std::string dump_json(const nlohmann::ordered_json& value, Layout layout);

template <typename Record>
[[nodiscard]] std::string write_json(const Record& record, Layout layout) {
    return dump_json(to_json_value(record), layout);
}

[[nodiscard]] bool read(common::RecordReader& reader, OnError& value);
[[nodiscard]] bool read(common::RecordReader& reader, RetryPolicy& retry);
[[nodiscard]] bool read(common::RecordReader& reader, ExecutionPolicy& policy);
[[nodiscard]] bool read(common::RecordReader& reader, WorkflowAction& action);
[[nodiscard]] bool read(common::RecordReader& reader, WorkflowStep& step);
[[nodiscard]] bool read(common::RecordReader& reader, Workflow& workflow);
[[nodiscard]] bool read(common::RecordReader& reader, ExecutionEventKind& kind);
[[nodiscard]] bool read(common::RecordReader& reader, ExecutionEvent& event);
[[nodiscard]] bool read(common::RecordReader& reader, ExecutionOutcome& outcome);
[[nodiscard]] bool read(common::RecordReader& reader, WorkflowCheckpoint& checkpoint);
[[nodiscard]] bool read(common::RecordReader& reader, ExecutionReport& report);

}  // namespace wrenfold::workflow
