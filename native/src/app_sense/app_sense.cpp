/*
 * Decides which experience belongs to the application in front and keeps the user's choices of it
 * in a small JSON file. AppSenseState::from_root opens the store and reads the file into memory,
 * and resolve and bindings then answer from that memory alone. capture_binding and remove_binding
 * take the in-process lock and then the store's lock, read the file again, change a copy, replace
 * the file and only then take the copy into memory. The same validation guards bindings captured
 * from the desktop and entries read from disk, so what one process writes another can load.
 */
#include "app_sense/app_sense.h"

#include "common/strict_json.h"
#include "common/utf8.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

namespace wrenfold::app_sense {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Writers flush the file and its folder while they hold the lock, which under several processes
// at once takes longer than the lock's default wait.
constexpr std::chrono::milliseconds store_lock_patience{5000};

// The system's own applications: the widget cannot be told to treat itself as another one.
constexpr std::string_view own_identifiers[] = {"com.wrenfold.desktop", "com.vellumgate.quarn"};

// Covers U+0000 to U+001F, and U+007F to U+009F. U+0085 is refused, while U+00A0, the no-break
// space, passes.
bool is_control(std::uint32_t value) { return value <= 0x1F || (value >= 0x7F && value <= 0x9F); }

// Looks at decoded characters because bytes would mislead: "À" is the bytes C3 80, and 0x80 taken
// alone would count as a control.
bool free_of_controls(const std::vector<common::CodePoint>& points) {
    return std::none_of(points.begin(), points.end(), [](const common::CodePoint& p) { return is_control(p.value); });
}

// The limit counts characters, not bytes. A name of nothing but white space is refused, yet blanks
// around a real name are accepted and stay in it.
bool valid_display_name(std::string_view name) {
    const auto points = common::decode_utf8(name);
    const auto trimmed = common::trim_white_space(name);
    return points && trimmed && !trimmed->empty() && points->size() <= max_display_name_characters &&
           free_of_controls(*points);
}

// The first `count` characters of a UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
    const auto points = common::decode_utf8(text);
    if (!points || points->size() <= count) return std::string(text);
    // The offset of the first character left out is the byte length of those kept, so no character
    // is split. For "aéb" and a count of 2 the offsets are 0, 1 and 3, and the cut at 3 keeps
    // "aé".
    return std::string(text.substr(0, (*points)[count].offset));
}

// An ordered_json keeps its members in the order given here, for the file and for the replies
// alike.
ordered_json binding_value(const AppExperienceBinding& binding) {
    return ordered_json{
        {"appKey", binding.app_key}, {"displayName", binding.display_name}, {"experienceId", binding.experience_id}};
}

// Names compare byte by byte, so "Zed" comes before "apple". Being stable, the sort leaves
// bindings with equal names in the order they had.
void sort_by_display_name(std::vector<AppExperienceBinding>& bindings) {
    std::stable_sort(bindings.begin(), bindings.end(),
                     [](const auto& left, const auto& right) { return left.display_name < right.display_name; });
}

// Earlier builds named their temporaries ".app-sense-<32 hex digits>.tmp", with no process.
constexpr std::string_view earlier_temporary_prefix = ".app-sense-";

AppSenseError store_error(common::PrivateFileError error) {
    switch (error) {
        case common::PrivateFileError::UnsafePath:
        case common::PrivateFileError::SizeOutOfRange: return AppSenseError::UnsafeStore;
        case common::PrivateFileError::UnsafePermissions:
        case common::PrivateFileError::Busy:
        case common::PrivateFileError::IoFailed: return AppSenseError::Persistence;
    }
    // Reached only by a value outside the enumerators. With no default in the switch, a compiler
    // can warn when an enumerator is added and not handled.
    return AppSenseError::Persistence;
}

// What a read makes of a file that may exist but cannot be looked at or read: the start has
// always taken it for none, while a change must not write over bindings it could not see.
enum class Unlooked { HoldsNothing, Fails };

