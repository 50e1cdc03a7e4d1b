// The registry's operations: preparing, committing, discarding and rolling back a profile,
// removal with retained history, the active account, and the launch settings of a record.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "common/hex.h"
#include "profile_registry/profile_registry.h"
#include "support/row_name.h"
#include "registry_support.h"

namespace wrenfold::profile_registry {
namespace {

using namespace tests;
using wrenfold::tests::PrintTo;
using wrenfold::tests::read_file;
using wrenfold::tests::TempDir;
using wrenfold::tests::write_file;
using Call = FailingFileOperations::Call;

// The limit is exclusive. A prepared record's generation must stay below 2^53, and a commit
// carrying exactly this value is refused as InvalidRegistry, the same answer that generation 0
// gets.
constexpr std::uint64_t generation_limit = std::uint64_t{1} << 53;

// A registry file on disk holding `count` bound records ("codex-managed-1…1", …), the first one
// active when `active` says so.
void store_records(const fs::path& root, int count, bool active = false) {
    // The file is written even when `count` is 0, so a test can compare its text before and after
    // a refused change. `active` needs a `count` of at least 1, since it names account '1'.
    RegistryJson json;
    json.profiles = records(count);
    if (active) json.active = json_string(managed_id('1'));
    write_file(main_file(root), json.text(), 0600);
}

// The registry as a fresh load reads it back from disk.
RegistryFile on_disk(const fs::path& root) { return load_or_fail(root).file(); }

// ---- Prepare ----

TEST(PrepareProfile, MakesARecordAndItsHomeButWritesNoFile) {
    TempDir root;
    const fs::path config = root.path() / "config";
    // "config" does not exist yet: nothing in this test makes it before the load. Loading must
    // therefore accept a missing folder and give an empty registry.
    auto registry = load_or_fail(config);
    std::set<std::string> ids;
    // Sixteen is twice the eight records that fill a registry. All the rounds succeed, so homes
    // that are prepared but not committed do not count towards that limit.
    for (int round = 0; round < 16; ++round) {
        auto prepared = registry.prepare_profile("  Work\t");
        ASSERT_TRUE(prepared) << prepared.error();
        const auto& record = prepared->record;
        EXPECT_TRUE(record.account_id.starts_with("codex-managed-"));
        // "codex-managed-" is 14 characters long, so `substr(14)` leaves the generated part of the
        // id.
        EXPECT_TRUE(common::is_hex_token(std::string_view(record.account_id).substr(14), 16));
        EXPECT_EQ(record.label, "Work");
        EXPECT_GE(record.credential_generation, 1u);
        EXPECT_LT(record.credential_generation, generation_limit);
        EXPECT_EQ(record.principal_fingerprint, std::nullopt);
        // The spec handed out with the record must equal the one the registry derives from that
        // record later, so a sign-in runs with the same settings as the stored account will.
        EXPECT_EQ(prepared->spec, registry.spec_for(record));
        EXPECT_TRUE(fs::is_directory(CodexProfileRegistry::profile_home(config, record.account_id)));
        // The set drops duplicates. Sixteen ids left after the loop mean that no two rounds drew
        // the same one.
        ids.insert(record.account_id);
    }
    EXPECT_EQ(ids.size(), 16u);
    // Until the commit, the record exists only in the caller's hands: neither the registry's
    // memory nor its file knows of it. The home folder is the one trace on disk.
    EXPECT_TRUE(registry.profiles().empty());
    EXPECT_FALSE(entry_exists(main_file(config)));
}

// One label as the user gives it and the form expected in the record. `stored` also picks the
// branch of the test: a value means success, none means refusal.
struct LabelCase {
    const char* name;
    std::string label;
    std::optional<std::string> stored;  // none: refused with InvalidLabel
};

// Each "é" takes two bytes in UTF-8, so the text is 40 characters but 80 bytes, exactly the
// longest label accepted. It must stay above `label_cases`, which copies it during start-up:
// objects in one source file are initialized in the order they are written.
const std::string forty_e_acute = [] {
    std::string text;
    for (int index = 0; index < 40; ++index) text += "\u00e9";
    return text;
}();

// The limit counts bytes after trimming. The padded row is 84 bytes as given and passes once its
// four spaces are gone, while 81 bytes fail although they are only 41 characters. Control
// characters at the ends are trimmed away as space, but the same tab inside the text is refused.
// In "\x7frk" and "\xffrk" the hex escape ends before the "r", which is not a hex digit.
const LabelCase label_cases[] = {
    {"Plain", "Work", "Work"},
    {"TrimmedAtBothEnds", " \t Work laptop \n", "Work laptop"},
    {"TrimmedOfUnicodeSpace", "\u3000Work\u00a0", "Work"},
    {"EightyBytesOfTwoByteCharacters", "  " + forty_e_acute + "  ", forty_e_acute},
    {"EightyOneBytes", forty_e_acute + "x", std::nullopt},
    {"Empty", "", std::nullopt},
    {"OnlySpaces", "     ", std::nullopt},
    {"TabInside", "Wo\trk", std::nullopt},
    {"DeleteInside", "Wo\x7frk", std::nullopt},
    {"C1ControlInside", "Wo\u0085rk", std::nullopt},
    {"NotUtf8", "Wo\xffrk", std::nullopt},
};

class PrepareLabel : public testing::TestWithParam<LabelCase> {};

TEST_P(PrepareLabel, TrimsAndChecksTheLabel) {
    const auto& row = GetParam();
    TempDir root;
    auto registry = load_or_fail(root.path());
    const auto prepared = registry.prepare_profile(row.label);
    if (row.stored) {
        ASSERT_TRUE(prepared) << prepared.error();
        EXPECT_EQ(prepared->record.label, *row.stored);
        // The label is held twice, in the record and in the spec, and both must carry the trimmed
        // form rather than the text passed in.
        EXPECT_EQ(prepared->spec.label, *row.stored);
    } else {
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error(), ProfileRegistryError::InvalidLabel);
        // The label is checked before anything is created: a refusal leaves not even the parent
        // folder of the homes behind.
        EXPECT_FALSE(entry_exists(root.path() / profiles_dir_name));
    }
}

// RowName supplies the test name of each row. GoogleTest requires those names to be unique within
// the suite and made of letters, digits and underscores, which a new row has to respect.
INSTANTIATE_TEST_SUITE_P(Rows, PrepareLabel, testing::ValuesIn(label_cases), wrenfold::tests::RowName{});

TEST(PrepareProfile, AFullRegistryCreatesNothing) {
    TempDir root;
    // Eight records fill the registry, so the next prepare is refused at once, before a home is
    // made, rather than at the commit that would follow the user's sign-in.
    store_records(root.path(), 8);
    auto registry = load_or_fail(root.path());
    const auto prepared = registry.prepare_profile("Ninth");
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), ProfileRegistryError::Unavailable);
    EXPECT_FALSE(entry_exists(root.path() / profiles_dir_name));
}

