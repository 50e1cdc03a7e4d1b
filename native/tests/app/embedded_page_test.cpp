/*
 * Checks the embedded page table from two sides. Some tests read /index.html out of the table,
 * scan its text with regular expressions and look up the paths found there, so a file the page
 * names but the table lacks makes them fail. The others walk a table by index and decompress its
 * entries against their recorded sizes, once for the real page and once for the fixture pages. The
 * tests share no state of their own and can run in any order.
 */
#include "app/embedded_page.h"
#include "shell/page_table.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace wrenfold::app {
namespace {

std::string index_html() {
    const auto page = shell::read_page_file(embedded_page(), "/index.html");
    // Throwing instead of asserting lets the helper return a plain string; gtest reports the
    // exception as a failure of the calling test.
    if (!page) throw std::runtime_error("the embedded page has no /index.html");
    if (page->content_type != "text/html; charset=utf-8")
        throw std::runtime_error("index.html is " + page->content_type);
    return page->body;
}

// Collects one capture group of each match in text order; group 0 is the whole match. The iterator
// refers to the text and the pattern, so both must outlive the loop; a temporary regex in a call
// does.
std::vector<std::string> all(const std::string& text, const std::regex& pattern, int group = 0) {
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
        found.push_back((*it)[group].str());
    }
    return found;
}

TEST(EmbeddedPage, IndexHasTheRootElement) {
    EXPECT_NE(index_html().find("<div id=\"root\"></div>"), std::string::npos);
}

// The content security policy allows only the page's own scripts and stylesheets; an inline
// one would be blocked at run time.
TEST(EmbeddedPage, IndexHasNoInlineScriptOrStyle) {
    const std::string html = index_html();
    const std::regex script_tag(R"(<script\b[^>]*>)", std::regex::icase);
    const auto scripts = all(html, script_tag);
    // Without this check the loop would pass on a page where the pattern found nothing.
    EXPECT_FALSE(scripts.empty());
    for (const auto& tag : scripts) {
        // The whitespace before src keeps an attribute such as data-src from counting.
        EXPECT_TRUE(std::regex_search(tag, std::regex(R"re(\ssrc=")re"))) << "inline script: " << tag;
    }
    EXPECT_FALSE(std::regex_search(html, std::regex(R"(<style\b)", std::regex::icase)));
    EXPECT_FALSE(std::regex_search(html, std::regex(R"(\son[a-z]+=)", std::regex::icase))) << "inline handler";
}

TEST(EmbeddedPage, EveryReferencedScriptAndStylesheetIsEmbedded) {
    const std::string html = index_html();
    const auto scripts = all(html, std::regex(R"re(<script\b[^>]*\ssrc="([^"]+)")re"), 1);
    const auto stylesheets = all(html, std::regex(R"re(<link\b[^>]*rel="stylesheet"[^>]*\shref="([^"]+)")re"), 1);
    ASSERT_FALSE(scripts.empty());
    ASSERT_FALSE(stylesheets.empty());
    for (const auto& src : scripts) {
        SCOPED_TRACE(src);
        const auto file = shell::read_page_file(embedded_page(), src);
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(file->content_type, "text/javascript; charset=utf-8");
        EXPECT_FALSE(file->body.empty());
    }
    for (const auto& href : stylesheets) {
        SCOPED_TRACE(href);
        const auto file = shell::read_page_file(embedded_page(), href);
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(file->content_type, "text/css; charset=utf-8");
    }
    // Any other file the page names by absolute path (its icon) must be there as well.
    for (const auto& path : all(html, std::regex(R"re(\s(?:src|href)="(/[^"/][^"]*)")re"), 1)) {
        SCOPED_TRACE(path);
        EXPECT_NE(embedded_page().find(path), nullptr);
    }
}

void expect_whole_table_decodes(const shell::PageTable& table) {
    ASSERT_GT(table.entry_count, 0U);
    for (std::size_t i = 0; i < table.entry_count; ++i) {
        const shell::PageEntry& entry = table.entries[i];
        SCOPED_TRACE(std::string(entry.key));
        // Compares addresses, not contents, so a second entry with the same key would be noticed.
        EXPECT_EQ(table.find(entry.key), &entry) << "the key does not lead back to its entry";
        const auto plain = shell::decode_brotli(table.stored(entry), entry.plain_size);
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(plain->size(), entry.plain_size);
    }
}

TEST(EmbeddedPage, EveryEntryDecodesToItsRecordedSize) { expect_whole_table_decodes(embedded_page()); }

TEST(EmbeddedPage, FixturePagesLiveUnderTheTestPrefix) {
    // A failed ASSERT in the helper ends only the helper; the prefix loop below still runs.
    expect_whole_table_decodes(test_fixture_pages());
    for (std::size_t i = 0; i < test_fixture_pages().entry_count; ++i) {
        EXPECT_TRUE(test_fixture_pages().entries[i].key.starts_with("/__test/")) << test_fixture_pages().entries[i].key;
    }
    EXPECT_EQ(test_fixture_pages().find("/index.html"), nullptr);
}

}  // namespace
}  // namespace wrenfold::app
