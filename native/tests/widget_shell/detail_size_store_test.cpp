/*
 * Tests how the detail size of the widget is kept in a small JSON file and when it is written.
 * Text is produced by detail_size_file_text, persist_detail_size puts it into a private file in a
 * private folder, and load_detail_size gives back either a fully valid size or the default.
 * DetailSizeStore sits on top: requests only mark that a write is due, and its worker thread reads
 * the current size and writes once the requests have been quiet for 250 ms, or when the store is
 * closed. The worker tests replace the clock and usually the writer, so they need not wait out the
 * real delay.
 */
#include "widget_shell/detail_size_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/ended_process.h"
#include "support/clocks.h"
#include "support/eventually.h"
#include "support/process_limits.h"
#include "support/row_name.h"
#include "support/temp_dir.h"

namespace wrenfold::widget_shell {
namespace {

using tests::mode_of;
using tests::names_in;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tests::PrintTo;
using tests::read_file;
using tests::TempDir;
using tests::write_file;

// The exact bytes, with no line break at the end. Whole numbers keep their ".0".
constexpr const char* default_form =
    "{\n  \"schemaVersion\": 2,\n  \"size\": {\n    \"width\": 600.0,\n    \"height\": 800.0\n  }\n}";

// ---- The form of the file ----

TEST(DetailSizeFile, IsWrittenIndentedWithFloatingPointNumbers) {
    EXPECT_EQ(detail_size_file_text(600, 800).value(), default_form);
    EXPECT_EQ(detail_size_file_text(1234.5, 2000).value(),
              "{\n  \"schemaVersion\": 2,\n  \"size\": {\n    \"width\": 1234.5,\n    \"height\": 2000.0\n  }\n}");
    // JSON has no number for infinity, so this gives an error and no text.
    const auto not_finite = detail_size_file_text(std::numeric_limits<double>::infinity(), 800);
    ASSERT_FALSE(not_finite);
    EXPECT_EQ(not_finite.error().kind, DetailSizeStoreError::Kind::InvalidData);
}

TEST(DetailSizeFile, IsCreatedPrivateWhateverTheUmask) {
    TempDir root;
    const fs::path path = root.path() / "config" / "widget-shell" / "widget-detail-size.json";
    fs::create_directory(root.path() / "config");
    // A umask of 0 takes no permission bits away. The modes 0600 and 0700 below must therefore be
    // asked for by the writing code and cannot come from the environment.
    const tests::UmaskGuard open_umask(0);
    ASSERT_TRUE(persist_detail_size(path, 600, 800));
    EXPECT_EQ(read_file(path), default_form);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    // The file is alone in its folder, so no temporary was left behind.
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"widget-detail-size.json"});
    EXPECT_EQ(load_detail_size(path), (WidgetDetailSize{600, 800}));
}

// Nothing below the root exists here, so two missing levels above the last folder have to be
// created as well. Only the last folder is checked for being private.
TEST(DetailSizeFile, CreatesMissingAncestorsOfTheFolder) {
    TempDir root;
    const fs::path path = root.path() / "config" / "com.wrenfold.desktop" / "widget-shell" / "widget-detail-size.json";
    ASSERT_TRUE(persist_detail_size(path, 700, 900));
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    EXPECT_EQ(load_detail_size(path), (WidgetDetailSize{700, 900}));
}

TEST(DetailSizeFile, ReplacesTheSizeAndMakesAnOpenFolderPrivate) {
    TempDir root;
    const fs::path folder = root.path() / "widget-shell";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    const fs::path path = folder / "widget-detail-size.json";
    ASSERT_TRUE(persist_detail_size(path, 700, 900));
    // The second write meets an existing file and must replace it whole.
    ASSERT_TRUE(persist_detail_size(path, 1000, 1100));
    // The folder began as 0755. Writing has to tighten it, because loading refuses a folder that
    // others can read and would give the default.
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(load_detail_size(path), (WidgetDetailSize{1000, 1100}));
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"widget-detail-size.json"});
}

// ---- Reading ----

using Layout = fs::path (*)(const fs::path& root);  // builds the case, returns the file's path