// ---- The sign-in's path: prepare, bind, commit ----

TEST(CommitProfile, StoresTheBoundRecordAndItsSpecBindsThePrincipal) {
    TempDir root;
    auto registry = load_or_fail(root.path());
    auto prepared = registry.prepare_profile("Work");
    ASSERT_TRUE(prepared);
    codex_protocol::PrincipalDigest principal{};
    // The bytes run 0, 1, 2 and so on, so a swapped, dropped or repeated byte would show in the
    // fingerprint. A digest of equal bytes would hide such a mistake.
    for (std::size_t index = 0; index < principal.size(); ++index) principal[index] = static_cast<std::uint8_t>(index);
    // Binding writes the digest into the record as hex text. It has to come before the commit,
    // which refuses a record without a fingerprint.
    prepared->record.bind_principal(principal);
    EXPECT_EQ(prepared->record.principal_fingerprint, common::hex_text(principal));

    ASSERT_TRUE(registry.commit_profile(prepared->record));
    const auto* stored = registry.find(prepared->record.account_id);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(*stored, prepared->record);
    // A fresh load must give what memory holds. This catches a field that the commit keeps in
    // memory but loses when writing or reading the file.
    EXPECT_EQ(on_disk(root.path()), registry.file());
    // The way back: the spec turns the stored hex text into the digest that was bound, so the two
    // conversions must be exact opposites.
    EXPECT_EQ(registry.spec_for(*stored).principal_binding.principal_fingerprint, principal);
    EXPECT_EQ(registry.find(managed_id('0')), nullptr);
}

// One way to make a commit fail. `change` spoils a record that could otherwise be committed, so
// the expected error can have no other cause than that one edit or the number of records already
// stored.
struct CommitRefusalCase {
    const char* name;
    int stored;  // records already in the file
    std::function<void(ManagedCodexProfileRecord&)> change;
    ProfileRegistryError error;
};

// "AlreadyStored" gives the new record the id of the single stored one. "RegistryFull" leaves the
// record as it is, with an id not yet in use, so the count of eight alone causes the refusal.
const CommitRefusalCase commit_refusal_cases[] = {
    {"Unbound", 0, [](ManagedCodexProfileRecord& record) { record.principal_fingerprint.reset(); },
     ProfileRegistryError::InvalidRegistry},
    {"ShortFingerprint", 0, [](ManagedCodexProfileRecord& record) { record.principal_fingerprint = "abcd"; },
     ProfileRegistryError::InvalidRegistry},
    {"BlankLabel", 0, [](ManagedCodexProfileRecord& record) { record.label = " "; },
     ProfileRegistryError::InvalidLabel},
    {"IdNotGenerated", 0, [](ManagedCodexProfileRecord& record) { record.account_id = "work"; },
     ProfileRegistryError::InvalidRegistry},
    {"GenerationZero", 0, [](ManagedCodexProfileRecord& record) { record.credential_generation = 0; },
     ProfileRegistryError::InvalidRegistry},
    {"Generation2To53", 0, [](ManagedCodexProfileRecord& record) { record.credential_generation = generation_limit; },
     ProfileRegistryError::InvalidRegistry},
    {"AlreadyStored", 1, [](ManagedCodexProfileRecord& record) { record.account_id = managed_id('1'); },
     ProfileRegistryError::DuplicateProfile},
    {"RegistryFull", 8, [](ManagedCodexProfileRecord&) {}, ProfileRegistryError::Unavailable},
};

