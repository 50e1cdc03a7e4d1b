/*
 * Checks the store of session receipts: a receipt's text form, the rules for its fields, the
 * folder with one file for each session, the verdict on whether a process is still the one in a
 * receipt, and the lock. Most tests start from one valid receipt, or its JSON text, and change a
 * single thing, so a refusal points to that thing. Text is parsed for its format and then
 * validated for its values, and loading accepts a file only if both succeed. Loading also deletes
 * most of what it refuses, so the tests compare the names left in the folder as well as the
 * result.
 */
#include "codex_cli_sessions/registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/process_limits.h"
#include "support/row_name.h"
#include "support/temp_dir.h"
#include "support/threads.h"

namespace wrenfold::codex_cli_sessions {
namespace {

using tests::mode_of;
using tests::names_in;
using tests::put_file;

namespace fs = std::filesystem;
using Object = nlohmann::ordered_json;
using tests::FileSizeCap;
using tests::PrintTo;
using tests::read_file;
using tests::TempDir;
using tests::UmaskGuard;
using tests::write_file;

// These three ids sort after every id from numbered_id, which starts with zeros. The tests on
// loading order rely on that.
const std::string id_a(64, 'a');
const std::string id_b(64, 'b');
const std::string id_c(64, 'c');
// Mixes upper and lower case hex digits, so a step that changed the case would break the
// comparisons.
constexpr const char* thread_id = "0199a8e2-5f3C-7aB1-9dE4-0123456789aF";

// Pads to 64 lowercase hex digits, so 7 becomes 63 zeros and a 7. With a fixed width, the order of
// the texts is the order of the numbers. The buffer has one byte more for the terminating null.
std::string numbered_id(unsigned number) {
    char text[65];
    std::snprintf(text, sizeof text, "%064x", number);
    return text;
}

// The valid receipt that the other cases vary. Version and owner keep the defaults of the type,
// and the serialisation test pins both values down.
CodexCliSessionReceipt good_receipt(const std::string& session_id = id_a) {
    CodexCliSessionReceipt receipt;
    receipt.session_id = session_id;
    receipt.pid = 4242;
    receipt.process_group_id = 4242;
    receipt.tty = "/dev/ttys004";
    receipt.process_start_signature = "Mon Jun  2 10:11:12 2025";
    // The largest unsigned 64-bit value, 2^64 - 1. A detour through a signed integer or a double
    // would not bring it back unchanged.
    receipt.terminal_window_id = 18446744073709551615ULL;
    receipt.terminal_tab_index = 2;
    receipt.cwd = "/home/user/project";
    receipt.codex_home = "/home/user/.codex-work";
    // Differs from codex_home, so the tests can tell a stored value from the fallback that version
    // 1 receipts get.
    receipt.sqlite_home = "/home/user/.codex-work/sqlite";
    receipt.resume_thread_id = std::string(thread_id);
    receipt.yolo = true;
    return receipt;
}

// The keys of one schema version, with the values of `good_receipt`, in writing order.
Object receipt_object(int version, const std::string& session_id = id_a) {
    const auto receipt = good_receipt(session_id);
    // The ordered JSON type keeps keys in the order of assignment, so the order of the statements
    // below is the order in the text.
    Object object;
    object["schema_version"] = version;
    object["owner"] = receipt.owner;
    object["session_id"] = receipt.session_id;
    object["pid"] = receipt.pid;
    object["process_group_id"] = receipt.process_group_id;
    object["tty"] = receipt.tty;
    object["process_start_signature"] = receipt.process_start_signature;
    object["terminal_window_id"] = receipt.terminal_window_id;
    object["terminal_tab_index"] = receipt.terminal_tab_index;
    object["cwd"] = receipt.cwd.native();
    object["codex_home"] = receipt.codex_home.native();
    // Version 1 stops at codex_home with 11 keys. Version 2 adds this one for 12, and version 3
    // adds two more for 14.
    if (version >= 2) {
        object["sqlite_home"] = receipt.sqlite_home.native();
    }
    if (version >= 3) {
        object["resume_thread_id"] = *receipt.resume_thread_id;
        object["yolo"] = receipt.yolo;
    }
    return object;
}

bool running_as_root() { return ::geteuid() == 0; }

class RegistryFolder : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(m_root);
        // Replaces the mode that the umask left, so the folder is 0700 in every run.
        fs::permissions(m_root, fs::perms::owner_all, fs::perm_options::replace);
    }
    const fs::path& base() const { return m_dir.path(); }
    const fs::path& root() const { return m_root; }
    // Hides the free function of the same name inside this fixture's tests. The folder is implied,
    // and the mode defaults to the 0600 that loading demands.
    void put_file(std::string_view name, std::string_view bytes, mode_t mode = 0600) const {
        write_file(m_root / name, bytes, mode);
    }

private:
    TempDir m_dir;
    fs::path m_root = m_dir.path() / "codex-cli-sessions";
};

// ---- The error type ----