// The bindings in the file; none when it is absent.
Result<std::vector<AppExperienceBinding>, AppSenseError> read_bindings(const common::PrivateStore& store,
                                                                       Unlooked unlooked) {
    const auto text = store.read(store_file_name, common::ReadRule{.cap = store_file_cap,
                                                                   .bits = common::FoundBits::Repair,
                                                                   .other_names = common::OtherNames::Allowed});
    if (!text) {
        // Only a failed read is forgiven at the start. An unsafe path, a size out of range, unsafe
        // permissions or a busy store are errors in both modes.
        if (text.error() == common::PrivateFileError::IoFailed && unlooked == Unlooked::HoldsNothing) {
            return std::vector<AppExperienceBinding>{};
        }
        return fail(store_error(text.error()));
    }
    // The outer result tells whether the read worked, the inner one whether there was a file. An
    // absent file is an empty list in both modes, which lets the first capture create it.
    if (!*text) return std::vector<AppExperienceBinding>{};
    return parse_store(**text);
}

// Replaces the file atomically with the bindings; `Persistence` (or `UnsafeStore` for a target
// that is not a regular file) when it cannot, and the file stays as it was.
Result<void, AppSenseError> write_bindings(const common::PrivateStore& store,
                                           const std::vector<AppExperienceBinding>& bindings) {
    const std::string document = store_document(bindings);
    // The same cap limits reading, so a larger document would be one that the next read refuses.
    // It is turned away before the existing file is touched.
    if (document.size() > store_file_cap) return fail(AppSenseError::Persistence);
    if (auto written = store.replace(store_file_name, document); !written) {
        return fail(written.error() == common::PrivateFileError::UnsafePath ? AppSenseError::UnsafeStore
                                                                            : AppSenseError::Persistence);
    }
    return {};
}

}  // namespace

bool is_experience_id(std::string_view text) { return text == "codex" || text == "default"; }

// The length is in bytes, unlike that of display names, and includes the prefix
// platform_active_app puts before the identifier.
bool valid_app_key(std::string_view key) {
    if (key.empty() || key.size() > max_app_key_bytes) return false;
    const auto points = common::decode_utf8(key);
    return points && free_of_controls(*points);
}

// capture_binding calls this before it writes and parse_store for each entry it reads. A rule made
// stricter here therefore turns a file holding an older binding that breaks it into CorruptStore.
Result<void, AppSenseError> validate_binding(const AppExperienceBinding& binding) {
    if (!valid_app_key(binding.app_key) || !is_experience_id(binding.experience_id) ||
        !valid_display_name(binding.display_name)) {
        return fail(AppSenseError::InvalidBinding);
    }
    return {};
}

// No provider, no application in front and an empty identifier all give the same error, so callers
// cannot tell them apart.
Result<ActiveApp, AppSenseError> platform_active_app(platform::ForegroundApplications* foreground) {
    if (foreground == nullptr) return fail(AppSenseError::ForegroundUnavailable);
    const auto front = foreground->frontmost();
    if (!front || front->identifier.empty()) return fail(AppSenseError::ForegroundUnavailable);
    const std::string& identifier = front->identifier;
    const auto trimmed = common::trim_white_space(front->localized_name);
    ActiveApp app;
    app.app_key = std::string(app_key_prefix) + identifier;
    // A blank name gives way to the identifier. A usable one is shortened to the limit but not
    // trimmed, while the identifier is taken whole and may later fail validation as a display
    // name.
    app.display_name = trimmed && !trimmed->empty()
                           ? first_characters(front->localized_name, max_display_name_characters)
                           : identifier;
    app.is_codex = identifier == codex_identifier;
    // Says nothing of Codex: for it can_bind may be true, which is why capture_binding tests
    // is_codex as well.
    app.can_bind = std::find(std::begin(own_identifiers), std::end(own_identifiers), identifier) ==
                   std::end(own_identifiers);
    return app;
}

// dump throws on text that is not UTF-8. Bindings that passed validate_binding cannot cause that,
// since both their key and their name were decoded there.
std::string binding_json(const AppExperienceBinding& binding) { return binding_value(binding).dump(); }

std::string bindings_json(const std::vector<AppExperienceBinding>& bindings) {
    // Made an array from the outset, so that no bindings give "[]" and not "null".
    ordered_json list = ordered_json::array();
    for (const auto& binding : bindings) list.push_back(binding_value(binding));
    return list.dump();
}

// Unlike the bindings, an active application has not been through validate_binding. The replace
// handler puts U+FFFD for any malformed bytes where the default would throw; the -1 keeps the text
// on one line.
std::string active_experience_json(const ActiveExperienceDto& active) {
    const ordered_json app{{"schemaVersion", 1},
                           {"appKey", active.active_app.app_key},
                           {"displayName", active.active_app.display_name},
                           {"isCodex", active.active_app.is_codex},
                           {"canBind", active.active_app.can_bind}};
    // The desktop's names were made UTF-8 when they were read.
    return ordered_json{{"activeApp", app}, {"experienceId", active.experience_id}, {"source", active.source}}.dump(
        -1, ' ', false, ordered_json::error_handler_t::replace);
}

