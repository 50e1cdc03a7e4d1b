/*
 * Performs the registry's file writes, flushes and renames through the system, and reduces each
 * failure to false, so callers learn that a step failed but not why.
 */
#include "profile_registry/file_operations.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "common/fd_io.h"

namespace wrenfold::profile_registry {

namespace {

// The base's protected constructor and destructor rule out a plain instance of it, hence this
// empty subclass.
class RealFileOperations final : public FileOperations {};

// Constant-initialised and trivially destroyed, like the real clocks.
constinit const RealFileOperations real_operations{};

}  // namespace

bool FileOperations::write_all(int fd, const std::filesystem::path&, std::string_view bytes) const {
    return common::write_all(fd, bytes);
}

bool FileOperations::sync_file(int fd, const std::filesystem::path&) const { return ::fsync(fd) == 0; }

bool FileOperations::rename(const std::filesystem::path& from, const std::filesystem::path& to) const {
    // An existing file at `to` is replaced in one step.
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool FileOperations::sync_directory(const std::filesystem::path& directory) const {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    // Closed in its own statement, so a failed flush does not leak the descriptor.
    const bool closed = ::close(fd) == 0;
    return synced && closed;
}

const FileOperations& real_file_operations() noexcept { return real_operations; }

}  // namespace wrenfold::profile_registry
