// A stand-in desktop module: its entry answers with a value no real run ends with, so a test
// that calls it can tell the loader found this very symbol.

namespace wrenfold::shell {
struct ShellLaunch;
}

extern "C" __attribute__((visibility("default"))) int wrenfold_desktop_run(wrenfold::shell::ShellLaunch* /*launch*/) {
    return 42;
}