TEST(CodexCliSessionErrorTexts, EveryVariantHasItsTextAndName) {
    struct Row {
        CodexCliSessionError error;
        const char* name;
        const char* display;
    };
    // The rows are written by hand, so a new error value needs a new row. Nothing here fails if
    // the row is forgotten.
    const Row rows[] = {
        {CodexCliSessionError::RegistryUnavailable, "RegistryUnavailable",
         "the Wrenfold CLI session registry is unavailable"},
        {CodexCliSessionError::TerminalLaunchFailed, "TerminalLaunchFailed",
         "the Codex CLI could not be opened in Terminal"},
        {CodexCliSessionError::InvalidTerminalReceipt, "InvalidTerminalReceipt",
         "Terminal returned an invalid session receipt"},
        {CodexCliSessionError::ProcessUnverified, "ProcessUnverified",
         "the owned Codex CLI process could not be verified"},
        {CodexCliSessionError::OwnershipUnverified, "OwnershipUnverified",
         "one or more saved CLI sessions could not be safely verified and were left running"},
        {CodexCliSessionError::TerminationFailed, "TerminationFailed",
         "an owned Codex CLI session did not terminate cleanly"},
        {CodexCliSessionError::RelaunchIncomplete, "RelaunchIncomplete",
         "an owned Codex CLI session stopped but could not be reopened with the selected account"},
        {CodexCliSessionError::RecoveryIncomplete, "RecoveryIncomplete",
         "an owned Codex CLI account switch failed and automatic session recovery was incomplete"},
        {CodexCliSessionError::UnsupportedPlatform, "UnsupportedPlatform",
         "owned Codex CLI session switching is unsupported on this platform"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(debug_text(row.error), row.name);
        EXPECT_EQ(display_text(row.error), row.display);
    }
}

// ---- Identifier forms ----

TEST(SessionIdForm, SixtyFourLowercaseHexDigitsOnly) {
    struct Row {
        const char* name;
        std::string text;
        bool valid;
    };
    // The rows with a wrong character keep the length at 64, so the length cannot be the reason
    // for the refusal: 61 letters and the three characters /.. make 64. The form matters because
    // the id becomes part of a file name.
    const Row rows[] = {
        {"AllDigitsAndLetters", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
        {"SixtyThree", std::string(63, 'a'), false},
        {"SixtyFive", std::string(65, 'a'), false},
        {"Empty", "", false},
        {"OneUppercase", std::string(63, 'a') + "A", false},
        {"LetterPastF", std::string(63, 'a') + "g", false},
        {"PathSeparator", std::string(61, 'a') + "/..", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(valid_session_id(row.text), row.valid);
    }
}

TEST(ResumeThreadIdForm, EightFourFourFourTwelveHexOfEitherCase) {
    struct Row {
        const char* name;
        std::string text;
        bool valid;
    };
    // The length alone does not decide. The text with its last hyphen one place early and the text
    // in braces both have the right 36 characters and fail on what stands where. The all-zero id
    // passes, so the digits carry no further meaning for this check.
    const Row rows[] = {
        {"MixedCase", thread_id, true},
        {"AllZero", "00000000-0000-0000-0000-000000000000", true},
        {"NoHyphens", "0199a8e25f3C7aB19dE40123456789aF", false},
        {"FirstHyphenOneLater", "0199a8e25-f3C-7aB1-9dE4-0123456789a", false},
        {"LastHyphenOneEarlier", "0199a8e2-5f3C-7aB1-9dE-40123456789aF", false},
        {"ThirtyFive", "0199a8e2-5f3C-7aB1-9dE4-0123456789a", false},
        {"ThirtySeven", "0199a8e2-5f3C-7aB1-9dE4-0123456789aFF", false},
        {"NonHexDigit", "0199a8e2-5f3C-7aB1-9dE4-0123456789aG", false},
        {"BracesAround", "{0199a8e2-5f3C-7aB1-9dE4-0123456789}", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(valid_resume_thread_id(row.text), row.valid);
    }
}

// ---- Validation ----

struct ValidationRow {
    const char* name;
    // Edits a copy of the good receipt, so rows cannot affect one another.
    std::function<void(CodexCliSessionReceipt&)> change;
    bool valid;
};

class ReceiptValidation : public testing::TestWithParam<ValidationRow> {};

// Works on a receipt in memory and not on text, so it covers values that are well formed but not
// allowed, such as a negative process id, which the parser lets through.
TEST_P(ReceiptValidation, AppliesEachFieldRule) {
    auto receipt = good_receipt();
    GetParam().change(receipt);
    const auto result = validate_receipt(receipt);
    EXPECT_EQ(result.has_value(), GetParam().valid);
    if (!result) {
        EXPECT_EQ(result.error(), CodexCliSessionError::RegistryUnavailable);
    }
}

// The rows stand at the edges of the rules. A process id is at least 2 and equals its group. A
// terminal name may have 40 bytes, the 8 of /dev/tty and 32 more, and after /dev/pts/ comes a
// number. The start signature has 1 to 128 bytes, window and tab start at 1, and paths are
// absolute. In the null-byte row the length 13 counts 10 bytes, the null and 2 more; without it
// the string would end before the null.
INSTANTIATE_TEST_SUITE_P(
    Rules, ReceiptValidation,
    testing::Values(
        ValidationRow{"Unchanged", [](auto&) {}, true},
        ValidationRow{"SchemaVersion2", [](auto& r) { r.schema_version = 2; }, false},
        ValidationRow{"OtherOwner", [](auto& r) { r.owner = "vellumgate-codex-cl"; }, false},
        ValidationRow{"UppercaseSessionId", [](auto& r) { r.session_id[10] = 'A'; }, false},
        ValidationRow{"PidOne", [](auto& r) { r.pid = r.process_group_id = 1; }, false},
        ValidationRow{"PidTwo", [](auto& r) { r.pid = r.process_group_id = 2; }, true},
        ValidationRow{"NegativePid", [](auto& r) { r.pid = r.process_group_id = -4242; }, false},
        ValidationRow{"PidNotGroup", [](auto& r) { r.process_group_id = 4243; }, false},
        ValidationRow{"TtyHyphen", [](auto& r) { r.tty = "/dev/ttys-04"; }, false},
        ValidationRow{"TtyPrefixOnly", [](auto& r) { r.tty = "/dev/tty"; }, false},
        ValidationRow{"TtyFortyBytes", [](auto& r) { r.tty = "/dev/tty" + std::string(32, 'x'); }, true},
        ValidationRow{"TtyFortyOneBytes", [](auto& r) { r.tty = "/dev/tty" + std::string(33, 'x'); }, false},
        ValidationRow{"PseudoTerminal", [](auto& r) { r.tty = "/dev/pts/17"; }, true},
        ValidationRow{"PseudoTerminalName", [](auto& r) { r.tty = "/dev/pts/ptmx"; }, false},
        ValidationRow{"EmptySignature", [](auto& r) { r.process_start_signature.clear(); }, false},
        ValidationRow{"Signature128", [](auto& r) { r.process_start_signature.assign(128, 's'); }, true},
        ValidationRow{"Signature129", [](auto& r) { r.process_start_signature.assign(129, 's'); }, false},
        ValidationRow{"WindowZero", [](auto& r) { r.terminal_window_id = 0; }, false},
        ValidationRow{"TabZero", [](auto& r) { r.terminal_tab_index = 0; }, false},
        ValidationRow{"RelativeCwd", [](auto& r) { r.cwd = "project"; }, false},
        ValidationRow{"EmptyCodexHome", [](auto& r) { r.codex_home.clear(); }, false},
        ValidationRow{"RelativeSqliteHome", [](auto& r) { r.sqlite_home = "./sqlite"; }, false},
        ValidationRow{"NulInCwd", [](auto& r) { r.cwd = fs::path(std::string("/home/user\0/x", 13)); }, false},
        ValidationRow{"NoThread", [](auto& r) { r.resume_thread_id.reset(); }, true},
        ValidationRow{"BadThread", [](auto& r) { r.resume_thread_id = "not-a-thread"; }, false}),
    tests::RowName{});

// ---- Serialisation and parsing ----

TEST(ReceiptText, SerialisesCompactlyInFieldOrder) {
    // The whole text is compared, so a change in key order, spacing or number form fails here even
    // if the parser would still accept the result.
    const auto text = serialize_receipt(good_receipt());
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              R"({"schema_version":3,"owner":"vellumgate-codex-cli","session_id":")" + id_a +
                  R"(","pid":4242,"process_group_id":4242,"tty":"/dev/ttys004",)"
                  R"("process_start_signature":"Mon Jun  2 10:11:12 2025","terminal_window_id":18446744073709551615,)"
                  R"("terminal_tab_index":2,"cwd":"/home/user/project","codex_home":"/home/user/.codex-work",)"
                  R"("sqlite_home":"/home/user/.codex-work/sqlite","resume_thread_id":")" +
                  thread_id + R"(","yolo":true})");

    auto without_thread = good_receipt();
    without_thread.resume_thread_id.reset();
    const auto null_text = serialize_receipt(without_thread);
    ASSERT_TRUE(null_text.has_value());
    // Without a thread the key is still written, with null as its value, so a written receipt has
    // the same 14 keys either way.
    EXPECT_NE(null_text->find(R"("resume_thread_id":null,"yolo":true})"), std::string::npos) << *null_text;
}

TEST(ReceiptText, RoundTripsEveryField) {
    // Takes the other side of each choice in the good receipt: a pseudo-terminal, the largest
    // 32-bit process id, no thread, and yolo off.
    auto pts = good_receipt();
    pts.tty = "/dev/pts/3";
    pts.pid = pts.process_group_id = 2147483647;
    pts.resume_thread_id.reset();
    pts.yolo = false;
    // The quotes have to be escaped in JSON and restored, and the two-byte letters have to come
    // back as the same UTF-8 bytes.
    pts.cwd = "/home/user/proj \"quoted\" \xc3\xa9t\xc3\xa9";
    for (const auto& receipt : {good_receipt(), pts}) {
        const auto text = serialize_receipt(receipt);
        ASSERT_TRUE(text.has_value());
        const auto back = parse_receipt(*text);
        ASSERT_TRUE(back.has_value()) << *text;
        EXPECT_EQ(*back, receipt);
    }
}