class CommitRefusal : public testing::TestWithParam<CommitRefusalCase> {};

TEST_P(CommitRefusal, ChangesNothing) {
    const auto& row = GetParam();
    TempDir root;
    store_records(root.path(), row.stored);
    // The raw text is taken as well as the parsed registry. A refused commit must not even rewrite
    // the file with equal content in another layout.
    const std::string text = read_file(main_file(root.path()));
    auto registry = load_or_fail(root.path());
    const RegistryFile before = registry.file();
    // Account 'a' does not clash with the stored records, which are numbered from '1'.
    auto record = bound_record('a');
    row.change(record);
    const auto committed = registry.commit_profile(record);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(), row.error);
    EXPECT_EQ(registry.file(), before);
    EXPECT_EQ(read_file(main_file(root.path())), text);
}

INSTANTIATE_TEST_SUITE_P(Rows, CommitRefusal, testing::ValuesIn(commit_refusal_cases), wrenfold::tests::RowName{});

// The sign-in's marker is the only thing that lets a later load take a home no record names:
// a committed account's home loses it, so a registry that forgets the account keeps its home.
TEST(CommitProfile, OnlyAHomeWhoseSignInNeverCommittedIsTakenByALaterLoad) {
    TempDir root;
    store_records(root.path(), 1);
    auto registry = load_or_fail(root.path());
    auto committed = registry.prepare_profile("Work");
    auto unfinished = registry.prepare_profile("Home");
    // Both results are checked together before either is read, because reading the value of a
    // failed one is not allowed.
    ASSERT_TRUE(committed && unfinished);
    const fs::path kept = CodexProfileRegistry::profile_home(root.path(), committed->record.account_id);
    const fs::path taken = CodexProfileRegistry::profile_home(root.path(), unfinished->record.account_id);
    for (const auto& [home, id] :
         {std::pair{kept, committed->record.account_id}, std::pair{taken, unfinished->record.account_id}}) {
        // The marker is there as soon as prepare returns, and its text depends on the account id,
        // so each home carries its own.
        EXPECT_EQ(read_file(home / std::string(pending_marker_name)), pending_marker_text(id));
        // Both homes get credentials, which leaves the marker as the difference between them.
        // Having an "auth.json" is not what saves a home.
        write_file(home / "auth.json", "{\"tokens\":1}", 0600);
    }
    codex_protocol::PrincipalDigest principal{};
    committed->record.bind_principal(principal);
    ASSERT_TRUE(registry.commit_profile(committed->record));
    // The commit removes the marker from its own home and leaves the other sign-in's marker alone,
    // as that one may still be under way.
    EXPECT_FALSE(entry_exists(kept / std::string(pending_marker_name)));
    EXPECT_EQ(read_file(taken / std::string(pending_marker_name)), pending_marker_text(unfinished->record.account_id));

    // The file is restored from before the sign-in: it names neither home.
    store_records(root.path(), 1);
    // Both homes are given the same age, so age cannot explain why one is kept and the other
    // taken.
    set_age(kept, test_now, std::chrono::hours(2));
    set_age(taken, test_now, std::chrono::hours(2));
    (void)load_or_fail(root.path());
    // The load's result is dropped because its effect on the disk is the point: the clean-up of
    // abandoned homes happens while loading.
    EXPECT_EQ(read_file(kept / "auth.json"), "{\"tokens\":1}");
    EXPECT_FALSE(entry_exists(taken));
}

// Two registries on one folder stand for two processes (the application and the command
// runner, or two windows' processes without a session bus): each change starts from the file as
// it is, so neither writes over the other's, and each can act on what the other stored.
TEST(CommitProfile, TwoRegistriesOnOneFolderKeepEachOthersChanges) {
    TempDir root;
    // Both are loaded before the first change, so each starts with an empty view. Loading `second`
    // later would let the test pass without any rereading of the file.
    auto first = load_or_fail(root.path());
    auto second = load_or_fail(root.path());
    ASSERT_TRUE(first.commit_profile(bound_record('a')));
    // `second` has not seen 'a' when it stores 'b'. If it wrote out its own memory, 'a' would
    // vanish from the file.
    ASSERT_TRUE(second.commit_profile(bound_record('b')));
    ASSERT_TRUE(second.set_active_account(managed_id('a')));
    ASSERT_TRUE(first.commit_profile(bound_record('c')));
    // 'b' was stored by the other registry, and `first` can remove it only because its own changes
    // picked it up from the file.
    ASSERT_TRUE(first.remove_profile(managed_id('b')));
    // The ids are collected in stored order, so the comparisons below check the order as well as
    // the members.
    const auto ids = [](const CodexProfileRegistry& registry) {
        std::vector<std::string> out;
        for (const auto& record : registry.profiles()) out.push_back(record.account_id);
        return out;
    };
    // The file goes from a, to a and b, to a, b and c, and the removal of b leaves a and c. The
    // active account 'a' is untouched by the changes that follow it.
    const std::vector<std::string> expected = {managed_id('a'), managed_id('c')};
    EXPECT_EQ(ids(load_or_fail(root.path())), expected);
    EXPECT_EQ(ids(first), expected);
    EXPECT_EQ(on_disk(root.path()), first.file());
    EXPECT_EQ(on_disk(root.path()).active_account_id, managed_id('a'));
    // The other learns of the change with its next one.
    ASSERT_TRUE(second.set_active_account(managed_id('c')));
    EXPECT_EQ(ids(second), expected);
    EXPECT_EQ(on_disk(root.path()).active_account_id, managed_id('c'));
}

