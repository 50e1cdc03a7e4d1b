// The registry file on disk: its exact text, how a load reads it (and what it refuses), the
// states a write passes through, and the clean-up of abandoned homes at load.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "common/hex.h"
#include "common/strict_json.h"
#include "profile_registry/profile_registry.h"
#include "support/process_limits.h"
#include "support/row_name.h"
#include "registry_support.h"

namespace wrenfold::profile_registry {
namespace {

using namespace tests;
using wrenfold::tests::PrintTo;
using wrenfold::tests::read_file;
using wrenfold::tests::TempDir;
using wrenfold::tests::write_file;

// Returns the file's whole text, so a comparison with it covers white space and the order of keys
// as well as the values.
std::string fixture(std::string_view name) { return read_file(fs::path(WRENFOLD_PROFILE_REGISTRY_FIXTURES) / name); }

// ---- The text format ----

TEST(RegistryText, WritesTheExactFormatInIdOrder) {
    TempDir root;
    const std::string empty = fixture("empty-registry.json");
    // Starting from a stored file fixes the salt. A registry that starts without a file draws a
    // random one, and its text could not be compared with a fixture.
    write_file(main_file(root.path()), empty, 0600);
    auto registry = load_or_fail(root.path());
    EXPECT_EQ(render_registry_file(registry.file()), empty);

    // Committed out of order; the file keeps them by id.
    auto personal = bound_record('b', "Personal \u2726", 9007199254740991);
    // The fixture holds these fingerprints, 64 times d for account b and 64 times c for account a,
    // so they replace whatever bound_record filled in.
    personal.principal_fingerprint = std::string(64, 'd');
    auto work = bound_record('a', "Work", 42);
    work.principal_fingerprint = std::string(64, 'c');
    ASSERT_TRUE(registry.commit_profile(personal));
    ASSERT_TRUE(registry.commit_profile(work));
    ASSERT_TRUE(registry.set_active_account(managed_id('b')));
    // Account b was committed before a, so this comparison fails if the records are written in the
    // order of the commits.
    EXPECT_EQ(read_file(main_file(root.path())), fixture("two-profiles.json"));
}

TEST(RegistryText, LoadsTheFixtureAsWritten) {
    TempDir root;
    write_file(main_file(root.path()), fixture("two-profiles.json"), 0600);
    const auto registry = load_or_fail(root.path());
    ASSERT_EQ(registry.profiles().size(), 2u);
    EXPECT_EQ(registry.profiles()[0].account_id, managed_id('a'));
    EXPECT_EQ(registry.profiles()[1].label, "Personal \u2726");
    // 9007199254740991 is 2^53 - 1, the top of the range in which a double holds every integer
    // exactly. A reader that went through a double and lost precision would show up at such
    // values.
    EXPECT_EQ(registry.profiles()[1].credential_generation, 9007199254740991u);
    EXPECT_EQ(registry.profiles()[1].principal_fingerprint, std::string(64, 'd'));
    EXPECT_EQ(registry.active_account_id(), managed_id('b'));
    EXPECT_EQ(registry.file().principal_salt, salt_hex);
    // Rendering what was loaded must give back the same bytes, so a load followed by a write
    // without changes does not alter the file.
    EXPECT_EQ(render_registry_file(registry.file()), fixture("two-profiles.json"));
}

TEST(RegistryText, AFreshRegistryIsWrittenOnlyByItsFirstChange) {
    TempDir root;
    const fs::path config = root.path() / "config";
    auto registry = load_or_fail(config);
    // The load is given a folder that does not exist and must not create it. A start that changes
    // nothing leaves no trace on disk.
    EXPECT_FALSE(entry_exists(config));
    EXPECT_TRUE(common::is_hex_token(registry.file().principal_salt, 32));
    EXPECT_EQ(registry.file().schema_version, 2);
    EXPECT_TRUE(registry.profiles().empty());
    EXPECT_EQ(registry.active_account_id(), std::nullopt);
    // Kept from before the commit, to show below that the first write stores the salt drawn at
    // load instead of drawing a second one.
    const std::string salt = registry.file().principal_salt;

    ASSERT_TRUE(registry.commit_profile(bound_record('a')));
    const auto written = common::read_json<nlohmann::json>(read_file(main_file(config)), {});
    ASSERT_TRUE(written);
    EXPECT_EQ((*written)["principalSalt"], salt);
    // Another fresh registry draws another salt.
    TempDir other;
    // A salt fixed in the program would pass the format check above but fail here.
    EXPECT_NE(load_or_fail(other.path()).file().principal_salt, salt);
}

// ---- Modes ----

TEST(RegistryModes, RootFileAndHomesAreTheOwnersAlone) {
    // With a umask of 0 the system removes no permission bits, so the modes checked below come
    // from the registry's own code and not from the settings of the user who runs the tests.
    const wrenfold::tests::UmaskGuard open_umask(0);
    TempDir root;
    const fs::path config = root.path() / "config";
    // The folder exists beforehand and is opened to everyone, which covers tightening a folder
    // that the registry did not create itself.
    fs::create_directory(config);
    ::chmod(config.c_str(), 0777);
    auto registry = load_or_fail(config);
    auto prepared = registry.prepare_profile("Work");
    ASSERT_TRUE(prepared);
    EXPECT_EQ(mode_of(config), 0700u);
    EXPECT_EQ(mode_of(config / profiles_dir_name), 0700u);
    EXPECT_EQ(mode_of(CodexProfileRegistry::profile_home(config, prepared->record.account_id)), 0700u);

    ::chmod(config.c_str(), 0755);
    // The folder was loosened to 0755 again just above, so the 0700 expected after the commit can
    // only come from the commit itself and not from the earlier load or prepare_profile.
    prepared->record.bind_principal({});
    ASSERT_TRUE(registry.commit_profile(prepared->record));
    EXPECT_EQ(mode_of(config), 0700u);
    EXPECT_EQ(mode_of(main_file(config)), 0600u);
}

// ---- The temporary and the backup ----

TEST(RegistryWriteStates, AStaleTemporaryIsReplaced) {
    TempDir root;
    // The leftover differs from a good temporary in both content and mode. The commit must neither
    // stop at it nor let any of it reach the main file.
    write_file(temporary_file(root.path()), "half a registry", 0644);
    auto registry = load_or_fail(root.path());
    ASSERT_TRUE(registry.commit_profile(bound_record('a')));
    EXPECT_FALSE(entry_exists(temporary_file(root.path())));
    EXPECT_FALSE(entry_exists(backup_file(root.path())));
    EXPECT_EQ(read_file(main_file(root.path())), render_registry_file(registry.file()));
}

// A folder with only a backup is what remains when a write stops between its two renames: the main
// file has become the backup, and the temporary has not yet taken the main name.
TEST(RegistryWriteStates, OnlyTheBackupIsReadAndTheNextWriteRestoresTheMainFile) {
    TempDir root;
    write_file(backup_file(root.path()), fixture("two-profiles.json"), 0600);
    auto registry = load_or_fail(root.path());
    ASSERT_EQ(registry.profiles().size(), 2u);
    // Clearing the active account serves here as a small change that causes a write without adding
    // a record.
    ASSERT_TRUE(registry.set_active_account(std::nullopt));
    EXPECT_FALSE(entry_exists(backup_file(root.path())));
    EXPECT_EQ(read_file(main_file(root.path())), render_registry_file(registry.file()));
    EXPECT_EQ(mode_of(main_file(root.path())), 0600u);
}

TEST(RegistryWriteStates, AnEarlierVersionInTheBackupIsGoneAfterAWrite) {
    TempDir root;
    write_file(main_file(root.path()), fixture("empty-registry.json"), 0600);
    // This text is not JSON, and the load still succeeds. A backup beside a valid main file does
    // not count, however broken it is.
    write_file(backup_file(root.path()), "an older version", 0600);
    auto registry = load_or_fail(root.path());
    ASSERT_TRUE(registry.commit_profile(bound_record('a')));
    EXPECT_EQ(read_file(main_file(root.path())), render_registry_file(registry.file()));
    EXPECT_FALSE(entry_exists(backup_file(root.path())));
}

using Call = FailingFileOperations::Call;

// One step of a registry write that is made to fail, with what the folder must look like
// afterwards.
struct FailedWriteCase {
    const char* name;
    Call call;
    // A function and not a path, because the temporary root exists only once the test runs, long
    // after the table was built.
    fs::path (*path)(const fs::path& root);  // the path of the failing call
    bool temporary_left;  // the failed write's temporary stays for the next write to delete
};

// The rows follow the order of a write: fill the temporary, flush it, rename the main file to the
// backup, then rename the temporary to the main name. For a rename the path is the source. That
// keeps the last row from also failing the rename that puts the backup back, since its source is
// the backup.
const FailedWriteCase failed_write_cases[] = {
    {"TemporaryWrittenHalf", Call::Write, temporary_file, true},
    {"TemporaryNotFlushed", Call::SyncFile, temporary_file, true},
    {"MainNotMovedToBackup", Call::Rename, main_file, true},
    // The backup is renamed back over the main name.
    {"TemporaryNotMovedIntoPlace", Call::Rename, temporary_file, true},
};

class RegistryFailedWrite : public testing::TestWithParam<FailedWriteCase> {};

// Fails one step of a commit, compares disk and memory with the state before it, then lets the
// same commit succeed.
TEST_P(RegistryFailedWrite, KeepsTheOldContentOnDiskAndInMemory) {
    const auto& row = GetParam();
    TempDir root;
    const std::string old_text = fixture("two-profiles.json");
    write_file(main_file(root.path()), old_text, 0600);
    FailingFileOperations operations;
    auto registry = load_or_fail(root.path(), operations);
    // A copy and not a reference, since it must keep the state from before the commit for the
    // comparison below.
    const RegistryFile before = registry.file();

    operations.fail(row.call, row.path(root.path()));
    const auto committed = registry.commit_profile(bound_record('c'));
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(), ProfileRegistryError::Unavailable);
    // Memory may change only once the file is in place. Otherwise the program would go on with an
    // account that is gone after the next start.
    EXPECT_EQ(registry.file(), before);
    EXPECT_EQ(read_file(main_file(root.path())), old_text);
    // A leftover backup would mean the write stopped halfway. In the row where the second rename
    // fails, its absence shows that the old file was moved back and not copied.
    EXPECT_FALSE(entry_exists(backup_file(root.path())));
    EXPECT_EQ(entry_exists(temporary_file(root.path())), row.temporary_left);

