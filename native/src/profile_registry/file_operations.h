#pragma once

#include <filesystem>
#include <string_view>

namespace wrenfold::profile_registry {

// The few file-system calls after which the registry's writes must cope with a failure: writing
// the bytes of a new file, flushing that file, renaming, and flushing a directory. The registry
// makes every such call through this interface, and the real one does nothing but the call. A
// test derives from it to make one call fail partway, which it could not arrange through
// permissions when it runs as root. Borrowed, never owned, through this interface.
class FileOperations {
public:
    // Writes every byte into `fd`, the file just created at `path`; false when a write fails.
    [[nodiscard]] virtual bool write_all(int fd, const std::filesystem::path& path, std::string_view bytes) const;
    // Flushes the file open as `fd` (created at `path`) to stable storage.
    [[nodiscard]] virtual bool sync_file(int fd, const std::filesystem::path& path) const;
    [[nodiscard]] virtual bool rename(const std::filesystem::path& from, const std::filesystem::path& to) const;
    // Opens the directory read-only and flushes it to stable storage.
    [[nodiscard]] virtual bool sync_directory(const std::filesystem::path& directory) const;

protected:
    constexpr FileOperations() = default;
    constexpr FileOperations(const FileOperations&) = default;
    FileOperations& operator=(const FileOperations&) = default;
    ~FileOperations() = default;
};

[[nodiscard]] const FileOperations& real_file_operations() noexcept;

}  // namespace wrenfold::profile_registry