// ---- Discard and roll back ----

TEST(DiscardPreparedProfile, DeletesTheHomeWithoutFollowingLinks) {
    TempDir root;
    auto registry = load_or_fail(root.path());
    auto prepared = registry.prepare_profile("Work");
    ASSERT_TRUE(prepared);
    const fs::path home = CodexProfileRegistry::profile_home(root.path(), prepared->record.account_id);
    // The folder lies beside the homes, in the same temporary root, so it is reachable from the
    // home only through the links made below.
    const fs::path outside = root.path() / "outside";
    write_file(outside / "keep.txt", "kept", 0600);
    write_file(home / "auth.json", "{}", 0600);
    write_file(home / "sessions" / "2026" / "a.jsonl", "{}", 0600);
    // One link leads to a folder and one to a file. The deletion must remove the links themselves:
    // walking into the first would delete "keep.txt" along with the home.
    fs::create_directory_symlink(outside, home / "sessions" / "linked");
    fs::create_symlink(outside / "keep.txt", home / "linked-file");

    ASSERT_TRUE(registry.discard_prepared_profile(prepared->record.account_id));
    EXPECT_FALSE(entry_exists(home));
    EXPECT_EQ(read_file(outside / "keep.txt"), "kept");
    // A home that is already gone is discarded.
    EXPECT_TRUE(registry.discard_prepared_profile(prepared->record.account_id));
}

TEST(DiscardPreparedProfile, RefusesAStoredOrForeignId) {
    TempDir root;
    store_records(root.path(), 1);
    const fs::path home = CodexProfileRegistry::profile_home(root.path(), managed_id('1'));
    write_file(home / "auth.json", "{}", 0600);
    // A home is the profiles folder joined with the id, so "../escape" would lead to this folder.
    // The file in it shows whether anything was deleted there.
    write_file(root.path() / "escape" / "keep.txt", "kept", 0600);
    auto registry = load_or_fail(root.path());
    // A stored id has to go through removal or rollback instead. The other two are not generated
    // ids: "../escape" leads out of the profiles folder, and an empty id would name the profiles
    // folder itself, with all the homes in it.
    for (const std::string& id : {managed_id('1'), std::string("../escape"), std::string("")}) {
        SCOPED_TRACE(id);
        const auto discarded = registry.discard_prepared_profile(id);
        ASSERT_FALSE(discarded);
        EXPECT_EQ(discarded.error(), ProfileRegistryError::InvalidRegistry);
    }
    EXPECT_EQ(read_file(home / "auth.json"), "{}");
    EXPECT_EQ(read_file(root.path() / "escape" / "keep.txt"), "kept");
}

// Rollback is the counterpart of discard for a record that is already stored. Unlike removal, it
// keeps no history: the whole home goes.
TEST(RollbackCommittedProfile, TakesTheRecordOutAndDeletesItsHome) {
    TempDir root;
    auto registry = load_or_fail(root.path());
    auto prepared = registry.prepare_profile("Work");
    ASSERT_TRUE(prepared);
    // The commit needs some principal to be bound; which one does not matter to this test.
    prepared->record.bind_principal({});
    ASSERT_TRUE(registry.commit_profile(prepared->record));
    // A second record is stored so that the rollback has something to leave in place. With a
    // single record, clearing the whole list would pass too.
    ASSERT_TRUE(registry.commit_profile(bound_record('b')));
    const std::string id = prepared->record.account_id;

    ASSERT_TRUE(registry.rollback_committed_profile(id));
    EXPECT_EQ(registry.find(id), nullptr);
    EXPECT_EQ(on_disk(root.path()), registry.file());
    EXPECT_EQ(registry.profiles().size(), 1u);
    EXPECT_FALSE(entry_exists(CodexProfileRegistry::profile_home(root.path(), id)));
}

