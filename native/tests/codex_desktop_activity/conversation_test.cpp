/*
 * Checks how the lines of a rollout become the messages of a conversation, in three stages. The
 * content of one message is split into text and images, then one rollout line is turned into a
 * message or into none, and last a whole file is read into a conversation. That last stage runs in
 * two ways whose results are compared: over the file in one go, and piece by piece through a
 * TailCache, which lifecycle_for_row must bring up to date before conversation_for_row reads it.
 * The tests write real files first, because images are checked against what is on disk.
 */
#include "codex_desktop_activity/conversation.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex_desktop_activity/activity_fixtures.h"
#include "codex_desktop_activity/codex_desktop_activity.h"
#include "codex_desktop_activity/images.h"
#include "support/codex_home.h"
#include "support/image_files.h"
#include "support/rollout_records.h"
#include "support/temp_dir.h"

namespace wrenfold::codex_desktop_activity {
namespace {

using fixtures::mib;

using nlohmann::json;
using tests::base64;
using tests::data_url;
using tests::image_bytes;
namespace fs = std::filesystem;
namespace rollout = tests::rollout;

// Names the rollout file and is also the key of the cache entry. It differs from image_thread on
// purpose: the folder a generated image lies in need not carry the id of the thread whose answer
// shows it.
constexpr std::string_view thread = "00000000-0000-4000-8000-000000000001";
// The folder Codex keeps a thread's generated images in, below "generated_images".
constexpr std::string_view image_thread = "00000000-0000-4000-8000-0000000000aa";

// A Codex home with the thread's rollout path, a folder of pictures the user attaches from, and
// the folder of the images Codex generated.
class ConversationHome : public testing::Test {
protected:
    [[nodiscard]] fs::path rollout_path() const { return m_home.rollout_path(thread); }
    // Also the root expected in the source of a generated image, so the fixture's home has to be a
    // path without links for the comparisons to hold.
    [[nodiscard]] fs::path images_root() const { return m_home.codex_home() / "generated_images"; }

    // A picture of the user's, written at "Pictures/<name>".
    fs::path picture(const std::string& name, std::string_view bytes) const {
        const fs::path path = m_home.home() / "Pictures" / name;
        tests::write_file(path, bytes);
        return path;
    }
    // An image Codex generated, written at "generated_images/<relative>".
    fs::path generated(const std::string& relative, std::string_view bytes) const {
        // The relative path may hold several folders, which lets the tests place files too high,
        // too deep or in a folder with the wrong kind of name.
        const fs::path path = images_root() / relative;
        tests::write_file(path, bytes);
        return path;
    }
    // Gives a path relative to images_root(), to be passed to generated(). One row also uses it
    // unchanged in a link, to show that a relative path is refused.
    [[nodiscard]] std::string in_thread_folder(const std::string& name) const {
        std::string path(image_thread);
        path += '/';
        path += name;
        return path;
    }

    // The bytes go in as given, without a line end. Callers add "\n" themselves, which lets a test
    // leave a line unfinished and write its rest later.
    void append(std::string_view bytes) const { m_home.append_rollout(thread, bytes); }

