#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::tests {

// A private (0700) folder under $TMPDIR, or /tmp when that is unset or relative, removed with
// everything in it when the object goes. `path()` is canonical, so tests can compare it with
// what the code under test resolves even when the temporary folder is reached by a symlink.
class TempDir {
public:
    TempDir();
    // A folder under `base` instead, whatever $TMPDIR says: "/tmp" gives a path short enough for
    // a Unix socket address.
    explicit TempDir(const std::filesystem::path& base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return m_path; }
    // `relative` joined to the folder, as a string.
    [[nodiscard]] std::string at(std::string_view relative) const;

private:
    std::filesystem::path m_path;
};

// Writes `bytes` exactly, creating parent folders, and sets `mode` regardless of the umask.
void write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// The names of the entries directly in `folder`, sorted.
[[nodiscard]] std::vector<std::string> names_in(const std::filesystem::path& folder);

// Writes `bytes` as the file `name` in `folder`, owner-only unless `mode` says otherwise.
inline void put_file(const std::filesystem::path& folder, const std::string& name, std::string_view bytes,
                     mode_t mode = 0600) {
    write_file(folder / name, bytes, mode);
}

// The permission bits of `path` itself (a link is not followed); a failed look fails the test.
[[nodiscard]] mode_t mode_of(const std::filesystem::path& path);

// The whole file, byte for byte; throws (failing the calling test) when it cannot be read.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

}  // namespace wrenfold::tests
