/*
 * Loops over write, dropping from the front of the view what the kernel has taken, until nothing
 * is left.
 */
#include "common/fd_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace wrenfold::common {

bool write_all(int fd, std::string_view bytes) noexcept {
    // An empty text succeeds without calling write.
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace wrenfold::common
