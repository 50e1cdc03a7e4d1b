#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace wrenfold::tests {

// Names each row of a parameterised test after its `name` field, so a failure names the case.
struct RowName {
    template <typename Row>
    std::string operator()(const testing::TestParamInfo<Row>& row) const {
        return row.param.name;
    }
};

// Prints a row as its name rather than as raw bytes. A test file brings it into the namespace
// of its rows with `using tests::PrintTo;` so that the test framework finds it.
template <typename Row>
requires requires(const Row& row) { std::string_view(row.name); }
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

}  // namespace wrenfold::tests