    // GoogleTest builds a new fixture object for each test, so no rollout or picture of one test
    // is there in the next.
    tests::CodexHomeFixture m_home{tests::CodexStateSchema::Codex0144};
};

// The user message's content: a text part, then each attached image.
[[nodiscard]] json user_content(std::string_view text, const std::vector<json>& images) {
    json content = json::array({rollout::text_part(text)});
    // Each element is itself an array of the parts of one image. They are pushed one by one
    // because the content must be a flat list; pushing the array whole would nest it.
    for (const json& image : images) {
        for (const json& part : image) content.push_back(part);
    }
    return content;
}

// Keeps the order of the images and any duplicates, so a comparison with a list of names checks
// the count and the order as well.
[[nodiscard]] std::vector<std::string> names_of(const std::vector<CodexDesktopConversationImageDto>& images) {
    std::vector<std::string> names;
    for (const auto& image : images) names.push_back(image.name);
    return names;
}

// ---- Attached images ----------------------------------------------------------------------------

TEST_F(ConversationHome, AnAttachedImageIsTakenWhenItsDataAndItsFileAgree) {
    // The second argument sets the size, which decides the Base64 padding: 300 is a multiple of
    // three and needs none.
    const std::string png = image_bytes("image/png", 300);
    const std::string jpeg = image_bytes("image/jpeg", 300);
    // Same type and size as png but other content, so a comparison of type and length alone would
    // not tell the two apart.
    const std::string other_png = image_bytes("image/png", 300, 1);
    // Three bytes more than a multiple of three: the Base64 ends in "==" after a digit whose low
    // four bits an encoder leaves clear.
    const std::string odd = image_bytes("image/png", 301);
    // 301 is 3 * 100 + 1, so the last group holds one byte and is written as two digits and "==".
    // The text is 404 characters long.
    std::string padded = base64(odd);
    std::string loose_bits = padded;
    // The third character from the end is the last digit before "==". With its low four bits clear
    // it is one of A, Q, g or w, and adding one gives B, R, h or x: still a valid digit, and a
    // lenient decoder would yield the same 301 bytes. The row therefore shows that the spelling of
    // the data counts, not just the bytes it decodes to.
    loose_bits[loose_bits.size() - 3] = static_cast<char>(loose_bits[loose_bits.size() - 3] + 1);
    // Base64 turns three bytes into four characters, so 3 MiB become exactly 4 MiB of text. The
    // one byte more in over_base64 starts a new group and gives 4 MiB + 4 characters, the smallest
    // step over the limit.
    const std::string largest_base64 = image_bytes("image/png", 3 * mib);
    const std::string over_base64 = image_bytes("image/png", 3 * mib + 1);

    // The file is written from file_name and file_bytes, the message carries url, and images lists
    // the names expected. An empty list means that the image is refused.
    struct Row {
        const char* name;
        std::string file_name;
        std::string file_bytes;
        std::string url;
        std::vector<std::string> images;
    };
    // The rows that swap types keep the file and the data equal and change just the declared type,
    // or the extension of the file, so each refusal has a single cause. The rows on padding and
    // line breaks likewise keep the right file and alter how its bytes are spelled.
    const Row rows[] = {
        {"png", "a.png", png, data_url("image/png", png), {"a.png"}},
        {"jpeg", "a.jpg", jpeg, data_url("image/jpeg", jpeg), {"a.jpg"}},
        {"gif", "a.gif", image_bytes("image/gif", 64), data_url("image/gif", image_bytes("image/gif", 64)), {"a.gif"}},
        {"webp",
         "a.webp",
         image_bytes("image/webp", 64),
         data_url("image/webp", image_bytes("image/webp", 64)),
         {"a.webp"}},
        {"png_declared_with_jpeg_bytes", "a.jpg", jpeg, data_url("image/png", jpeg), {}},
        {"jpeg_declared_with_png_bytes", "a.png", png, data_url("image/jpeg", png), {}},
        {"gif_declared_with_webp_bytes",
         "a.webp",
         image_bytes("image/webp", 64),
         data_url("image/gif", image_bytes("image/webp", 64)),
         {}},
        {"webp_declared_with_gif_bytes",
         "a.gif",
         image_bytes("image/gif", 64),
         data_url("image/webp", image_bytes("image/gif", 64)),
         {}},
        {"jpeg_file_named_png", "a.png", jpeg, data_url("image/jpeg", jpeg), {}},
        {"file_bytes_differ_from_the_data", "a.png", other_png, data_url("image/png", png), {}},
        {"canonical_padding", "b.png", odd, "data:image/png;base64," + padded, {"b.png"}},
        {"padding_with_bits_set_beyond_the_bytes", "b.png", odd, "data:image/png;base64," + loose_bits, {}},
        {"padding_left_out", "b.png", odd, "data:image/png;base64," + padded.substr(0, padded.size() - 2), {}},
        {"a_line_break_in_the_data",
         "a.png",
         png,
         "data:image/png;base64," + base64(png).substr(0, 8) + "\n" + base64(png).substr(8),
         {}},
        {"data_of_exactly_4_mib", "big.png", largest_base64, data_url("image/png", largest_base64), {"big.png"}},
        {"data_over_4_mib", "big.png", over_base64, data_url("image/png", over_base64), {}},
        {"a_type_of_no_image", "a.png", png, "data:image/svg+xml;base64," + base64(png), {}},
        {"a_link_that_is_no_data_url", "a.png", png, "https://example.com/a.png", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Several rows use the same file name, so the file has to be written again for each row,
        // right before the message is taken apart.
        const fs::path path = picture(row.file_name, row.file_bytes);
        const ConversationParts parts = user_conversation_parts(
            user_content("Look", {rollout::attached_image_parts(path.string(), row.url)}));
        // The image's three parts give no text, whether the image is taken or not.
        EXPECT_EQ(parts.text, "Look");
        // The name shown for an attached image is the file name from its path, not the label in
        // its header.
        EXPECT_EQ(names_of(parts.images), row.images);
        // Guards front(), which must not be called on an empty list. An attached image may lie
        // anywhere the user keeps pictures, so its source has no root, unlike that of a generated
        // image.
        if (!row.images.empty()) {
            EXPECT_EQ(parts.images.front().source.canonical_path, path);
            EXPECT_EQ(parts.images.front().source.root, std::nullopt);
        }
    }
}

// An attached image is three parts in a row: a text part with the header, the image, and a text
// part with the closing tag. Each row breaks one condition of that, and the header then shows up
// as ordinary text.
TEST_F(ConversationHome, AnAttachedImageThatIsNoTripleIsText) {
    const std::string png = image_bytes("image/png", 64);
    const fs::path path = picture("a.png", png);
    // Has the same form as the header that attached_image_parts writes, as the expected text of
    // the last row shows.
    const std::string header = "<image name=[Image #1] path=\"" + path.string() + "\">";
    struct Row {
        const char* name;
        json content;
        std::string text;
    };
    // Text parts are joined with a line feed, and an image part adds neither text nor an empty
    // line. In the second row, header, image and "after" therefore give two lines, not three.
    const Row rows[] = {
        {"a_header_without_its_image", json::array({rollout::text_part(header), rollout::text_part("and more")}),
         header + "\nand more"},
        {"a_header_without_its_closing_tag",
         json::array({rollout::text_part(header),
                      {{"type", "input_image"}, {"image_url", data_url("image/png", png)}},
                      rollout::text_part("after")}),
         header + "\nafter"},
        {"a_header_with_a_relative_path", rollout::attached_image_parts("Pictures/a.png", data_url("image/png", png)),
         "<image name=[Image #1] path=\"Pictures/a.png\">\n</image>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ConversationParts parts = user_conversation_parts(row.content);
        EXPECT_EQ(parts.text, row.text);
        EXPECT_TRUE(parts.images.empty());
    }
}

// The seventeenth image is dropped together with its header and closing tag: the text stays "All".
// An image over the limit is thus treated differently from a malformed one, which leaves its
// header in the text.
TEST_F(ConversationHome, AMessageTakesSixteenAttachedImages) {
    std::vector<json> images;
    for (int n = 0; n < 17; ++n) {
        // The number as third argument varies the content, so that the seventeen files are not
        // copies of each other.
        const std::string bytes = image_bytes("image/png", 64, static_cast<unsigned>(n));
        images.push_back(rollout::attached_image_parts(picture(std::to_string(n) + ".png", bytes).string(),
                                                       data_url("image/png", bytes)));
    }
    const ConversationParts parts = user_conversation_parts(user_content("All", images));
    ASSERT_EQ(parts.images.size(), 16u);
    // Names run from 0.png to 16.png, so 15.png at the end shows that the first sixteen were
    // taken, in the order of the message.
    EXPECT_EQ(parts.images.back().name, "15.png");
    EXPECT_EQ(parts.text, "All");
}

// ---- Generated images -------------------------------------------------------------------------

TEST_F(ConversationHome, AGeneratedImageIsTakenFromAThreadFolderOfTheImagesFolder) {
    const std::string png = image_bytes("image/png", 64);
    // The one file of this test that may be taken. The others hold the same bytes, so the place of
    // a file alone makes the difference.
    const fs::path accepted = generated(in_thread_folder("chart.png"), png);
    const fs::path in_root = generated("loose.png", png);
    const fs::path deeper = generated(in_thread_folder("sub/deep.png"), png);
    const fs::path odd_folder = generated("not-a-thread/chart.png", png);
    const fs::path outside = picture("outside.png", png);
    // The link has a name of the form of a thread id but leads to the Pictures folder. A check of
    // the path's spelling would accept the file below it; the path has to be resolved before it is
    // compared with the root.
    fs::create_directory_symlink(outside.parent_path(), images_root() / "00000000-0000-4000-8000-0000000000bb");
    const auto markdown = [](std::string alternative, const fs::path& path) {
        return "![" + alternative + "](" + path.string() + ")";
    };

    struct Row {
        const char* name;
        std::string text;
        std::string expected_text;
        std::vector<std::string> images;
    };
    const std::string taken = markdown("A chart", accepted);
    // A taken image is cut out of its line and the rest stays untouched, so "Here " and " it is"
    // leave two spaces. A line left blank by the cut goes away, as in "Before\nAfter". A refused
    // image keeps its markdown letter for letter. Inside a fence nothing is taken and blank lines
    // stay; the closing fence may be indented, as the row with two spaces before it shows.
    const Row rows[] = {
        {"in_a_thread_folder", "Here " + taken + " it is", "Here  it is", {"A chart"}},
        {"alone_on_its_line", "Before\n" + taken + "\nAfter", "Before\nAfter", {"A chart"}},
        {"with_a_blank_alternative", markdown(" ", accepted), "", {"image"}},
        {"with_space_around_the_path", "![x]( " + accepted.string() + " )", "", {"x"}},
        {"twice_in_a_line", taken + " and " + taken, " and ", {"A chart", "A chart"}},
        {"directly_in_the_images_folder", markdown("x", in_root), markdown("x", in_root), {}},
        {"one_folder_deeper", markdown("x", deeper), markdown("x", deeper), {}},
        {"in_a_folder_not_named_like_a_thread", markdown("x", odd_folder), markdown("x", odd_folder), {}},
        {"a_parent_step_out",
         markdown("x", images_root() / image_thread / ".." / ".." / ".." / "Pictures" / "outside.png"),
         markdown("x", images_root() / image_thread / ".." / ".." / ".." / "Pictures" / "outside.png"),
         {}},
        {"a_folder_link_out",
         markdown("x", images_root() / "00000000-0000-4000-8000-0000000000bb" / "outside.png"),
         markdown("x", images_root() / "00000000-0000-4000-8000-0000000000bb" / "outside.png"),
         {}},
        {"a_relative_path",
         "![x](" + in_thread_folder("chart.png") + ")",
         "![x](" + in_thread_folder("chart.png") + ")",
         {}},
        {"a_missing_file",
         markdown("x", images_root() / image_thread / "gone.png"),
         markdown("x", images_root() / image_thread / "gone.png"),
         {}},
        {"inside_a_fenced_block", "```\n" + taken + "\n```", "```\n" + taken + "\n```", {}},
        {"after_a_fenced_block", "```md\n" + taken + "\n  ```\n" + taken, "```md\n" + taken + "\n  ```", {"A chart"}},
        {"without_its_closing_parenthesis", "see ![x](" + accepted.string(), "see ![x](" + accepted.string(), {}},
        {"blank_lines_go_outside_fences", "a\r\n\r\n  \nb\n```\n\n```", "a\nb\n```\n\n```", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The rollout path is passed along because the images folder is found from it: the text
        // itself does not say which Codex home it belongs to.
        const ConversationParts parts = assistant_conversation_parts(row.text, rollout_path());
        EXPECT_EQ(parts.text, row.expected_text);
        EXPECT_EQ(names_of(parts.images), row.images);
        // Runs for the accepted rows alone, since the others have no images. For the row with the
        // same image twice it checks both entries.
        for (const auto& image : parts.images) {
            EXPECT_EQ(image.source.canonical_path, accepted);
            EXPECT_EQ(image.source.root, images_root());
        }
    }
}

TEST_F(ConversationHome, GeneratedImagesBelongOnlyToRolloutsOfAThreadInSessions) {
    const fs::path image = generated(in_thread_folder("chart.png"), image_bytes("image/png", 64));
    const std::string text = "![x](" + image.string() + ")";
    const fs::path sessions = m_home.codex_home() / "sessions" / "2026" / "01" / "02";
    // Each path breaks one condition: no thread id in the name, an id that lacks its first digit,
    // and a proper name outside "sessions". The test writes no file at these paths, so the path
    // itself decides.
    for (const fs::path& rollout : {sessions / "rollout-2026-01-02T03-04-05.jsonl",
                                    sessions / ("rollout-" + std::string(thread).substr(1) + ".jsonl"),
                                    m_home.codex_home() / "archive" / ("rollout-" + std::string(thread) + ".jsonl")}) {
        SCOPED_TRACE(rollout.string());
        const ConversationParts parts = assistant_conversation_parts(text, rollout);
        EXPECT_EQ(parts.text, text);
        EXPECT_TRUE(parts.images.empty());
    }
    // The counterpart: the same text with a proper rollout path does give the image, so the
    // refusals above are due to the path and not to the image.
    EXPECT_EQ(assistant_conversation_parts(text, rollout_path()).images.size(), 1u);
}

TEST_F(ConversationHome, AnAnswerTakesSixteenGeneratedImages) {
    std::string text;
    for (int n = 0; n < 17; ++n) {
        const fs::path image = generated(in_thread_folder(std::to_string(n) + ".png"),
                                         image_bytes("image/png", 64, static_cast<unsigned>(n)));
        // Each image stands alone on its line. The sixteen taken ones thus vanish with their
        // lines, and what is left begins with the seventeenth.
        text += "![" + std::to_string(n) + "](" + image.string() + ")\n";
    }
    const ConversationParts parts = assistant_conversation_parts(text, rollout_path());
    ASSERT_EQ(parts.images.size(), 16u);
    EXPECT_EQ(parts.images.back().name, "15");
    // The seventeenth stays as written, and so do the lines after it.
    EXPECT_EQ(parts.text, "![16](" + (images_root() / image_thread / "16.png").string() + ")\n");
}

// ---- Messages -----------------------------------------------------------------------------------

TEST_F(ConversationHome, ARecordGivesAMessageOfWhatTheUserTypedOrTheAssistantAnswered) {
    const std::string png = image_bytes("image/png", 64);
    const fs::path attached = picture("a.png", png);
    const fs::path made = generated(in_thread_folder("made.png"), png);
    const json image = rollout::attached_image_parts(attached.string(), data_url("image/png", png));

    // A role of nullopt means that the line gives no message at all; text and images are then not
    // compared.
    struct Row {
        const char* name;
        std::string line;
        std::optional<std::string> role;
        std::string text;
        std::size_t images = 0;
    };
    // The text is trimmed after the images are cut out: "See ![m](...)" leaves "See " and then
    // "See". A message of nothing but white space gives none, while one with an image and no text
    // is kept with an empty text.
    std::vector<Row> rows = {
        {"a_request", rollout::user_message("  Fix the build  "), "user", "Fix the build"},
        {"an_answer", rollout::assistant_message("Done.\n::note{a=1}\nBye"), "assistant", "Done.\nBye"},
        {"an_answer_with_an_image", rollout::assistant_message("See ![m](" + made.string() + ")"), "assistant", "See",
         1},
        {"an_image_alone", rollout::message("user", image), "user", "", 1},
        {"a_request_with_an_image", rollout::message("user", user_content("Look", {image})), "user", "Look", 1},
        {"a_request_after_its_file_list",
         rollout::user_message("# Files mentioned by the user:\n\n## a.txt: /a.txt\n\n## My request for Codex:\nDo it"),
         "user", "Do it"},
        {"a_secret_in_a_request", rollout::user_message("password: hunter2"), "user", "[redacted] [redacted]"},
        {"an_empty_answer", rollout::assistant_message("   "), std::nullopt, ""},
        {"an_answer_without_content", rollout::record("response_item", {{"type", "message"}, {"role", "assistant"}}),
         std::nullopt, ""},
        {"a_developer_message", rollout::message("developer", json::array({rollout::text_part("Be brief")})),
         std::nullopt, ""},
        {"a_role_of_another_type",
         rollout::record("response_item", {{"type", "message"}, {"role", 7}, {"content", json::array()}}), std::nullopt,
         ""},
        {"an_event", rollout::event("user_message", {{"message", "Fix"}}), std::nullopt, ""},
        {"a_tool_call", rollout::tool_output("message response_item"), std::nullopt, ""},
        {"a_line_that_is_no_json", "response_item message", std::nullopt, ""},
    };
    // Every block Codex injects into a user turn is left out, with any white space before it.
    for (const char* prefix :
         {"<environment_context>", "<skill>", "<recommended_plugins>", "<permissions instructions>", "<app-context>",
          "<apps_instructions>", "<plugins_instructions>", "<skills_instructions>", "<collaboration_mode>",
          "<multi_agent_mode>", "<turn_aborted>", "# AGENTS.md instructions for "}) {
        // The name of the row is a bare pointer. It may point to prefix, a string literal, but
        // must not point into a string built in this loop, which would be gone when the rows are
        // run.
        rows.push_back({prefix, rollout::user_message(std::string("\n ") + prefix + "x"), std::nullopt, ""});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Two rows contain the words "message" and "response_item" without being a message record,
        // one as tool output and one as plain text. Finding the words in a line is therefore not
        // enough; the record has to be parsed.
        const auto message = conversation_message_candidate_from_rollout_line(row.line, rollout_path());
        if (!row.role) {
            EXPECT_FALSE(message);
            // Leaves before the checks below, which dereference the message.
            continue;
        }
        ASSERT_TRUE(message);
        EXPECT_EQ(message->role, *row.role);
        EXPECT_EQ(message->text, row.text);
        EXPECT_EQ(message->images.size(), row.images);
    }
}

// ---- The conversation of a rollout -----------------------------------------------------------

[[nodiscard]] std::vector<std::string> texts_of(const ConversationCache& conversation) {
    // Puts the role before the text, so that one comparison covers the roles, the texts and the
    // order of the messages.
    std::vector<std::string> texts;
    for (const auto& message : conversation.messages) texts.push_back(message.role + ": " + message.text);
    return texts;
}

// Passes the size of the file as the length to read, so the whole file lies in range. On failure
// the test is marked as failed and an empty conversation is returned, because a fatal assertion
// cannot be used in a function that returns a value.
[[nodiscard]] ConversationCache read_whole(const fs::path& path) {
    auto conversation = conversation_from_tail(path, fs::file_size(path));
    EXPECT_TRUE(conversation) << conversation.error().message();
    return conversation.value_or(ConversationCache{});
}

// The conversation as a root's listings keep it: built when first asked for, then updated.
class ListedConversation {
public:
    explicit ListedConversation(fs::path rollout) : m_rollout(std::move(rollout)) {}
    // The order of the two calls matters. The first creates the entry of the thread or takes in
    // the bytes added since the last call; the second builds or reads the conversation kept in
    // that entry and gives an empty, truncated one if there is no entry.
    CodexDesktopConversationDto list() {
        (void)lifecycle_for_row(thread, m_rollout, m_cache);
        return conversation_for_row(thread, m_rollout, m_cache);
    }
    // Needs an earlier call of list(): before it there is neither an entry nor a conversation to
    // refer to. It shows the counts of units and images, which the listing does not return.
    [[nodiscard]] const ConversationCache& kept() const {
        return *m_cache.entries.at(std::string(thread)).conversation;
    }
    // Lets a test ask the same cache for another path or thread, or rebuild an entry directly.
    TailCache& cache() { return m_cache; }

private:
    fs::path m_rollout;
    // Has to outlive the single listing, since the updates build on what the earlier calls left in
    // it.
    TailCache m_cache;
};

TEST_F(ConversationHome, AConversationIsOldestFirstAndTheSameWhetherReadWholeOrLineByLine) {
    const std::string png = image_bytes("image/png", 64);
    const fs::path made = generated(in_thread_folder("made.png"), png);
    const fs::path attached = picture("shot.png", png);
    // Three of these seven lines give a message. The injected block, the two task events and the
    // tool output give none, and so the "Made it" of the completed task does not appear as a
    // second answer.
    const std::vector<std::string> lines = {
        rollout::user_message("<environment_context>cwd</environment_context>"),
        rollout::message("user", user_content("Look at this", {rollout::attached_image_parts(
                                                                  attached.string(), data_url("image/png", png))})),
        rollout::task_started("turn-1"),
        rollout::assistant_message("Made ![it](" + made.string() + ")"),
        rollout::tool_output("ok"),
        rollout::task_complete("Made it"),
        rollout::user_message("Thanks \U0001F600"),
    };
    std::string whole;
    for (const auto& line : lines) whole += line + "\n";
    append(whole);
    const ConversationCache read = read_whole(rollout_path());
    EXPECT_EQ(texts_of(read),
              (std::vector<std::string>{"user: Look at this", "assistant: Made", "user: Thanks \U0001F600"}));
    // "Look at this" has 12 units, "Made" has 4, and "Thanks " has 7 to which the emoji adds 2.
    // The sum is 25.
    EXPECT_EQ(read.text_units, 12u + 4 + 9);  // the emoji counts as two
    EXPECT_EQ(read.image_count, 2u);
    EXPECT_FALSE(read.truncated);
    ASSERT_EQ(read.messages[0].images.size(), 1u);
    EXPECT_EQ(read.messages[0].images[0].name, "shot.png");
    EXPECT_EQ(read.messages[1].images[0].name, "it");

    // The same lines arriving one by one (the first half of a line before its rest) through a
    // conversation built when only the first line was there.
    tests::CodexHomeFixture other(tests::CodexStateSchema::Codex0144);
    // The answer names its image by the path in the first home. With this link the images folder
    // of the second home resolves to the same place, so the image is accepted there too.
    fs::create_directory_symlink(images_root(), other.codex_home() / "generated_images");
    const fs::path path = other.rollout_path(thread);
    other.append_rollout(thread, lines[0] + "\n");
    ListedConversation listed(path);
    // The first line gives no message, but the conversation now exists in the cache. It is empty
    // and not truncated, and the lines below are added to it.
    EXPECT_EQ(listed.list(), (CodexDesktopConversationDto{{}, false}));
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string line = lines[i] + "\n";
        // The half has no line end yet. The listing in between must neither take it as a line nor
        // skip it, or the message would be missing or spoiled once the rest arrives.
        other.append_rollout(thread, line.substr(0, line.size() / 2));
        (void)listed.list();
        other.append_rollout(thread, line.substr(line.size() / 2));
        (void)listed.list();
    }
    EXPECT_EQ(texts_of(listed.kept()), texts_of(read));
    EXPECT_EQ(listed.kept().text_units, read.text_units);
    EXPECT_EQ(listed.kept().image_count, read.image_count);
    // Compares the images as a whole, although the two homes reach the file in different ways.
    EXPECT_EQ(listed.kept().messages[1].images, read.messages[1].images);
}

TEST_F(ConversationHome, SixtyFourMessagesAreKept) {
    std::string lines;
    // One message more than is kept, m0 to m64. The newest 64 stay, so m1 becomes the first.
    for (int n = 0; n < 65; ++n) lines += rollout::user_message("m" + std::to_string(n)) + "\n";
    append(lines);
    const ConversationCache read = read_whole(rollout_path());
    ASSERT_EQ(read.messages.size(), 64u);
    EXPECT_EQ(read.messages.front().text, "m1");
    EXPECT_TRUE(read.truncated);

    // Sixty-four read, then one appended: the oldest goes.
    tests::CodexHomeFixture other(tests::CodexStateSchema::Codex0144);
    std::string first;
    for (int n = 0; n < 64; ++n) first += rollout::user_message("m" + std::to_string(n)) + "\n";
    other.append_rollout(thread, first);
    ListedConversation listed(other.rollout_path(thread));
    // Exactly 64 messages fit and nothing was left out, so the mark is not set yet.
    EXPECT_FALSE(listed.list().truncated);
    other.append_rollout(thread, rollout::user_message("m64") + "\n");
    const auto after = listed.list();
    ASSERT_EQ(after.messages.size(), 64u);
    EXPECT_EQ(after.messages.front().text, "m1");
    EXPECT_EQ(after.messages.back().text, "m64");
    EXPECT_TRUE(after.truncated);
}

TEST_F(ConversationHome, SixtyFourThousandUnitsAreKeptCountingAnEmojiAsTwo) {
    // Each request holds 16,000 units in 8,000 characters: four fill the budget, as characters
    // they would not.
    std::string emoji;
    // Four bytes, one character and two UTF-16 units each. Counted as characters, five requests
    // would come to 40,000 and all would fit.
    for (int n = 0; n < 8'000; ++n) emoji += "\U0001F600";
    std::string lines;
    for (int n = 0; n < 5; ++n) lines += rollout::user_message(emoji) + "\n";
    append(lines);
    const ConversationCache read = read_whole(rollout_path());
    EXPECT_EQ(read.messages.size(), 4u);
    // Four times 16,000 reaches the limit exactly and is still allowed; the fifth request is left
    // out whole.
    EXPECT_EQ(read.text_units, 64'000u);
    EXPECT_TRUE(read.truncated);

    ListedConversation listed(rollout_path());
    (void)listed.list();
    // One unit more makes 64,001, so the oldest request goes with its 16,000 units. What remains
    // is 3 * 16,000 + 1 = 48,001 units in four messages.
    append(rollout::user_message("x") + "\n");
    const auto after = listed.list();
    EXPECT_EQ(after.messages.size(), 4u);  // the oldest made room for the newest
    EXPECT_EQ(after.messages.back().text, "x");
    EXPECT_EQ(listed.kept().text_units, 48'001u);
}

TEST_F(ConversationHome, SixteenImagesAreKeptNewestFirst) {
    // Seventeen answers of one image each; the oldest also has text, the second only its image.
    std::vector<std::string> lines;
    for (int n = 0; n < 17; ++n) {
        const fs::path image = generated(in_thread_folder(std::to_string(n) + ".png"),
                                         image_bytes("image/png", 64, static_cast<unsigned>(n)));
        // Answer 0 has text and an image, answer 1 only an image. These two show both outcomes
        // when the places for images run out.
        lines.push_back(rollout::assistant_message((n == 1 ? "" : "answer " + std::to_string(n) + " ") + "![" +
                                                   std::to_string(n) + "](" + image.string() + ")"));
    }
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    append(text);
    // Read backwards, the oldest message has no place left for its image and keeps its text.
    const ConversationCache read = read_whole(rollout_path());
    ASSERT_EQ(read.messages.size(), 17u);
    // Answers 16 down to 1 use up the sixteen places. The count of messages and their text are far
    // below their limits, so the image left out of answer 0 is what sets the mark.
    EXPECT_EQ(read.image_count, 16u);
    EXPECT_TRUE(read.messages.front().images.empty());
    EXPECT_EQ(read.messages.front().text, "answer 0");
    EXPECT_TRUE(read.truncated);

    // Sixteen listed, then the seventeenth appended: the oldest message with images loses them.
    // Answer 1 had nothing but its image, and the page shows no empty message, so it goes.
    tests::CodexHomeFixture other(tests::CodexStateSchema::Codex0144);
    std::string first;
    // Leaves out answer 0, so the listing starts with sixteen images, exactly as many as are kept.
    for (int n = 1; n <= 16; ++n) first += lines[static_cast<std::size_t>(n)] + "\n";
    fs::create_directory_symlink(images_root(), other.codex_home() / "generated_images");
    other.append_rollout(thread, first);
    ListedConversation listed(other.rollout_path(thread));
    const auto before = listed.list();
    ASSERT_EQ(before.messages.size(), 16u);
    EXPECT_FALSE(before.truncated);
    EXPECT_EQ(before.messages.front().text, "");
    // Uses 0.png, which none of the sixteen answers shows, and names it through the linked folder
    // of the second home.
    const std::string seventeenth = rollout::assistant_message(
        "last ![17](" + (other.codex_home() / "generated_images" / image_thread / "0.png").string() + ")");
    other.append_rollout(thread, seventeenth + "\n");
    const auto after = listed.list();
    ASSERT_EQ(after.messages.size(), 16u);
    // The new answer brings 17 messages and 17 images. Answer 1 gives up its image, is left with
    // nothing and goes, which makes 16 of each, with answer 2 at the front.
    EXPECT_EQ(after.messages.front().text, "answer 2");
    EXPECT_EQ(after.messages.back().images.size(), 1u);
    EXPECT_EQ(listed.kept().image_count, 16u);
    EXPECT_TRUE(after.truncated);

    // Backwards, a message with nothing but images and no place left for them goes too.
    tests::CodexHomeFixture third(tests::CodexStateSchema::Codex0144);
    fs::create_directory_symlink(images_root(), third.codex_home() / "generated_images");
    third.append_rollout(thread, first + seventeenth + "\n");
    // The same seventeen lines read in one go end with the same sixteen messages as the listing
    // that was updated.
    const ConversationCache backwards = read_whole(third.rollout_path(thread));
    ASSERT_EQ(backwards.messages.size(), 16u);
    EXPECT_EQ(backwards.messages.front().text, "answer 2");
    EXPECT_TRUE(backwards.truncated);
}

TEST_F(ConversationHome, ALineTooLongToReadOrABeginningNotReadMarksItTruncated) {
    // The text of the middle request alone is 4 MiB, so with the JSON around it the line is longer
    // than that. It is skipped and the reading goes on past it, since "first" lies before it.
    append(rollout::user_message("first") + "\n" + rollout::user_message(std::string(4 * mib, 'x')) + "\n" +
           rollout::user_message("last") + "\n");
    const ConversationCache overlong = read_whole(rollout_path());
    EXPECT_EQ(texts_of(overlong), (std::vector<std::string>{"user: first", "user: last"}));
    EXPECT_TRUE(overlong.truncated);

    // A sparse file of 129 MiB whose messages all lie within the last 128 MiB.
    tests::TempDir dir;
    const fs::path large = dir.path() / "sessions" / ("rollout-" + std::string(thread) + ".jsonl");
    fs::create_directories(large.parent_path());
    // The line end in front separates the message from the zero bytes before it; without it they
    // would form one line and the message could not be parsed.
    const std::string tail = "\n" + rollout::user_message("near the end") + "\n";
    const int fd = ::open(large.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const auto offset = static_cast<off_t>(129 * mib);
    // Writing past the end of the new file leaves a hole that reads as zeros and takes no room on
    // disk. The last 128 MiB begin inside that hole, so part of the file stays unread although it
    // holds no message.
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), offset), static_cast<ssize_t>(tail.size()));
    ::close(fd);
    const ConversationCache beyond = read_whole(large);
    EXPECT_EQ(texts_of(beyond), (std::vector<std::string>{"user: near the end"}));
    EXPECT_TRUE(beyond.truncated);
}

TEST_F(ConversationHome, AConversationIsBuiltFromTheProcessedBytesSoGrowthCountsOnce) {
    append(rollout::rollout_text({rollout::user_message("one"), rollout::assistant_message("two")}));
    const std::uint64_t measured = fs::file_size(rollout_path());
    // The file grows after the listing measured it and before the conversation is built.
    TailCache cache;
    (void)lifecycle_for_length(thread, rollout_path(), measured, cache);
    append(rollout::rollout_text({rollout::user_message("three")}));
    const auto built = conversation_for_row(thread, rollout_path(), cache);
    // The file holds three records by now, but the conversation stops where the entry stopped. Had
    // it been read to the end of the file, the next listing would add "three" a second time and
    // give four messages.
    EXPECT_EQ(built.messages.size(), 2u);
    // The next listing takes the appended line once.
    (void)lifecycle_for_row(thread, rollout_path(), cache);
    const auto next = conversation_for_row(thread, rollout_path(), cache);
    ASSERT_EQ(next.messages.size(), 3u);
    EXPECT_EQ(next.messages[2].text, "three");
    EXPECT_FALSE(next.truncated);
}

TEST_F(ConversationHome, AConversationFollowsItsEntry) {
    append(rollout::rollout_text({rollout::user_message("one"), rollout::user_message("two")}));
    ListedConversation listed(rollout_path());
    EXPECT_EQ(listed.list().messages.size(), 2u);
    // Another rollout path, or no entry at all, gives nothing, marked truncated.
    EXPECT_EQ(conversation_for_row(thread, rollout_path().string() + ".other", listed.cache()),
              (CodexDesktopConversationDto{{}, true}));
    EXPECT_EQ(conversation_for_row("00000000-0000-4000-8000-000000000002", rollout_path(), listed.cache()),
              (CodexDesktopConversationDto{{}, true}));

    // A file replaced by a shorter one is read anew.
    tests::write_file(rollout_path(), rollout::rollout_text({rollout::user_message("new")}));
    const auto replaced = listed.list();
    ASSERT_EQ(replaced.messages.size(), 1u);
    EXPECT_EQ(replaced.messages[0].text, "new");

    // A rebuild keeps the conversation and reads it again as well.
    TailCacheEntry& entry = listed.cache().entries.at(std::string(thread));
    append(rollout::rollout_text({rollout::user_message("after")}));
    ASSERT_TRUE(rebuild_tail_cache_entry(entry, fs::file_size(rollout_path())));
    ASSERT_TRUE(entry.conversation);
    // "new" and "after": the rebuild read the file from its start up to the given length, so the
    // appended request is in and the earlier one is not doubled.
    EXPECT_EQ(entry.conversation->messages.size(), 2u);

    // A file that cannot be read when its conversation is first asked for gives an empty one,
    // marked truncated.
    TailCache cache;
    (void)lifecycle_for_row(thread, rollout_path(), cache);
    // Removed after the entry was made and before its conversation was built. Without the entry
    // the result would look the same, but for the reason checked further up.
    fs::remove(rollout_path());
    EXPECT_EQ(conversation_for_row(thread, rollout_path(), cache), (CodexDesktopConversationDto{{}, true}));
}

}  // namespace
}  // namespace wrenfold::codex_desktop_activity
