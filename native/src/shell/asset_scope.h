#pragma once

#include <compare>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace wrenfold::shell {

enum class Recursive { No, Yes };

// Which local files the page may load through the asset scheme. Empty at start; the setup
// widens it to the screenshot folder, which moves with the screenshot folder setting, and the
// file dialog command and a drop on a window add the files the user picks or drops.
// Every path is compared in canonical form, so a symbolic link cannot lead a request out of an
// allowed folder. Each grant is held once however often it is made, so that a file dropped again
// and again over a long session costs nothing more. Any thread may use it.
class AssetScope {
public:
    virtual ~AssetScope() = default;

    // Fails with a description when the folder does not exist or is not a folder.
    [[nodiscard]] virtual std::optional<std::string> allow_directory(const std::string& path, Recursive recursive);
    [[nodiscard]] virtual std::optional<std::string> allow_file(const std::string& path);
    // Takes back the grant of the folder at `path` with that recursion, compared in canonical
    // form, and also as given, so a folder that is gone since it was granted is still found.
    virtual void withdraw_directory(const std::string& path, Recursive recursive);

    // The canonical path of `path` when the scope allows reading it: a regular file that is
    // allowed itself or lies directly inside an allowed folder (or anywhere below a recursive one).
    [[nodiscard]] virtual std::optional<std::string> resolve(const std::string& path) const;

    [[nodiscard]] virtual bool empty() const;
    // How many distinct grants the scope holds, folders and files together.
    [[nodiscard]] virtual std::size_t grant_count() const;

private:
    struct Folder {
        std::string path;
        Recursive recursive;
        auto operator<=>(const Folder&) const = default;
    };
    mutable std::mutex m_mutex;
    std::set<Folder> m_folders;
    std::set<std::string> m_files;
};

}  // namespace wrenfold::shell