    operations.heal();
    // Repeats the commit with the same id on the same registry object. It succeeds only if the
    // failure left no trace of the record in memory, and it must also cope with the temporary that
    // the failed write left behind.
    ASSERT_TRUE(registry.commit_profile(bound_record('c')));
    EXPECT_EQ(read_file(main_file(root.path())), render_registry_file(registry.file()));
    // Two records from the fixture and the one committed now.
    EXPECT_EQ(registry.profiles().size(), 3u);
    EXPECT_FALSE(entry_exists(temporary_file(root.path())));
    EXPECT_FALSE(entry_exists(backup_file(root.path())));
}

INSTANTIATE_TEST_SUITE_P(Rows, RegistryFailedWrite, testing::ValuesIn(failed_write_cases), wrenfold::tests::RowName{});

// ---- What a load refuses ----

using Layout = std::function<void(const fs::path& root)>;

// The text moves into the returned function, which owns it from then on. The tables below are
// built before any test runs, while the root is known only inside each test.
Layout main_text(std::string text) {
    return [text = std::move(text)](const fs::path& root) { write_file(main_file(root), text, 0600); };
}

// Applies the change at once, while the table is being built, and keeps only the resulting text.
// The record is added before the change, so a change may edit profiles[0] or replace the whole
// list.
Layout registry_with(std::function<void(RegistryJson&)> change) {
    RegistryJson json;
    json.profiles = records(1);
    change(json);
    return main_text(json.text());
}

// Relies on registry_with having put one record into the list before it calls the change. With an
// empty list, profiles[0] would be out of range.
Layout record_with(std::function<void(RecordJson&)> change) {
    return registry_with([change = std::move(change)](RegistryJson& json) { change(json.profiles[0]); });
}

// A valid file of exactly `size` bytes: white space after the value fills it up.
std::string padded_valid_text(std::size_t size) {
    RegistryJson json;
    json.profiles = records(1);
    std::string text = json.text();
    // Resizing also cuts: a size below the length of the JSON text would drop its end and leave an
    // invalid file. The sizes used here are around 1048576 bytes, far above the length of one
    // record.
    text.resize(size, ' ');
    return text;
}

// A folder that a load must refuse, with the exact error it must give.
struct LoadErrorCase {
    const char* name;
    Layout layout;
    ProfileRegistryError error;
};

// Rows made with registry_with or record_with start from a valid file with one record and change a
// detail, so the expected error can be traced to that change. Several limits have their accepted
// neighbour in load_cases: 1048576 bytes, eight profiles and generation 9007199254740991 load,
// while one more of each is refused.
const LoadErrorCase load_error_cases[] = {
    {"MainFileIsASymlink",
     [](const fs::path& root) {
         // The link leads to a valid registry, so the load can only be refusing the link itself
         // and not what it would read through it.
         RegistryJson json;
         write_file(root / "elsewhere.json", json.text(), 0600);
         fs::create_symlink(root / "elsewhere.json", main_file(root));
     },
     ProfileRegistryError::Unavailable},
    {"MainFileIsADirectory", [](const fs::path& root) { fs::create_directory(main_file(root)); },
     ProfileRegistryError::Unavailable},
    {"OnlyBackupIsASymlink",
     [](const fs::path& root) {
         // The backup stands in for a missing main file, so it has to meet the same rule against
         // links.
         RegistryJson json;
         write_file(root / "elsewhere.json", json.text(), 0600);
         fs::create_symlink(root / "elsewhere.json", backup_file(root));
     },
     ProfileRegistryError::Unavailable},
    {"OverOneMebibyte", main_text(padded_valid_text(1048577)), ProfileRegistryError::Unavailable},
    {"SchemaVersion1", registry_with([](RegistryJson& json) { json.version = "1"; }),
     ProfileRegistryError::UnsupportedSchema},
    {"SchemaVersion3", registry_with([](RegistryJson& json) { json.version = "3"; }),
     ProfileRegistryError::UnsupportedSchema},
    // The version outranks the content checks, though not a file that does not parse.
    {"SchemaVersion3WithNineProfiles", registry_with([](RegistryJson& json) {
         // Nine profiles alone give InvalidRegistry, as the NineProfiles row shows.
         // UnsupportedSchema here means the version was judged before the records were counted.
         json.version = "3";
         json.profiles = records(9);
     }),
     ProfileRegistryError::UnsupportedSchema},
    {"SchemaVersion3WithUnknownKey", registry_with([](RegistryJson& json) {
         // The limit of the rule above: a key that version 2 does not know already fails the
         // parse, so the version is never judged and the error is InvalidRegistry.
         json.version = "3";
         // The extra text is placed behind existing members, so it has to bring its own leading
         // comma.
         json.extra = ", \"newField\": 1";
     }),
     ProfileRegistryError::InvalidRegistry},
    {"SchemaVersion70000", registry_with([](RegistryJson& json) { json.version = "70000"; }),
     ProfileRegistryError::InvalidRegistry},
    {"SchemaVersionAsText", registry_with([](RegistryJson& json) { json.version = "\"2\""; }),
     ProfileRegistryError::InvalidRegistry},
    {"SchemaVersionAsFloat", registry_with([](RegistryJson& json) { json.version = "2.0"; }),
     ProfileRegistryError::InvalidRegistry},
    {"SchemaVersionNegative", registry_with([](RegistryJson& json) { json.version = "-2"; }),
     ProfileRegistryError::InvalidRegistry},
    {"NotJson", main_text("{\"schemaVersion\": 2,"), ProfileRegistryError::InvalidRegistry},
    {"EmptyFile", main_text(""), ProfileRegistryError::InvalidRegistry},
    {"NotAnObject", main_text("[]"), ProfileRegistryError::InvalidRegistry},
    {"UnknownTopLevelKey", registry_with([](RegistryJson& json) { json.extra = ", \"theme\": \"dark\""; }),
     ProfileRegistryError::InvalidRegistry},
    {"UnknownRecordKey", record_with([](RecordJson& record) { record.extra = ", \"email\": \"a@b.c\""; }),
     ProfileRegistryError::InvalidRegistry},
    {"RepeatedTopLevelKey", registry_with([](RegistryJson& json) { json.extra = ", \"schemaVersion\": 2"; }),
     ProfileRegistryError::InvalidRegistry},
    {"RepeatedRecordKey", record_with([](RecordJson& record) { record.extra = ", \"label\": \"Work\""; }),
     ProfileRegistryError::InvalidRegistry},
    {"MissingSalt", main_text("{\"schemaVersion\": 2, \"activeAccountId\": null, \"profiles\": []}"),
     ProfileRegistryError::InvalidRegistry},
    {"MissingProfiles", main_text("{\"schemaVersion\": 2, \"principalSalt\": " + json_string(salt_hex) + "}"),
     ProfileRegistryError::InvalidRegistry},
    {"MissingRecordLabel",
     main_text("{\"schemaVersion\": 2, \"principalSalt\": " + json_string(salt_hex) +
               ", \"profiles\": [{\"accountId\": " + json_string(managed_id('1')) +
               ", \"credentialGeneration\": 7, \"principalFingerprint\": " + json_string(std::string(64, 'f')) + "}]}"),
     ProfileRegistryError::InvalidRegistry},
    {"UppercaseSalt", registry_with([](RegistryJson& json) {
         // These are 64 digits, the right length, so the upper case letters are the only reason
         // left to refuse the salt.
         json.salt = json_string("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF");
     }),
     ProfileRegistryError::InvalidRegistry},
    {"ShortSalt", registry_with([](RegistryJson& json) { json.salt = json_string(salt_hex.substr(2)); }),
     ProfileRegistryError::InvalidRegistry},
    {"NineProfiles", registry_with([](RegistryJson& json) { json.profiles = records(9); }),
     ProfileRegistryError::InvalidRegistry},
    {"TwoRecordsWithOneId", registry_with([](RegistryJson& json) { json.profiles.push_back(json.profiles[0]); }),
     ProfileRegistryError::InvalidRegistry},
    {"UnknownActiveId", registry_with([](RegistryJson& json) { json.active = json_string(managed_id('9')); }),
     ProfileRegistryError::InvalidRegistry},
    {"NullFingerprint", record_with([](RecordJson& record) { record.fingerprint = "null"; }),
     ProfileRegistryError::InvalidRegistry},
    {"MissingFingerprint", record_with([](RecordJson& record) { record.fingerprint.reset(); }),
     ProfileRegistryError::InvalidRegistry},
    {"UppercaseFingerprint",
     record_with([](RecordJson& record) { record.fingerprint = json_string(std::string(64, 'F')); }),
     ProfileRegistryError::InvalidRegistry},
    {"GenerationZero", record_with([](RecordJson& record) { record.generation = "0"; }),
     ProfileRegistryError::InvalidRegistry},
    {"Generation2To53", record_with([](RecordJson& record) { record.generation = "9007199254740992"; }),
     ProfileRegistryError::InvalidRegistry},
    {"NegativeGeneration", record_with([](RecordJson& record) { record.generation = "-7"; }),
     ProfileRegistryError::InvalidRegistry},
    {"IdNotGenerated", record_with([](RecordJson& record) { record.account_id = "\"work-account\""; }),
     ProfileRegistryError::InvalidRegistry},
    {"IdInUppercaseHex",
     record_with([](RecordJson& record) { record.account_id = json_string("codex-managed-" + std::string(32, 'A')); }),
     ProfileRegistryError::InvalidRegistry},
    {"Label81Bytes", record_with([](RecordJson& record) { record.label = json_string(std::string(81, 'w')); }),
     ProfileRegistryError::InvalidLabel},
    {"LabelWithTab", record_with([](RecordJson& record) { record.label = "\"Wo\\trk\""; }),
     ProfileRegistryError::InvalidLabel},
    {"LabelOfSpaces", record_with([](RecordJson& record) { record.label = "\"   \""; }),
     ProfileRegistryError::InvalidLabel},
    // The label is checked before the rest of its record.
    {"BadLabelAndBadId", record_with([](RecordJson& record) {
         // The bad id alone would give InvalidRegistry, as in the IdNotGenerated row. The
         // differing error is what makes the order of the checks visible.
         record.label = "\"\"";
         record.account_id = "\"work\"";
     }),
     ProfileRegistryError::InvalidLabel},
    {"InvalidMainWithValidBackup",
     [](const fs::path& root) {
         // The backup is read only when there is no main file. Falling back to it here would hide
         // the damage, and the next write would then replace the damaged file.
         RegistryJson json;
         write_file(main_file(root), "not json", 0600);
         write_file(backup_file(root), json.text(), 0600);
     },
     ProfileRegistryError::InvalidRegistry},
};

class RegistryLoadError : public testing::TestWithParam<LoadErrorCase> {};

// Lays out the folder, loads it once and compares the error.
TEST_P(RegistryLoadError, RefusesTheFile) {
    const auto& row = GetParam();
    TempDir root;
    row.layout(root.path());
    const wrenfold::tests::ManualWallClock clock(test_now);
    // Called directly instead of through load_or_fail, because here the failure is the expected
    // result.
    const auto loaded = CodexProfileRegistry::load(root.path(), clock);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), row.error);
}

