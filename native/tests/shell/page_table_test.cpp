/*
 * Checks generated page tables from key lookup to decoded bytes. The fixture folder is read from
 * disk at run time and serves as the reference for what fixture_page() and prefixed_fixture_page()
 * must hold. Most tests go through read_page_file, which gives a body and a content type for a
 * key; the later ones take a stored stream out of a table and hand decode_brotli damaged, extended
 * or wrongly sized input. Both report a refusal as an empty optional. The tables and the folder
 * have to come from the same state of the fixtures, or the byte and count comparisons fail.
 */
#include "fixture_tables.h"
#include "shell/page_table.h"
#include "sized_images.h"
#include "support/row_name.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::tests {
namespace {

using tests::PrintTo;

namespace fs = std::filesystem;
using shell::decode_brotli;
using shell::PageTable;
using shell::read_page_file;

struct FixtureFile {
    std::string relative;  // "assets/app.js"
    std::string bytes;
};

// Every file of the fixture folder as the generator should have seen it; build metadata in
// dot-folders (".vite/") is left out of a page table.
std::vector<FixtureFile> fixture_files() {
    // This macro has to be defined by the build as the path of the fixture folder.
    const fs::path root = WRENFOLD_TEST_PAGE_FIXTURE;
    std::vector<FixtureFile> files;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (!item.is_regular_file()) continue;
        // The generic form uses forward slashes on any platform, which is how the table keys are
        // written.
        const std::string relative = fs::relative(item.path(), root).generic_string();
        // The check looks at the start of the relative path, so ".vite/manifest.json" is skipped
        // through its first folder, while a dotted name further down is still listed.
        if (relative.starts_with(".")) continue;
        files.push_back({relative, read_file(item.path())});
    }
    return files;
}

// Throws instead of using ASSERT, which needs a function returning void; GoogleTest reports the
// exception as a failure of the running test. The reference points to the entry that find
// returned, not to a copy.
const shell::PageEntry& entry_of(const PageTable& table, std::string_view key) {
    const shell::PageEntry* entry = table.find(key);
    if (entry == nullptr) throw std::runtime_error("no entry " + std::string(key));
    return *entry;
}

TEST(PageTable, EveryFixtureFileDecodesToItsBytesUnderItsPath) {
    const auto files = fixture_files();
    // Without this floor, an empty folder would let the loop below pass without checking a file.
    ASSERT_GE(files.size(), 15U) << "the fixture folder was not found or lost files";
    for (const auto& file : files) {
        SCOPED_TRACE(file.relative);
        const auto page = read_page_file(fixture_page(), "/" + file.relative);
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(page->body, file.bytes);
    }
    // The loop proves that each file on disk has an entry. The equal count proves the reverse,
    // since an additional key in the table would make it larger than the list.
    EXPECT_EQ(fixture_page().entry_count, files.size());
}

TEST(PageTable, PrefixedTableKeysEveryFileUnderThePrefix) {
    const auto files = fixture_files();
    for (const auto& file : files) {
        SCOPED_TRACE(file.relative);
        const auto page = read_page_file(prefixed_fixture_page(), "/__test/" + file.relative);
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(page->body, file.bytes);
        // The plain key must miss, so the prefix replaces the unprefixed key and does not merely
        // add a second one.
        EXPECT_EQ(prefixed_fixture_page().find("/" + file.relative), nullptr);
    }
    EXPECT_EQ(prefixed_fixture_page().entry_count, files.size());
    // Both tables are linked into this program: each keeps its own blob.
    EXPECT_NE(prefixed_fixture_page().blob, fixture_page().blob);
}

// fixture_files() skips these files, so elsewhere an embedded one would show just as a wrong
// count. Here it is looked up by name under both key forms.
TEST(PageTable, BuildMetadataFoldersAreNotEmbedded) {
    EXPECT_EQ(fixture_page().find("/.vite/manifest.json"), nullptr);
    EXPECT_EQ(prefixed_fixture_page().find("/__test/.vite/manifest.json"), nullptr);
}

// The key must exist in fixture_page(). A false stored_verbatim means the row makes no claim about
// how the file is stored, not that it is compressed.
struct ContentTypeCase {
    const char* name;
    const char* key;
    const char* content_type;
    // Already-compressed formats are stored as uncompressed meta-blocks.
    bool stored_verbatim;
};