// Builds a file and folder with modes that loading accepts. A case can then change one thing and
// be sure that this is what the result depends on.
fs::path store_with(const fs::path& root, const std::string& text, mode_t mode = 0600) {
    const fs::path folder = root / "widget-shell";
    // The mode of a new folder depends on the umask, so it is set to 0700 explicitly afterwards.
    // Otherwise the cases could get the default for the wrong reason.
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    write_file(folder / "widget-detail-size.json", text, mode);
    return folder / "widget-detail-size.json";
}

struct ReadCase {
    const char* name;
    // A plain function pointer, so a case can use only a lambda without captures. All it needs
    // comes from the root it is given.
    Layout layout;
    WidgetDetailSize size;
};

// Both sides fall back together. One bad side is not mended while the other is kept.
constexpr WidgetDetailSize fallback{600, 800};

// The text is pasted into the lambda's body because a lambda that captured it would not convert to
// Layout.
#define STORED(text) [](const fs::path& root) { return store_with(root, text); }

// Accepted sizes are rounded side by side: 700.5 becomes 701 and 900.4 becomes 900. The minimum of
// 420 by 540 is itself allowed, and it is checked before rounding, since 539.9 would round up to
// 540 but is refused. The top level is strict about its keys, while an unknown key inside "size"
// is ignored. The version must be the integer 2, so "2" and 2.0 both give the default.
const ReadCase read_cases[] = {
    {"Stored", STORED(R"({"schemaVersion":2,"size":{"width":700.0,"height":900.0}})"), {700, 900}},
    {"WholeNumbersWithoutAFraction", STORED(R"({"schemaVersion":2,"size":{"width":700,"height":900}})"), {700, 900}},
    {"EachSideRounded", STORED(R"({"size":{"width":700.5,"height":900.4},"schemaVersion":2})"), {701, 900}},
    {"ExactlyTheMinimum", STORED(R"({"schemaVersion":2,"size":{"width":420,"height":540}})"), {420, 540}},
    // No upper limit at load: the work area limits it when expanding.
    {"LargerThanAnyScreen", STORED(R"({"schemaVersion":2,"size":{"width":2000,"height":2000}})"), {2000, 2000}},
    {"UnknownKeyInsideSizeIgnored",
     STORED(R"({"schemaVersion":2,"size":{"width":700,"depth":3,"height":900}})"),
     {700, 900}},
    {"WrittenForm", STORED(default_form), {600, 800}},
    {"SchemaVersionOne", STORED(R"({"schemaVersion":1,"size":{"width":700,"height":900}})"), fallback},
    {"SchemaVersionAsText", STORED(R"({"schemaVersion":"2","size":{"width":700,"height":900}})"), fallback},
    {"SchemaVersionAsFloatingPoint", STORED(R"({"schemaVersion":2.0,"size":{"width":700,"height":900}})"), fallback},
    {"SchemaVersionMissing", STORED(R"({"size":{"width":700,"height":900}})"), fallback},
    {"ExtraTopLevelKey", STORED(R"({"schemaVersion":2,"size":{"width":700,"height":900},"mode":1})"), fallback},
    {"KeyGivenTwice", STORED(R"({"schemaVersion":2,"schemaVersion":2,"size":{"width":700,"height":900}})"), fallback},
    {"SizeMissing", STORED(R"({"schemaVersion":2})"), fallback},
    {"SizeNotAnObject", STORED(R"({"schemaVersion":2,"size":[700,900]})"), fallback},
    {"WidthMissing", STORED(R"({"schemaVersion":2,"size":{"height":900}})"), fallback},
    {"HeightAsText", STORED(R"({"schemaVersion":2,"size":{"width":700,"height":"900"}})"), fallback},
    {"WidthBelowTheMinimum", STORED(R"({"schemaVersion":2,"size":{"width":419,"height":900}})"), fallback},
    {"HeightBelowTheMinimum", STORED(R"({"schemaVersion":2,"size":{"width":700,"height":539.9}})"), fallback},
    {"InfiniteWidth", STORED(R"({"schemaVersion":2,"size":{"width":1e999,"height":900}})"), fallback},
    {"NotAnObject", STORED("[2]"), fallback},
    {"NotJson", STORED("width=700"), fallback},
    {"Empty", STORED(""), fallback},
    {"OverTheSizeBound",
     [](const fs::path& root) {
         // Spaces after the object are valid JSON, so only the length of the file can be what
         // turns it down.
         return store_with(root, R"({"schemaVersion":2,"size":{"width":700,"height":900}})" + std::string(16384, ' '));
     },
     fallback},
    {"Missing",
     [](const fs::path& root) {
         // The second argument makes the new folder take its attributes from the root. The folder
         // exists but the file does not.
         fs::create_directory(root / "widget-shell", root);
         return root / "widget-shell" / "widget-detail-size.json";
     },
     fallback},
    {"FolderMissing", [](const fs::path& root) { return root / "widget-shell" / "widget-detail-size.json"; }, fallback},
    {"ReadableByOthers",
     [](const fs::path& root) {
         // The content is valid, so the default can only come from the mode of the file.
         return store_with(root, R"({"schemaVersion":2,"size":{"width":700,"height":900}})", 0644);
     },
     fallback},
    {"FolderReadableByOthers",
     [](const fs::path& root) {
         const auto path = store_with(root, R"({"schemaVersion":2,"size":{"width":700,"height":900}})");
         ::chmod(path.parent_path().c_str(), 0755);
         return path;
     },
     fallback},
    {"FileIsALink",
     [](const fs::path& root) {
         // The real file keeps its content and its mode when it is moved, and a link takes its
         // place. Following the link would give 700 by 900, so the default shows that it was not
         // followed.
         const auto real = store_with(root, R"({"schemaVersion":2,"size":{"width":700,"height":900}})");
         fs::rename(real, root / "elsewhere.json");
         fs::create_symlink(root / "elsewhere.json", real);
         return real;
     },
     fallback},
    {"FolderIsALink",
     [](const fs::path& root) {
         const auto real = store_with(root, R"({"schemaVersion":2,"size":{"width":700,"height":900}})");
         // The same exchange one level up: the file itself is an ordinary private file, but the
         // path to it goes through a linked folder.
         fs::rename(real.parent_path(), root / "elsewhere");
         fs::create_directory_symlink(root / "elsewhere", real.parent_path());
         return real;
     },
     fallback},
    {"FileIsAFolder",
     [](const fs::path& root) {
         // create_directories makes a folder under the file's own name. Its parent is set to 0700,
         // so the parent is not the reason for the default.
         const auto path = root / "widget-shell" / "widget-detail-size.json";
         fs::create_directories(path);
         ::chmod(path.parent_path().c_str(), 0700);
         return path;
     },
     fallback},
};

