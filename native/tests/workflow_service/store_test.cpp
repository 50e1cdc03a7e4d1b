// The workflow store on temporary folders: its folders and their modes, the registry's reading
// rules, the size bounds, run ids from outside, and atomic writes that leave nothing behind.

#include "support/ended_process.h"
#include "support/temp_dir.h"
#include "workflow/json_form.h"
#include "workflow_service/store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace wrenfold::workflow_service {
namespace {

using tests::mode_of;
using tests::names_in;

namespace fs = std::filesystem;
using Kind = WorkflowServiceError::Kind;

// Builds the smallest workflow these tests need: one five-unit delay step whose id matches
// root_step_id. The name is made from flow.id, not from id, because id has already been moved from
// by then.
workflow::Workflow saved(std::string id) {
    workflow::Workflow flow;
    flow.id = std::move(id);
    flow.name = "Saved " + flow.id;
    flow.root_step_id = "root";
    flow.steps.push_back(workflow::WorkflowStep{"root", workflow::WorkflowStep::Delay{5}, {}});
    return flow;
}

// Makes registry text without going through a store, so a test can plant contents such as a
// repeated id or schema version 2 directly on disk.
std::string registry_text(const std::vector<workflow::Workflow>& workflows, std::uint32_t version = 1) {
    return workflow::write_json(WorkflowRegistryEnvelope{version, workflows}, workflow::Layout::Indented);
}

// Sets just the two ids and a fixed start time; the other fields keep their defaults. With no
// clock involved, two calls with the same id give equal records, which the read-back comparison
// and the exact-text test both rely on.
WorkflowRunRecord run_record(std::string id) {
    WorkflowRunRecord record;
    record.run_id = std::move(id);
    record.workflow_id = "w";
    record.started_at_ms = 1'700'000'000'000;
    return record;
}

TEST(WorkflowStore, FirstOpenMakesPrivateFoldersAndWritesNothing) {
    tests::TempDir home;
    // Neither "config" nor "workflow-engine" exists yet, so open has to create more than one level
    // as well as "runs".
    const fs::path base = home.path() / "config" / "workflow-engine";
    auto store = WorkflowStore::open(base);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(mode_of(base), 0700U);
    EXPECT_EQ(mode_of(base / "runs"), 0700U);
    // A registry file that does not exist reads as an empty registry, not as an error.
    auto registry = store->load_registry();
    ASSERT_TRUE(registry);
    EXPECT_TRUE(registry->empty());
    // Listed after the load, so this shows that neither opening nor loading created
    // workflows.json.
    EXPECT_EQ(names_in(base), std::vector<std::string>{"runs"});
}

TEST(WorkflowStore, LooserModesAreRepaired) {
    tests::TempDir home;
    const fs::path base = home.path() / "workflow-engine";
    tests::write_file(base / "workflows.json", registry_text({saved("a")}), 0644);
    ::chmod(base.c_str(), 0755);
    auto store = WorkflowStore::open(base);
    ASSERT_TRUE(store);
    // The folder is already tightened by open, before anything is loaded.
    EXPECT_EQ(mode_of(base), 0700U);
    auto registry = store->load_registry();
    ASSERT_TRUE(registry) << registry.error();
    EXPECT_EQ(registry->size(), 1U);
    // The file's mode is checked only after load_registry, so the test does not depend on which of
    // the two calls tightened it. The 0644 file was still read, so a loose mode alone does not
    // refuse a registry.
    EXPECT_EQ(mode_of(base / "workflows.json"), 0600U);
}

TEST(WorkflowStore, UnsafeFolders) {
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link to a folder" : "a file");
        tests::TempDir home;
        const fs::path base = home.path() / "workflow-engine";
        if (link) {
            // The link leads to a real, usable folder, so the refusal comes from base being a link
            // and not from what it points to.
            fs::create_directory(home.path() / "elsewhere");
            fs::create_directory_symlink(home.path() / "elsewhere", base);
        } else {
            tests::write_file(base, "x");
        }
        auto store = WorkflowStore::open(base);
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().display_text(), "workflow storage path is unsafe");
    }
}

