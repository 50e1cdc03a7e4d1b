#pragma once

// Looking up the functions of a library loaded at run time with dlopen, for the layers that load
// a library only when their feature is first used, so that a process that never uses it (the
// hook relay above all) never maps it.

#include <dlfcn.h>

namespace wrenfold::common {

// Sets `function` to the library's symbol `name`; false when the library has none.
template <typename Function>
[[nodiscard]] bool bind_symbol(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

}  // namespace wrenfold::common
