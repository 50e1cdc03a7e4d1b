/*
 * Exercises the path of a local image from disk to reader: its type is told from leading bytes and
 * file name, the file is read under size, kind and root checks, an id and a display name are made,
 * and a registry keeps its source under a root id. Loading looks up that source and returns the
 * bytes while the file still holds them. The file tests use real links and a FIFO in temporary
 * folders, so they need a POSIX system. Expected ids and digests come from test helpers, which
 * must change along with the id recipe.
 */
#include "codex_desktop_activity/images.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "codex_desktop_activity/codex_desktop_activity.h"
#include "support/image_files.h"
#include "support/row_name.h"
#include "support/temp_dir.h"

namespace wrenfold::codex_desktop_activity {
namespace {

using tests::image_bytes;
using tests::PrintTo;
namespace fs = std::filesystem;

// Puts the accepted image one folder below the root, so containment is tested for a nested file
// and not just for a direct child.
constexpr std::string_view thread_folder = "00000000-0000-4000-8000-0000000000aa";

// The id computed apart from the module's code.
[[nodiscard]] std::string expected_id(const fs::path& canonical_path, std::string_view bytes) {
    // The path goes in as its raw bytes, so a caller whose path is not UTF-8 must pass the
    // repaired form, as the odd-name case below does.
    return tests::conversation_image_id(canonical_path.string(), bytes);
}

TEST(DetectedImageMime, NamesTheTypeOfTheLeadingBytes) {
    struct Row {
        const char* name;
        std::string bytes;
        std::optional<std::string_view> expected;
    };
    // The explicit lengths matter where a row holds zero bytes: read as a C string, the RIFF rows
    // would end after five bytes. Rows cut one byte short of a signature show that a partial match
    // gives no type.
    const Row rows[] = {
        {"png", image_bytes("image/png", 8), "image/png"},
        {"png_signature_cut_short", std::string("\x89PNG\r\n\x1a", 7), std::nullopt},
        {"jpeg_in_three_bytes", "\xFF\xD8\xFF", "image/jpeg"},
        {"two_bytes", "\xFF\xD8", std::nullopt},
        {"gif87a", "GIF87a", "image/gif"},
        {"gif89a", "GIF89a", "image/gif"},
        {"gif_of_another_version", "GIF90a", std::nullopt},
        {"webp", std::string("RIFF\x10\0\0\0WEBP", 12), "image/webp"},
        {"webp_of_eleven_bytes", std::string("RIFF\x10\0\0\0WEB", 11), std::nullopt},
        {"riff_of_another_kind", std::string("RIFF\x10\0\0\0WAVE", 12), std::nullopt},
        {"text", "hello world", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(detected_image_mime(row.bytes), row.expected);
    }
}

TEST(ImageMimeFromFileName, TakesTheExtensionInAnyCase) {
    EXPECT_EQ(image_mime_from_file_name("/a/b.PNG"), "image/png");
    EXPECT_EQ(image_mime_from_file_name("/a/b.jpg"), "image/jpeg");
    EXPECT_EQ(image_mime_from_file_name("/a/b.JpEg"), "image/jpeg");
    EXPECT_EQ(image_mime_from_file_name("/a/b.gif"), "image/gif");
    EXPECT_EQ(image_mime_from_file_name("/a/b.webp"), "image/webp");
    EXPECT_EQ(image_mime_from_file_name("/a/b.svg"), std::nullopt);
    // A name without a dot has no extension even if it spells one, and a stray byte after "png"
    // makes a different extension rather than a sloppy match.
    EXPECT_EQ(image_mime_from_file_name("/a/png"), std::nullopt);
    EXPECT_EQ(image_mime_from_file_name("/a/b.png\xFF"), std::nullopt);
}

class ReadValidatedLocalImage : public testing::Test {
protected:
    // Returns the full path for later comparison. Names such as "shots/a.png" rely on write_file
    // to make the folder in between.
    fs::path write(const std::string& relative, std::string_view bytes) {
        const fs::path path = m_dir.path() / relative;
        tests::write_file(path, bytes);
        return path;
    }
    // Tests compare canonical paths with paths built from this folder, so its own path must hold
    // no links.
    tests::TempDir m_dir;
};

TEST_F(ReadValidatedLocalImage, ReadsAFileWhoseNameAndBytesAgree) {
    const std::string png = image_bytes("image/png", 100);
    const fs::path path = write("shots/a.png", png);
    const auto image = read_validated_local_image(path, std::nullopt);
    // ASSERT rather than EXPECT, because the lines below dereference the optional and must not run
    // when it is empty.
    ASSERT_TRUE(image);
    EXPECT_EQ(image->canonical_path, path);
    EXPECT_EQ(image->bytes, png);
    EXPECT_EQ(image->mime_type, "image/png");
    EXPECT_EQ(image->root, std::nullopt);

    // Reached through a folder that is a link, the image is named by its canonical path.
    fs::create_directory_symlink(m_dir.path() / "shots", m_dir.path() / "linked");
    // A link in the middle of the path is followed, while a link as the last component is refused
    // in the next test.
    const auto linked = read_validated_local_image(m_dir.path() / "linked" / "a.png", std::nullopt);
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->canonical_path, path);
}

TEST_F(ReadValidatedLocalImage, RefusesEverythingElse) {
    // A good image in itself, so the refusal of link.png comes from the link and not from what it
    // points to.
    const fs::path png = write("a.png", image_bytes("image/png", 64));
    fs::create_symlink(png, m_dir.path() / "link.png");
    // Name and bytes would both pass alone, since capitals are accepted in an extension. It is
    // their disagreement, png against jpeg, that refuses the file; a.txt below is the case of good
    // bytes under a name of no image type.
    write("jpeg.PNG", image_bytes("image/jpeg", 64));
    write("empty.png", "");
    write("a.txt", image_bytes("image/png", 64));
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A
    // reader that opened it carelessly would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((m_dir.path() / "fifo.png").c_str(), 0600), 0);
    fs::create_directory(m_dir.path() / "folder.png");
    struct Row {
        const char* name;
        fs::path path;
    };
    // The last row is 1 + 4096 + 4 = 4101 bytes long, counting the slash and the extension.
    const Row rows[] = {
        {"a_final_link_to_a_valid_png", m_dir.path() / "link.png"},
        {"jpeg_bytes_named_png_in_capitals", m_dir.path() / "jpeg.PNG"},
        {"an_empty_file", m_dir.path() / "empty.png"},
        {"an_extension_of_no_image", m_dir.path() / "a.txt"},
        {"a_fifo", m_dir.path() / "fifo.png"},
        {"a_folder", m_dir.path() / "folder.png"},
        {"a_missing_file", m_dir.path() / "missing.png"},
        {"a_relative_path", "a.png"},
        {"a_path_over_4096_bytes", fs::path("/" + std::string(4096, 'a') + ".png")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // No root is given, so none of these refusals can come from the containment check.
        EXPECT_FALSE(read_validated_local_image(row.path, std::nullopt));
    }
}

TEST_F(ReadValidatedLocalImage, TakesOneToTwentyMebibytes) {
    // The upper bound is inclusive: a file of max_image_bytes is read whole and one byte more is
    // refused. At the other end, three bytes are enough because they already make a JPEG
    // signature.
    const fs::path largest = write("largest.png", image_bytes("image/png", max_image_bytes));
    const fs::path larger = write("larger.png", image_bytes("image/png", max_image_bytes + 1));
    const fs::path smallest = write("smallest.jpg", "\xFF\xD8\xFF");
    const auto image = read_validated_local_image(largest, std::nullopt);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->bytes.size(), max_image_bytes);
    EXPECT_FALSE(read_validated_local_image(larger, std::nullopt));
    EXPECT_TRUE(read_validated_local_image(smallest, std::nullopt));
}

TEST_F(ReadValidatedLocalImage, StaysInsideItsRoot) {
    const fs::path root = m_dir.path() / "generated_images";
    const fs::path inside = write("generated_images/" + std::string(thread_folder) + "/a.png",
                                  image_bytes("image/png", 64));
    // The files outside the root are valid images too, so their place is the sole reason to refuse
    // them.
    const fs::path outside = write("elsewhere/b.png", image_bytes("image/png", 64));
    // A plain comparison of strings would take this folder for part of the root, as
    // "generated_images2" begins with "generated_images". Containment has to be judged by whole
    // path components.
    write("generated_images2/c.png", image_bytes("image/png", 64));
    fs::create_directory_symlink(m_dir.path() / "elsewhere", root / "escape");

    const auto accepted = read_validated_local_image(inside, root);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->root, root);
    // Reached through a link to the root, the root is canonical too.
    fs::create_directory_symlink(root, m_dir.path() / "root-link");
    // Compared as written, "root-link" would be no prefix of the image's canonical path and a good
    // image would be turned away.
    EXPECT_TRUE(read_validated_local_image(inside, m_dir.path() / "root-link"));