INSTANTIATE_TEST_SUITE_P(Rows, RegistryLoadError, testing::ValuesIn(load_error_cases), wrenfold::tests::RowName{});

// A folder that a load must accept, with a check on what was read from it.
struct LoadCase {
    const char* name;
    Layout layout;
    std::function<void(const CodexProfileRegistry&)> check;
};

// The accepted side of the limits and the freedoms of the format: keys in any order, an active id
// that may be left out, and white space around a label.
const LoadCase load_cases[] = {
    {"ExactlyOneMebibyte", main_text(padded_valid_text(1048576)),
     [](const CodexProfileRegistry& registry) { EXPECT_EQ(registry.profiles().size(), 1u); }},
    {"KeysInAnyOrder",
     main_text("{\"profiles\": [], \"activeAccountId\": null, \"principalSalt\": " + json_string(salt_hex) +
               ", \"schemaVersion\": 2}"),
     [](const CodexProfileRegistry& registry) { EXPECT_EQ(registry.file().principal_salt, salt_hex); }},
    {"ActiveIdLeftOut", registry_with([](RegistryJson& json) { json.active.reset(); }),
     [](const CodexProfileRegistry& registry) { EXPECT_EQ(registry.active_account_id(), std::nullopt); }},
    {"ActiveIdOfARecord", registry_with([](RegistryJson& json) { json.active = json_string(managed_id('1')); }),
     [](const CodexProfileRegistry& registry) { EXPECT_EQ(registry.active_account_id(), managed_id('1')); }},
    {"EightProfiles", registry_with([](RegistryJson& json) { json.profiles = records(8); }),
     [](const CodexProfileRegistry& registry) { EXPECT_EQ(registry.profiles().size(), 8u); }},
    {"LargestGeneration", record_with([](RecordJson& record) { record.generation = "9007199254740991"; }),
     [](const CodexProfileRegistry& registry) {
         // The largest generation allowed, 2^53 - 1. The next integer is refused in the
         // Generation2To53 row.
         EXPECT_EQ(registry.profiles()[0].credential_generation, 9007199254740991u);
     }},
    // The check measures the trimmed label, and the stored text is kept as it is.
    {"LabelWithSurroundingWhiteSpace", record_with([](RecordJson& record) { record.label = "\"  Work \""; }),
     [](const CodexProfileRegistry& registry) { EXPECT_EQ(registry.profiles()[0].label, "  Work "); }},
    {"MainFileOfMode0644",
     [](const fs::path& root) {
         // The registry writes its file with mode 0600, but a load does not insist on that mode. A
         // file copied back by hand with wider permissions still opens.
         RegistryJson json;
         write_file(main_file(root), json.text(), 0644);
     },
     [](const CodexProfileRegistry& registry) { EXPECT_TRUE(registry.profiles().empty()); }},
};

class RegistryLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(RegistryLoad, ReadsTheFile) {
    const auto& row = GetParam();
    TempDir root;
    row.layout(root.path());
    // The registry is a temporary that lives until the check returns, so a check must not keep a
    // reference to it.
    row.check(load_or_fail(root.path()));
}

INSTANTIATE_TEST_SUITE_P(Rows, RegistryLoad, testing::ValuesIn(load_cases), wrenfold::tests::RowName{});

// ---- Clean-up of abandoned homes ----

// What a row leaves in the homes folder: the entry whose fate it checks and, for a link, the
// target outside the folder that must survive whatever happens to the link.
struct Planted {
    // This may be a folder, a plain file or a link, depending on the row.
    fs::path entry;
    std::optional<fs::path> outside;
};

using Plant = Planted (*)(const fs::path& root);

// An unregistered generated home that a sign-in made and never committed, with the
// credentials Codex wrote before the application ended, `age` old.
template <int age>
Planted pending_home(const fs::path& root) {
    // The age is a template argument because Plant is a plain function pointer and cannot carry a
    // captured value. Each age used in the table thus gets a function of its own.
    const fs::path home = CodexProfileRegistry::profile_home(root, managed_id('e'));
    write_file(home / "auth.json", "{\"tokens\":1}", 0600);
    write_file(home / std::string(pending_marker_name), pending_marker_text(managed_id('e')), 0600);
    // Set last, since creating a file in a folder renews the folder's modification time and would
    // undo an age set earlier. The same order holds in the other functions that plant a home.
    set_age(home, test_now, std::chrono::seconds(age));
    return {home, std::nullopt};
}