// The version and member names must match what parse_store asks for. The indentation of 2 counts
// towards the cap in write_bindings.
std::string store_document(const std::vector<AppExperienceBinding>& bindings) {
    ordered_json list = ordered_json::array();
    for (const auto& binding : bindings) list.push_back(binding_value(binding));
    return ordered_json{{"schemaVersion", 1}, {"bindings", std::move(list)}}.dump(2);
}

// One bad entry refuses the whole file. Were it skipped, the next change would write the list back
// without it. Members not known here are ignored, and such a rewrite drops them.
Result<std::vector<AppExperienceBinding>, AppSenseError> parse_store(std::string_view text) {
    auto document = common::read_json<nlohmann::json>(
        text, common::JsonReadOptions{.max_depth = common::max_outside_json_depth});
    if (!document || !document->is_object()) return fail(AppSenseError::CorruptStore);
    const auto version = document->find("schemaVersion");
    const auto listed = document->find("bindings");
    // The number must be an integer: 1.0 and "1" are both refused. The test for a missing member
    // comes first because the end iterator must not be dereferenced.
    if (version == document->end() || !version->is_number_integer() || *version != 1) {
        return fail(AppSenseError::CorruptStore);
    }
    // A list of exactly max_bindings loads, matching capture_binding, which stops adding once that
    // many exist.
    if (listed == document->end() || !listed->is_array() || listed->size() > max_bindings) {
        return fail(AppSenseError::CorruptStore);
    }
    std::vector<AppExperienceBinding> bindings;
    std::set<std::string> keys;
    for (const auto& entry : *listed) {
        if (!entry.is_object()) return fail(AppSenseError::CorruptStore);
        const auto key = entry.find("appKey");
        const auto name = entry.find("displayName");
        const auto experience = entry.find("experienceId");
        if (key == entry.end() || !key->is_string() || name == entry.end() || !name->is_string() ||
            experience == entry.end() || !experience->is_string()) {
            return fail(AppSenseError::CorruptStore);
        }
        AppExperienceBinding binding{key->get<std::string>(), name->get<std::string>(), experience->get<std::string>()};
        // The key is recorded only for a valid binding, and insert reports false for one already
        // seen. Keys must be unique because resolve and capture_binding stop at the first match.
        if (!validate_binding(binding) || !keys.insert(binding.app_key).second)
            return fail(AppSenseError::CorruptStore);
        bindings.push_back(std::move(binding));
    }
    // The file's own order is kept; only a capture sorts the list.
    return bindings;
}

Result<std::unique_ptr<AppSenseState>, AppSenseError> AppSenseState::from_root(const fs::path& root) {
    common::StoreOptions options;
    options.folder = common::FolderSetup::Make;
    options.file_name = std::string(store_file_name);
    // Every writer holds the lock from creating its temporary to renaming it, so under the lock
    // none of them is between the two steps. A lock held too long only postpones the sweep.
    options.sweep_lock = common::SweepLock{std::string(store_file_name), store_lock_patience,
                                           common::HeldSweepLock::PostponesTheSweep};
    options.earlier_temporaries = {
        {common::EarlierTemporaries::Form::RandomToken, std::string(earlier_temporary_prefix)}};
    auto store = common::PrivateStore::open(root, std::move(options));
    if (!store) return fail(store_error(store.error()));
    // A file that cannot even be looked at holds no bindings at the start.
    auto bindings = read_bindings(*store, Unlooked::HoldsNothing);
    // A corrupt or unsafe file fails the creation, and manage_states then stops before the states
    // that come after this one.
    if (!bindings) return fail(bindings.error());
    return std::unique_ptr<AppSenseState>(new AppSenseState(std::move(*store), std::move(*bindings)));
}