    struct Row {
        const char* name;
        fs::path path;
    };
    // The parent steps and the folder link both begin with the root as text and leave it once
    // resolved, so the check must use the canonical path. In the parent row the two ".." climb
    // from the thread folder to the root and then out of it.
    const Row rows[] = {
        {"a_file_outside", outside},
        {"a_parent_step_out", root / std::string(thread_folder) / ".." / ".." / "elsewhere" / "b.png"},
        {"a_folder_link_out", root / "escape" / "b.png"},
        {"a_sibling_whose_name_begins_like_the_root", m_dir.path() / "generated_images2" / "c.png"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(read_validated_local_image(row.path, root));
    }
    // A root that cannot be resolved refuses the image; it must not be treated like having no root
    // at all.
    EXPECT_FALSE(read_validated_local_image(inside, m_dir.path() / "no-such-root"));
}

TEST(ConversationImageDto, IsIdentifiedByItsPathAndBytes) {
    const std::string bytes = image_bytes("image/webp", 40);
    // Nothing is written at this path: the id, name and digest are made from the arguments alone.
    const fs::path path = "/home/user/.codex/generated_images/x/picture.webp";
    const auto image = conversation_image_dto(path, fs::path("/home/user/.codex/generated_images"), "image/webp", bytes,
                                              std::nullopt);
    EXPECT_EQ(image.id, expected_id(path, bytes));
    EXPECT_EQ(image.name, "picture.webp");
    EXPECT_EQ(image.mime_type, "image/webp");
    EXPECT_EQ(image.source.canonical_path, path);
    EXPECT_EQ(image.source.root, fs::path("/home/user/.codex/generated_images"));
    ASSERT_TRUE(image.source.digest);
    // The digest is held as raw bytes, so it is copied into a string to compare it with the
    // helper's result.
    EXPECT_EQ(std::string(image.source.digest->begin(), image.source.digest->end()), tests::sha256_of(bytes));

    // The same file with the same bytes has the same id whatever it is called in the message.
    EXPECT_EQ(conversation_image_dto(path, std::nullopt, "image/webp", bytes, "a chart").id, image.id);
    // One more byte changes the id, and so does another folder with the same file name and bytes,
    // which shows that both parts count.
    EXPECT_NE(conversation_image_dto(path, std::nullopt, "image/webp", bytes + "x", std::nullopt).id, image.id);
    EXPECT_NE(conversation_image_dto("/other/picture.webp", std::nullopt, "image/webp", bytes, std::nullopt).id,
              image.id);
    // A path that is no UTF-8 takes part in the id with its bad bytes replaced.
    const fs::path odd = "/home/user/pic\xFF.webp";
    EXPECT_EQ(conversation_image_dto(odd, std::nullopt, "image/webp", bytes, std::nullopt).id,
              expected_id("/home/user/pic\xEF\xBF\xBD.webp", bytes));
}

TEST(ConversationImageDto, IsNamedSafely) {
    const std::string bytes = image_bytes("image/png", 16);
    // At 180 characters this is over the limit for a name. The result keeps 159 of them and adds
    // the ellipsis, 160 in all.
    const std::string long_name(180, 'x');
    struct Row {
        const char* name;
        fs::path path;
        std::optional<std::string_view> alternative;
        std::string expected;
    };
    // An alternative text that is present decides the name even when it is blank: the result is
    // then "image", not the file name. Separators and control characters become spaces and the
    // ends are trimmed, so the trailing 7F byte leaves no mark.
    const Row rows[] = {
        {"the_file_name", "/p/shot.png", std::nullopt, "shot.png"},
        {"the_alternative_text", "/p/shot.png", "Sales by month", "Sales by month"},
        {"a_blank_alternative_text", "/p/shot.png", "  ", "image"},
        {"an_empty_alternative_text", "/p/shot.png", "", "image"},
        {"a_backslash_in_the_file_name", "/p/a\\b.png", std::nullopt, "a b.png"},
        {"slashes_in_the_alternative", "/p/shot.png", "a/b\\c", "a b c"},
        {"control_characters", "/p/shot.png", "tab\there\x7F", "tab here"},
        {"a_name_that_is_no_utf8", "/p/\xFF.png", std::nullopt, "image"},
        {"a_secret_in_the_alternative", "/p/shot.png", "token: abc", "[redacted] [redacted]"},
        {"a_long_alternative", "/p/shot.png", long_name, std::string(159, 'x') + "\u2026"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(conversation_image_dto(row.path, std::nullopt, "image/png", bytes, row.alternative).name,
                  row.expected);
    }
}

[[nodiscard]] std::string root_id(int n) {
    // The id takes 36 characters and its terminator one more: 24 of fixed text and 12 digits
    // padded with zeros, so 1 ends in 000000000001.
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
    return id;
}

// Root and digest stay empty, which is enough here because the registry tests compare sources and
// do not read files.
[[nodiscard]] ConversationImageSource source_at(std::string path) { return ConversationImageSource{path, {}, {}}; }

TEST(ConversationImageRegistry, HoldsTheImagesOfTheLast32RootsListed) {
    ConversationImageRegistry registry;
    registry.replace_root(root_id(0),
                          {{"a", source_at("/first")}, {"a", source_at("/second")}, {"b", source_at("/b")}});
    EXPECT_EQ(registry.find(root_id(0), "a"), source_at("/second"));  // the later pair wins
    EXPECT_EQ(registry.find(root_id(0), "A"), std::nullopt);
    EXPECT_EQ(registry.find(root_id(1), "a"), std::nullopt);

    // Together with root 0 this makes 32 roots, so the registry is exactly full and nothing has
    // been dropped yet.
    for (int n = 1; n <= 31; ++n) registry.replace_root(root_id(n), {{"x", source_at("/x")}});
    EXPECT_EQ(registry.roots().size(), 32u);
    // Listing root 0 again makes it the newest; the next root then drops root 1, the oldest.
    registry.replace_root(root_id(0), {{"b", source_at("/b")}});
    EXPECT_EQ(registry.find(root_id(0), "a"), std::nullopt);  // replaced, not merged
    // A listing without images still takes a place. The order before it is 1, 2 up to 31, then 0;
    // adding 32 pushes out 1 and leaves 2 in front.
    registry.replace_root(root_id(32), {});
    EXPECT_EQ(registry.roots().size(), 32u);
    EXPECT_EQ(registry.roots().front(), root_id(2));
    EXPECT_EQ(registry.find(root_id(1), "x"), std::nullopt);
    EXPECT_EQ(registry.find(root_id(0), "b"), source_at("/b"));
    EXPECT_EQ(registry.find(root_id(31), "x"), source_at("/x"));
}

TEST(LoadConversationImage, RefusesIdsOfTheWrongShapeAndUnknownImages) {
    tests::TempDir home;
    const auto state = CodexDesktopActivityState::from_codex_home(home.path());
    const std::string image_id(64, 'a');
    struct Row {
        const char* name;
        std::string root;
        std::string image;
    };
    // Malformed ids and well-formed but unlisted ones give the same error, so a caller cannot tell
    // them apart. The rows ending in "g" keep the right length, so the character alone is at
    // fault.
    const Row rows[] = {
        {"root_of_35_bytes", root_id(1).substr(1), image_id},
        {"root_with_a_letter_out_of_hex", root_id(1).substr(0, 35) + "g", image_id},
        {"image_id_of_63_digits", root_id(1), image_id.substr(1)},
        {"image_id_with_a_letter_out_of_hex", root_id(1), image_id.substr(1) + "g"},
        {"root_never_listed", root_id(1), image_id},
        {"image_id_in_capitals", root_id(1), std::string(64, 'A')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(state.load_conversation_image(row.root, row.image).error(),
                  CodexDesktopActivityError::ImageUnavailable);
    }
}

TEST(LoadConversationImage, ServesTheListedBytesOnlyWhileTheFileHoldsThem) {
    tests::TempDir dir;
    const fs::path path = dir.path() / "a.png";
    const std::string bytes = image_bytes("image/png", 64);
    tests::write_file(path, bytes);
    const auto image = conversation_image_dto(path, std::nullopt, "image/png", bytes, std::nullopt);
    const auto state = CodexDesktopActivityState::from_codex_home(dir.path());
    {
        // The inner block releases the registry before the loads below, which look the image up in
        // it themselves.
        auto registry = state.lock_image_registry();
        ASSERT_TRUE(registry);
        (*registry)->replace_root(root_id(1), {{image.id, image.source}});
    }
    EXPECT_EQ(state.load_conversation_image(root_id(1), image.id), bytes);
    std::string upper = image.id;
    // The cast to unsigned char is needed because toupper is undefined for a negative char value.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(state.load_conversation_image(root_id(1), upper).error(), CodexDesktopActivityError::ImageUnavailable);

    // Rewritten with other bytes of the same type and size, the file is no longer the image listed.
    tests::write_file(path, image_bytes("image/png", 64, 1));
    EXPECT_EQ(state.load_conversation_image(root_id(1), image.id).error(), CodexDesktopActivityError::ImageUnavailable);
    tests::write_file(path, bytes);
    // With the old bytes back the image loads again, so a failed load neither removes the entry
    // nor is remembered.
    EXPECT_EQ(state.load_conversation_image(root_id(1), image.id), bytes);
    fs::remove(path);
    EXPECT_EQ(state.load_conversation_image(root_id(1), image.id).error(), CodexDesktopActivityError::ImageUnavailable);
}

TEST(LoadConversationImage, IsUnavailableOnceTheRegistryIsPoisoned) {
    tests::TempDir dir;
    const auto state = CodexDesktopActivityState::from_codex_home(dir.path());
    // The exception unwinds through the held registry, and that is what poisons it; the plain
    // release in the test before leaves it usable. If the lock could not be taken nothing would be
    // thrown, and this expectation would fail.
    EXPECT_THROW(
        {
            const auto registry = state.lock_image_registry();
            if (registry) throw std::runtime_error("a fault while the registry is held");
        },
        std::runtime_error);
    // Loading through a copy shows that the poisoning belongs to the shared state and not to one
    // handle.
    const auto copy = state;
    EXPECT_EQ(copy.load_conversation_image(root_id(1), std::string(64, 'a')).error(),
              CodexDesktopActivityError::Unavailable);
    // The shapes are still checked first.
    EXPECT_EQ(copy.load_conversation_image("x", std::string(64, 'a')).error(),
              CodexDesktopActivityError::ImageUnavailable);
}

}  // namespace
}  // namespace wrenfold::codex_desktop_activity
