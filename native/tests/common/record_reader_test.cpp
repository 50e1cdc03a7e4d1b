// The record reader's rules for records of other families than the workflow's (whose every rule
// its own tests read): which fault of a record with several is the refusal under each family's
// rules, the forms of an enumeration, and the reads of a value of one of several kinds.

#include "common/record_reader.h"

#include "support/row_name.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace wrenfold::common {
namespace {

using tests::PrintTo;

// "a" and "c" required, "b" with a default, in that order.
struct Record {
    std::string a;
    // The one field a record may leave out: {"c":"3","a":"1"} reads without it, while a record
    // without "a" or "c" is refused.
    bool b = false;
    std::string c;
};

// The position of a name here is the number that read_struct hands to the callback in read, so
// reordering this list means reordering the switch too. The same order gives the places in the
// array form and the order of names in an unknown-key refusal. As "c" is required and comes last,
// an array must have all three elements, even though "b" alone may be absent from an object.
constexpr FieldShape record_fields[] = {{"a"}, {"b", Presence::Defaulted}, {"c"}};

// With every rule at its default, unknown keys are skipped, values are read in the order of the
// keys and missing fields are looked for only afterwards. An array is read element by element
// before its length is judged, so [1] is refused for the integer and not for being short.
constexpr RecordRules stored{};
// The keys are checked before any value is read: {"a":1,"z":1} is refused for "z" although the
// value of "a" is also bad and comes earlier.
constexpr RecordRules checked_first{.unknown_keys = UnknownKeys::RefuseFirst};
// An unknown key is a fault only when the reading gets to it, so {"a":1,"z":1} is refused for the
// value of "a", but {"0":1,"a":1} for the key "0". The array length goes the other way round from
// the stored rules: [1] is refused as too short before its integer is looked at.
constexpr RecordRules checked_where_met{.unknown_keys = UnknownKeys::RefuseWhereMet,
                                        .array_length = ArrayLength::BeforeValues,
                                        .unknown_key_list = NameList::OneOf};
// Values are taken in the order of record_fields, whatever the order of the keys, and a missing
// required field is refused when its turn comes. Thus {"c":3} is refused for the missing "a" and
// not for the bad value of "c". An array is simply a value of the wrong type here.
constexpr RecordRules declared{
    .forms = RecordForms::ObjectOnly, .unknown_keys = UnknownKeys::RefuseFirst, .order = FieldOrder::AsDeclared};

// The rules a read takes, chosen by the row.
RecordRules rules_in_force = stored;

// The hook through which the templated readers reach Record. Its signature has no room for rules,
// which is why they travel through rules_in_force and must be set before the read starts.
bool read(RecordReader& reader, Record& record) {
    // Built anew on each call, so that a change of rules_in_force takes effect with the next read.
    const StructShape shape{"struct Record", record_fields, rules_in_force};
    // The rules decide in which order the field numbers arrive, so no case may rely on another
    // having run. A false result ends the read with the error that the reader already holds.
    return reader.read_struct(shape, [&](std::size_t field) {
        switch (field) {
            case 0: return reader.read_string(record.a);
            case 1: return reader.read_boolean(record.b);
            default: return reader.read_string(record.c);
        }
    });
}

struct RuleRow {
    const char* name;
    RecordRules rules;
    // Parsed to nlohmann::json before use, which sorts the keys of an object. The order that
    // counts is therefore the sorted one: {"c":3,"a":1} is met as "a", then "c".
    const char* value;
    const char* refusal;  // nullptr: the record reads
};

// Many rows hold two faults, and the refusal shows which was met first. The bad values differ
// where that matters: with {"c":3,"a":1} the text names integer `1`, so "a" was read before "c".
// When adding a row, keep its faults distinguishable by their text.
const RuleRow rule_rows[] = {
    {"StoredReadsInAnyOrder", stored, R"({"c":"3","a":"1"})", nullptr},
    {"StoredSkipsUnknownKeys", stored, R"({"a":"1","c":"3","z":1})", nullptr},
    {"StoredRefusesTheFirstBadValueByKey", stored, R"({"c":3,"a":1})", "invalid type: integer `1`, expected a string"},
    {"StoredRefusesAMissingKeyAfterTheValues", stored, R"({"b":true})", "missing field `a`"},
    {"StoredArrayValueBeforeLength", stored, R"([1])", "invalid type: integer `1`, expected a string"},
    {"StoredArrayShort", stored, R"(["1"])", "invalid length 1, expected struct Record with 3 elements"},
    {"StoredArrayLong", stored, R"(["1",true,"3",4])", "invalid length 4, expected struct Record with 3 elements"},

    {"FirstUnknownKeyBeforeAnyValue", checked_first, R"({"a":1,"z":1})",
     "unknown field `z`, expected one of `a`, `b`, `c`"},
    {"FirstUnknownKeyReadsWithoutOne", checked_first, R"({"a":"1","c":"3"})", nullptr},
    {"FirstUnknownKeyThenValues", checked_first, R"({"a":1,"c":"3"})", "invalid type: integer `1`, expected a string"},

    {"WhereMetAfterTheValuesBefore", checked_where_met, R"({"a":1,"z":1})",
     "invalid type: integer `1`, expected a string"},
    {"WhereMetBeforeTheValuesAfter", checked_where_met, R"({"0":1,"a":1})",
     "unknown field `0`, expected one of `a`, `b`, `c`"},
    {"WhereMetArrayLengthBeforeValues", checked_where_met, R"([1])",
     "invalid length 1, expected struct Record with 3 elements"},
    {"WhereMetArrayOfTwoReads", checked_where_met, R"(["1",true])",
     "invalid length 2, expected struct Record with 3 elements"},
    {"WhereMetArrayReads", checked_where_met, R"(["1",true,"3"])", nullptr},

    {"DeclaredUnknownKeyFirst", declared, R"({"a":1,"z":1})", "unknown field `z`, expected one of `a`, `b`, `c`"},
    {"DeclaredReadsInTheFieldsOrder", declared, R"({"a":1,"b":"x"})", "invalid type: integer `1`, expected a string"},
    {"DeclaredMissingKeyAtItsTurn", declared, R"({"c":3})", "missing field `a`"},
    {"DeclaredValueBeforeALaterMissingKey", declared, R"({"a":"1","b":"x"})",
     "invalid type: string \"x\", expected a boolean"},
    {"DeclaredHasNoArrayForm", declared, R"(["1",true,"3"])", "invalid type: sequence, expected struct Record"},
    {"DeclaredReads", declared, R"({"c":"3","b":true,"a":"1"})", nullptr},
};

class RecordRulesTest : public testing::TestWithParam<RuleRow> {};

// Each row is read twice, once from the parsed value and once from its dumped text, and both reads
// must come to the same verdict.
TEST_P(RecordRulesTest, RefuseTheFirstFaultTheirFamilyMeets) {
    const RuleRow& row = GetParam();
    // Both reads below take their rules from here, so they have to finish before the variable is
    // set back.
    rules_in_force = row.rules;
    const auto value = nlohmann::json::parse(row.value);
    const auto from_value = read_json_value<Record>(value);
    // Text reads alike, in the keys' order as written.
    const auto from_text = read_json_text<Record>(value.dump());
    // Set back before the first assertion, because a failing ASSERT leaves the function at once
    // and would hand this row's rules on to the next test.
    rules_in_force = stored;
    if (row.refusal == nullptr) {
        ASSERT_TRUE(from_value) << from_value.error();
        ASSERT_TRUE(from_text) << from_text.error();
        return;
    }
    ASSERT_FALSE(from_value);
    // The error from a parsed value is compared whole, with its second part empty, whereas the one
    // from text is compared by message alone.
    EXPECT_EQ(from_value.error(), ReadError(row.refusal, std::nullopt));
    ASSERT_FALSE(from_text);
    EXPECT_EQ(from_text.error().message(), row.refusal);
}

INSTANTIATE_TEST_SUITE_P(Rows, RecordRulesTest, testing::ValuesIn(rule_rows), tests::RowName());

TEST(RecordRules, AFieldsValueReadsOnceWhateverTheOrder) {
    rules_in_force = declared;
    // This text goes to the reader as written, not through a parsed value that would sort it, so
    // the keys really arrive as c, b, a, the reverse of the declared order. Three different values
    // show that each lands in its own field.
    const auto read = read_json_text<Record>(R"({"c":"3","b":true,"a":"1"})");
    rules_in_force = stored;
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->a, "1");
    EXPECT_TRUE(read->b);
    EXPECT_EQ(read->c, "3");
}

