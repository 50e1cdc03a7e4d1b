/*
 * Makes a uniquely named folder for one test and removes it with the object, and gives tests plain
 * helpers to write, read and inspect files in it. A failed setup step, write or read throws
 * instead of returning a code, so a test does not go on with files it could not make.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace wrenfold::tests {

namespace {

[[nodiscard]] std::filesystem::path default_base() {
    const char* base = std::getenv("TMPDIR");
    return (base != nullptr && base[0] == '/') ? base : "/tmp";
}

}  // namespace

TempDir::TempDir() : TempDir(default_base()) {}

TempDir::TempDir(const std::filesystem::path& base) {
    std::string pattern = (base / "wrenfold-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it gets a mutable copy ending in a
    // null; `pattern` stays intact for the error text.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkdtemp creates the folder with mode 0700.
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    }
    m_path = std::filesystem::canonical(buffer.data());
}

TempDir::~TempDir() {
    // With an error code, a failed removal is dropped instead of thrown out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::string TempDir::at(std::string_view relative) const { return (m_path / relative).string(); }

void write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    std::filesystem::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    // The block above has closed the stream, so even a read-only mode such as 0400 can be set
    // after the bytes are written.
    if (chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("chmod " + path.string() + ": " + std::strerror(errno));
    }
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    // Drops the file type and keeps the set-id and sticky bits: 0100644 gives 0644.
    return info.st_mode & 07777;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace wrenfold::tests
