// The composer's pieces over temporary folders: preparing a follow-up's inputs, the marked spans
// of a text input, the agent file reader, the skill filter and the confinement of file search
// hits.

#include "codex_desktop_followup/codex_desktop_followup.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold::codex_desktop_followup {
namespace {

namespace fs = std::filesystem;
using Inputs = std::vector<CodexDesktopComposerInputDto>;
// The two refusals are kept apart: this one is for the attached inputs, the next for the prompt
// text itself.
constexpr auto invalid = CodexDesktopFollowupError::InputsInvalid;
constexpr auto prompt_invalid = CodexDesktopFollowupError::PromptInvalid;

// The builders return the general input type, so rows can mix text, images, skills and files in
// one list.
CodexDesktopComposerInputDto text(std::string value, std::vector<CodexDesktopTextElementDto> elements = {}) {
    return CodexDesktopTextInputDto{std::move(value), std::move(elements)};
}
CodexDesktopComposerInputDto image(std::string path, std::optional<std::string> detail = std::nullopt) {
    return CodexDesktopLocalImageInputDto{std::move(path), std::move(detail)};
}
CodexDesktopComposerInputDto skill(std::string name) { return CodexDesktopSkillInputDto{std::move(name)}; }
// The path comes first here though the DTO takes the name first, because rows mostly vary the
// path. The name is given only where it matters, as in the row with a line feed.
CodexDesktopComposerInputDto file(std::string path, std::string name = "a file") {
    return CodexDesktopFileInputDto{std::move(name), std::move(path)};
}
// Offsets count bytes, not characters, and `end` is one past the last byte: element(0, 5) covers
// "hello" in "hello world".
CodexDesktopTextElementDto element(std::uint64_t start, std::uint64_t end,
                                   std::optional<std::string> placeholder = std::nullopt) {
    return CodexDesktopTextElementDto{{start, end}, std::move(placeholder)};
}

// Gives each test a task folder and a second temporary folder outside it, so that a path leaving
// the task folder leads to a file that really exists.
class ComposerTest : public testing::Test {
protected:
    void SetUp() override {
        // Nothing creates m_work beforehand, so write_file has to make the missing parent folders.
        tests::write_file(m_work / "src" / "a b.txt", "a");
        tests::write_file(m_work / "plain.txt", "p");
        tests::write_file(m_work / "say \"hi\".txt", "q");
        // The upper-case extension and the content that is no real image are both relied on: an
        // image is accepted here by its extension, in either case.
        tests::write_file(m_work / "shot.PNG", "png");
        tests::write_file(m_work / "notes.txt", "n");
        tests::write_file(m_outside.path() / "secret.txt", "s");
        fs::create_directories(m_work / "folder");
        // The link's own path lies inside the task folder and its target outside, so a check of
        // the spelled path alone would let it through.
        fs::create_symlink(m_outside.path() / "secret.txt", m_work / "escape.txt");
    }
    // Must be declared before m_work, whose initialiser reads it; members are initialised in the
    // order of their declaration.
    tests::TempDir m_dir;
    tests::TempDir m_outside;
    fs::path m_work = m_dir.path() / "work";
};

TEST_F(ComposerTest, PreparingFoldsMentionsAndSkillsIntoThePromptWithinItsBounds) {
    // Rows are filled by position, so one that sets `rich` has to name an error too, even where
    // success is expected and the error is never read.
    struct Case {
        const char* name;
        std::string request_text;
        Inputs inputs;
        std::optional<std::string> prompt;  // none: refused with `error`
        // Read only when `prompt` is empty.
        CodexDesktopFollowupError error = invalid;
        // Checked only on success. It is false for bare text, also when that comes as a text input
        // without spans, and true once a mention, skill or image is attached.
        bool rich = true;
    };
    // Expected paths are spelled from this string, so rows about canonical paths hold only while
    // the temporary folder's own path has no links in it.
    const std::string work = m_work.string();
    // Tokens are appended after a single space, and not again if already there: two mentions of
    // `src/a b.txt` after "Look at" give one quoted token. A skill counts as present only as a
    // whole word, so "use $lint." still gains "$lint". A repeated mention is folded, while a
    // repeated skill is refused. White space alone is a prompt error, but with an image it becomes
    // an empty prompt. Strings holding a NUL are given their length, as they would otherwise end
    // at it.
    std::vector<Case> cases = {
        {"plain text", "Go on", {}, "Go on", invalid, false},
        {"a text input without spans is plain", "", {text("Go on")}, "Go on", invalid, false},
        {"the request's text must be the input's", "Other", {text("Go on")}, std::nullopt},
        {"the same text twice is fine", "Go on", {text("Go on")}, "Go on", invalid, false},
        {"two text inputs", "", {text("a"), text("b")}, std::nullopt},
        {"33 inputs", "", Inputs(33, skill("lint")), std::nullopt},
        {"65 spans",
         "",
         {text(std::string(65, 'a'), std::vector<CodexDesktopTextElementDto>(65, element(0, 1)))},
         std::nullopt},
        {"spans out of order", "", {text("hello world", {element(0, 5), element(4, 11)})}, std::nullopt},
        {"a relative mention is quoted when it holds a space, once",
         "Look at",
         {file("src/a b.txt"), file("src/a b.txt")},
         "Look at \"src/a b.txt\""},
        {"an absolute mention is its canonical path",
         "See",
         {file(work + "/src/../plain.txt")},
         "See " + work + "/plain.txt"},
        {"quotes inside a quoted token", "", {file("say \"hi\".txt")}, "\"say \\\"hi\\\".txt\""},
        {"a mention already in the prompt", "plain.txt is wrong", {file("plain.txt")}, "plain.txt is wrong"},
        {"a mention that climbs out", "", {file("../work/plain.txt")}, std::nullopt},
        {"a mention through a link out of the folder", "", {file("escape.txt")}, std::nullopt},
        {"a mention of a folder", "", {file("folder")}, std::nullopt},
        {"a mention whose name holds a line feed", "", {file("plain.txt", "a\nb")}, std::nullopt},
        {"a skill token is appended", "Please", {skill("lint")}, "Please $lint"},
        {"a skill token already a word", "run $lint now", {skill("lint")}, "run $lint now"},
        {"a skill token with a full stop is not that word", "use $lint.", {skill("lint")}, "use $lint. $lint"},
        {"a skill twice", "", {skill("lint"), skill("lint")}, std::nullopt},
        {"nine skills",
         "",
         {skill("s1"), skill("s2"), skill("s3"), skill("s4"), skill("s5"), skill("s6"), skill("s7"), skill("s8"),
          skill("s9")},
         std::nullopt},
        {"an image and white space", " \n", {image(work + "/shot.PNG", "high")}, ""},
        {"only white space", " \t", {}, std::nullopt, prompt_invalid},
        {"white space with spans", "", {text("   ", {element(0, 1)})}, std::nullopt},
        {"an image by a relative path", "x", {image("shot.PNG")}, std::nullopt},
        {"an image of another type", "x", {image(work + "/notes.txt")}, std::nullopt},
        {"an image detail nobody offers", "x", {image(work + "/shot.PNG", "huge")}, std::nullopt},
        {"nine images", "x", Inputs(9, image(work + "/shot.PNG")), std::nullopt},
        {"a NUL in the prompt", std::string("a\0b", 3), {}, std::nullopt, prompt_invalid, false},
        {"exactly the character bound",
         std::string(max_prompt_characters, 'x'),
         {},
         std::string(max_prompt_characters, 'x'),
         invalid,
         false},
        {"one character past it", std::string(max_prompt_characters + 1, 'x'), {}, std::nullopt, prompt_invalid},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, since all rows share the same checks.
        SCOPED_TRACE(c.name);
        const auto prepared = prepare_composer_inputs(m_work, c.request_text, c.inputs);
        if (!c.prompt) {
            // An ASSERT ends the whole test, so rows after a failing one don't run; it is needed
            // here because the next line reads the error of a result that must have failed.
            ASSERT_FALSE(prepared);
            EXPECT_EQ(prepared.error(), c.error);
            continue;
        }
        // Adds the error's text to the message, which tells which refusal was hit when a good row
        // fails.
        ASSERT_TRUE(prepared) << debug_text(prepared.error());
        EXPECT_EQ(prepared->prompt, *c.prompt);
        EXPECT_EQ(prepared->rich, c.rich);
    }
}

TEST_F(ComposerTest, AnImageIsKeptByItsCanonicalPathAndAnOversizedOneRefused) {
    // The path goes into `src` and back out, so it names the right file in a form that is not
    // canonical. The kept path must have lost the detour.
    const auto prepared = prepare_composer_inputs(m_work, "x", {image((m_work / "src" / ".." / "shot.PNG").string())});
    ASSERT_TRUE(prepared);
    ASSERT_EQ(prepared->images.size(), 1U);
    EXPECT_EQ(prepared->images[0].path, (m_work / "shot.PNG").string());

    tests::write_file(m_work / "big.png", "");
    // Resizing sets the length without writing the data, so the bound can be tested at its exact
    // edge cheaply: one byte over is refused, and the same file cut back to the bound is accepted.
    fs::resize_file(m_work / "big.png", max_image_bytes + 1);
    EXPECT_EQ(prepare_composer_inputs(m_work, "x", {image((m_work / "big.png").string())}).error(), invalid);
    fs::resize_file(m_work / "big.png", max_image_bytes);
    EXPECT_TRUE(prepare_composer_inputs(m_work, "x", {image((m_work / "big.png").string())}));
}

// Spans must come in order, hold at least one byte and end within the text; touching is allowed,
// overlapping is not.
TEST(TextElements, MapInOrderWithinTheTextOnCharacterBoundaries) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<CodexDesktopTextElementDto> elements;
        bool maps;
    };
    // "hello world" is 11 bytes, so an end of 11 fits and 12 doesn't. In the accented word the
    // second character takes bytes 1 and 2: a span from 2 to 3 starts in its middle and is
    // refused, while 1 to 3 covers it whole. A placeholder may have up to 512 bytes and no NUL.
    const Case cases[] = {
        {"two apart", "hello world", {element(0, 5), element(6, 11)}, true},
        {"two adjacent", "hello world", {element(0, 5), element(5, 11)}, true},
        {"overlapping", "hello world", {element(0, 5), element(4, 11)}, false},
        {"empty", "hello world", {element(6, 6)}, false},
        {"past the end", "hello world", {element(6, 12)}, false},
        {"inside a character", "h\xC3\xA9llo", {element(2, 3)}, false},
        {"around a character", "h\xC3\xA9llo", {element(1, 3)}, true},
        {"a placeholder of 512 bytes", "hello", {element(0, 5, std::string(512, 'p'))}, true},
        {"a placeholder of 513 bytes", "hello", {element(0, 5, std::string(513, 'p'))}, false},
        {"a placeholder with a NUL", "hello", {element(0, 5, std::string("p\0q", 3))}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto mapped = map_text_elements(c.text, c.elements);
        // An ASSERT, because the lines below dereference the result of the rows that map.
        ASSERT_EQ(mapped.has_value(), c.maps);
        if (!c.maps) continue;
        ASSERT_EQ(mapped->size(), c.elements.size());
        // Offsets and placeholder must come through unchanged; the first span is compared in full,
        // the others by their number.
        EXPECT_EQ((*mapped)[0].start, c.elements[0].byte_range.start);
        EXPECT_EQ((*mapped)[0].placeholder, c.elements[0].placeholder);
    }
}