// Only text can show this fault, since a parsed nlohmann object holds a key once. Both values of
// "a" are good strings and no field is missing, which leaves the repetition as the sole reason to
// refuse.
TEST(RecordRules, ARepeatedKeyInTextIsRefusedUnderEveryRule) {
    for (const RecordRules& rules : {stored, checked_first, checked_where_met, declared}) {
        rules_in_force = rules;
        const auto read = read_json_text<Record>(R"({"a":"1","c":"3","a":"2"})");
        rules_in_force = stored;
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), "duplicate field `a`");
    }
}

// ---- Enumerations -----------------------------------------------------------------------------

constexpr std::string_view mode_names[] = {"inherit", "ask", "full-access"};
// Two names are needed to tell the list styles apart: the default writes "`complete` or `error`",
// while NameList::OneOf writes "one of `complete`, `error`". With three names both styles would
// read the same.
constexpr std::string_view two_names[] = {"complete", "error"};

struct EnumRow {
    const char* name;
    UnitEnumShape shape;
    const char* value;
    // The position of the name in the shape's list, so "ask" gives 1 and "full-access" gives 2.
    std::optional<std::size_t> index;  // else `refusal`
    const char* refusal = "";
};

// The default keyed form takes an object apart step by step: first that it has a single key, then
// that the key is a known name, then that its value is null. {"none":1} is therefore refused for
// the name and {"ask":1} for the integer.
constexpr UnitEnumShape checked{"enum Mode", mode_names};
// An object counts as a name only if it has one key with a null value; otherwise it is refused as
// a map. {"none":null} is an unknown variant, but {"none":1} is an invalid type, unlike under the
// checked form.
constexpr UnitEnumShape as_a_whole{"enum Mode", mode_names, KeyedForm::AsAWhole};
// The first text is what a refusal of the wrong type says was expected, so it can be a phrase
// instead of a type name.
constexpr UnitEnumShape listed{"one of `complete`, `error`", two_names, KeyedForm::Refused, NameList::OneOf};
constexpr UnitEnumShape natural_two{"enum Kind", two_names};

