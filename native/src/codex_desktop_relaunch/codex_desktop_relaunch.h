#pragma once

// Moves the Codex desktop app to other homes. The app reads its homes only when it starts, so it
// is asked to quit (never forced) and opened again as a new instance whose environment names the
// homes. The module keeps no state; the caller decides what a failure means for its account
// switch and whether to recover.

#include "platform/desktop_app.h"

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string_view>

namespace wrenfold::codex_desktop_relaunch {

// How a relaunch ended; the numbers are the kinds' values.
enum class CodexDesktopRelaunchResult : int {
    // A home or the account's "auth.json" failed its checks, or a home is not UTF-8.
    HomeUnverified = 0,
    // No application is registered for the bundle identifier.
    AppNotFound = 1,
    // A running instance refused to quit.
    QuitDeclined = 2,
    // An instance still ran 10 seconds after the quit requests.
    QuitTimedOut = 3,
    // The open failed, or the app did not show up as running in time.
    ReopenFailed = 4,
    // This platform cannot relaunch; no controller answers it today.
    Unsupported = 5,
    Relaunched = 6,
};

[[nodiscard]] std::string_view debug_text(CodexDesktopRelaunchResult result);
std::ostream& operator<<(std::ostream& out, CodexDesktopRelaunchResult result);

// How long each of the three waits lasts at most, and how often it looks.
inline constexpr std::chrono::seconds relaunch_wait_limit{10};
inline constexpr std::chrono::milliseconds relaunch_poll_interval{50};

// Relaunches the app on `codex_home` (the new account's Codex home, which must hold its
// "auth.json") and `sqlite_home` (the home of the state database and of the app's IPC socket).
// With no application for the bundle identifier it answers `AppNotFound` at once: the home checks
// guard only what the app would be handed. Otherwise, in order: the codex home must be a
// directory itself (not a symbolic link), its "auth.json" a regular file itself whose canonical
// parent is the canonical home, and the sqlite home a directory itself; every running instance
// is asked to quit (the first refusal ends it, those asked before stay asked); the app is opened
// as a new, activated instance that is kept from the recent items, with this process's
// environment and CODEX_HOME and CODEX_SQLITE_HOME set to the canonical homes; then it must show
// up as running. Each wait ends after 10 seconds. Blocks the calling thread for up to about 30
// seconds; every wait goes through `clock`.
[[nodiscard]] CodexDesktopRelaunchResult relaunch_codex_desktop(const std::filesystem::path& codex_home,
                                                                const std::filesystem::path& sqlite_home,
                                                                platform::DesktopAppController& controller,
                                                                platform::DesktopAppClock& clock);

// The same on this desktop's controller and the real clock.
[[nodiscard]] CodexDesktopRelaunchResult relaunch_codex_desktop(const std::filesystem::path& codex_home,
                                                                const std::filesystem::path& sqlite_home);

}  // namespace wrenfold::codex_desktop_relaunch
