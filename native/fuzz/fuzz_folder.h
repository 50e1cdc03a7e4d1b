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

    // The folder `name` in it made afresh, owner-only, with the owner-only `subfolder` in it when
    // given: each input then starts from a store no earlier input wrote.
    [[nodiscard]] std::filesystem::path fresh_private_folder(std::string_view name,
                                                             std::string_view subfolder = {}) const {
        const auto folder = m_path / name;
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        std::filesystem::create_directories(folder / subfolder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        if (!subfolder.empty()) std::filesystem::permissions(folder / subfolder, std::filesystem::perms::owner_all);
        return folder;
    }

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