// The active account cannot be rolled back, so the active id is never left pointing at a record
// that is gone. An id that is not stored gets the same error, and in both cases the home's files
// stay.
TEST(RollbackCommittedProfile, RefusesTheActiveOrAnUnknownProfile) {
    TempDir root;
    store_records(root.path(), 2, true);
    const fs::path home = CodexProfileRegistry::profile_home(root.path(), managed_id('1'));
    write_file(home / "auth.json", "{}", 0600);
    auto registry = load_or_fail(root.path());
    const RegistryFile before = registry.file();
    for (const std::string& id : {managed_id('1'), managed_id('9')}) {
        SCOPED_TRACE(id);
        const auto rolled_back = registry.rollback_committed_profile(id);
        ASSERT_FALSE(rolled_back);
        EXPECT_EQ(rolled_back.error(), ProfileRegistryError::InvalidRegistry);
    }
    EXPECT_EQ(registry.file(), before);
    EXPECT_EQ(read_file(home / "auth.json"), "{}");
}

// ---- Removal with retained history ----

const std::string credentials = std::string("{\"tokens\":\"secret\"}\0\x01\xff", 23);

// What is on disk before a removal. `auth` and `marker` make sense only with `home`, since writing
// either file would create the home.
struct RemovalCase {
    const char* name;
    bool home;
    bool auth;
    bool marker;  // a valid marker is there already
};

const RemovalCase removal_cases[] = {
    {"HomeMissing", false, false, false},
    {"AuthMissing", true, false, false},
    {"AuthPresent", true, true, false},
    {"MarkedBefore", true, true, true},
};

class RemoveProfile : public testing::TestWithParam<RemovalCase> {};

TEST_P(RemoveProfile, DropsTheRecordAndCredentialsAndKeepsTheHistory) {
    const auto& row = GetParam();
    TempDir root;
    store_records(root.path(), 2);
    const std::string id = managed_id('1');
    const fs::path home = CodexProfileRegistry::profile_home(root.path(), id);
    // The home comes into being through this write, which also makes the missing parent folders.
    // With `home` unset, the record has no folder at all, and the removal must still succeed.
    if (row.home) write_file(home / "sessions" / "a.jsonl", "history", 0600);
    if (row.auth) write_file(home / "auth.json", credentials, 0644);
    // A marker already present is written with mode 0644, while the check below wants 0600. The
    // removal must therefore tighten an existing marker, not merely accept it.
    if (row.marker) write_file(home / ".vellumgate-retained-history", marker_text(id), 0644);
    auto registry = load_or_fail(root.path());

    ASSERT_TRUE(registry.remove_profile(id));
    EXPECT_EQ(registry.find(id), nullptr);
    EXPECT_EQ(registry.profiles().size(), 1u);
    EXPECT_EQ(on_disk(root.path()), registry.file());
    // A missing home stays missing: the removal does not create one just to put a marker in it.
    EXPECT_EQ(entry_exists(home), row.home);
    if (row.home) {
        EXPECT_FALSE(entry_exists(home / "auth.json"));
        EXPECT_EQ(read_file(home / "sessions" / "a.jsonl"), "history");
        EXPECT_EQ(read_file(home / ".vellumgate-retained-history"), marker_text(id));
        EXPECT_EQ(mode_of(home / ".vellumgate-retained-history"), 0600u);
        // The marker keeps the home through the clean-up of a later load, at any age.
        set_age(home, test_now, std::chrono::hours(24 * 365));
        (void)load_or_fail(root.path());
        EXPECT_EQ(read_file(home / "sessions" / "a.jsonl"), "history");
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, RemoveProfile, testing::ValuesIn(removal_cases), wrenfold::tests::RowName{});

TEST(RemoveProfileActive, ClearsTheActiveAccountInTheFile) {
    TempDir root;
    store_records(root.path(), 2, true);
    auto registry = load_or_fail(root.path());
    ASSERT_TRUE(registry.remove_profile(managed_id('1')));
    EXPECT_EQ(registry.active_account_id(), std::nullopt);
    // The raw text is searched because the key must stay in the file with an explicit null.
    // Checking only the value in memory would not show whether the key was left out.
    EXPECT_NE(read_file(main_file(root.path())).find("\"activeAccountId\": null"), std::string::npos);
}

using HomeLayout = void (*)(const fs::path& home);

// A state of the home that stops the removal. `layout` builds it once the test knows the path; a
// plain function pointer is enough, as the lambdas in the rows capture nothing.
struct RemovalRefusalCase {
    const char* name;
    std::string id;
    HomeLayout layout;
    ProfileRegistryError error;
};

// Apart from the unknown id, each row removes a stored account and puts one obstacle in its home.
// Those give Unavailable, while an id without a record gives InvalidRegistry.
const RemovalRefusalCase removal_refusal_cases[] = {
    {"UnknownId", managed_id('9'), [](const fs::path&) {}, ProfileRegistryError::InvalidRegistry},
    {"HomeIsAFile", managed_id('1'), [](const fs::path& home) { write_file(home, "not a home", 0600); },
     ProfileRegistryError::Unavailable},
    {"AuthIsALink", managed_id('1'),
     [](const fs::path& home) {
         write_file(home / "real-auth.json", credentials, 0600);
         // The link's target is a regular file in the same home with real content. It is refused
         // all the same: deleting the link would leave the credentials behind in the target.
         fs::create_symlink(home / "real-auth.json", home / "auth.json");
     },
     ProfileRegistryError::Unavailable},
    {"AuthIsAFolder", managed_id('1'), [](const fs::path& home) { fs::create_directories(home / "auth.json"); },
     ProfileRegistryError::Unavailable},
    {"AuthOver16MiB", managed_id('1'),
     [](const fs::path& home) {
         write_file(home / "auth.json", "", 0600);
         // 16 MiB is 16777216 bytes, so this is one byte too many. Resizing reaches that length
         // without the test having to build the content in memory.
         fs::resize_file(home / "auth.json", 16777217);
     },
     ProfileRegistryError::Unavailable},
    {"MarkerOfAnotherAccount", managed_id('1'),
     [](const fs::path& home) {
         // Credentials are present here so that the test can tell whether the marker is checked
         // before they are deleted. The marker names account '2' in the home of account '1'.
         write_file(home / "auth.json", credentials, 0600);
         write_file(home / ".vellumgate-retained-history", marker_text(managed_id('2')), 0600);
     },
     ProfileRegistryError::Unavailable},
};

class RemoveProfileRefusal : public testing::TestWithParam<RemovalRefusalCase> {};

TEST_P(RemoveProfileRefusal, ChangesNothing) {
    const auto& row = GetParam();
    TempDir root;
    store_records(root.path(), 2);
    const fs::path home = CodexProfileRegistry::profile_home(root.path(), row.id);
    row.layout(home);
    const std::string text = read_file(main_file(root.path()));
    // The rows differ in whether this entry exists, so it is noted after the layout and compared
    // later instead of being expected to be there.
    const bool had_auth = entry_exists(home / "auth.json");
    auto registry = load_or_fail(root.path());
    const RegistryFile before = registry.file();

    const auto removed = registry.remove_profile(row.id);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), row.error);
    EXPECT_EQ(registry.file(), before);
    EXPECT_EQ(read_file(main_file(root.path())), text);
    EXPECT_EQ(entry_exists(home / "auth.json"), had_auth);
}