// What a home holds besides its marker, if any.
enum Holds : unsigned { Credentials = 1, History = 2 };

// An account's home that the registry forgot, with no marker and `holds`.
template <unsigned holds, int age>
Planted forgotten_home(const fs::path& root) {
    const fs::path home = CodexProfileRegistry::profile_home(root, managed_id('e'));
    // The argument is a set of bits: Credentials | History is 3 and writes both files, while
    // Credentials alone is 1 and skips the sessions folder.
    if ((holds & Credentials) != 0) write_file(home / "auth.json", "{\"tokens\":1}", 0600);
    if ((holds & History) != 0) write_file(home / "sessions" / "rollout.jsonl", "{}\n", 0600);
    set_age(home, test_now, std::chrono::seconds(age));
    return {home, std::nullopt};
}

// Plants a home that is a year old, far past the 1200 seconds after which a pending home is
// removed. When such a home stays, its age cannot be the reason.
Planted home_with_marker(const fs::path& root, std::string_view name, std::string_view content) {
    const fs::path home = CodexProfileRegistry::profile_home(root, managed_id('e'));
    write_file(home / std::string(name), content, 0644);
    set_age(home, test_now, std::chrono::hours(24 * 365));
    return {home, std::nullopt};
}

// The short form for the marker of retained history. The other form also takes the marker's name,
// which the rows about pending markers need.
Planted home_with_marker(const fs::path& root, std::string_view content) {
    return home_with_marker(root, ".vellumgate-retained-history", content);
}

