#include "app/desktop_module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wrenfold::app {

std::string desktop_module_path(const std::string& executable) {
    const auto slash = executable.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : executable.substr(0, slash);
    return folder + "/" + desktop_module_name;
}

Result<shell::DesktopEntry, std::string> load_desktop_module(const std::string& module_path,
                                                             const std::string& executable) {
    struct stat owner {};
    if (stat(executable.c_str(), &owner) != 0)
        return fail("cannot inspect " + executable + ": " + std::strerror(errno));

    // The checks and the load use one open file, so the file cannot be swapped between them.
    const int fd = open(module_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail("cannot open " + module_path + ": " + std::strerror(errno));
    struct stat info {};
    std::string refusal;
    if (fstat(fd, &info) != 0) {
        refusal = std::string("cannot inspect it: ") + std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        refusal = "it is not a regular file";
    } else if (info.st_uid != 0 && info.st_uid != owner.st_uid) {
        refusal = "it is owned neither by root nor by the executable's owner";
    } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        refusal = "it is writable by its group or by others";
    }
    if (!refusal.empty()) {
        close(fd);
        return fail("refusing the desktop module " + module_path + ": " + refusal);
    }

    // The loader knows a module by the name it was opened under, so the descriptor stays open
    // with the module: a later load cannot get the same number, and with it the earlier module.
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
    void* handle = dlopen(by_descriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        close(fd);
        return fail("cannot load " + module_path + ": " + dlerror());
    }
    // The module stays loaded for the life of the process: the shell's threads run its code.
    void* symbol = dlsym(handle, shell::desktop_entry_symbol);
    if (symbol == nullptr) return fail(module_path + " has no entry point " + shell::desktop_entry_symbol);
    return reinterpret_cast<shell::DesktopEntry>(symbol);
}

}  // namespace wrenfold::app
