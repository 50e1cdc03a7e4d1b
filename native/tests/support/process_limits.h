#pragma once

// Changes to this process's own limits that a test makes and undoes when it ends.

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <stdexcept>

namespace wrenfold::tests {

// Restores the umask a test changed.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : m_previous(::umask(mask)) {}
    ~UmaskGuard() { ::umask(m_previous); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

private:
    mode_t m_previous;
};

// Caps the size of files this process may write, so that a write fails partway as on a full
// disk; the signal the kernel sends for it is ignored while the cap holds.
class FileSizeCap {
public:
    explicit FileSizeCap(rlim_t bytes) {
        if (::getrlimit(RLIMIT_FSIZE, &m_previous) != 0) throw std::runtime_error("getrlimit");
        m_signal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit capped = m_previous;
        capped.rlim_cur = bytes;
        if (::setrlimit(RLIMIT_FSIZE, &capped) != 0) throw std::runtime_error("setrlimit");
    }
    ~FileSizeCap() {
        ::setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_signal);
    }
    FileSizeCap(const FileSizeCap&) = delete;
    FileSizeCap& operator=(const FileSizeCap&) = delete;

private:
    rlimit m_previous{};
    void (*m_signal)(int) = SIG_DFL;
};

}  // namespace wrenfold::tests
