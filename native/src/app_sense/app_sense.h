#pragma once

// App experiences: the widget behaves one way for Codex ("codex") and another for every other
// application ("default"), unless the user bound the application in front to an experience. At
// most five bindings are kept, in "app-experiences.json" in the private folder "app-sense".

#include "app_sense/errors.h"
#include "common/poison_lock.h"
#include "common/private_store.h"
#include "common/result.h"
#include "platform/foreground.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::app_sense {

inline constexpr std::string_view store_file_name = "app-experiences.json";
inline constexpr std::size_t store_file_cap = 65'536;
inline constexpr std::size_t max_bindings = 5;
inline constexpr std::size_t max_app_key_bytes = 512;
inline constexpr std::size_t max_display_name_characters = 128;
inline constexpr std::string_view app_key_prefix = "macos:bundle:";
inline constexpr std::string_view codex_identifier = "com.openai.codex";

struct AppExperienceBinding {
    std::string app_key;
    std::string display_name;
    std::string experience_id;  // "codex" or "default"

    friend bool operator==(const AppExperienceBinding&, const AppExperienceBinding&) = default;
};

// The application in front, as the page sees it.
struct ActiveApp {
    std::string app_key;
    std::string display_name;
    bool is_codex = false;
    bool can_bind = false;

    friend bool operator==(const ActiveApp&, const ActiveApp&) = default;
};

struct ActiveExperienceDto {
    ActiveApp active_app;
    std::string experience_id;
    std::string source;  // "codex_built_in", "user_binding" or "fallback"

    friend bool operator==(const ActiveExperienceDto&, const ActiveExperienceDto&) = default;
};

[[nodiscard]] bool is_experience_id(std::string_view text);
// 1 to 512 bytes without a control character.
[[nodiscard]] bool valid_app_key(std::string_view key);
[[nodiscard]] Result<void, AppSenseError> validate_binding(const AppExperienceBinding& binding);

// The application in front, from the desktop's reading: `ForegroundUnavailable` when there is no
// desktop that can tell or nothing in front. The system's own application cannot be bound.
[[nodiscard]] Result<ActiveApp, AppSenseError> platform_active_app(platform::ForegroundApplications* foreground);

[[nodiscard]] std::string binding_json(const AppExperienceBinding& binding);
[[nodiscard]] std::string bindings_json(const std::vector<AppExperienceBinding>& bindings);
[[nodiscard]] std::string active_experience_json(const ActiveExperienceDto& active);

// The file's text: {"schemaVersion": 1, "bindings": [...]}, indented by two spaces.
[[nodiscard]] std::string store_document(const std::vector<AppExperienceBinding>& bindings);
// The bindings of a file's text, under the acceptance rules; `CorruptStore` otherwise.
[[nodiscard]] Result<std::vector<AppExperienceBinding>, AppSenseError> parse_store(std::string_view text);

// The managed state: the private store of the file and the bindings, which always equal what this process
// last read from the file or wrote to it. Other processes may change the file too, so a change
// takes the lock beside the file, reads the file again under it and applies itself to what it
// read. Changes apply one after another under its own lock; a change that an internal fault
// ended part way poisons it, and every later change is refused. Its commands run on the main
// thread.
class AppSenseState {
public:
    // Prepares the private folder, removes the temporaries that writers killed part way left in
    // it, and reads the bindings; any problem with the file stops the start, since bindings are
    // never repaired.
    [[nodiscard]] static Result<std::unique_ptr<AppSenseState>, AppSenseError> from_root(
        const std::filesystem::path& root);

    AppSenseState(const AppSenseState&) = delete;
    AppSenseState& operator=(const AppSenseState&) = delete;

    [[nodiscard]] std::filesystem::path store_path() const { return m_store.path(store_file_name); }

    [[nodiscard]] Result<ActiveExperienceDto, AppSenseError> resolve(platform::ForegroundApplications* foreground);
    [[nodiscard]] Result<std::vector<AppExperienceBinding>, AppSenseError> bindings();
    // Binds the application in front to the experience.
    [[nodiscard]] Result<AppExperienceBinding, AppSenseError> capture_binding(
        platform::ForegroundApplications* foreground, std::string_view experience_id);
    [[nodiscard]] Result<void, AppSenseError> remove_binding(std::string_view app_key);

private:
    AppSenseState(common::PrivateStore store, std::vector<AppExperienceBinding> bindings)
        : m_store(std::move(store)), m_bindings(std::move(bindings)) {}
    using Guard = common::PoisonGuard<std::vector<AppExperienceBinding>>;
    [[nodiscard]] Guard lock() { return Guard(m_mutex, &m_bindings); }

    common::PrivateStore m_store;
    common::PoisonableMutex m_mutex;  // guards m_bindings
    std::vector<AppExperienceBinding> m_bindings;
};

}  // namespace wrenfold::app_sense