TEST(WorkflowStore, RegistryLinks) {
    tests::TempDir home;
    const fs::path base = home.path() / "workflow-engine";
    auto store = WorkflowStore::open(base);
    ASSERT_TRUE(store);
    // The target holds a registry that would load if it were a plain file, so the link is the only
    // reason left for the error.
    tests::write_file(home.path() / "real.json", registry_text({saved("a")}), 0644);
    fs::create_symlink(home.path() / "real.json", base / "workflows.json");
    auto linked = store->load_registry();
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().display_text(), "workflow storage path is unsafe");
    // The mode of the file the link names was left alone.
    EXPECT_EQ(mode_of(home.path() / "real.json"), 0644U);

    fs::remove(base / "workflows.json");
    // A link to nothing is treated differently by the two directions: loading sees no file and
    // gives an empty registry, while writing is refused as an unsafe path.
    fs::create_symlink(home.path() / "missing.json", base / "workflows.json");
    auto dangling = store->load_registry();
    ASSERT_TRUE(dangling);
    EXPECT_TRUE(dangling->empty());
    auto written = store->write_registry({{"a", saved("a")}});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), Kind::UnsafePath);
    // The refused write must not have gone through the link and created its target.
    EXPECT_FALSE(fs::exists(home.path() / "missing.json"));
}

TEST(WorkflowStore, CorruptRegistries) {
    std::vector<workflow::Workflow> hundred_and_one;
    // The ids run from w0 to w100 and are all different, so the entry is refused for its count and
    // not for a repeated id.
    for (int i = 0; i < 101; ++i) hundred_and_one.push_back(saved("w" + std::to_string(i)));
    workflow::Workflow invalid = saved("bad");
    // Only the delay changes, from 5 to 0, which is enough to make an otherwise loadable workflow
    // invalid.
    invalid.steps[0].kind = workflow::WorkflowStep::Delay{0};
    const std::pair<const char*, std::string> cases[] = {
        {"101 workflows", registry_text(hundred_and_one)},
        {"an invalid workflow", registry_text({invalid})},
        {"a repeated id", registry_text({saved("a"), saved("a")})},
        {"schema version 2", registry_text({saved("a")}, 2)},
        {"not JSON", "{\"schema_version\": 1,"},
        {"empty", ""},
        {"no workflows key", "{\"schema_version\": 1}"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        tests::TempDir home;
        const fs::path base = home.path() / "workflow-engine";
        tests::write_file(base / "workflows.json", text, 0600);
        auto store = WorkflowStore::open(base);
        // Opening succeeds over a corrupt registry; the contents are judged only when
        // load_registry reads them.
        ASSERT_TRUE(store);
        auto registry = store->load_registry();
        // One bad entry fails the whole load: no shortened registry is returned, and every case
        // gives the same message.
        ASSERT_FALSE(registry);
        EXPECT_EQ(registry.error().display_text(), "workflow storage is corrupt or uses an unsupported schema");
    }
}

TEST(WorkflowStore, SizeBounds) {
    tests::TempDir home;
    const fs::path base = home.path() / "workflow-engine";
    auto store = WorkflowStore::open(base);
    ASSERT_TRUE(store);
    std::string text = registry_text({saved("a")});
    // Pads the text to exactly max_store_file_bytes. Trailing spaces are allowed in JSON, so the
    // contents still parse as before and only the size is under test. The registry text must be
    // shorter than the bound, or the unsigned subtraction would wrap.
    text.append(max_store_file_bytes - text.size(), ' ');
    tests::write_file(base / "workflows.json", text, 0600);
    auto exact = store->load_registry();
    // The bound is inclusive: a file of exactly max_store_file_bytes loads.
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->size(), 1U);

    // One more space is the only difference from the file that just loaded. Being too large is
    // reported as UnsafePath, not as a corrupt store.
    tests::write_file(base / "workflows.json", text + " ", 0600);
    auto over = store->load_registry();
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), Kind::UnsafePath);

    // A value whose text passes the bound is refused whole, and the file is left as it was.
    auto too_big = store->write_private_json(base / "workflows.json", std::string(max_store_file_bytes + 1, ' '));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().display_text(), "workflow limit reached");
    EXPECT_EQ(tests::read_file(base / "workflows.json"), text + " ");
}