INSTANTIATE_TEST_SUITE_P(Rows, RemoveProfileRefusal, testing::ValuesIn(removal_refusal_cases),
                         wrenfold::tests::RowName{});

// A removal whose registry write fails puts the credentials back byte for byte; the marker it
// made stays, and the next removal finds it rather than making another.
TEST(RemoveProfileFailure, AFailedWriteRestoresTheCredentials) {
    TempDir root;
    store_records(root.path(), 2, true);
    const std::string id = managed_id('1');
    const fs::path home = CodexProfileRegistry::profile_home(root.path(), id);
    write_file(home / "auth.json", credentials, 0644);
    const std::string text = read_file(main_file(root.path()));
    // Declared before the registry, so it outlives it. The registry goes on using this object
    // after the load, which is how the failures set later reach it.
    FailingFileOperations operations;
    auto registry = load_or_fail(root.path(), operations);
    const RegistryFile before = registry.file();

    // Set after the load, so that loading is not affected. The registry is first written to a
    // temporary file, and failing there leaves the main file untouched.
    operations.fail(Call::Write, temporary_file(root.path()));
    const auto removed = registry.remove_profile(id);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), ProfileRegistryError::Unavailable);
    EXPECT_EQ(registry.file(), before);
    // The removed account is also the active one, so undoing the change has to bring back the
    // active id together with the record.
    EXPECT_EQ(registry.active_account_id(), id);
    EXPECT_EQ(read_file(main_file(root.path())), text);
    EXPECT_EQ(read_file(home / "auth.json"), credentials);
    // The file had mode 0644 before. Now it has 0600, because the restore writes a new file for
    // the owner alone: the bytes come back, the old mode does not.
    EXPECT_EQ(mode_of(home / "auth.json"), 0600u);
    EXPECT_EQ(read_file(home / ".vellumgate-retained-history"), marker_text(id));

    operations.heal();
    // The same registry object carries on after the failure. The second attempt works from the
    // restored credentials and the marker left by the first.
    ASSERT_TRUE(registry.remove_profile(id));
    EXPECT_FALSE(entry_exists(home / "auth.json"));
    EXPECT_EQ(read_file(home / ".vellumgate-retained-history"), marker_text(id));
    EXPECT_EQ(on_disk(root.path()), registry.file());
}

// `failing` pairs each call with a function that derives the path from the home, because the
// temporary folder is not known when the table is built. `credentials_back` says whether
// "auth.json" should exist again after the failed removal.
struct RemovalFailureCase {
    const char* name;
    std::vector<std::pair<Call, fs::path (*)(const fs::path& home)>> failing;
    bool credentials_back;
};

// A home is two levels below the root, as in root/codex-profiles/id, so going up twice gives the
// folder of the registry file.
fs::path registry_temporary_of_home(const fs::path& home) { return temporary_file(home.parent_path().parent_path()); }
fs::path auth_of_home(const fs::path& home) { return home / "auth.json"; }
fs::path marker_of_home(const fs::path& home) { return home / ".vellumgate-retained-history"; }
fs::path the_home(const fs::path& home) { return home; }