// A home or another entry in the homes folder, with its fate after one load.
struct HousekeepingCase {
    const char* name;
    Plant plant;
    // This is checked for failing loads too: a load that gives an error must not have deleted the
    // entry first.
    bool survives;
    std::optional<ProfileRegistryError> error;  // the load fails with it
};

// Only a home with a valid pending marker of its own account, no retained marker, no record in the
// registry and an age of at least 1200 seconds is removed. At 1199 seconds it stays, and a time in
// the future, written as an age of -3600, counts as too young. The other rows each take away one
// of these conditions or put something else in the home's place.
const HousekeepingCase housekeeping_cases[] = {
    {"PendingAge1199Stays", pending_home<1199>, true, std::nullopt},
    {"PendingAge1200Removed", pending_home<1200>, false, std::nullopt},
    {"PendingModifiedInTheFutureStays", pending_home<-3600>, true, std::nullopt},
    {"ForgottenHomeStaysAtAnyAge", forgotten_home<Credentials | History, 24 * 3600 * 365>, true, std::nullopt},
    {"ForgottenHomeWithOnlyCredentialsStays", forgotten_home<Credentials, 24 * 3600>, true, std::nullopt},
    {"ForgottenHomeWithOnlyHistoryStays", forgotten_home<History, 24 * 3600>, true, std::nullopt},
    {"EmptyHomeWithoutAMarkerStays",
     [](const fs::path& root) {
         // Even with nothing in it to lose, a day-old home stays, because removal depends on the
         // pending marker and not on the home being empty.
         const fs::path home = CodexProfileRegistry::profile_home(root, managed_id('e'));
         fs::create_directories(home);
         set_age(home, test_now, std::chrono::hours(24));
         return Planted{home, std::nullopt};
     },
     true, std::nullopt},
    {"PendingMarkerOfAnotherAccountFailsTheLoad",
     [](const fs::path& root) {
         // The home belongs to account e and its marker names f. The contradiction stops the load
         // instead of being settled by deleting or by ignoring the marker.
         return home_with_marker(root, pending_marker_name, pending_marker_text(managed_id('f')));
     },
     true, ProfileRegistryError::Unavailable},
    {"RetainedMarkerOutweighsAPendingOne",
     [](const fs::path& root) {
         // The pending marker goes in first because home_with_marker sets the age at its end. At a
         // year old, the home would be removed if this marker were the only one.
         write_file(CodexProfileRegistry::profile_home(root, managed_id('e')) / std::string(pending_marker_name),
                    pending_marker_text(managed_id('e')), 0600);
         return home_with_marker(root, marker_text(managed_id('e')));
     },
     true, std::nullopt},
    {"ValidMarkerStaysAtAnyAge",
     [](const fs::path& root) { return home_with_marker(root, marker_text(managed_id('e'))); }, true, std::nullopt},
    {"MarkerOfAnotherAccountFailsTheLoad",
     [](const fs::path& root) { return home_with_marker(root, marker_text(managed_id('f'))); }, true,
     ProfileRegistryError::Unavailable},
    {"MarkerOfOtherLengthFailsTheLoad", [](const fs::path& root) { return home_with_marker(root, "keep\n"); }, true,
     ProfileRegistryError::Unavailable},
    {"MarkerThatIsAFolderFailsTheLoad",
     [](const fs::path& root) {
         const fs::path home = CodexProfileRegistry::profile_home(root, managed_id('e'));
         // The marker's name is taken by a folder, which has no text to compare. The load has to
         // report this and not treat the home as one without a marker.
         fs::create_directories(home / ".vellumgate-retained-history");
         set_age(home, test_now, std::chrono::hours(1));
         return Planted{home, std::nullopt};
     },
     true, ProfileRegistryError::Unavailable},
    {"UppercaseHexNameUntouched",
     [](const fs::path& root) {
         // Generated ids use lower case hex digits. This name differs from one only in its case,
         // so it tests that the match is exact.
         const fs::path home = CodexProfileRegistry::profile_home(root, "codex-managed-" + std::string(32, 'E'));
         write_file(home / "auth.json", "{}", 0600);
         set_age(home, test_now, std::chrono::hours(1));
         return Planted{home, std::nullopt};
     },
     true, std::nullopt},
    {"OtherNameUntouched",
     [](const fs::path& root) {
         const fs::path home = CodexProfileRegistry::profile_home(root, "notes");
         write_file(home / "auth.json", "{}", 0600);
         set_age(home, test_now, std::chrono::hours(1));
         return Planted{home, std::nullopt};
     },
     true, std::nullopt},
    {"RegisteredHomeStays",
     [](const fs::path& root) {
         // The test's registry file holds one record, with the id made from 1, so this home is the
         // one that the registry names.
         const fs::path home = CodexProfileRegistry::profile_home(root, managed_id('1'));
         write_file(home / "auth.json", "{}", 0600);
         set_age(home, test_now, std::chrono::hours(1));
         return Planted{home, std::nullopt};
     },
     true, std::nullopt},
    // A sign-in whose record was written but whose marker stayed: the record names the home.
    {"RegisteredHomeWithAPendingMarkerStays",
     [](const fs::path& root) {
         // Two hours are 7200 seconds, well over the limit of 1200, and the marker is valid. Only
         // the record in the registry keeps this home from being removed.
         const fs::path home = CodexProfileRegistry::profile_home(root, managed_id('1'));
         write_file(home / "auth.json", "{}", 0600);
         write_file(home / std::string(pending_marker_name), pending_marker_text(managed_id('1')), 0600);
         set_age(home, test_now, std::chrono::hours(2));
         return Planted{home, std::nullopt};
     },
     true, std::nullopt},
    {"AgedFileOfAGeneratedName",
     [](const fs::path& root) {
         // A plain file stands where a home would be. Its name and age fit, but it is not a
         // folder, and the load neither removes it nor fails.
         const fs::path entry = CodexProfileRegistry::profile_home(root, managed_id('e'));
         write_file(entry, "not a home", 0600);
         set_age(entry, test_now, std::chrono::hours(1));
         return Planted{entry, std::nullopt};
     },
     true, std::nullopt},
    {"AgedLinkOfAGeneratedNameUntouched",
     [](const fs::path& root) {
         const fs::path outside = root / "outside";
         write_file(outside / "keep.txt", "kept", 0600);
         const fs::path entry = CodexProfileRegistry::profile_home(root, managed_id('e'));
         // Creating a link does not create the folders above it, so the homes folder has to be
         // made first.
         fs::create_directories(entry.parent_path());
         fs::create_directory_symlink(outside, entry);
         set_age(entry, test_now, std::chrono::hours(1));
         return Planted{entry, outside};
     },
     true, std::nullopt},
    {"LinkInsideAHomeLeavesItsTarget",
     [](const fs::path& root) {
         const fs::path outside = root / "outside";
         write_file(outside / "keep.txt", "kept", 0600);
         const fs::path home = CodexProfileRegistry::profile_home(root, managed_id('e'));
         write_file(home / "sessions" / "a.jsonl", "{}", 0600);
         write_file(home / std::string(pending_marker_name), pending_marker_text(managed_id('e')), 0600);
         // One link to a folder and one to a file lie inside a home that is due for removal. The
         // removal must delete the links themselves: following the first would empty the outside
         // folder, and the test reads keep.txt there afterwards.
         fs::create_directory_symlink(outside, home / "sessions" / "linked");
         fs::create_symlink(outside / "keep.txt", home / "linked-file");
         set_age(home, test_now, std::chrono::hours(1));
         return Planted{home, outside};
     },
     false, std::nullopt},
};