TEST(PendingApprovals, BelongToAThreadByItsExactBytes) {
    // Bindings are keyed by request id, so the thread has to be looked for in the values.
    PendingApprovalBindings approvals;
    approvals.emplace(
        CodexRequestId(std::int64_t{1}),
        PendingApprovalBinding{"0a1b2c3d-0000-4000-8000-00000000000a", "t", "i", CodexRequestId(std::int64_t{1}),
                               std::nullopt, CodexApprovalKind::Command});
    EXPECT_TRUE(has_pending_approval_for_thread(approvals, "0a1b2c3d-0000-4000-8000-00000000000a"));
    // The same id in upper case is another thread here: ids are compared without folding case.
    EXPECT_FALSE(has_pending_approval_for_thread(approvals, "0A1B2C3D-0000-4000-8000-00000000000A"));
    EXPECT_FALSE(has_pending_approval_for_thread(approvals, "0a1b2c3d-0000-4000-8000-00000000000b"));
}

TEST(SkillFilter, KeepsTheFirstEnabledSkillOfEachNameInTheServersOrder) {
    // The order is chosen to tell: sorting by name would put "deploy" before "lint". The second
    // "lint" is enabled too, but loses to the first.
    const std::vector<codex_protocol::CodexSkillMetadata> skills = {
        {"lint", "/s/lint/SKILL.md", "Lints", "repo", true},
        {"off", "/s/off/SKILL.md", "Never", "repo", false},
        {"deploy", "/s/deploy/SKILL.md", "Ships", "user", true},
        {"lint", "/u/lint/SKILL.md", "Lints again", "user", true},
    };
    // The expected entries have name, description and scope but no path, so the skill file's
    // location isn't passed on.
    EXPECT_EQ(enabled_skills(skills),
              (std::vector<CodexDesktopSkillDto>{{"lint", "Lints", "repo"}, {"deploy", "Ships", "user"}}));
}