const RemovalFailureCase removal_failure_cases[] = {
    // The home is not flushed after "auth.json" went: it is put back before the record goes.
    {"HomeNotFlushed", {{Call::SyncDirectory, the_home}}, true},
    // The marker cannot be written: nothing is deleted, and the half-written marker goes.
    {"MarkerWrittenHalf", {{Call::Write, marker_of_home}}, true},
    // Both the registry write and the restore fail: the partial "auth.json" is not left behind.
    {"RestoreWrittenHalf", {{Call::Write, registry_temporary_of_home}, {Call::Write, auth_of_home}}, false},
};

class RemoveProfileFailureRow : public testing::TestWithParam<RemovalFailureCase> {};

TEST_P(RemoveProfileFailureRow, KeepsTheRecord) {
    const auto& row = GetParam();
    TempDir root;
    store_records(root.path(), 2);
    const std::string id = managed_id('1');
    const fs::path home = CodexProfileRegistry::profile_home(root.path(), id);
    write_file(home / "auth.json", credentials, 0600);
    FailingFileOperations operations;
    auto registry = load_or_fail(root.path(), operations);
    const RegistryFile before = registry.file();
    // All the failures of a row are active at once. "RestoreWrittenHalf" depends on that: the
    // failed registry write starts the restore, and the restore then fails too.
    for (const auto& [call, path] : row.failing) operations.fail(call, path(home));

    const auto removed = registry.remove_profile(id);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), ProfileRegistryError::Unavailable);
    EXPECT_EQ(registry.file(), before);
    // This load uses its own file operations rather than the failing ones, so it shows what a
    // later start would find.
    EXPECT_EQ(on_disk(root.path()), before);
    if (row.credentials_back) {
        EXPECT_EQ(read_file(home / "auth.json"), credentials);
    } else {
        // The credentials are lost here, but the record stays. A missing "auth.json" is a plain
        // state that the next removal accepts, whereas a partial one could be taken for real
        // credentials.
        EXPECT_FALSE(entry_exists(home / "auth.json"));
    }
    // A marker is either whole or not there.
    if (entry_exists(marker_of_home(home))) {
        EXPECT_EQ(read_file(marker_of_home(home)), marker_text(id));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, RemoveProfileFailureRow, testing::ValuesIn(removal_failure_cases),
                         wrenfold::tests::RowName{});

// ---- The active account ----

TEST(SetActiveAccount, StoresAndClearsAStoredId) {
    TempDir root;
    store_records(root.path(), 2);
    auto registry = load_or_fail(root.path());
    ASSERT_TRUE(registry.set_active_account(managed_id('2')));
    EXPECT_EQ(registry.active_account_id(), managed_id('2'));
    EXPECT_EQ(on_disk(root.path()).active_account_id, managed_id('2'));

    // Only two records are stored, so '9' names none of them. The refusal must leave the earlier
    // choice in place instead of clearing it.
    const auto unknown = registry.set_active_account(managed_id('9'));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), ProfileRegistryError::InvalidRegistry);
    EXPECT_EQ(registry.active_account_id(), managed_id('2'));

    // No value is a valid request that clears the choice. It is not treated as an unknown id.
    ASSERT_TRUE(registry.set_active_account(std::nullopt));
    EXPECT_EQ(on_disk(root.path()).active_account_id, std::nullopt);
}

// ---- Every change undone when its write fails ----

struct FailedChangeCase {
    const char* name;
    std::function<Result<void, ProfileRegistryError>(CodexProfileRegistry&)> change;
};

// Each row must really alter the starting file, or the unflushed suite, which expects a
// difference, would fail. That is why the active id moves to '2' or is cleared. Rollback takes '2'
// because the active account is refused.
const FailedChangeCase failed_change_cases[] = {
    {"Commit", [](CodexProfileRegistry& registry) { return registry.commit_profile(bound_record('a')); }},
    {"SetActive", [](CodexProfileRegistry& registry) { return registry.set_active_account(managed_id('2')); }},
    {"ClearActive", [](CodexProfileRegistry& registry) { return registry.set_active_account(std::nullopt); }},
    {"Rollback", [](CodexProfileRegistry& registry) { return registry.rollback_committed_profile(managed_id('2')); }},
    {"Remove", [](CodexProfileRegistry& registry) { return registry.remove_profile(managed_id('2')); }},
};

class FailedChange : public testing::TestWithParam<FailedChangeCase> {};

TEST_P(FailedChange, LeavesTheRegistryAsItWas) {
    const auto& row = GetParam();
    TempDir root;
    store_records(root.path(), 2, true);
    const fs::path home = CodexProfileRegistry::profile_home(root.path(), managed_id('2'));
    // The home of account '2' gets credentials because the rollback and removal rows act on that
    // account and could lose them.
    write_file(home / "auth.json", credentials, 0600);
    const std::string text = read_file(main_file(root.path()));
    FailingFileOperations operations;
    auto registry = load_or_fail(root.path(), operations);
    const RegistryFile before = registry.file();

    operations.fail(Call::Write, temporary_file(root.path()));
    const auto changed = row.change(registry);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), ProfileRegistryError::Unavailable);
    EXPECT_EQ(registry.file(), before);
    EXPECT_EQ(read_file(main_file(root.path())), text);
    // For a rollback, this means the home is deleted only after the registry has been written.
    // Deleting it first would leave a record whose files cannot be brought back.
    EXPECT_EQ(read_file(home / "auth.json"), credentials);
}