#undef STORED

class DetailSizeRead : public testing::TestWithParam<ReadCase> {};

TEST_P(DetailSizeRead, GivesTheStoredSizeOrTheDefault) {
    const auto& row = GetParam();
    // Each row gets an empty folder of its own, which is removed when the test ends.
    TempDir root;
    EXPECT_EQ(load_detail_size(row.layout(root.path())), row.size);
}

INSTANTIATE_TEST_SUITE_P(Rows, DetailSizeRead, testing::ValuesIn(read_cases), tests::RowName{});

TEST(DetailSizeRead, RemovesTheTemporariesOfWritersThatDied) {
    TempDir root;
    const fs::path path = store_with(root.path(), R"({"schemaVersion":2,"size":{"width":700,"height":900}})");
    // The names of the temporaries contain the process id of their writer. One id belongs to a
    // process that has ended, the other to this test, which is certainly alive.
    const std::string dead = std::to_string(wrenfold::tests::ended_process_id());
    const std::string alive = std::to_string(::getpid());
    const fs::path folder = path.parent_path();
    struct Planted {
        const char* name;
        fs::path path;
        bool kept;
    };
    // Only the first is to be removed. The second could still be in use by its writer, the third
    // has a dead writer but belongs to another target file, and the fourth does not follow the
    // naming at all.
    const Planted planted[] = {
        {"a dead writer's", folder / (".widget-detail-size.json.vellumgate-" + dead + "-3.tmp"), false},
        {"a live writer's", folder / (".widget-detail-size.json.vellumgate-" + alive + "-7.tmp"), true},
        {"another file's", folder / (".other.json.vellumgate-" + dead + "-0.tmp"), true},
        {"some other file", folder / "notes.tmp", true},
    };
    for (const auto& entry : planted) write_file(entry.path, "{", 0600);

    // Loading is what clears the folder, and it still returns the stored size.
    EXPECT_EQ(load_detail_size(path), (WidgetDetailSize{700, 900}));
    for (const auto& entry : planted) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(fs::exists(entry.path), entry.kept);
    }
}

