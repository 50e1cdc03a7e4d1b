#pragma once

// Runs part of a test as a user to whom file permission bits apply. CI runs the tests as root,
// which no permission bit stops, so a test of a refusal forks a child that gives up root for
// "nobody" and works in a folder of its own that it made as that user.

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace wrenfold::tests {

inline constexpr uid_t nobody_id = 65534;

// The child's exit code from `body`, or -1 when it did not exit normally. As root the child
// becomes nobody first (exit 90 when it cannot); otherwise it stays the user running the test.
template <typename Body>
int run_as_nobody(Body body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(nobody_id) != 0 || ::setuid(nobody_id) != 0)) {
            ::_exit(90);
        }
        ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The same, with a fresh private folder of the child's own for the body, removed after it.
template <typename Body>
int run_unprivileged(Body body) {
    return run_as_nobody([&body] {
        std::string pattern = (std::filesystem::temp_directory_path() / "wrenfold-nobody-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return 91;
        const int code = body(std::filesystem::path(pattern));
        // Folders the body closed are opened again, so that everything can be removed.
        std::error_code ignored;
        for (auto entry = std::filesystem::recursive_directory_iterator(
                 pattern, std::filesystem::directory_options::skip_permission_denied, ignored);
             entry != std::filesystem::recursive_directory_iterator(); entry.increment(ignored)) {
            if (entry->is_directory(ignored) && !entry->is_symlink(ignored)) {
                std::filesystem::permissions(entry->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ignored);
            }
        }
        std::filesystem::remove_all(pattern, ignored);
        return code;
    });
}

}  // namespace wrenfold::tests
