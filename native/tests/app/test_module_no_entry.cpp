// A shared object that loads but does not export the desktop module's entry point.

extern "C" __attribute__((visibility("default"))) int wrenfold_desktop_start(void* /*launch*/) { return 42; }