TEST(WorkflowStore, RunIdsFromOutside) {
    tests::TempDir home;
    const fs::path base = home.path() / "workflow-engine";
    auto store = WorkflowStore::open(base);
    ASSERT_TRUE(store);
    const std::string id(32, 'a');
    // Covers a wrong length on either side of 32, a right length with a letter outside
    // hexadecimal, and a path that climbs out of the folder. Ids that are well formed but have no
    // record give UnknownRun instead.
    const std::pair<std::string, Kind> cases[] = {
        {std::string(31, 'a'), Kind::UnsafePath},
        {std::string(33, 'a'), Kind::UnsafePath},
        {std::string(31, 'a') + "g", Kind::UnsafePath},
        {"../../../../../../etc/passwd00000", Kind::UnsafePath},
        {std::string(32, 'b'), Kind::UnknownRun},
        // The id check passes, but the file system keeps case: no such file.
        {std::string(32, 'A'), Kind::UnknownRun},
    };
    // Written before the loop so that a record of 32 small a's is on disk when the capital A's are
    // asked for; a lookup that ignored case would find it.
    ASSERT_TRUE(store->write_run(run_record(id)));
    for (const auto& [asked, kind] : cases) {
        SCOPED_TRACE(asked);
        auto read = store->read_run(asked);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind(), kind);
        // Writing is tried only with malformed ids. The UnknownRun ones are acceptable names for a
        // new record, so a write has no reason to refuse them.
        if (kind == Kind::UnsafePath) {
            auto written = store->write_run(run_record(asked));
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().display_text(), "workflow storage path is unsafe");
        }
    }
    auto back = store->read_run(id);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, run_record(id));

    // A record moved to the name of another run does not answer for it.
    fs::rename(base / "runs" / (id + ".json"), base / "runs" / (std::string(32, 'c') + ".json"));
    // The new name is well formed and the file exists, so the error is neither UnsafePath nor
    // UnknownRun. The record inside still carries the run id of a's, and that mismatch with the
    // c's asked for makes it CorruptStore.
    auto moved = store->read_run(std::string(32, 'c'));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().kind(), Kind::CorruptStore);
}

TEST(WorkflowStore, RunRecordsAreWrittenIndentedWithEveryKey) {
    tests::TempDir home;
    const fs::path base = home.path() / "workflow-engine";
    auto store = WorkflowStore::open(base);
    ASSERT_TRUE(store);
    const std::string id = "0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(store->write_run(run_record(id)));
    // Compares the exact bytes, so key order, the two-space indent and the missing final newline
    // are all fixed here. Unset fields must appear as null and not be left out.
    EXPECT_EQ(tests::read_file(base / "runs" / (id + ".json")),
              "{\n  \"schemaVersion\": 1,\n  \"runId\": \"" + id +
                  "\",\n  \"workflowId\": \"w\",\n  \"phase\": \"queued\",\n  \"startedAtMs\": 1700000000000,\n"
                  "  \"finishedAtMs\": null,\n  \"pendingApproval\": null,\n  \"checkpoint\": null,\n"
                  "  \"report\": null,\n  \"error\": null\n}");
    EXPECT_EQ(mode_of(base / "runs" / (id + ".json")), 0600U);
}