// ---- Refused and failing writes ----

TEST(DetailSizeWrite, RefusesAFolderThatIsALink) {
    TempDir root;
    // The store is built one level deeper, so this is the folder real/widget-shell, and the link
    // at the root points to it.
    const fs::path real = store_with(root.path() / "real", default_form).parent_path();
    fs::create_directory_symlink(real, root.path() / "widget-shell");
    const auto written = persist_detail_size(root.path() / "widget-shell" / "widget-detail-size.json", 700, 900);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, DetailSizeStoreError::Kind::DirectoryIsSymlink);
    EXPECT_EQ(written.error().display_text(), "widget detail size directory must not be a symlink");
    // The old text behind the link shows that the refusal came before anything was written.
    EXPECT_EQ(read_file(real / "widget-detail-size.json"), default_form);
}

TEST(DetailSizeWrite, RefusesAFileThatIsALink) {
    TempDir root;
    const fs::path path = store_with(root.path(), default_form);
    fs::rename(path, root.path() / "elsewhere.json");
    fs::create_symlink(root.path() / "elsewhere.json", path);
    const auto written = persist_detail_size(path, 700, 900);
    ASSERT_FALSE(written);
    // The whole error is compared, so the cause reported by the file layer has to be passed on
    // with the kind.
    EXPECT_EQ(written.error(),
              (DetailSizeStoreError{DetailSizeStoreError::Kind::FileSystem, common::PrivateFileError::UnsafePath}));
    // Replacing the link by a new file would also leave the linked file untouched, so the link
    // itself is checked too.
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(read_file(root.path() / "elsewhere.json"), default_form);
}

TEST(DetailSizeWrite, KeepsTheOldFileWhenTheWriteFailsPartway) {
    TempDir root;
    const fs::path path = store_with(root.path(), default_form);
    {
        // Fewer bytes than the new text: the temporary's write fails as on a full disk.
        const tests::FileSizeCap cap(16);
        // The text for 700 by 900 is far longer than 16 bytes. The cap ends with this block,
        // before the files are inspected.
        const auto written = persist_detail_size(path, 700, 900);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().kind, DetailSizeStoreError::Kind::FileSystem);
    }
    EXPECT_EQ(read_file(path), default_form);
    // The unfinished temporary has to be removed as well.
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"widget-detail-size.json"});
}

TEST(DetailSizeWrite, NeedsAParentFolder) {
    // A bare file name has an empty parent path, so there is no folder to create or make private.
    const auto written = persist_detail_size("widget-detail-size.json", 700, 900);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display_text(), "widget detail size store has no parent directory");
}

// ---- The worker ----

// The worker's side of a test: the size it reads and every size it writes.
struct WorkerProbe {
    // Guards both the current size and the list of writes. The worker uses them through the two
    // callbacks while the test's thread sets and reads them.
    std::mutex mutex;
    WidgetDetailSize current{600, 800};
    std::vector<WidgetDetailSize> written;

    DetailSizeStore::SizeSource source() {
        // The callback holds a pointer to the probe, so the probe must outlive the store that uses
        // it. The probe is a member of the fixture and each store is a local of a test body, which
        // keeps that order.
        return [this] {
            std::lock_guard lock(mutex);
            return current;
        };
    }
    DetailSizeStore::Writer writer() {
        return [this](const WidgetDetailSize& size) {
            std::lock_guard lock(mutex);
            written.push_back(size);
        };
    }
    void set(WidgetDetailSize size) {
        std::lock_guard lock(mutex);
        current = size;
    }
    std::vector<WidgetDetailSize> writes() {
        std::lock_guard lock(mutex);
        // Returns a copy made under the lock, so the test can look at it while the worker adds
        // more.
        return written;
    }
};