TEST(AgentFiles, AreReadOnlyWhenEveryRuleHolds) {
    tests::TempDir dir;
    const fs::path agents = dir.path() / "agents";
    // fs::canonical throws on a missing folder, so it must exist before the first read.
    fs::create_directories(agents);
    struct Case {
        const char* name;
        // Each row has a file of its own, so no row overwrites another and reviewer.toml is still
        // there for the link check at the end.
        const char* file;
        std::string content;
        std::optional<CodexDesktopAgentDto> agent;
    };
    // A missing name falls back to the file name without its extension, and a missing description
    // to an empty one. Runs of white space in a description shrink to one space, so the text over
    // three lines becomes "Reads the diff and says so". The size rows count the "# " and the line
    // feed: 2 + (max - 3) + 1 is exactly the bound, and one more x passes it. Unlike an image's,
    // the extension must be in lower case.
    const std::vector<Case> cases = {
        {"named after the file", "reviewer.toml", "", CodexDesktopAgentDto{"reviewer", "", "repo"}},
        {"a trimmed name", "a.toml", "name = \"  code-reviewer \"\n",
         CodexDesktopAgentDto{"code-reviewer", "", "repo"}},
        {"an inner space", "b.toml", "name = \"code reviewer\"\n", std::nullopt},
        {"a dot", "c.toml", "name = \"code.reviewer\"\n", std::nullopt},
        {"a non-ASCII letter", "d.toml", "name = \"r\xC3\xA9viewer\"\n", std::nullopt},
        {"64 bytes", "e.toml", "name = \"" + std::string(64, 'n') + "\"\n",
         CodexDesktopAgentDto{std::string(64, 'n'), "", "repo"}},
        {"65 bytes", "f.toml", "name = \"" + std::string(65, 'n') + "\"\n", std::nullopt},
        {"words joined", "g.toml", "description = \"\"\"Reads\n\tthe   diff\n and  says so\"\"\"\n",
         CodexDesktopAgentDto{"g", "Reads the diff and says so", "repo"}},
        {"a description of 1000 bytes", "h.toml", "description = \"" + std::string(1000, 'd') + "\"\n",
         CodexDesktopAgentDto{"h", std::string(1000, 'd'), "repo"}},
        {"a description of 1001 bytes", "i.toml", "description = \"" + std::string(1001, 'd') + "\"\n", std::nullopt},
        {"a description that is a number", "j.toml", "description = 3\n", std::nullopt},
        {"a name that is a table", "k.toml", "[name]\nx = 1\n", std::nullopt},
        {"not TOML", "l.toml", "name = \n", std::nullopt},
        {"not UTF-8", "m.toml", "description = \"\xFF\"\n", std::nullopt},
        {"an upper-case extension", "n.TOML", "", std::nullopt},
        {"exactly 64 KiB", "o.toml", "# " + std::string(max_agent_file_bytes - 3, 'x') + "\n",
         CodexDesktopAgentDto{"o", "", "repo"}},
        {"one byte more", "p.toml", "# " + std::string(max_agent_file_bytes - 2, 'x') + "\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tests::write_file(agents / c.file, c.content);
        // The folder is passed in canonical form, and the last argument comes back as the agent's
        // scope.
        EXPECT_EQ(read_agent_file(agents / c.file, fs::canonical(agents), "repo"), c.agent);
    }
    // A link is never followed, even to a good agent file inside the folder.
    fs::create_symlink(agents / "reviewer.toml", agents / "link.toml");
    EXPECT_EQ(read_agent_file(agents / "link.toml", fs::canonical(agents), "repo"), std::nullopt);
    // The link's target still reads well by its own path, so the link was refused for being one.
    // The scope follows the argument, not the file.
    EXPECT_EQ(read_agent_file(agents / "reviewer.toml", fs::canonical(agents), "user"),
              (CodexDesktopAgentDto{"reviewer", "", "user"}));
}

// A hit comes from the server, so its root, path and name are checked against the task folder
// before it is shown.
TEST_F(ComposerTest, AFileSearchHitStaysInsideTheTaskFolder) {
    const std::string root = m_work.string();
    struct Case {
        const char* name;
        codex_protocol::CodexFuzzyFileResult raw;
        std::optional<CodexDesktopFileSearchResultDto> result;
    };
    // An accepted hit gets a path relative to the task folder, and its name is taken from that
    // path: "pl\nain" comes back as "plain.txt". The climbing row goes up to the parent, back into
    // `work`, then up twice and into the other temporary folder, which works as a route because
    // both folders lie side by side.
    const Case cases[] = {
        {"relative", {root, "src/a b.txt", "a b.txt", 1.0}, CodexDesktopFileSearchResultDto{"a b.txt", "src/a b.txt"}},
        {"absolute",
         {root, root + "/plain.txt", "plain.txt", 1.0},
         CodexDesktopFileSearchResultDto{"plain.txt", "plain.txt"}},
        {"a name with a line feed",
         {root, "plain.txt", "pl\nain", 1.0},
         CodexDesktopFileSearchResultDto{"plain.txt", "plain.txt"}},
        {"through a link out of the folder", {root, "escape.txt", "escape.txt", 1.0}, std::nullopt},
        {"a folder", {root, "folder", "folder", 1.0}, std::nullopt},
        {"missing", {root, "gone.txt", "gone.txt", 1.0}, std::nullopt},
        {"searched under another root", {m_outside.path().string(), "secret.txt", "secret.txt", 1.0}, std::nullopt},
        {"climbing out",
         {root, "../work/../../" + m_outside.path().filename().string() + "/secret.txt", "s", 1.0},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto redacted = redacted_file_result(m_work, c.raw);
        // A row without a result expects the hit to be refused with an error, not returned empty.
        if (!c.result) {
            ASSERT_FALSE(redacted);
            EXPECT_EQ(redacted.error(), invalid);
        } else {
            ASSERT_TRUE(redacted);
            EXPECT_EQ(*redacted, *c.result);
        }
    }
}

}  // namespace
}  // namespace wrenfold::codex_desktop_followup
