#pragma once

// A private temporary folder for the readers that only read files: made once per fuzzing process
// (owner-only, as the readers demand of their folders) and removed when the process ends.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace wrenfold::fuzz {

class FuzzFolder {
public:
    FuzzFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "wrenfold-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        m_path = std::filesystem::canonical(pattern);
    }
    ~FuzzFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    FuzzFolder(const FuzzFolder&) = delete;
    FuzzFolder& operator=(const FuzzFolder&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

    // Replaces `name` in the folder with `bytes`, mode 0600.
    [[nodiscard]] std::filesystem::path write(std::string_view name, std::string_view bytes) const {
        const auto file = m_path / name;
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        ::chmod(file.c_str(), 0600);
        return file;
    }

private:
    std::filesystem::path m_path;
};

// The one folder of this process, made on first use.
inline const FuzzFolder& fuzz_folder() {
    static const FuzzFolder folder;
    return folder;
}

}  // namespace wrenfold::fuzz
