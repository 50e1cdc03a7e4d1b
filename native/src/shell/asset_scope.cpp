/*
 * Holds the folders and files granted for reading and answers whether a path falls under one of
 * them. Grants and lookups both pass through `canonical` first, so two spellings of one place
 * compare equal as plain strings. The file system is queried before the mutex is taken, so a slow
 * disk does not hold up other threads.
 */
#include "shell/asset_scope.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace wrenfold::shell {
namespace {

// Relative paths are refused because realpath would resolve them against the working directory. It
// also fails for a path that does not exist. Given a null buffer it allocates the result with
// malloc, hence `std::free`.
std::optional<std::string> canonical(const std::string& path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

bool is_kind(const std::string& path, mode_t kind) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && (info.st_mode & S_IFMT) == kind;
}

// Expects an absolute path: "/a/b.png" gives "/a", and "/b.png" gives "/" rather than an empty
// string.
std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The slash after the prefix matters: "/shots-old/a.png" starts with "/shots" but is not below it.
bool is_below(const std::string& path, const std::string& folder) {
    if (folder == "/") return true;
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

std::optional<std::string> AssetScope::allow_directory(const std::string& path, Recursive recursive) {
    const auto resolved = canonical(path);
    if (!resolved || !is_kind(*resolved, S_IFDIR)) return "not a folder: " + path;
    std::lock_guard lock(m_mutex);
    // The recursion is part of the key, so one folder can be held twice, once with each value.
    m_folders.insert({*resolved, recursive});
    return std::nullopt;
}

std::optional<std::string> AssetScope::allow_file(const std::string& path) {
    const auto resolved = canonical(path);
    if (!resolved || !is_kind(*resolved, S_IFREG)) return "not a file: " + path;
    std::lock_guard lock(m_mutex);
    m_files.insert(*resolved);
    return std::nullopt;
}

void AssetScope::withdraw_directory(const std::string& path, Recursive recursive) {
    const std::string resolved = canonical(path).value_or(path);
    std::lock_guard lock(m_mutex);
    m_folders.erase({resolved, recursive});
    m_folders.erase({path, recursive});
}

std::optional<std::string> AssetScope::resolve(const std::string& path) const {
    const auto resolved = canonical(path);
    if (!resolved || !is_kind(*resolved, S_IFREG)) return std::nullopt;
    std::lock_guard lock(m_mutex);
    if (m_files.contains(*resolved)) return resolved;
    const std::string parent = parent_of(*resolved);
    for (const auto& folder : m_folders) {
        // A direct child matches whatever the folder's recursion is.
        if (parent == folder.path) return resolved;
        if (folder.recursive == Recursive::Yes && is_below(*resolved, folder.path)) return resolved;
    }
    return std::nullopt;
}

bool AssetScope::empty() const {
    std::lock_guard lock(m_mutex);
    return m_folders.empty() && m_files.empty();
}

std::size_t AssetScope::grant_count() const {
    std::lock_guard lock(m_mutex);
    return m_folders.size() + m_files.size();
}

}  // namespace wrenfold::shell