class PageContentType : public testing::TestWithParam<ContentTypeCase> {};

TEST_P(PageContentType, ComesFromTheExtension) {
    const auto& row = GetParam();
    const auto page = read_page_file(fixture_page(), row.key);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->content_type, row.content_type);

    // The table's raw stream is compared with the decoded body: the framing may add one to eight
    // bytes, and the body must appear inside it unbroken. A 100-byte image may thus take 101 to
    // 108 bytes. For the empty image the search succeeds at offset 0, so there the size limits do
    // the work.
    if (row.stored_verbatim) {
        const auto& entry = entry_of(fixture_page(), row.key);
        const std::string_view stored = fixture_page().stored(entry);
        // A stream header, one meta-block header and the closing empty meta-block.
        EXPECT_GT(entry.stored_size, entry.plain_size);
        EXPECT_LE(entry.stored_size, entry.plain_size + 8);
        EXPECT_NE(stored.find(page->body), std::string_view::npos) << "the bytes are not stored as they are";
    }
}

// The last extension decides: "app.js.map" is JSON and not JavaScript, and the dots in
// "vendor-1.2.min.css" do no harm. An unknown extension and a missing one both give
// application/octet-stream.
INSTANTIATE_TEST_SUITE_P(
    Extensions, PageContentType,
    testing::Values(ContentTypeCase{"html", "/index.html", "text/html; charset=utf-8", false},
                    ContentTypeCase{"js", "/assets/app.js", "text/javascript; charset=utf-8", false},
                    ContentTypeCase{"mjs", "/assets/chunk.mjs", "text/javascript; charset=utf-8", false},
                    ContentTypeCase{"css_with_dots_and_hyphen", "/assets/vendor-1.2.min.css", "text/css; charset=utf-8",
                                    false},
                    ContentTypeCase{"source_map", "/assets/app.js.map", "application/json", false},
                    ContentTypeCase{"json", "/data/config.json", "application/json", false},
                    ContentTypeCase{"svg", "/icon.svg", "image/svg+xml", false},
                    ContentTypeCase{"ico", "/favicon.ico", "image/x-icon", false},
                    ContentTypeCase{"txt", "/notes.txt", "text/plain; charset=utf-8", false},
                    ContentTypeCase{"empty_txt", "/empty.txt", "text/plain; charset=utf-8", false},
                    ContentTypeCase{"png", "/img/logo.png", "image/png", true},
                    ContentTypeCase{"empty_png", "/img/empty.png", "image/png", true},
                    ContentTypeCase{"jpg", "/img/photo.jpg", "image/jpeg", true},
                    ContentTypeCase{"jpeg", "/img/photo.jpeg", "image/jpeg", true},
                    ContentTypeCase{"webp", "/img/pic.webp", "image/webp", true},
                    ContentTypeCase{"woff2", "/fonts/body.woff2", "font/woff2", true},
                    ContentTypeCase{"unknown_extension", "/data/blob.bin", "application/octet-stream", false},
                    ContentTypeCase{"no_extension", "/LICENSE", "application/octet-stream", false}),
    tests::RowName{});

TEST(PageTable, TextIsStoredCompressed) {
    const auto& entry = entry_of(fixture_page(), "/assets/app.js");
    // Multiplying the stored size avoids the rounding of a division. A script of 4000 bytes has to
    // take fewer than 1000.
    EXPECT_LT(entry.stored_size * 4, entry.plain_size) << "a repetitive script should shrink well";
}

// The key is a string_view because one row has a NUL inside it. A char pointer would end there and
// turn that row into the existing key "/index.html".
struct MissingKeyCase {
    const char* name;
    std::string_view key;
};

class PageMissingKey : public testing::TestWithParam<MissingKeyCase> {};

// Both the bare lookup and the reading function on top of it have to report the miss.
TEST_P(PageMissingKey, FindsNothing) {
    const auto& row = GetParam();
    EXPECT_EQ(fixture_page().find(row.key), nullptr);
    EXPECT_FALSE(read_page_file(fixture_page(), row.key).has_value());
}