TEST(WorkflowStore, FailedWritesLeaveTheOldFileAndNoTemporary) {
    struct Case {
        const char* name;
        StoreSeams seams;
    };
    // Each writer replaces the store's own and returns false to report failure. The first has
    // already put half of the bytes into the file by then, the second none, so clean-up is tested
    // on both a partial and an empty temporary.
    Case cases[] = {
        {"a writer failing partway", {[](int fd, std::string_view bytes) {
             (void)::write(fd, bytes.data(), bytes.size() / 2);
             return false;
         }}},
        {"a writer failing at once", {[](int, std::string_view) { return false; }}},
    };
    for (auto& row : cases) {
        SCOPED_TRACE(row.name);
        tests::TempDir home;
        const fs::path base = home.path() / "workflow-engine";
        {
            // A store with the ordinary writer saves the file that the failing store must then
            // leave alone.
            auto good = WorkflowStore::open(base);
            ASSERT_TRUE(good);
            ASSERT_TRUE(good->write_registry({{"a", saved("a")}}));
        }
        const std::string before = tests::read_file(base / "workflows.json");
        auto store = WorkflowStore::open(base, std::move(row.seams));
        ASSERT_TRUE(store);
        // The new registry has two workflows where the old has one, so any replacement, whole or
        // partial, would change the bytes compared below.
        auto written = store->write_registry({{"a", saved("a")}, {"b", saved("b")}});
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().display_text(), "workflow storage operation failed");
        EXPECT_EQ(tests::read_file(base / "workflows.json"), before);
        EXPECT_EQ(names_in(base), (std::vector<std::string>{"runs", "workflows.json"}));
    }
}

// A writer that died between writing its temporary and renaming it leaves the temporary; the
// next open removes those of processes that are gone, and of an earlier build's names those too
// old to be a write under way, and keeps everything else.
TEST(WorkflowStore, OpeningRemovesTheTemporariesOfWritersThatDied) {
    tests::TempDir home;
    const fs::path base = home.path() / "workflow-engine";
    // The first open creates base and runs, so the planted files go into folders the store made
    // itself.
    ASSERT_TRUE(WorkflowStore::open(base));
    const std::string dead = std::to_string(wrenfold::tests::ended_process_id());
    const std::string alive = std::to_string(::getpid());
    const std::string run = "0123456789abcdef0123456789abcdef";
    // These names carry no process id, so there is no process to look up and the file's age has to
    // decide.
    const std::string old_name = ".vellumgate-" + std::string(32, 'a') + ".tmp";
    const std::string new_name = ".vellumgate-" + std::string(32, 'b') + ".tmp";
    struct Planted {
        fs::path path;
        bool kept;
    };
    // The names with a process id are planted in pairs, one ended and one running, in both
    // folders. All of them are freshly written, so for this form the process decides and not the
    // age. notes.tmp matches neither form and must stay.
    const Planted planted[] = {
        {base / (".workflows.json.vellumgate-" + dead + "-3.tmp"), false},
        {base / ("runs/." + run + ".json.vellumgate-" + dead + "-0.tmp"), false},
        {base / (".workflows.json.vellumgate-" + alive + "-7.tmp"), true},
        {base / ("runs/." + run + ".json.vellumgate-" + alive + "-1.tmp"), true},
        {base / old_name, false},
        {base / "runs" / old_name, false},
        {base / new_name, true},
        {base / "notes.tmp", true},
    };
    for (const auto& entry : planted) tests::write_file(entry.path, std::string(1000, 'x'));
    const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // The times are set back after the files are written, since writing would make them new again.
    // The file under new_name keeps its fresh time and so counts as a write that may still be
    // under way.
    fs::last_write_time(base / old_name, an_hour_ago);
    fs::last_write_time(base / "runs" / old_name, an_hour_ago);

    // This second open does the removal; no load or write is needed to start it.
    ASSERT_TRUE(WorkflowStore::open(base));
    for (const auto& entry : planted) EXPECT_EQ(fs::exists(entry.path), entry.kept) << entry.path;
}

}  // namespace
}  // namespace wrenfold::workflow_service