INSTANTIATE_TEST_SUITE_P(Rows, FailedChange, testing::ValuesIn(failed_change_cases), wrenfold::tests::RowName{});

// The new file is in place when only the flush of its folder fails: the change is made, memory
// is what the disk holds (a restart reads the same), and standard error says it may not last.
class UnflushedChange : public testing::TestWithParam<FailedChangeCase> {};

TEST_P(UnflushedChange, IsKeptInMemoryAsOnDiskAndSaidToBeUncertain) {
    const auto& row = GetParam();
    TempDir root;
    store_records(root.path(), 2, true);
    FailingFileOperations operations;
    auto registry = load_or_fail(root.path(), operations);
    const RegistryFile before = registry.file();

    // Only the flush of the root folder fails. The temporary file is written and put in place as
    // usual, so the new content can already be read.
    operations.fail(Call::SyncDirectory, root.path());
    testing::internal::CaptureStderr();
    const auto changed = row.change(registry);
    // The capture ends before the first assertion. A failing ASSERT returns from the test at once
    // and would otherwise leave standard error redirected for the tests that follow.
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_NE(registry.file(), before);
    EXPECT_EQ(on_disk(root.path()), registry.file());
    EXPECT_EQ(load_or_fail(root.path()).file(), registry.file());
    EXPECT_NE(said.find("may not survive a power cut"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(Rows, UnflushedChange, testing::ValuesIn(failed_change_cases), wrenfold::tests::RowName{});

// ---- The launch settings of a record ----

TEST(SpecFor, RunsTheRecordInItsOwnHomeWithTheRegistrysBinding) {
    TempDir root;
    store_records(root.path(), 1);
    const auto registry = load_or_fail(root.path());
    // Account 'c' is not in the file. The settings come from the record passed in, together with
    // the registry's own root and salt, so a record can be launched before it is committed.
    auto record = bound_record('c', "Work", 12345);
    const auto spec = registry.spec_for(record);
    // The path is spelled out instead of taken from `profile_home`, so a change in the folder
    // layout, which would cut existing accounts off from their homes, fails here.
    const fs::path home = root.path() / "codex-profiles" / managed_id('c');
    EXPECT_EQ(spec.account_id.value(), managed_id('c'));
    EXPECT_EQ(spec.label, "Work");
    EXPECT_EQ(spec.codex_home, home);
    EXPECT_EQ(spec.sqlite_home, home);
    EXPECT_EQ(spec.mode, domain::ProviderMode::CodexManaged);
    EXPECT_EQ(spec.credential_generation.value(), 12345u);
    EXPECT_TRUE(spec.force_file_credentials_store);
    ASSERT_TRUE(spec.principal_binding.salt);
    EXPECT_EQ(common::hex_text(*spec.principal_binding.salt), salt_hex);
    ASSERT_TRUE(spec.principal_binding.principal_fingerprint);
    // The 64 hex digits stand for 32 bytes of 0xcc, and turning them back into text gives the same
    // 64 characters.
    EXPECT_EQ(common::hex_text(*spec.principal_binding.principal_fingerprint), std::string(64, 'c'));

    // Without a fingerprint the spec still carries the salt, since that belongs to the registry
    // and not to the record. A first sign-in can then compute a principal with it.
    record.principal_fingerprint.reset();
    const auto unbound = registry.spec_for(record);
    EXPECT_EQ(common::hex_text(*unbound.principal_binding.salt), salt_hex);
    EXPECT_EQ(unbound.principal_binding.principal_fingerprint, std::nullopt);
    // Start-up discovery reads the launch settings of the stored records in stored order.
    EXPECT_EQ(registry.spec_for(registry.profiles()[0]).account_id.value(), managed_id('1'));
}

// ---- The credential backup ----

TEST(AuthFileBackup, MovesItsBytesAndLeavesNothingBehind) {
    // The backup is created at its full size, and the caller fills it through `data()`.
    AuthFileBackup backup(credentials.size());
    credentials.copy(backup.data(), credentials.size());
    AuthFileBackup moved(std::move(backup));
    EXPECT_EQ(moved.view(), credentials);
    // The moved-from backup is what this looks at.
    EXPECT_EQ(backup.size(), 0u);
    EXPECT_EQ(backup.view(), "");

    // The target starts with a buffer of another size, 3 bytes, so the assignment has to replace
    // both buffer and size rather than copy into what is there.
    AuthFileBackup assigned(3);
    assigned = std::move(moved);
    EXPECT_EQ(assigned.view(), credentials);
    assigned.clear();
    EXPECT_EQ(assigned.size(), 0u);
}

}  // namespace
}  // namespace wrenfold::profile_registry