const EnumRow enum_rows[] = {
    {"ByName", checked, R"("ask")", 1},
    {"ByKey", checked, R"({"full-access":null})", 2},
    {"UnknownName", checked, R"("none")", std::nullopt,
     "unknown variant `none`, expected one of `inherit`, `ask`, `full-access`"},
    {"CheckedKeyWithAValue", checked, R"({"ask":1})", std::nullopt, "invalid type: integer `1`, expected unit variant"},
    {"CheckedUnknownKeyWithAValue", checked, R"({"none":1})", std::nullopt,
     "unknown variant `none`, expected one of `inherit`, `ask`, `full-access`"},
    {"CheckedNoKey", checked, R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
    {"CheckedTwoKeys", checked, R"({"ask":null,"inherit":null})", std::nullopt,
     "invalid value: map, expected map with a single key"},
    {"WholeByKey", as_a_whole, R"({"ask":null})", 1},
    {"WholeUnknownKey", as_a_whole, R"({"none":null})", std::nullopt,
     "unknown variant `none`, expected one of `inherit`, `ask`, `full-access`"},
    {"WholeUnknownKeyWithAValue", as_a_whole, R"({"none":1})", std::nullopt, "invalid type: map, expected enum Mode"},
    {"WholeNoKey", as_a_whole, R"({})", std::nullopt, "invalid type: map, expected enum Mode"},
    {"WholeTwoKeys", as_a_whole, R"({"ask":null,"inherit":null})", std::nullopt,
     "invalid type: map, expected enum Mode"},
    {"WholeNumber", as_a_whole, R"(2)", std::nullopt, "invalid type: integer `2`, expected enum Mode"},
    {"ListedByName", listed, R"("error")", 1},
    {"ListedUnknownNameListsOneOf", listed, R"("Error")", std::nullopt,
     "unknown variant `Error`, expected one of `complete`, `error`"},
    {"ListedHasNoKeyedForm", listed, R"({"error":null})", std::nullopt,
     "invalid type: map, expected one of `complete`, `error`"},
    {"NaturalTwoNames", natural_two, R"("x")", std::nullopt, "unknown variant `x`, expected `complete` or `error`"},
};

class EnumFormsTest : public testing::TestWithParam<EnumRow> {};

TEST_P(EnumFormsTest, ReadOrRefuseWithTheirText) {
    const EnumRow& row = GetParam();
    RecordReader reader = RecordReader::from_value(nlohmann::json::parse(row.value));
    // A number that no row expects, so a read that succeeds without setting the index is caught.
    std::size_t index = 99;
    // finish runs only after a good read, so the first error stays the one reported.
    const bool read = reader.read_unit_enum(row.shape, index) && reader.finish();
    if (row.index) {
        ASSERT_TRUE(read) << std::move(reader).take_error();
        EXPECT_EQ(index, *row.index);
        return;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(std::move(reader).take_error().message(), row.refusal);
}

INSTANTIATE_TEST_SUITE_P(Rows, EnumFormsTest, testing::ValuesIn(enum_rows), tests::RowName());

// ---- Values of one of several kinds -----------------------------------------------------------

TEST(ValueKinds, AReaderMayLookAtTheNextValueAndSkipIt) {
    // Both -1 and 2 are here because nlohmann stores them as different number types, signed and
    // unsigned, while the reader must call both integers.
    RecordReader reader = RecordReader::from_value(nlohmann::json::parse(R"([null,true,-1,2,2.5,"s",[1],{"a":1}])"));
    std::vector<std::optional<ValueKind>> kinds;
    // Looking at the kind does not consume the value; skip does, and it takes [1] and {"a":1}
    // whole. The eight elements thus give eight kinds, with none from inside the nested ones.
    ASSERT_TRUE(reader.read_sequence([&] {
        kinds.push_back(reader.next_kind());
        return reader.skip();
    }));
    EXPECT_TRUE(reader.finish());
    const std::vector<std::optional<ValueKind>> expected{ValueKind::Null,    ValueKind::Boolean, ValueKind::Integer,
                                                         ValueKind::Integer, ValueKind::Float,   ValueKind::String,
                                                         ValueKind::Array,   ValueKind::Object};
    EXPECT_EQ(kinds, expected);
    // With the whole value read there is nothing left to look at, which is an empty result and not
    // an error.
    EXPECT_EQ(reader.next_kind(), std::nullopt);
}

TEST(ValueKinds, UnsignedSixteenBitsAndMapsOfTextsNameTheirExpectation) {
    const struct {
        const char* value;
        const char* refusal;
    } rows[] = {
        {"65536", "invalid value: integer `65536`, expected u16"},
        {"-1", "invalid value: integer `-1`, expected u16"},
        {"2.5", "invalid type: floating point `2.5`, expected u16"},
    };
    // 65536 is one above the largest 16-bit number and -1 one below the smallest, so both are
    // integers with an invalid value; 2.5 is no integer and has an invalid type.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        RecordReader reader = RecordReader::from_value(nlohmann::json::parse(row.value));
        std::uint16_t number = 0;
        ASSERT_FALSE(reader.read_u16(number));
        EXPECT_EQ(std::move(reader).take_error().message(), row.refusal);
    }
    // Built from an int, so nlohmann holds it as a signed number, where parsing "65535" would give
    // an unsigned one. The highest allowed value must read from this form too.
    RecordReader top = RecordReader::from_value(65535);
    std::uint16_t number = 0;
    ASSERT_TRUE(top.read_u16(number));
    EXPECT_EQ(number, 65535);

    RecordReader list = RecordReader::from_value(nlohmann::json::array());
    std::map<std::string, std::string> texts;
    // The caller's phrase becomes the end of the refusal. Even an empty array is refused, as it is
    // not an object.
    ASSERT_FALSE(list.read_string_map(texts, "a map of strings"));
    EXPECT_EQ(std::move(list).take_error().message(), "invalid type: sequence, expected a map of strings");
}

// An owner's reader of a parsed value, refusing with a text of its own.
Result<int, std::string> read_small(const nlohmann::json& value) {
    // The type is tested first because get<int> throws on a value such as a string.
    if (!value.is_number_integer() || value.get<int>() > 9) return fail(std::string("a small number is one digit"));
    return value.get<int>();
}

TEST(ValueKinds, AnOwnersReaderOfParsedValuesReadsInPlace) {
    RecordReader reader = RecordReader::from_value(nlohmann::json::parse("[3,12]"));
    std::vector<int> read;
    // A false result from the callback ends the sequence and makes the whole read fail. For
    // [3,12], 3 is kept, then read_small refuses 12 and the callback returns before adding it.
    EXPECT_FALSE(reader.read_sequence([&] {
        int number = 0;
        if (!reader.read_with(number, read_small)) return false;
        read.push_back(number);
        return true;
    }));
    EXPECT_EQ(read, std::vector<int>{3});
    // The text from read_small comes through unchanged, with no wording of the reader's own around
    // it.
    EXPECT_EQ(std::move(reader).take_error().message(), "a small number is one digit");
}

}  // namespace
}  // namespace wrenfold::common