class Housekeeping : public testing::TestWithParam<HousekeepingCase> {};

// Plants one entry beside a valid registry, loads once and looks at what is left. The load itself
// does the clean-up, so no further call is needed.
TEST_P(Housekeeping, RemovesOnlyAbandonedGeneratedHomes) {
    const auto& row = GetParam();
    TempDir root;
    RegistryJson json;
    // One registered account, with the id made from 1. Homes planted for account e are therefore
    // unknown to the registry.
    json.profiles = records(1);
    write_file(main_file(root.path()), json.text(), 0600);
    const Planted planted = row.plant(root.path());

    // The same fixed time from which the ages were set, so the limit can be tested to the second
    // without waiting.
    const wrenfold::tests::ManualWallClock clock(test_now);
    const auto loaded = CodexProfileRegistry::load(root.path(), clock);
    if (row.error) {
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), *row.error);
    } else {
        ASSERT_TRUE(loaded) << loaded.error();
    }
    EXPECT_EQ(entry_exists(planted.entry), row.survives);
    // Only the rows with links set this. The file behind the link must be intact whether the link
    // itself was to stay or to go.
    if (planted.outside) {
        EXPECT_EQ(read_file(*planted.outside / "keep.txt"), "kept");
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Housekeeping, testing::ValuesIn(housekeeping_cases), wrenfold::tests::RowName{});