using namespace std::string_view_literals;
// The sv suffix keeps the literal's full length, so the "embedded_nul" key has 12 characters, one
// more than "/index.html". The rows together demand an exact comparison: no case folding, no
// prefix match, no folder match and no clean-up of slashes or dot segments.
INSTANTIATE_TEST_SUITE_P(
    Keys, PageMissingKey,
    testing::Values(
        MissingKeyCase{"empty", ""sv}, MissingKeyCase{"root", "/"sv}, MissingKeyCase{"absent", "/missing.html"sv},
        MissingKeyCase{"without_leading_slash", "index.html"sv}, MissingKeyCase{"differs_by_case", "/Index.html"sv},
        MissingKeyCase{"extension_differs_by_case", "/index.HTML"sv}, MissingKeyCase{"prefix_of_a_key", "/index.htm"sv},
        MissingKeyCase{"folder_of_a_key", "/assets"sv}, MissingKeyCase{"folder_with_slash", "/assets/"sv},
        MissingKeyCase{"key_plus_suffix", "/assets/app.js.x"sv}, MissingKeyCase{"trailing_slash", "/index.html/"sv},
        MissingKeyCase{"doubled_slash", "//index.html"sv}, MissingKeyCase{"dot_segment", "/./index.html"sv},
        MissingKeyCase{"embedded_nul", "/index.html\0"sv},
        MissingKeyCase{"prefixed_key_in_unprefixed_table", "/__test/index.html"sv}),
    tests::RowName{});

// The bare prefix is no key, with or without its slash, and "/__testindex.html" shows that the
// slash after the prefix counts.
TEST(PageTable, PrefixedTableFindsNothingOutsideThePrefix) {
    for (const std::string_view key : {"/index.html"sv, "/__test"sv, "/__test/"sv, "/__testindex.html"sv, ""sv}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(prefixed_fixture_page().find(key), nullptr);
    }
}

// Lookups must also work on a table with no entries, where there is no first or last key to
// compare with.
TEST(PageTable, EmptyFolderGivesATableThatFindsNothing) {
    EXPECT_EQ(empty_page().entry_count, 0U);
    for (const std::string_view key : {""sv, "/"sv, "/index.html"sv}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(empty_page().find(key), nullptr);
        EXPECT_FALSE(read_page_file(empty_page(), key).has_value());
    }
}

// Large images cross the sizes where an uncompressed meta-block's length needs another nibble.
TEST(PageTable, LargeImagesAreStoredVerbatimAndDecode) {
    for (const auto& image : sized_images) {
        SCOPED_TRACE(image.name);
        const std::string key = std::string("/") + image.name;
        const auto& entry = entry_of(sized_image_page(), key);
        EXPECT_EQ(entry.plain_size, image.size);
        EXPECT_GT(entry.stored_size, entry.plain_size);
        // The framing allowance stays at eight bytes whatever the size: the image of 65537 bytes
        // may take 65538 to 65545.
        EXPECT_LE(entry.stored_size, entry.plain_size + 8);
        const auto page = read_page_file(sized_image_page(), key);
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(page->content_type, "image/png");
        // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of up to a
        // megabyte, as EXPECT_EQ would.
        EXPECT_TRUE(page->body == sized_image_bytes(image.size)) << "decoded bytes differ";
    }
}

// Fault says how much of the intact stream is left, counted from its start.
struct CorruptStreamCase {
    const char* name;
    const char* key;
    enum class Fault { Empty, FirstByteOnly, Half, AllButLastByte } fault;
};

class PageCorruptStream : public testing::TestWithParam<CorruptStreamCase> {};

TEST_P(PageCorruptStream, IsRefused) {
    const auto& row = GetParam();
    const auto& entry = entry_of(fixture_page(), row.key);
    const std::string stored(fixture_page().stored(entry));
    // The intact stream has to decode first; otherwise the refusal below could have a cause other
    // than the cut.
    ASSERT_TRUE(decode_brotli(stored, entry.plain_size).has_value()) << "the intact stream must decode";
    std::string damaged;
    switch (row.fault) {
        // Leaves the damaged stream as an empty string, which must be refused although the entry
        // itself is valid.
        case CorruptStreamCase::Fault::Empty: break;
        case CorruptStreamCase::Fault::FirstByteOnly: damaged = stored.substr(0, 1); break;
        case CorruptStreamCase::Fault::Half: damaged = stored.substr(0, stored.size() / 2); break;
        case CorruptStreamCase::Fault::AllButLastByte: damaged = stored.substr(0, stored.size() - 1); break;
    }
    EXPECT_FALSE(decode_brotli(damaged, entry.plain_size).has_value());
}