// Works from memory, without reading the file. A binding written by another process shows up here
// only after this one has captured or removed something.
Result<ActiveExperienceDto, AppSenseError> AppSenseState::resolve(platform::ForegroundApplications* foreground) {
    auto app = platform_active_app(foreground);
    if (!app) return fail(app.error());
    // Answered before the lock and the list are consulted, so a binding for Codex found in the
    // file has no effect.
    if (app->is_codex) return ActiveExperienceDto{std::move(*app), "codex", "codex_built_in"};
    const Guard bindings = lock();
    if (bindings.poisoned()) return fail(AppSenseError::Persistence);
    for (const auto& binding : *bindings) {
        if (binding.app_key == app->app_key)
            return ActiveExperienceDto{std::move(*app), binding.experience_id, "user_binding"};
    }
    return ActiveExperienceDto{std::move(*app), "default", "fallback"};
}

// Hands out a copy, so the caller can use the list after the lock is released.
Result<std::vector<AppExperienceBinding>, AppSenseError> AppSenseState::bindings() {
    const Guard bindings = lock();
    if (bindings.poisoned()) return fail(AppSenseError::Persistence);
    return *bindings;
}

Result<AppExperienceBinding, AppSenseError> AppSenseState::capture_binding(platform::ForegroundApplications* foreground,
                                                                           std::string_view experience_id) {
    // The checks that need no lock come first, and the desktop is asked before locking, so a
    // refused request holds up nobody.
    if (!is_experience_id(experience_id)) return fail(AppSenseError::InvalidBinding);
    auto app = platform_active_app(foreground);
    if (!app) return fail(app.error());
    if (!app->can_bind || app->is_codex) return fail(AppSenseError::AppCannotBeAssigned);
    AppExperienceBinding binding{app->app_key, app->display_name, std::string(experience_id)};
    // Can still fail for an application that may be bound, for example when its identifier is too
    // long for a key or its name holds a control character.
    if (auto valid = validate_binding(binding); !valid) return fail(valid.error());

    // Held to the end, and taken before the store's lock here as in remove_binding. Reversing the
    // two in one method could leave two threads waiting for each other. While this thread waits
    // for the file, resolve and bindings wait too.
    const Guard bindings = lock();
    if (bindings.poisoned()) return fail(AppSenseError::Persistence);
    // The change is made to the file as it is now, under the lock of every process that writes
    // it: from what this process read earlier, it would write over another's bindings.
    auto store_lock = m_store.lock(store_file_name, store_lock_patience);
    if (!store_lock) return fail(AppSenseError::Persistence);
    auto current = read_bindings(m_store, Unlooked::Fails);
    if (!current) return fail(current.error());
    *bindings = *current;
    // Memory already equals the file at this point and the edits go to this list alone, so a full
    // list or a failed write leaves the two in agreement.
    std::vector<AppExperienceBinding> next = std::move(*current);
    const auto same = std::find_if(next.begin(), next.end(),
                                   [&](const auto& b) { return b.app_key == binding.app_key; });
    // Binding the same application again replaces its experience and its display name in place. It
    // adds no entry, so it works even when the list is full.
    if (same != next.end()) {
        *same = binding;
    } else if (next.size() >= max_bindings) {
        return fail(AppSenseError::BindingLimit);
    } else {
        next.push_back(binding);
    }
    // Needed after a replacement too, since the application's name may have changed since it was
    // last bound.
    sort_by_display_name(next);
    if (auto written = write_bindings(m_store, next); !written) return fail(written.error());
    *bindings = std::move(next);
    return binding;
}

// Follows the steps of capture_binding but works from a key alone, so the application need not be
// running.
Result<void, AppSenseError> AppSenseState::remove_binding(std::string_view app_key) {
    if (!valid_app_key(app_key)) return fail(AppSenseError::InvalidBinding);
    const Guard bindings = lock();
    if (bindings.poisoned()) return fail(AppSenseError::Persistence);
    auto store_lock = m_store.lock(store_file_name, store_lock_patience);
    if (!store_lock) return fail(AppSenseError::Persistence);
    auto current = read_bindings(m_store, Unlooked::Fails);
    if (!current) return fail(current.error());
    *bindings = *current;
    std::vector<AppExperienceBinding> next = std::move(*current);
    const auto removed = std::erase_if(next, [&](const auto& binding) { return binding.app_key == app_key; });
    // An unknown key is an error and nothing is written, though memory has by then taken in the
    // file's current bindings. The same happens when another process removed the binding first.
    if (removed == 0) return fail(AppSenseError::InvalidBinding);
    // The shortened list goes to memory only once the file has been replaced; after a failure the
    // binding is still present in both.
    if (auto written = write_bindings(m_store, next); !written) return fail(written.error());
    *bindings = std::move(next);
    return {};
}

}  // namespace wrenfold::app_sense
