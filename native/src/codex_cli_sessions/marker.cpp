#include "codex_cli_sessions/marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "codex_cli_sessions/registry.h"
#include "common/private_files.h"

namespace wrenfold::codex_cli_sessions {

namespace fs = std::filesystem;

namespace {

constexpr mode_t marker_mode = 0600;

Result<void, CodexCliSessionError> unavailable() { return fail(CodexCliSessionError::RegistryUnavailable); }

// Absent, present and valid, or a failure.
Result<bool, CodexCliSessionError> marker_present(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return false;
        }
        return fail(CodexCliSessionError::RegistryUnavailable);
    }
    if (auto valid = validate_reconciliation_marker(path); !valid) {
        return fail(valid.error());
    }
    return true;
}

Result<void, CodexCliSessionError> create_pending_marker(const fs::path& pending) {
    // Exactly 0600, and a half-written pending marker is removed again: it would make every later
    // state read fail, so that neither a write nor a clear could ever succeed again.
    if (!common::write_new_private_file(pending, reconciliation_marker_content)) {
        return unavailable();
    }
    return {};
}

Result<void, CodexCliSessionError> move_pending_into_place(const fs::path& pending, const fs::path& marker,
                                                           const fs::path& root) {
    if (::rename(pending.c_str(), marker.c_str()) != 0) {
        return unavailable();
    }
    if (auto valid = validate_reconciliation_marker(marker); !valid) {
        return valid;
    }
    return sync_private_root(root);
}

Result<void, CodexCliSessionError> delete_marker_file(const fs::path& path, const fs::path& root) {
    // Looked at again: only a valid marker file is ever deleted.
    if (auto valid = validate_reconciliation_marker(path); !valid) {
        return valid;
    }
    if (::unlink(path.c_str()) != 0) {
        return unavailable();
    }
    return sync_private_root(root);
}

}  // namespace

Result<ReconciliationMarkerState, CodexCliSessionError> reconciliation_marker_state(const fs::path& root) {
    if (root.empty()) {
        return fail(CodexCliSessionError::RegistryUnavailable);
    }
    const auto marker = marker_present(root / reconciliation_marker_name);
    if (!marker) {
        return fail(marker.error());
    }
    const auto pending = marker_present(root / pending_reconciliation_marker_name);
    if (!pending) {
        return fail(pending.error());
    }
    if (*marker && *pending) {
        // Which of the two is the truth cannot be told.
        return fail(CodexCliSessionError::RegistryUnavailable);
    }
    if (*marker) {
        return ReconciliationMarkerState::Present;
    }
    return *pending ? ReconciliationMarkerState::PendingOnly : ReconciliationMarkerState::Absent;
}

Result<void, CodexCliSessionError> validate_reconciliation_marker(const fs::path& path) {
    struct stat looked {};
    if (path.empty() || ::lstat(path.c_str(), &looked) != 0) {
        return unavailable();
    }
    if (!S_ISREG(looked.st_mode) || (looked.st_mode & 07777) != marker_mode || looked.st_uid != ::geteuid() ||
        static_cast<std::uint64_t>(looked.st_size) != reconciliation_marker_content.size()) {
        return unavailable();
    }
    // Without following a link, and without stalling on a FIFO swapped in after the look; the
    // identity check catches either swap.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return unavailable();
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != looked.st_dev || opened.st_ino != looked.st_ino) {
        ::close(fd);
        return unavailable();
    }
    // One byte more than the content, so that a file grown since the look is noticed.
    std::string content(reconciliation_marker_content.size() + 1, '\0');
    std::size_t total = 0;
    while (total < content.size()) {
        const ssize_t got = ::read(fd, content.data() + total, content.size() - total);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            ::close(fd);
            return unavailable();
        }
        if (got == 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
    }
    ::close(fd);
    content.resize(total);
    if (content != reconciliation_marker_content) {
        return unavailable();
    }
    return {};
}

Result<void, CodexCliSessionError> write_reconciliation_marker(const fs::path& root) {
    const auto state = reconciliation_marker_state(root);
    if (!state) {
        return fail(state.error());
    }
    const fs::path marker = root / reconciliation_marker_name;
    const fs::path pending = root / pending_reconciliation_marker_name;
    switch (*state) {
        case ReconciliationMarkerState::Absent:
            // Written under the pending name first, so that the marker itself is never seen
            // half-written after a crash.
            if (auto created = create_pending_marker(pending); !created) {
                return created;
            }
            if (auto valid = validate_reconciliation_marker(pending); !valid) {
                return valid;
            }
            return move_pending_into_place(pending, marker, root);
        case ReconciliationMarkerState::PendingOnly:
            // An earlier write stopped after its pending file was complete.
            return move_pending_into_place(pending, marker, root);
        case ReconciliationMarkerState::Present: return {};
    }
    return unavailable();
}

Result<void, CodexCliSessionError> clear_reconciliation_marker(const fs::path& root) {
    const auto state = reconciliation_marker_state(root);
    if (!state) {
        return fail(state.error());
    }
    switch (*state) {
        case ReconciliationMarkerState::Absent: return {};
        case ReconciliationMarkerState::PendingOnly:
            return delete_marker_file(root / pending_reconciliation_marker_name, root);
        case ReconciliationMarkerState::Present: return delete_marker_file(root / reconciliation_marker_name, root);
    }
    return unavailable();
}

}  // namespace wrenfold::codex_cli_sessions