// Cutting the last byte of a verbatim stream can leave all the image bytes in place and take away
// just the closing meta-block. The decoder must notice the missing end and not settle for having
// enough output.
INSTANTIATE_TEST_SUITE_P(
    Streams, PageCorruptStream,
    testing::Values(
        CorruptStreamCase{"compressed_empty", "/assets/app.js", CorruptStreamCase::Fault::Empty},
        CorruptStreamCase{"compressed_first_byte", "/assets/app.js", CorruptStreamCase::Fault::FirstByteOnly},
        CorruptStreamCase{"compressed_half", "/assets/app.js", CorruptStreamCase::Fault::Half},
        CorruptStreamCase{"compressed_all_but_last", "/assets/app.js", CorruptStreamCase::Fault::AllButLastByte},
        CorruptStreamCase{"verbatim_half", "/img/logo.png", CorruptStreamCase::Fault::Half},
        CorruptStreamCase{"verbatim_all_but_last", "/img/logo.png", CorruptStreamCase::Fault::AllButLastByte}),
    tests::RowName{});

// A stored stream is exactly `stored_size` bytes; anything after its last meta-block means the
// table's offsets or sizes are off, and that must not pass as a good file.
TEST(DecodeBrotli, RefusesBytesAfterTheEndOfTheStream) {
    // One key for each way of storing a file: compressed and verbatim.
    for (const char* key : {"/assets/app.js", "/img/logo.png"}) {
        SCOPED_TRACE(key);
        const auto& entry = entry_of(fixture_page(), key);
        const std::string stored(fixture_page().stored(entry));
        // The explicit length of 6 is needed because the literal begins with a NUL; without it the
        // string would be empty and nothing would be appended.
        EXPECT_FALSE(decode_brotli(stored + std::string("\x00\x01junk", 6), entry.plain_size).has_value());
        // The surplus here is itself a valid stream, which must not be ignored or decoded as a
        // continuation.
        EXPECT_FALSE(decode_brotli(stored + stored, entry.plain_size).has_value());
    }
}

TEST(DecodeBrotli, RefusesGarbage) {
    using namespace std::string_literals;
    // The s suffix keeps the NUL bytes, so the third item is four bytes long and not empty.
    for (const std::string& garbage : {"not a brotli stream at all"s, "\xff\xff\xff\xff\xff\xff\xff\xff"s,
                                       "\x00\x00\x00\x00"s, std::string(64, '\x5a')}) {
        // PrintToString escapes the unprintable bytes, which keeps the trace readable.
        SCOPED_TRACE(testing::PrintToString(garbage));
        EXPECT_FALSE(decode_brotli(garbage, 16).has_value());
    }
}

// The recorded size has to match exactly, in both directions. The keys must name files that are
// not empty, because subtracting one from an unsigned size of zero would wrap around.
TEST(DecodeBrotli, RefusesAStreamWhoseSizeDiffersFromTheRecordedOne) {
    for (const char* key : {"/assets/app.js", "/img/logo.png"}) {
        SCOPED_TRACE(key);
        const auto& entry = entry_of(fixture_page(), key);
        const std::string_view stored = fixture_page().stored(entry);
        EXPECT_TRUE(decode_brotli(stored, entry.plain_size).has_value());
        EXPECT_FALSE(decode_brotli(stored, entry.plain_size + 1).has_value()) << "recorded larger than the stream";
        EXPECT_FALSE(decode_brotli(stored, entry.plain_size - 1).has_value()) << "recorded smaller than the stream";
        EXPECT_FALSE(decode_brotli(stored, 0).has_value()) << "recorded empty";
    }
}

// A file of zero bytes still has a stored stream. Decoding gives an optional that holds an empty
// string, which differs from the empty optional of a refusal.
TEST(DecodeBrotli, EmptyFileRoundTrips) {
    const auto& entry = entry_of(fixture_page(), "/empty.txt");
    EXPECT_EQ(entry.plain_size, 0U);
    const auto plain = decode_brotli(fixture_page().stored(entry), 0);
    ASSERT_TRUE(plain.has_value());
    EXPECT_TRUE(plain->empty());
    EXPECT_FALSE(decode_brotli(fixture_page().stored(entry), 1).has_value());
}

}  // namespace
}  // namespace wrenfold::tests