TEST(ReceiptText, NothingForTextThatIsNotUtf8) {
    struct Row {
        const char* name;
        std::function<void(CodexCliSessionReceipt&)> change;
    };
    // Each row breaks UTF-8 in one field: a byte that never occurs in it, a two-byte start with
    // nothing behind it, an encoded surrogate, and again a byte that never occurs. The result is
    // no text at all. Replacing the bytes instead would store a path other than the real one.
    const Row rows[] = {
        {"Cwd", [](auto& r) { r.cwd = "/home/\xff/project"; }},
        {"CodexHome", [](auto& r) { r.codex_home = "/home/\xc3"; }},
        {"SqliteHome", [](auto& r) { r.sqlite_home = "/home/\xed\xa0\x80"; }},
        {"Signature", [](auto& r) { r.process_start_signature = "\xfe"; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto receipt = good_receipt();
        row.change(receipt);
        EXPECT_FALSE(serialize_receipt(receipt).has_value());
    }
}

TEST(ReceiptText, OlderVersionsConvertToTheCurrentForm) {
    const auto legacy = parse_receipt(receipt_object(1).dump());
    ASSERT_TRUE(legacy.has_value());
    auto expected = good_receipt();
    // Version 1 has no key for the SQLite folder, so the parsed receipt takes the Codex folder for
    // it. The thread is empty and yolo is off, because those keys do not exist before version 3.
    expected.sqlite_home = expected.codex_home;
    expected.resume_thread_id.reset();
    expected.yolo = false;
    EXPECT_EQ(*legacy, expected);

    const auto previous = parse_receipt(receipt_object(2).dump());
    ASSERT_TRUE(previous.has_value());
    // Version 2 stores the SQLite folder, so this is the one field that differs from what version
    // 1 gives.
    expected.sqlite_home = good_receipt().sqlite_home;
    EXPECT_EQ(*previous, expected);
}

struct ParseRow {
    const char* name;
    // A function rather than a finished string, so a row can edit the JSON object, the dumped text
    // or both.
    std::function<std::string()> text;
    bool parses;
};

class ReceiptParsing : public testing::TestWithParam<ParseRow> {};

// Judges the format alone, so a text that parses need not be a valid receipt. The row with the
// smallest 32-bit process id parses, although validation refuses negative ids.
TEST_P(ReceiptParsing, AcceptsOnlyTheExactFormat) {
    const std::string text = GetParam().text();
    EXPECT_EQ(parse_receipt(text).has_value(), GetParam().parses) << text;
}

// Starts from the exact keys of one version and lets the row add, drop or retype one. The text is
// dumped after the change, so its syntax stays valid and the refusal comes from the keys or
// values.
std::string with(int version, const std::function<void(Object&)>& change) {
    auto object = receipt_object(version);
    change(object);
    return object.dump();
}

// The keys must fit the labelled version: an extra key, a repeated one or one from another version
// fails. Of the missing keys tried here, resume_thread_id alone is forgiven, and null is accepted
// for it too. Numbers have to be written as integers within the range of their field, so 3.0 fails
// as a version and 2147483648 as a process id, while 4294967295 is still a valid tab. White space
// around the object is accepted, but not a byte order mark or further text.
INSTANTIATE_TEST_SUITE_P(
    Format, ReceiptParsing,
    testing::Values(
        ParseRow{"Current", [] { return receipt_object(3).dump(); }, true},
        ParseRow{"KeysInAnyOrder",
                 [] {
                     return nlohmann::json::parse(receipt_object(3).dump()).dump();  // sorted keys
                 },
                 true},
        ParseRow{"SurroundingWhiteSpace", [] { return " \n\t" + receipt_object(3).dump() + "\r\n \t"; }, true},
        ParseRow{"TrailingText", [] { return receipt_object(3).dump() + " x"; }, false},
        ParseRow{"TwoObjects", [] { return receipt_object(3).dump() + receipt_object(3).dump(); }, false},
        ParseRow{"ByteOrderMark", [] { return "\xEF\xBB\xBF" + receipt_object(3).dump(); }, false},
        ParseRow{"Array", [] { return "[" + receipt_object(3).dump() + "]"; }, false},
        ParseRow{"Empty", [] { return std::string(); }, false},
        ParseRow{"DuplicateKeySameValue",
                 [] {
                     auto text = receipt_object(3).dump();
                     // Goes in just before the closing brace. The text is edited because a JSON
                     // object in memory holds each key once. As the value is the same, a parser
                     // that kept the last of two equal keys would not notice.
                     text.insert(text.size() - 1, R"(,"yolo":true)");
                     return text;
                 },
                 false},
        ParseRow{"DuplicateSchemaVersion",
                 [] { return R"({"schema_version":3,)" + receipt_object(3).dump().substr(1); }, false},
        ParseRow{"ExtraKey", [] { return with(3, [](Object& o) { o["note"] = "x"; }); }, false},
        ParseRow{"ResumeMissing", [] { return with(3, [](Object& o) { o.erase("resume_thread_id"); }); }, true},
        ParseRow{"ResumeNull", [] { return with(3, [](Object& o) { o["resume_thread_id"] = nullptr; }); }, true},
        ParseRow{"ResumeNumber", [] { return with(3, [](Object& o) { o["resume_thread_id"] = 5; }); }, false},
        ParseRow{"YoloMissing", [] { return with(3, [](Object& o) { o.erase("yolo"); }); }, false},
        ParseRow{"YoloAsNumber", [] { return with(3, [](Object& o) { o["yolo"] = 1; }); }, false},
        ParseRow{"Version2KeysLabelled3", [] { return with(2, [](Object& o) { o["schema_version"] = 3; }); }, false},
        ParseRow{"Version1WithSqliteHome", [] { return with(1, [](Object& o) { o["sqlite_home"] = "/home/user/s"; }); },
                 false},
        ParseRow{"Version1MissingCodexHome", [] { return with(1, [](Object& o) { o.erase("codex_home"); }); }, false},
        ParseRow{"Version2WithYolo", [] { return with(2, [](Object& o) { o["yolo"] = false; }); }, false},
        ParseRow{"UnknownVersion", [] { return with(3, [](Object& o) { o["schema_version"] = 4; }); }, false},
        ParseRow{"VersionZero", [] { return with(1, [](Object& o) { o["schema_version"] = 0; }); }, false},
        ParseRow{"VersionAsFloat", [] { return with(3, [](Object& o) { o["schema_version"] = 3.0; }); }, false},
        ParseRow{"VersionAsString", [] { return with(3, [](Object& o) { o["schema_version"] = "3"; }); }, false},
        ParseRow{"PidSmallestInt32",
                 [] { return with(3, [](Object& o) { o["pid"] = o["process_group_id"] = -2147483648LL; }); }, true},
        ParseRow{"PidPastInt32", [] { return with(3, [](Object& o) { o["pid"] = 2147483648LL; }); }, false},
        ParseRow{"GroupBelowInt32", [] { return with(3, [](Object& o) { o["process_group_id"] = -2147483649LL; }); },
                 false},
        ParseRow{"PidAsFloat", [] { return with(3, [](Object& o) { o["pid"] = 4242.0; }); }, false},
        ParseRow{"WindowPastUint64",
                 [] {
                     auto text = receipt_object(3).dump();
                     const std::string max = "18446744073709551615";
                     // One past the maximum, 2^64. No integer type of the JSON library can hold
                     // it, so the digits are swapped in the text. The library's parser would turn
                     // such a number into a floating-point value without an error.
                     text.replace(text.find(max), max.size(), "18446744073709551616");
                     return text;
                 },
                 false},
        ParseRow{"WindowNegative", [] { return with(3, [](Object& o) { o["terminal_window_id"] = -1; }); }, false},
        ParseRow{"TabPastUint32", [] { return with(3, [](Object& o) { o["terminal_tab_index"] = 4294967296LL; }); },
                 false},
        ParseRow{"TabUint32Max", [] { return with(3, [](Object& o) { o["terminal_tab_index"] = 4294967295LL; }); },
                 true},
        ParseRow{"TabExponent",
                 [] {
                     auto text = receipt_object(3).dump();
                     const std::string tab = R"("terminal_tab_index":2)";
                     // Has the value 2, but the exponent makes it a floating-point number for the
                     // JSON parser, and the field accepts integers only.
                     text.replace(text.find(tab), tab.size(), R"("terminal_tab_index":2e0)");
                     return text;
                 },
                 false},
        ParseRow{"PathAsArray", [] { return with(3, [](Object& o) { o["cwd"] = Object::array({"/a"}); }); }, false},
        ParseRow{"InvalidUtf8InString",
                 [] {
                     auto text = receipt_object(3).dump();
                     // Replaces the 5 bytes of /home at the start of cwd by /h and a byte that
                     // UTF-8 does not allow. The JSON around it stays intact, so the string's
                     // bytes are the cause of the refusal.
                     text.replace(text.find("/home/user/project"), 5, "/h\xff");
                     return text;
                 },
                 false}),
    tests::RowName{});

// ---- Loading ----

struct LoadRow {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& base)> setup;
    std::vector<std::string> accepted;  // session ids, in order
    // Counts refused entries whether or not they were deleted, so it can be 1 while the file is
    // still in the list of names left.
    std::uint64_t rejected;
    // Sorted, to match the order that names_in returns. This list tells a deleted file from a kept
    // one.
    std::vector<std::string> left;  // names in the folder afterwards
    // Runs after the load, for what names cannot show, such as the content behind a link. Left
    // empty, it is skipped.
    std::function<void(const fs::path& root, const fs::path& base)> check = {};
};

class ReceiptLoading : public testing::TestWithParam<LoadRow> {
protected:
    void SetUp() override {
        fs::create_directory(m_root);
        fs::permissions(m_root, fs::perms::owner_all, fs::perm_options::replace);
    }
    TempDir m_dir;
    fs::path m_root = m_dir.path() / "codex-cli-sessions";
};

// Loading changes the folder: a receipt file that fails is deleted and counted in the same pass.
// Each row therefore compares three results, the accepted ids in order, the count and the names
// that remain.
TEST_P(ReceiptLoading, AcceptsValidReceiptsAndDeletesBrokenOnes) {
    const auto& row = GetParam();
    row.setup(m_root, m_dir.path());
    const auto loaded = CodexCliSessionRegistry::load_receipts(m_root);
    std::vector<std::string> accepted;
    for (const auto& receipt : loaded.receipts) {
        accepted.push_back(receipt.session_id);
    }
    EXPECT_EQ(accepted, row.accepted);
    EXPECT_EQ(loaded.rejected, row.rejected);
    EXPECT_EQ(names_in(m_root), row.left);
    if (row.check) {
        row.check(m_root, m_dir.path());
    }
}

// Adds spaces behind the text, which JSON allows, so the size is the one thing that changes. The
// max keeps a text that is already longer from being cut.
std::string padded_to(const std::string& text, std::size_t size) {
    std::string padded(std::max(size, text.size()), ' ');
    padded.replace(0, text.size(), text);
    return padded;
}

// Depends on id_a, which is ready because objects in one source file are initialised in the order
// of definition. One row writes this text and later checks that loading did not alter it.
const std::string legacy_text = receipt_object(1).dump();

// Refused files are deleted, with two exceptions in these rows. A directory under a receipt's name
// stays with its content, and a file with the unknown version 4 stays, even with a repeated key
// further inside. A repeated schema_version makes the version itself unclear, and that file goes.
// The size limit is 16,384 bytes: one byte more is refused, although it is just another space.
// Names without the lowercase ending .json, or with nothing before it, are passed over.
INSTANTIATE_TEST_SUITE_P(
    Files, ReceiptLoading,
    testing::Values(
        LoadRow{"CurrentReceipt",
                [](auto& root, auto&) { put_file(root, id_a + ".json", receipt_object(3).dump()); },
                {id_a},
                0,
                {id_a + ".json"}},
        LoadRow{"PseudoTerminalReceipt",
                [](auto& root, auto&) {
                    put_file(root, id_a + ".json", with(3, [](Object& o) { o["tty"] = "/dev/pts/12"; }));
                },
                {id_a},
                0,
                {id_a + ".json"}},
        LoadRow{"GroupReadable",
                [](auto& root, auto&) { put_file(root, id_a + ".json", receipt_object(3).dump(), 0644); },
                {},
                1,
                {}},
        LoadRow{"OwnerReadOnly",
                [](auto& root, auto&) { put_file(root, id_a + ".json", receipt_object(3).dump(), 0400); },
                {},
                1,
                {}},
        LoadRow{"SymlinkToValidReceipt",
                [](auto& root, auto& base) {
                    write_file(base / "elsewhere" / (id_a + ".json"), receipt_object(3).dump(), 0600);
                    // The link counts as a broken entry and is removed. The valid receipt behind
                    // it is neither loaded nor touched, as the check shows.
                    fs::create_symlink(base / "elsewhere" / (id_a + ".json"), root / (id_a + ".json"));
                },
                {},
                1,
                {},
                [](auto&, auto& base) {
                    EXPECT_EQ(read_file(base / "elsewhere" / (id_a + ".json")), receipt_object(3).dump());
                }},
        LoadRow{"DirectoryNamedLikeReceipt",
                [](auto& root, auto&) { write_file(root / (id_a + ".json") / "inside", "kept", 0600); },
                {},
                1,
                {id_a + ".json"},
                [](auto& root, auto&) { EXPECT_EQ(read_file(root / (id_a + ".json") / "inside"), "kept"); }},
        LoadRow{"EmptyFile", [](auto& root, auto&) { put_file(root, id_a + ".json", ""); }, {}, 1, {}},
        LoadRow{"ExactlyMaxBytes",
                [](auto& root, auto&) { put_file(root, id_a + ".json", padded_to(receipt_object(3).dump(), 16'384)); },
                {id_a},
                0,
                {id_a + ".json"}},
        LoadRow{"OneByteOverMax",
                [](auto& root, auto&) { put_file(root, id_a + ".json", padded_to(receipt_object(3).dump(), 16'385)); },
                {},
                1,
                {}},
        LoadRow{"OtherNamesIgnored",
                [](auto& root, auto&) {
                    const auto text = receipt_object(3).dump();
                    // Mode 0644 would get a real receipt deleted, so a count of 0 and a full list
                    // of names show that these files were not taken for receipts.
                    put_file(root, id_a + ".JSON", "x", 0644);
                    put_file(root, id_b + ".txt", text, 0644);
                    put_file(root, id_c + ".json.bak", "x", 0644);
                    put_file(root, ".json", "x", 0644);
                    // The marker files share the folder with the receipts. Loading must neither
                    // count nor remove them, even when the pending one holds a text that the
                    // marker reader would refuse.
                    put_file(root, "reconciliation-required", "vellumgate-codex-cli-reconciliation-v1\n");
                    put_file(root, ".reconciliation-required.pending", "x");
                },
                {},
                0,
                {".json", ".reconciliation-required.pending", id_a + ".JSON", id_b + ".txt", id_c + ".json.bak",
                 "reconciliation-required"}},
        LoadRow{"LegacyVersion1",
                [](auto& root, auto&) { put_file(root, id_a + ".json", legacy_text); },
                {id_a},
                0,
                {id_a + ".json"},
                [](auto& root, auto&) {
                    // The conversion happens in memory, so the file keeps its version 1 text, and
                    // the second load below has to convert it again with the same result.
                    EXPECT_EQ(read_file(root / (id_a + ".json")), legacy_text);
                    const auto again = CodexCliSessionRegistry::load_receipts(root);
                    ASSERT_EQ(again.receipts.size(), 1u);
                    EXPECT_EQ(again.receipts[0].sqlite_home, again.receipts[0].codex_home);
                    EXPECT_FALSE(again.receipts[0].resume_thread_id.has_value());
                    EXPECT_FALSE(again.receipts[0].yolo);
                    // The receipt in memory has version 3 although the file says 1, since
                    // validation accepts no other version.
                    EXPECT_EQ(again.receipts[0].schema_version, 3);
                }},
        LoadRow{"PreviousVersion2",
                [](auto& root, auto&) { put_file(root, id_a + ".json", receipt_object(2).dump()); },
                {id_a},
                0,
                {id_a + ".json"}},
        LoadRow{"Version2KeysLabelled3",
                [](auto& root, auto&) {
                    put_file(root, id_a + ".json", with(2, [](Object& o) { o["schema_version"] = 3; }));
                },
                {},
                1,
                {}},
        LoadRow{"ExtraKey",
                [](auto& root, auto&) { put_file(root, id_a + ".json", with(3, [](Object& o) { o["extra"] = 1; })); },
                {},
                1,
                {}},
        LoadRow{"PidOne",
                [](auto& root, auto&) {
                    // This text passes the parser, as both numbers fit in 32 bits, and fails in
                    // validation. It would be accepted if loading stopped after parsing.
                    put_file(root, id_a + ".json", with(3, [](Object& o) { o["pid"] = o["process_group_id"] = 1; }));
                },
                {},
                1,
                {}},
        LoadRow{"PidNotGroup",
                [](auto& root, auto&) {
                    put_file(root, id_a + ".json", with(3, [](Object& o) { o["process_group_id"] = 4243; }));
                },
                {},
                1,
                {}},
        LoadRow{"TtyHyphen",
                [](auto& root, auto&) {
                    put_file(root, id_a + ".json", with(3, [](Object& o) { o["tty"] = "/dev/tty-s004"; }));
                },
                {},
                1,
                {}},
        LoadRow{"UppercaseSessionId",
                [](auto& root, auto&) {
                    const std::string upper = std::string(63, 'a') + "A";
                    // The name and the id inside agree and the file is private, so the uppercase
                    // letter is the one thing wrong with it.
                    put_file(root, upper + ".json", with(3, [&](Object& o) { o["session_id"] = upper; }));
                },
                {},
                1,
                {}},
        LoadRow{"NameDiffersFromSessionId",
                [](auto& root, auto&) { put_file(root, id_b + ".json", receipt_object(3, id_a).dump()); },
                {},
                1,
                {}},
        LoadRow{"DuplicateKey",
                [](auto& root, auto&) {
                    auto text = receipt_object(3).dump();
                    // Repeats a key with the value it already has, so nothing but a check for
                    // repeated keys can refuse the file.
                    text.insert(text.size() - 1, R"(,"pid":4242)");
                    put_file(root, id_a + ".json", text);
                },
                {},
                1,
                {}},
        LoadRow{
            "NotJson", [](auto& root, auto&) { put_file(root, id_a + ".json", "schema_version = 3\n"); }, {}, 1, {}},
        LoadRow{"VersionAsFloat",
                [](auto& root, auto&) {
                    put_file(root, id_a + ".json", with(3, [](Object& o) { o["schema_version"] = 3.0; }));
                },
                {},
                1,
                {}},
        LoadRow{"VersionPastUint16",
                [](auto& root, auto&) {
                    // 65,539 is 65,536 + 3, so cutting it down to 16 bits would give 3 and pass
                    // this file off as a current receipt. Unlike version 4, it is not kept as an
                    // unknown version but deleted.
                    put_file(root, id_a + ".json", with(3, [](Object& o) { o["schema_version"] = 65'539; }));
                },
                {},
                1,
                {}},
        LoadRow{
            "UnknownVersionKept",
            [](auto& root, auto&) { put_file(root, id_a + ".json", R"({"schema_version":4,"future":{"a":1,"a":2}})"); },
            {},
            1,
            {id_a + ".json"}},
        LoadRow{"UnknownVersionRepeated",
                [](auto& root, auto&) { put_file(root, id_a + ".json", R"({"schema_version":4,"schema_version":4})"); },
                {},
                1,
                {}},
        LoadRow{"InFileNameOrderAmongBrokenOnes",
                [](auto& root, auto&) {
                    // Written in the order c, a, b and in three versions. The result must follow
                    // the file names, and the broken file, whose zeros sort before a, must neither
                    // stop the pass nor shift the order.
                    put_file(root, id_c + ".json", receipt_object(3, id_c).dump());
                    put_file(root, id_a + ".json", receipt_object(1, id_a).dump());
                    put_file(root, numbered_id(7) + ".json", "{}");
                    put_file(root, id_b + ".json", receipt_object(2, id_b).dump());
                },
                {id_a, id_b, id_c},
                1,
                {id_a + ".json", id_b + ".json", id_c + ".json"}}),
    tests::RowName{});

TEST_F(RegistryFolder, SixtyFiveEntriesAreAllRejectedAndAllKept) {
    std::vector<std::string> written;
    // One file more than the limit of 64. Beyond it nothing is accepted and nothing is deleted, so
    // even the broken first file stays, which a smaller folder would lose.
    for (unsigned n = 0; n < 65; ++n) {
        written.push_back(numbered_id(n) + ".json");
        put_file(written.back(), n == 0 ? std::string("broken") : receipt_object(3, numbered_id(n)).dump());
    }
    const auto loaded = CodexCliSessionRegistry::load_receipts(root());
    EXPECT_TRUE(loaded.receipts.empty());
    EXPECT_EQ(loaded.rejected, 65u);
    // The list needs no sorting, because the numbered names were made in ascending order.
    EXPECT_EQ(names_in(root()), written);
    EXPECT_EQ(read_file(root() / written[0]), "broken");
}

TEST_F(RegistryFolder, SixtyFourReceiptsAllLoadInNameOrder) {
    std::vector<std::string> ids;
    // Counts down, so the order of creation is the reverse of the expected one and cannot pass for
    // it by chance. The factor spreads the ids from 977 to 62,528 and keeps them distinct.
    for (unsigned n = 64; n > 0; --n) {
        ids.push_back(numbered_id(n * 977));
        put_file(ids.back() + ".json", receipt_object(3, ids.back()).dump());
    }
    std::sort(ids.begin(), ids.end());
    const auto loaded = CodexCliSessionRegistry::load_receipts(root());
    EXPECT_EQ(loaded.rejected, 0u);
    ASSERT_EQ(loaded.receipts.size(), 64u);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(loaded.receipts[i].session_id, ids[i]);
    }
}

TEST_F(RegistryFolder, AnUnlistableFolderCountsOneRejection) {
    // The first path does not exist, and the second is a receipt file given in place of the
    // folder. Neither can be listed.
    for (const auto& missing : {root() / "absent", root() / (id_a + ".json")}) {
        SCOPED_TRACE(missing.string());
        // Creates the second path only, since the first one has to stay missing.
        if (missing.filename() != "absent") {
            put_file(missing.filename().string(), receipt_object(3).dump());
        }
        const auto loaded = CodexCliSessionRegistry::load_receipts(missing);
        EXPECT_TRUE(loaded.receipts.empty());
        // The single rejection stands for the folder as a whole. It lets a caller tell a folder
        // that could not be listed from one without receipts, which gives 0.
        EXPECT_EQ(loaded.rejected, 1u);
    }
    EXPECT_EQ(names_in(root()), std::vector<std::string>{id_a + ".json"});
}

TEST_F(RegistryFolder, AReceiptOfAnotherOwnerIsDeleted) {
    if (!running_as_root()) {
        GTEST_SKIP() << "changing a file's owner needs root";
    }
    put_file(id_a + ".json", receipt_object(3).dump());
    // Text and mode stay valid and root can still read the file, so the new owner is the one
    // reason to refuse and delete it.
    ASSERT_EQ(::chown((root() / (id_a + ".json")).c_str(), 54321, 54321), 0);
    const auto loaded = CodexCliSessionRegistry::load_receipts(root());
    EXPECT_TRUE(loaded.receipts.empty());
    EXPECT_EQ(loaded.rejected, 1u);
    EXPECT_TRUE(names_in(root()).empty());
}

// ---- Writing ----

TEST_F(RegistryFolder, WritesAPrivateReceiptThatLoadsBackUnderAnyUmask) {
    // Under the mask 0277 a file created with 0600 comes out as 0400, and loading rejects that
    // mode. The 0600 checked below can therefore not come from the creation mode alone.
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}}) {
        SCOPED_TRACE(mask);
        // Needed from the second round on, because writing refuses a name that is taken. In the
        // first round there is nothing to remove, which is no error.
        fs::remove(root() / (id_a + ".json"));
        const UmaskGuard umask_guard(mask);
        const auto receipt = good_receipt();
        ASSERT_TRUE(CodexCliSessionRegistry::write_receipt(root(), receipt).has_value());
        EXPECT_EQ(mode_of(root() / (id_a + ".json")), 0600u);
        // The file holds the serialised text byte for byte, with no line feed at the end.
        EXPECT_EQ(read_file(root() / (id_a + ".json")), *serialize_receipt(receipt));
        const auto loaded = CodexCliSessionRegistry::load_receipts(root());
        EXPECT_EQ(loaded.rejected, 0u);
        ASSERT_EQ(loaded.receipts.size(), 1u);
        EXPECT_EQ(loaded.receipts[0], receipt);
    }
}

// A name counts as taken whether it belongs to a file, a link to a file or a link to nothing. In
// each case the entry stays as it was, so an old receipt has to be removed before another can be
// written under the same id.
TEST_F(RegistryFolder, NeverReplacesAnExistingFileOrLink) {
    const std::string name = id_a + ".json";
    put_file(name, "earlier", 0600);
    auto result = CodexCliSessionRegistry::write_receipt(root(), good_receipt());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CodexCliSessionError::RegistryUnavailable);
    EXPECT_EQ(read_file(root() / name), "earlier");

    fs::remove(root() / name);
    write_file(base() / "target", "target", 0600);
    fs::create_symlink(base() / "target", root() / name);
    EXPECT_FALSE(CodexCliSessionRegistry::write_receipt(root(), good_receipt()).has_value());
    // Asks for the status of the link itself. Following it would report the target and hide a link
    // that had been replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root() / name)));
    EXPECT_EQ(read_file(base() / "target"), "target");

    fs::remove(root() / name);
    // A plain create would follow this link and make the missing target. An exclusive create fails
    // on the link itself, which is why the target must not exist afterwards.
    fs::create_symlink(base() / "dangling", root() / name);
    EXPECT_FALSE(CodexCliSessionRegistry::write_receipt(root(), good_receipt()).has_value());
    EXPECT_FALSE(fs::exists(base() / "dangling"));
}

TEST_F(RegistryFolder, RefusedReceiptsLeaveNoFile) {
    struct Row {
        const char* name;
        std::function<void(CodexCliSessionReceipt&)> change;
    };
    // Two rows break a rule of validation, two hold bytes that cannot be serialised, and the last
    // has a path of 16,385 bytes, which is over the limit for the whole text.
    const Row rows[] = {
        {"PidOne", [](auto& r) { r.pid = r.process_group_id = 1; }},
        {"NoTab", [](auto& r) { r.terminal_tab_index = 0; }},
        {"PathNotUtf8", [](auto& r) { r.cwd = "/home/\xff"; }},
        {"SignatureNotUtf8", [](auto& r) { r.process_start_signature = "\xc3("; }},
        {"TextPastMax", [](auto& r) { r.cwd = "/" + std::string(16'384, 'p'); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto receipt = good_receipt();
        row.change(receipt);
        const auto result = CodexCliSessionRegistry::write_receipt(root(), receipt);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), CodexCliSessionError::RegistryUnavailable);
        EXPECT_TRUE(names_in(root()).empty());
    }
}

TEST_F(RegistryFolder, TextOfExactlyTheMaximumIsWrittenAndOneMoreIsNot) {
    auto receipt = good_receipt();
    const std::size_t base_size = serialize_receipt(receipt)->size();
    // Each added letter is one byte in the JSON text, so adding the difference between 16,384 and
    // the present size lands exactly on the limit.
    receipt.cwd = receipt.cwd.native() + std::string(16'384 - base_size, 'p');
    ASSERT_EQ(serialize_receipt(receipt)->size(), 16'384u);
    ASSERT_TRUE(CodexCliSessionRegistry::write_receipt(root(), receipt).has_value());
    const auto loaded = CodexCliSessionRegistry::load_receipts(root());
    ASSERT_EQ(loaded.receipts.size(), 1u);
    EXPECT_EQ(loaded.receipts[0], receipt);

    auto longer = good_receipt(id_b);
    // The other id is just as long, so one more letter makes the text 16,385 bytes. A new id is
    // used because the first name is taken by now and would be refused for that reason.
    longer.cwd = receipt.cwd.native() + "p";
    EXPECT_FALSE(CodexCliSessionRegistry::write_receipt(root(), longer).has_value());
    EXPECT_EQ(names_in(root()), std::vector<std::string>{id_a + ".json"});
}

TEST_F(RegistryFolder, AWriteThatFailsPartwayLeavesNoFile) {
    {
        // The session id alone has 64 characters, so the text is longer than the cap and the write
        // fails partway. The cap ends with the block, before the second attempt.
        const FileSizeCap cap(64);
        const auto result = CodexCliSessionRegistry::write_receipt(root(), good_receipt());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), CodexCliSessionError::RegistryUnavailable);
    }
    EXPECT_TRUE(names_in(root()).empty());
    // Succeeds only if the failed attempt took its file away. A partial file would hold the name,
    // and writing does not replace one.
    EXPECT_TRUE(CodexCliSessionRegistry::write_receipt(root(), good_receipt()).has_value());
}

// ---- Removing ----

struct RemoveRow {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& base)> setup;
    std::string session_id;
    // False stands for an error, and that includes a receipt that is already gone. A caller that
    // removes the same id twice gets an error the second time.
    bool removed;
    std::vector<std::string> left;
    // Gets the parent folder, where the files lie that a wrong path would have deleted.
    std::function<void(const fs::path& base)> check = {};
};

class ReceiptRemoval : public testing::TestWithParam<RemoveRow> {
protected:
    void SetUp() override {
        fs::create_directory(m_root);
        fs::permissions(m_root, fs::perms::owner_all, fs::perm_options::replace);
    }
    TempDir m_dir;
    fs::path m_root = m_dir.path() / "codex-cli-sessions";
};

// Removal depends on the id and on the type and mode of the file, not on its content: the private
// file holds an empty object, which is no receipt, and is still removed.
TEST_P(ReceiptRemoval, DeletesOnlyPrivateReceiptFiles) {
    const auto& row = GetParam();
    row.setup(m_root, m_dir.path());
    const auto result = CodexCliSessionRegistry::remove_receipt(m_root, row.session_id);
    EXPECT_EQ(result.has_value(), row.removed);
    if (!result) {
        EXPECT_EQ(result.error(), CodexCliSessionError::RegistryUnavailable);
    }
    EXPECT_EQ(names_in(m_root), row.left);
    if (row.check) {
        row.check(m_dir.path());
    }
}

// The folder is a child of base, so the id ../victim with .json behind it would name
// base/victim.json, a private regular file that nothing else would protect. The form of the id has
// to refuse it. The last row has a private file that matches its uppercase id, and the form of the
// id is still enough to refuse the removal.
INSTANTIATE_TEST_SUITE_P(
    Files, ReceiptRemoval,
    testing::Values(RemoveRow{"PrivateReceipt",
                              [](auto& root, auto&) {
                                  put_file(root, id_a + ".json", "{}");
                                  put_file(root, id_b + ".json", "{}");
                              },
                              id_a,
                              true,
                              {id_b + ".json"}},
                    RemoveRow{"AlreadyGone",
                              [](auto& root, auto&) { put_file(root, id_b + ".json", "{}"); },
                              id_a,
                              false,
                              {id_b + ".json"}},
                    RemoveRow{"GroupReadable",
                              [](auto& root, auto&) { put_file(root, id_a + ".json", "{}", 0640); },
                              id_a,
                              false,
                              {id_a + ".json"}},
                    RemoveRow{"Symlink",
                              [](auto& root, auto& base) {
                                  // Private and regular, so the target gives no reason for a
                                  // refusal. The link does, and both of them stay.
                                  write_file(base / "target.json", "target", 0600);
                                  fs::create_symlink(base / "target.json", root / (id_a + ".json"));
                              },
                              id_a,
                              false,
                              {id_a + ".json"},
                              [](auto& base) { EXPECT_EQ(read_file(base / "target.json"), "target"); }},
                    RemoveRow{"Directory",
                              [](auto& root, auto&) { fs::create_directory(root / (id_a + ".json")); },
                              id_a,
                              false,
                              {id_a + ".json"}},
                    RemoveRow{"IdClimbingOut",
                              [](auto&, auto& base) { write_file(base / "victim.json", "victim", 0600); },
                              "../victim",
                              false,
                              {},
                              [](auto& base) { EXPECT_EQ(read_file(base / "victim.json"), "victim"); }},
                    RemoveRow{"EmptyId",
                              [](auto&, auto& base) { write_file(base / "victim.json", "victim", 0600); },
                              "",
                              false,
                              {},
                              [](auto& base) { EXPECT_EQ(read_file(base / "victim.json"), "victim"); }},
                    RemoveRow{"UppercaseIdWithItsFile",
                              [](auto& root, auto&) { put_file(root, std::string(63, 'a') + "A.json", "{}"); },
                              std::string(63, 'a') + "A",
                              false,
                              {std::string(63, 'a') + "A.json"}}),
    tests::RowName{});

// Joining an absolute path to a folder drops the folder, so this id with .json behind it would
// name the victim file directly if its form were not checked.
TEST_F(RegistryFolder, AbsoluteSessionIdNeverReachesThePath) {
    write_file(base() / "victim.json", "victim", 0600);
    const std::string absolute = (base() / "victim").string();
    EXPECT_FALSE(CodexCliSessionRegistry::remove_receipt(root(), absolute).has_value());
    EXPECT_EQ(read_file(base() / "victim.json"), "victim");
}

// ---- Preparing the folder ----

TEST(RegistryRoot, CreatesAMissingFolderWithItsParentsAsPrivate) {
    const TempDir dir;
    // Under this mask a directory made with the default mode comes out as 0755, so the 0700 below
    // shows that the private mode was set on purpose.
    const UmaskGuard umask_guard(022);
    const fs::path root = dir.path() / "config" / "wrenfold" / "codex-cli-sessions";
    const auto registry = CodexCliSessionRegistry::from_root(root);
    ASSERT_TRUE(registry.has_value());
    // Holds as long as the temporary path contains no links, because the registry keeps the
    // resolved path, as the next test shows.
    EXPECT_EQ(registry->root(), root);
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_TRUE(fs::is_empty(root));
}

TEST(RegistryRoot, ForcesAnExistingFolderToPrivateAndResolvesLinksAbove) {
    const TempDir dir;
    fs::create_directories(dir.path() / "real" / "codex-cli-sessions");
    fs::permissions(dir.path() / "real" / "codex-cli-sessions", fs::perms(0755), fs::perm_options::replace);
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "via");
    // Passes through a link in the parent and ends in a slash, and the stored root has neither. A
    // link above the folder is followed, while a link in place of the folder itself is refused in
    // the next test.
    const auto registry = CodexCliSessionRegistry::from_root(dir.path() / "via" / "codex-cli-sessions/");
    ASSERT_TRUE(registry.has_value());
    EXPECT_EQ(registry->root(), dir.path() / "real" / "codex-cli-sessions");
    EXPECT_EQ(mode_of(dir.path() / "real" / "codex-cli-sessions"), 0700u);
}

TEST(RegistryRoot, RefusesWhatIsNotADirectoryOfOurs) {
    struct Row {
        const char* name;
        // Builds the obstacle inside the temporary folder and returns the path to open.
        std::function<fs::path(const fs::path& base)> setup;
        bool needs_root = false;
    };
    const Row rows[] = {
        {"RegularFile",
         [](const fs::path& base) {
             write_file(base / "sessions", "x", 0600);
             return base / "sessions";
         }},
        {"SymlinkToDirectory",
         [](const fs::path& base) {
             fs::create_directory(base / "target");
             // A mode other than 0700, so that a call which followed the link and forced the
             // folder behind it to private would be noticed by the check below.
             fs::permissions(base / "target", fs::perms(0755), fs::perm_options::replace);
             fs::create_directory_symlink(base / "target", base / "sessions");
             return base / "sessions";
         }},
        {"SymlinkToDirectoryWithSlash",
         [](const fs::path& base) {
             fs::create_directory(base / "target");
             fs::permissions(base / "target", fs::perms(0755), fs::perm_options::replace);
             fs::create_directory_symlink(base / "target", base / "sessions");
             // With slashes at the end the system resolves the link before it looks at the file
             // type, so this path would appear as a plain directory. The link is recognised only
             // once the slashes are dropped.
             return fs::path((base / "sessions").string() + "//");
         }},
        {"DanglingSymlink",
         [](const fs::path& base) {
             fs::create_symlink(base / "nowhere", base / "sessions");
             return base / "sessions";
         }},
        {"ParentIsAFile",
         [](const fs::path& base) {
             write_file(base / "config", "x", 0600);
             return base / "config" / "sessions";
         }},
        {"Empty", [](const fs::path&) { return fs::path(); }},
        {"AnotherOwner",
         [](const fs::path& base) {
             fs::create_directory(base / "sessions");
             if (::chown((base / "sessions").c_str(), 54321, 54321) != 0) throw std::runtime_error("chown");
             return base / "sessions";
         },
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needs_root && !running_as_root()) {
            // Passes over this one row. GTEST_SKIP would end the whole test, including rows that
            // do not need root.
            continue;
        }
        // A new folder for each row, since several rows use the same name for the path they open.
        const TempDir dir;
        const auto root = row.setup(dir.path());
        const auto registry = CodexCliSessionRegistry::from_root(root);
        ASSERT_FALSE(registry.has_value());
        EXPECT_EQ(registry.error(), CodexCliSessionError::RegistryUnavailable);
        if (fs::exists(dir.path() / "target")) {
            EXPECT_EQ(mode_of(dir.path() / "target"), 0755u);
        }
        // Creating the missing folder through the dangling link would make this path appear.
        EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
    }
}

// Syncing does not create a missing folder. A regular file is an error too, although the system
// could sync it, so the call also checks that the path is a directory.
TEST(RegistryRoot, SyncsOnlyAnExistingFolder) {
    const TempDir dir;
    EXPECT_TRUE(sync_private_root(dir.path()).has_value());
    EXPECT_FALSE(sync_private_root(dir.path() / "absent").has_value());
    write_file(dir.path() / "file", "x", 0600);
    EXPECT_FALSE(sync_private_root(dir.path() / "file").has_value());
}

// ---- Ownership ----

ProcessObservation owned_observation(const CodexCliSessionReceipt& receipt) {
    platform::ProcessIdentity identity;
    identity.pid = receipt.pid;
    identity.process_group_id = receipt.process_group_id;
    identity.tty = receipt.tty;
    identity.start_signature = receipt.process_start_signature;
    identity.executable = "/usr/local/bin/codex";
    identity.arguments = {"codex", "resume", thread_id};
    // PATH stands for the other variables that a process has. The verdict is still owned with it
    // present, so extra variables do no harm.
    identity.environment = {{"CODEX_HOME", receipt.codex_home.native()},
                            {"CODEX_SQLITE_HOME", receipt.sqlite_home.native()},
                            {"VELLUMGATE_CLI_SESSION_ID", receipt.session_id},
                            {"PATH", "/usr/bin"}};
    ProcessObservation observation;
    observation.identity = identity;
    // The terminal's foreground group is the group of the session, which means that the program is
    // the job in front and not one in the background.
    observation.foreground_process_group = receipt.process_group_id;
    observation.process_exists = true;
    return observation;
}

struct OwnershipRow {
    const char* name;
    // Gets both sides, because some rows build the observed value from the receipt and others
    // change the receipt as well.
    std::function<void(CodexCliSessionReceipt&, ProcessObservation&)> change;
    ReceiptOwnership verdict;
};

class Ownership : public testing::TestWithParam<OwnershipRow> {};

TEST_P(Ownership, ClassifiesTheObservedProcess) {
    auto receipt = good_receipt();
    auto observation = owned_observation(receipt);
    GetParam().change(receipt, observation);
    EXPECT_EQ(classify_ownership(receipt, observation), GetParam().verdict);
}

// The checks have an order. Without an identity the verdict is exited if no process exists and
// unverified if one does. Another process id or start signature means that the number belongs to a
// different process now, which gives reused. After that, a mismatch in the group, the terminal,
// the foreground group or one of the three variables gives unverified. The folders are compared as
// text, so a slash at the end is already a mismatch.
INSTANTIATE_TEST_SUITE_P(
    Observations, Ownership,
    testing::Values(
        OwnershipRow{"Owned", [](auto&, auto&) {}, ReceiptOwnership::Owned},
        OwnershipRow{"GoneAndNoProcess",
                     [](auto&, auto& o) {
                         o.identity.reset();
                         o.process_exists = false;
                     },
                     ReceiptOwnership::Exited},
        OwnershipRow{"UninspectableButThere", [](auto&, auto& o) { o.identity.reset(); }, ReceiptOwnership::Unverified},
        OwnershipRow{"OtherPid", [](auto&, auto& o) { o.identity->pid += 1; }, ReceiptOwnership::Reused},
        OwnershipRow{"OtherStartSignature",
                     [](auto&, auto& o) {
                         // One second later than in the receipt. The terminal and the foreground
                         // group are wrong as well and would give unverified by themselves, so the
                         // start signature has to be judged before them.
                         o.identity->start_signature = "Mon Jun  2 10:11:13 2025";
                         o.identity->tty = "/dev/ttys009";
                         o.foreground_process_group.reset();
                     },
                     ReceiptOwnership::Reused},
        OwnershipRow{"SignaturePrefixOnly", [](auto&, auto& o) { o.identity->start_signature.pop_back(); },
                     ReceiptOwnership::Reused},
        OwnershipRow{"OtherGroup",
                     [](auto&, auto& o) {
                         // Both groups are 77 and agree with each other, so it takes a comparison
                         // with the receipt's 4242 to notice the difference.
                         o.identity->process_group_id = 77;
                         o.foreground_process_group = 77;
                     },
                     ReceiptOwnership::Unverified},
        OwnershipRow{"OtherTerminal", [](auto&, auto& o) { o.identity->tty = "/dev/ttys005"; },
                     ReceiptOwnership::Unverified},
        OwnershipRow{"NoForegroundGroup", [](auto&, auto& o) { o.foreground_process_group.reset(); },
                     ReceiptOwnership::Unverified},
        OwnershipRow{"AnotherJobInForeground", [](auto&, auto& o) { o.foreground_process_group = 5000; },
                     ReceiptOwnership::Unverified},
        OwnershipRow{"NoSessionVariable",
                     [](auto&, auto& o) { o.identity->environment.erase("VELLUMGATE_CLI_SESSION_ID"); },
                     ReceiptOwnership::Unverified},
        OwnershipRow{"OtherSessionVariable",
                     [](auto&, auto& o) { o.identity->environment["VELLUMGATE_CLI_SESSION_ID"] = id_b; },
                     ReceiptOwnership::Unverified},
        OwnershipRow{"CodexHomeTrailingSlash",
                     [](auto& r, auto& o) { o.identity->environment["CODEX_HOME"] = r.codex_home.native() + "/"; },
                     ReceiptOwnership::Unverified},
        OwnershipRow{"NoCodexHome", [](auto&, auto& o) { o.identity->environment.erase("CODEX_HOME"); },
                     ReceiptOwnership::Unverified},
        OwnershipRow{"NoSqliteHome", [](auto&, auto& o) { o.identity->environment.erase("CODEX_SQLITE_HOME"); },
                     ReceiptOwnership::Unverified},
        OwnershipRow{"OtherSqliteHome",
                     [](auto& r, auto& o) { o.identity->environment["CODEX_SQLITE_HOME"] = r.codex_home.native(); },
                     ReceiptOwnership::Unverified},
        OwnershipRow{"HomesNotUtf8ComparedAsLossyText",
                     [](auto& r, auto& o) {
                         // The receipt's raw byte is turned into the replacement character before
                         // the comparison, and the observed text already holds that character. The
                         // literals are split because c is a hex digit and would otherwise be read
                         // as part of the escape.
                         r.codex_home =
                             "/home/\xff"
                             "codex";
                         r.sqlite_home = "/home/\xc3";
                         o.identity->environment["CODEX_HOME"] =
                             "/home/\xef\xbf\xbd"
                             "codex";
                         // The lone start byte in the receipt becomes one replacement character,
                         // which is these three bytes in UTF-8.
                         o.identity->environment["CODEX_SQLITE_HOME"] = "/home/\xef\xbf\xbd";
                     },
                     ReceiptOwnership::Owned},
        OwnershipRow{"HomeNotUtf8AgainstRawBytes",
                     [](auto& r, auto& o) {
                         r.codex_home =
                             "/home/\xff"
                             "codex";
                         // The same raw byte on both sides does not match. Only the receipt's side
                         // is converted, so its replacement character is compared with the byte
                         // 0xff. Observed values are expected to be converted already.
                         o.identity->environment["CODEX_HOME"] =
                             "/home/\xff"
                             "codex";
                     },
                     ReceiptOwnership::Unverified}),
    tests::RowName{});

// ---- The lock ----

TEST(RegistryLockTest, AnExceptionWhileHeldPoisonsEveryCopy) {
    const TempDir dir;
    const auto registry = CodexCliSessionRegistry::from_root(dir.path() / "sessions");
    ASSERT_TRUE(registry.has_value());
    // A copy shares the lock with its source, so a failure under one of them is seen through the
    // other.
    const CodexCliSessionRegistry copy = *registry;
    {
        // A guard that goes out of scope in the normal way leaves the lock usable, which is
        // checked right after this block.
        auto guard = registry->lock().acquire();
        ASSERT_TRUE(guard.has_value());
    }
    EXPECT_FALSE(copy.lock().poisoned());
    try {
        // This guard is destroyed while the exception passes through, and that poisons the lock:
        // its holder may have left the folder half changed.
        auto guard = registry->lock().acquire();
        ASSERT_TRUE(guard.has_value());
        throw std::runtime_error("halfway through the folder");
    } catch (const std::runtime_error&) {}
    EXPECT_TRUE(copy.lock().poisoned());
    // Refused, and the mutex is free again: another thread is refused too instead of waiting.
    auto again = copy.lock().acquire();
    // The error is the same as for a folder that cannot be used, so callers do not need a separate
    // case for a poisoned lock.
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), CodexCliSessionError::RegistryUnavailable);
    bool refused_elsewhere = false;
    std::thread other([&] { refused_elsewhere = !copy.lock().acquire().has_value(); });
    other.join();
    EXPECT_TRUE(refused_elsewhere);
}

// Takes and releases the lock while an exception is already on its way out.
struct AcquiresInDestructor {
    RegistryLock* lock;
    bool* acquired;
    ~AcquiresInDestructor() {
        // One exception is in flight at the acquire and still at the release. The lock must react
        // only to exceptions that begin while it is held; a check for any exception in flight
        // would poison it here.
        auto guard = lock->acquire();
        *acquired = guard.has_value();
    }
};

TEST(RegistryLockTest, AHolderDuringAnotherUnwindingIsNotAFailure) {
    RegistryLock lock;
    bool acquired = false;
    try {
        // Declared before the throw, so its destructor runs during unwinding and has set the flag
        // by the time the handler is reached.
        AcquiresInDestructor holder{&lock, &acquired};
        throw std::runtime_error("unrelated");
    } catch (const std::runtime_error&) {}
    EXPECT_TRUE(acquired);
    EXPECT_FALSE(lock.poisoned());
    // The guard is a temporary and releases the lock at the end of this statement.
    EXPECT_TRUE(lock.acquire().has_value());
}

TEST(RegistryLockTest, AMovedGuardHoldsTheLockUntilItGoes) {
    RegistryLock lock;
    std::atomic<bool> entered{false};
    // Zero means that the waiter has not started yet. The main thread needs the real id to see
    // when the waiter sleeps.
    std::atomic<pid_t> waiter_id{0};
    // Declared outside the block because it is joined after the guards are gone. A join inside
    // would wait for a thread that is itself waiting for the lock.
    std::thread waiter;
    {
        auto first = lock.acquire();
        ASSERT_TRUE(first.has_value());
        // Takes the lock over from first. At the end of the block moved is destroyed before first,
        // which is empty by then and must not release the lock a second time.
        RegistryLock::Guard moved(std::move(*first));
        waiter = std::thread([&] {
            waiter_id = wrenfold::tests::current_thread_id();
            auto guard = lock.acquire();
            // Set after acquire returns, so it stays false for as long as the waiter is blocked.
            entered = guard.has_value();
        });
        // The waiter does nothing but take the lock, so once it sleeps it is blocked on it.
        EXPECT_TRUE(wrenfold::tests::eventually(
            [&] { return waiter_id.load() != 0 && wrenfold::tests::thread_sleeping(waiter_id.load()); }));
        // Means something only after the wait above. Without it, false could also be read because
        // the waiter had not reached the lock yet.
        EXPECT_FALSE(entered.load());
    }
    waiter.join();
    EXPECT_TRUE(entered.load());
    EXPECT_FALSE(lock.poisoned());
}

}  // namespace
}  // namespace wrenfold::codex_cli_sessions