class DetailSizeWorker : public testing::Test {
protected:
    DetailSizeStore::Options options() { return {.clock = &clock, .wait_slice = 1ms, .writer = probe.writer()}; }
    // Advances the clock and waits until the worker has looked at it twice since, so that what
    // it does at the new time has been done.
    void advance(std::chrono::milliseconds by) {
        clock.advance(by);
        // Taken after the clock has moved, so every later read sees the new time. The first such
        // read may only begin a pass of the worker, and the second shows that it has come round
        // again. One read would not prove that a write due at this time had happened.
        const auto seen = clock.reads();
        ASSERT_TRUE(tests::eventually([&] { return clock.reads() >= seen + 2; }));
    }

    tests::ManualSteadyClock clock;
    WorkerProbe probe;
    TempDir root;
};

// The delay counts from the latest request. Requests at 0 and 200 ms followed by 249 ms bring the
// clock to 449 ms, yet nothing is written, because the second request is only 249 ms old. One more
// millisecond completes the 250.
TEST_F(DetailSizeWorker, WritesOnceAfterTheRequestsHaveBeenQuiet) {
    DetailSizeStore store(root.path() / "widget-detail-size.json", probe.source(), options());
    ASSERT_TRUE(store.running());
    store.request();
    advance(200ms);
    // A request carries no size. The worker asks the source for it, so the single write holds the
    // newer 700 by 900.
    probe.set({700, 900});
    store.request();
    advance(249ms);
    EXPECT_TRUE(probe.writes().empty());
    // The clock is moved directly here because the wait below already looks for the write. The
    // helper is needed where the test expects that nothing happens.
    clock.advance(1ms);
    ASSERT_TRUE(tests::eventually([&] { return probe.writes().size() == 1; }));
    EXPECT_EQ(probe.writes()[0], (WidgetDetailSize{700, 900}));

    // A later burst is a write of its own.
    probe.set({800, 1000});
    store.request();
    clock.advance(250ms);
    ASSERT_TRUE(tests::eventually([&] { return probe.writes().size() == 2; }));
    EXPECT_EQ(probe.writes()[1], (WidgetDetailSize{800, 1000}));
}

// Only 100 of the 250 ms have passed when the store is closed. Its destructor must write the
// waiting size and not drop it, and must do so exactly once.
TEST_F(DetailSizeWorker, WritesAPendingSizeOnceWhenClosed) {
    {
        DetailSizeStore store(root.path() / "widget-detail-size.json", probe.source(), options());
        store.request();
        advance(100ms);
        EXPECT_TRUE(probe.writes().empty());
    }
    EXPECT_EQ(probe.writes(), (std::vector<WidgetDetailSize>{{600, 800}}));
}

// Without a request nothing is due, so closing must not write the current size just in case.
TEST_F(DetailSizeWorker, WritesNothingWhenClosedIdle) {
    { DetailSizeStore store(root.path() / "widget-detail-size.json", probe.source(), options()); }
    EXPECT_TRUE(probe.writes().empty());
}

TEST_F(DetailSizeWorker, RunsOnANamedThreadAndWritesTheFileByDefault) {
    const fs::path path = root.path() / "widget-shell" / "widget-detail-size.json";
    {
        // An empty writer selects the real file, so this test covers the path from a request to
        // the disk.
        DetailSizeStore store(path, probe.source(), {.clock = &clock, .wait_slice = 1ms, .writer = {}});
        // Linux lists the threads of a process under /proc/self/task, each with its name in
        // "comm". A name there holds at most 15 characters, which is exactly the length of the one
        // compared. A thread that ends during the search only makes the read fail and is passed
        // over.
        const auto named = [] {
            for (const auto& task : fs::directory_iterator("/proc/self/task")) {
                std::ifstream comm(task.path() / "comm");
                std::string name;
                if (std::getline(comm, name) && name == "vellumgate-widg") return true;
            }
            return false;
        };
        // Polled, because the new thread may not carry its name yet when the constructor returns.
        ASSERT_TRUE(tests::eventually(named));
        probe.set({1000, 1200});
        store.request();
        clock.advance(250ms);
        ASSERT_TRUE(tests::eventually([&] { return fs::exists(path); }));
    }
    EXPECT_EQ(load_detail_size(path), (WidgetDetailSize{1000, 1200}));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
}

}  // namespace
}  // namespace wrenfold::widget_shell