// A lost registry file, or one restored from before an account was added, names fewer accounts
// than the folder holds: neither a start without the file nor one with a file that names none
// of them deletes a home, and standard error names each home it kept.
TEST(Housekeeping, HomesThatNoRegistryNamesAreKeptAndReported) {
    TempDir root;
    std::vector<fs::path> homes;
    // Two homes, so that a report naming only the first one it meets would not pass.
    for (const char digit : {'a', 'b'}) {
        const fs::path home = CodexProfileRegistry::profile_home(root.path(), managed_id(digit));
        write_file(home / "auth.json", "{\"tokens\":1}", 0600);
        write_file(home / "sessions" / "rollout.jsonl", "{}\n", 0600);
        // Thirty days, so the homes are not being kept just because they are recent.
        set_age(home, test_now, std::chrono::hours(24 * 30));
        homes.push_back(home);
    }
    // The first start, with no registry file at all. It must not write one either, or an empty
    // registry would take the place of the lost file.
    const auto fresh = load_or_fail(root.path());
    EXPECT_TRUE(fresh.profiles().empty());
    EXPECT_FALSE(entry_exists(main_file(root.path())));

    RegistryJson json;
    // The second start has a file, but its one record has the id made from 1, so it names neither
    // a nor b.
    json.profiles = records(1);
    write_file(main_file(root.path()), json.text(), 0600);
    // Capturing starts only now, so the text checked below comes from the second load alone.
    testing::internal::CaptureStderr();
    (void)load_or_fail(root.path());
    // This also ends the capture, so failures reported in the loop below reach the real standard
    // error again.
    const std::string reported = testing::internal::GetCapturedStderr();
    for (const auto& home : homes) {
        // Reads the contents and not just the folder's presence, since a clean-up that emptied a
        // home but left the folder would lose as much.
        EXPECT_EQ(read_file(home / "auth.json"), "{\"tokens\":1}");
        EXPECT_EQ(read_file(home / "sessions" / "rollout.jsonl"), "{}\n");
        EXPECT_NE(reported.find(home.string()), std::string::npos) << reported;
    }
}

// The homes folder itself must be a real folder. Through a link, the clean-up would look for homes
// to delete in some other place.
TEST(Housekeeping, HomesFolderThatIsALinkFailsTheLoad) {
    TempDir root;
    RegistryJson json;
    write_file(main_file(root.path()), json.text(), 0600);
    // The target exists and is empty, and the registry file is valid, so the link is the only
    // thing left for the load to refuse.
    fs::create_directory(root.path() / "elsewhere");
    fs::create_directory_symlink(root.path() / "elsewhere", root.path() / profiles_dir_name);
    const wrenfold::tests::ManualWallClock clock(test_now);
    const auto loaded = CodexProfileRegistry::load(root.path(), clock);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), ProfileRegistryError::Unavailable);
}

// ---- The error's text ----

TEST(ProfileRegistryErrorText, IsTheBareVariantName) {
    // The names carry no prefix or type name. Changing one of them changes the text that reaches
    // logs and test messages through either way of printing.
    const std::pair<ProfileRegistryError, std::string_view> rows[] = {
        {ProfileRegistryError::Unavailable, "Unavailable"},
        {ProfileRegistryError::UnsupportedSchema, "UnsupportedSchema"},
        {ProfileRegistryError::InvalidRegistry, "InvalidRegistry"},
        {ProfileRegistryError::InvalidLabel, "InvalidLabel"},
        {ProfileRegistryError::DuplicateProfile, "DuplicateProfile"},
    };
    // The stream operator and debug_text are checked against the same row, so the two cannot drift
    // apart.
    for (const auto& [error, text] : rows) {
        std::ostringstream out;
        out << error;
        EXPECT_EQ(out.str(), text);
        EXPECT_EQ(debug_text(error), text);
    }
}

}  // namespace
}  // namespace wrenfold::profile_registry
