/*
 * Loops over getrandom until a caller's buffer is full, and builds hexadecimal tokens from a
 * buffer filled that way.
 */
#include "common/entropy.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "common/hex.h"

namespace wrenfold::common {

bool fill_random(std::span<std::uint8_t> bytes) noexcept {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // getrandom may return fewer bytes than asked for, so the next call starts after those
        // already filled.
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

std::optional<std::string> random_hex_token(std::size_t byte_count) {
    std::vector<std::uint8_t> bytes(byte_count);
    if (!fill_random(bytes)) return std::nullopt;
    return hex_text(bytes);
}

}  // namespace wrenfold::common
