#include "profile_registry/profile_registry.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/entropy.h"
#include "common/hex.h"
#include "common/private_files.h"
#include "domain/domain.h"
#include "profile_registry/detail.h"

namespace wrenfold::profile_registry {

namespace fs = std::filesystem;
using detail::Error;

namespace {

constexpr std::size_t salt_bytes = 32;
// A home that no record names was made by a sign-in that never committed it. One younger than
// this may belong to a sign-in still under way; an older one was left when the application ended
// during a sign-in.
constexpr std::chrono::seconds abandoned_home_age{1200};

fs::path sibling(const fs::path& root, std::string_view prefix, std::string_view suffix) {
    std::string name(prefix);
    name += registry_file_name;
    name += suffix;
    return root / name;
}

fs::path main_path(const fs::path& root) { return root / registry_file_name; }
fs::path backup_path(const fs::path& root) { return sibling(root, "", ".bak"); }
fs::path temporary_path(const fs::path& root) { return sibling(root, ".", ".tmp"); }

common::WallClock::time_point modification_time(const struct stat& info) {
    const auto since_epoch = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    return common::WallClock::time_point(
        std::chrono::duration_cast<common::WallClock::time_point::duration>(since_epoch));
}

// The path is a directory (looked at without following a link), or missing.
Result<bool, Error> directory_present(const fs::path& path) {
    auto seen = detail::look(path);
    if (!seen) {
        return fail(seen.error());
    }
    if (!*seen) {
        return false;
    }
    if (!S_ISDIR((*seen)->st_mode)) {
        return fail(Error::Unavailable);
    }
    return true;
}

Result<std::vector<std::string>, Error> list_names(const fs::path& directory) {
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) {
        return fail(Error::Unavailable);
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        names.emplace_back(entry->d_name);
        errno = 0;
    }
    const bool complete = errno == 0;
    ::closedir(listing);
    if (!complete) {
        return fail(Error::Unavailable);
    }
    return names;
}

// Deletes the homes that a sign-in made and never committed: those that no record names, that
// still carry the sign-in's marker and that have not changed for the abandoned age. A home that
// no record names but that carries no such marker holds an account that a lost or partly
// restored registry forgot; its credentials and history stay, and standard error says so. Any
// other name in the folder is never touched.
Result<void, Error> remove_abandoned_homes(const fs::path& root, const RegistryFile& file,
                                           common::WallClock::time_point now) {
    for (const fs::path& directory : {root, root / profiles_dir_name}) {
        auto present = directory_present(directory);
        if (!present) {
            return fail(present.error());
        }
        if (!*present) {
            return {};
        }
    }
    const fs::path profiles = root / profiles_dir_name;
    auto names = list_names(profiles);
    if (!names) {
        return fail(names.error());
    }
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) {
        const bool registered = std::any_of(
            file.profiles.begin(), file.profiles.end(),
            [&](const ManagedCodexProfileRecord& record) { return record.account_id == name; });
        if (registered || !detail::is_generated_managed_profile_leaf(name)) {
            continue;
        }
        const fs::path home = profiles / name;
        auto seen = detail::look(home);
        if (!seen) {
            return fail(seen.error());
        }
        if (!*seen || !S_ISDIR((*seen)->st_mode)) {
            continue;  // gone since the listing, or no home
        }
        auto retained = detail::home_marker_exists(home, name, detail::HomeMarker::RetainedHistory);
        if (!retained) {
            return fail(retained.error());
        }
        if (*retained) {
            continue;
        }
        auto pending = detail::home_marker_exists(home, name, detail::HomeMarker::SignInPending);
        if (!pending) {
            return fail(pending.error());
        }
        if (!*pending) {
            std::fprintf(stderr, "wrenfold: kept the Codex home %s: no stored account names it\n", home.c_str());
            continue;
        }
        const auto modified = modification_time(**seen);
        if (modified > now || now - modified < abandoned_home_age) {
            continue;
        }
        if (auto removed = detail::remove_owned_profile_home(home); !removed) {
            return removed;
        }
    }
    return {};
}

[[noreturn]] void invariant_broken(const char* what) {
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

}  // namespace

// ---- Loading ----

namespace {

// The registry's text: the main file, or the backup when only a write that stopped between its
// two renames left no main file; nothing when neither is there.
Result<std::optional<std::string>, Error> read_registry_text(const fs::path& root) {
    auto text = detail::read_optional_file(main_path(root), detail::max_registry_file_bytes);
    if (!text) {
        return fail(text.error());
    }
    // An invalid main file is an error even when a backup is there.
    if (!*text) {
        text = detail::read_optional_file(backup_path(root), detail::max_registry_file_bytes);
        if (!text) {
            return fail(text.error());
        }
    }
    return text;
}

// Writers in several processes take turns; one holds the lock for a few flushes of a small file.
constexpr std::chrono::milliseconds registry_lock_patience{5000};

}  // namespace

Result<CodexProfileRegistry, ProfileRegistryError> CodexProfileRegistry::load(fs::path root) {
    return load(std::move(root), common::real_wall_clock());
}

Result<CodexProfileRegistry, ProfileRegistryError> CodexProfileRegistry::load(fs::path root,
                                                                              const common::WallClock& clock) {
    return load(std::move(root), clock, real_file_operations());
}

Result<CodexProfileRegistry, ProfileRegistryError> CodexProfileRegistry::load(fs::path root,
                                                                              const common::WallClock& clock,
                                                                              const FileOperations& operations) {
    const auto now = clock.now();
    auto text = read_registry_text(root);
    if (!text) {
        return fail(text.error());
    }
    if (!*text) {
        std::array<std::uint8_t, salt_bytes> salt{};
        if (!common::fill_random(salt)) {
            return fail(Error::Unavailable);
        }
        RegistryFile file;
        file.principal_salt = common::hex_text(salt);
        // Without a registry file nothing tells which homes belong to stored profiles: after a
        // lost or moved file every managed account's home would look abandoned, and deleting
        // them would take its credentials and history. The clean-up runs only over a file read.
        return CodexProfileRegistry(std::move(root), std::move(file), operations);
    }
    auto file = detail::parse_registry_file(**text);
    if (!file) {
        return fail(file.error());
    }
    if (auto cleaned = remove_abandoned_homes(root, *file, now); !cleaned) {
        return fail(cleaned.error());
    }
    return CodexProfileRegistry(std::move(root), std::move(*file), operations);
}

fs::path CodexProfileRegistry::profile_home(const fs::path& root, std::string_view account_id) {
    return root / profiles_dir_name / account_id;
}

const ManagedCodexProfileRecord* CodexProfileRegistry::find(std::string_view account_id) const {
    const auto found = std::find_if(
        m_file.profiles.begin(), m_file.profiles.end(),
        [&](const ManagedCodexProfileRecord& record) { return record.account_id == account_id; });
    return found == m_file.profiles.end() ? nullptr : &*found;
}

// ---- Writing ----

Result<common::FileLock, ProfileRegistryError> CodexProfileRegistry::lock_and_reload() {
    if (!common::ensure_private_directory(m_root, common::MissingAncestors::Create)) {
        return fail(Error::Unavailable);
    }
    auto lock = common::FileLock::acquire(main_path(m_root), registry_lock_patience);
    if (!lock) {
        return fail(Error::Unavailable);
    }
    auto text = read_registry_text(m_root);
    if (!text) {
        return fail(text.error());
    }
    if (*text) {
        auto file = detail::parse_registry_file(**text);
        if (!file) {
            return fail(file.error());
        }
        m_file = std::move(*file);
    }
    return std::move(*lock);
}

Result<void, ProfileRegistryError> CodexProfileRegistry::persist() const {
    if (!common::ensure_private_directory(m_root, common::MissingAncestors::Create)) {
        return fail(Error::Unavailable);
    }
    const auto text = detail::try_render_registry_file(m_file);
    if (!text) {
        return fail(Error::InvalidRegistry);
    }
    const fs::path main = main_path(m_root);
    const fs::path backup = backup_path(m_root);
    const fs::path temporary = temporary_path(m_root);
    // A temporary left by a write that failed or died is never reused: it is deleted and the new
    // one is created exclusively.
    if (auto removed = detail::remove_if_present(temporary); !removed) {
        return removed;
    }
    if (auto written = detail::write_new_file(*m_operations, temporary, *text, detail::PartialFile::Keep); !written) {
        return written;
    }
    // From here until the second rename the previous content is in the backup, which a load
    // reads when the main file is missing, so a crash at any moment leaves a whole version.
    auto main_seen = detail::look(main);
    if (!main_seen) {
        return fail(main_seen.error());
    }
    if (*main_seen) {
        if (auto removed = detail::remove_if_present(backup); !removed) {
            return removed;
        }
        if (!m_operations->rename(main, backup)) {
            return fail(Error::Unavailable);
        }
    }
    if (!m_operations->rename(temporary, main)) {
        auto backup_seen = detail::look(backup);
        if (backup_seen && *backup_seen) {
            (void)m_operations->rename(backup, main);
        }
        return fail(Error::Unavailable);
    }
    // A backup left here is only stale; the next write deletes it before it makes a new one.
    (void)detail::remove_if_present(backup);
    // The new file is in place and every later read finds it, so the change has been made: only
    // whether it survives a power cut is in doubt. Reporting a failure would have the caller undo
    // in memory what the disk keeps, and after a restart the disk wins.
    if (!m_operations->sync_directory(m_root)) {
        std::fputs(
            "wrenfold: the account registry was changed, but its folder could not be flushed; the change "
            "may not survive a power cut\n",
            stderr);
    }
    return {};
}

// ---- Profiles ----

Result<PreparedProfile, ProfileRegistryError> CodexProfileRegistry::prepare_profile(std::string_view label) {
    const auto trimmed = detail::validate_label(label);
    if (!trimmed) {
        return fail(trimmed.error());
    }
    if (m_file.profiles.size() >= max_profiles) {
        return fail(Error::Unavailable);
    }
    std::array<std::uint8_t, detail::managed_id_random_bytes> id_bytes{};
    std::array<std::uint8_t, sizeof(std::uint64_t)> generation_bytes{};
    if (!common::fill_random(id_bytes) || !common::fill_random(generation_bytes)) {
        return fail(Error::Unavailable);
    }
    std::string account_id(detail::managed_id_prefix);
    account_id += common::hex_text(id_bytes);
    if (!domain::AccountId::create(account_id)) {
        return fail(Error::Unavailable);
    }
    std::uint64_t generation = 0;
    std::memcpy(&generation, generation_bytes.data(), generation_bytes.size());
    generation &= detail::generation_limit - 1;
    if (generation == 0) {
        generation = 1;
    }
    ManagedCodexProfileRecord record{
        .account_id = std::move(account_id),
        .label = std::string(*trimmed),
        .credential_generation = generation,
        .principal_fingerprint = std::nullopt,
    };
    // A folder made before a failure stays; the clean-up of a later load deletes an abandoned home.
    const fs::path home = profile_home(m_root, record.account_id);
    if (!common::ensure_private_directory(m_root, common::MissingAncestors::Create) ||
        !common::ensure_private_directory(m_root / profiles_dir_name)) {
        return fail(Error::Unavailable);
    }
    // Made by itself, so an existing folder of that name is never taken over.
    if (::mkdir(home.c_str(), 0700) != 0 || !common::restrict_directory_to_owner(home)) {
        return fail(Error::Unavailable);
    }
    // Until the record is committed, this marker is what lets the clean-up of a later load take
    // the home of a sign-in that never finished; a home without it is never taken.
    if (auto marked = detail::create_home_marker(*m_operations, home, record.account_id,
                                                 detail::HomeMarker::SignInPending);
        !marked) {
        (void)detail::remove_owned_profile_home(home);
        return fail(marked.error());
    }
    auto spec = spec_for(record);
    return PreparedProfile{std::move(record), std::move(spec)};
}

Result<void, ProfileRegistryError> CodexProfileRegistry::commit_profile(ManagedCodexProfileRecord record) {
    if (auto valid = detail::validate_record(record); !valid) {
        return valid;
    }
    auto lock = lock_and_reload();
    if (!lock) {
        return fail(lock.error());
    }
    if (m_file.profiles.size() >= max_profiles) {
        return fail(Error::Unavailable);
    }
    if (find(record.account_id) != nullptr) {
        return fail(Error::DuplicateProfile);
    }
    // The sign-in's marker goes before the record is written: a home that neither a record nor
    // the marker claims is kept for good, while one with both could be taken by a later load
    // once a lost registry no longer names it.
    if (detail::is_generated_managed_profile_leaf(record.account_id)) {
        if (auto unmarked = detail::remove_home_marker(*m_operations, profile_home(m_root, record.account_id),
                                                       detail::HomeMarker::SignInPending);
            !unmarked) {
            return unmarked;
        }
    }
    RegistryFile previous = m_file;
    m_file.profiles.push_back(std::move(record));
    // std::string compares as unsigned bytes.
    std::sort(m_file.profiles.begin(), m_file.profiles.end(),
              [](const ManagedCodexProfileRecord& left, const ManagedCodexProfileRecord& right) {
                  return left.account_id < right.account_id;
              });
    if (auto written = persist(); !written) {
        m_file = std::move(previous);
        return written;
    }
    return {};
}

Result<void, ProfileRegistryError> CodexProfileRegistry::discard_prepared_profile(std::string_view account_id) {
    // Only a generated id names a home; any other text could name a path outside the folder.
    if (find(account_id) != nullptr || !detail::is_generated_managed_profile_leaf(account_id)) {
        return fail(Error::InvalidRegistry);
    }
    return detail::remove_owned_profile_home(profile_home(m_root, account_id));
}

Result<void, ProfileRegistryError> CodexProfileRegistry::rollback_committed_profile(std::string_view account_id) {
    auto lock = lock_and_reload();
    if (!lock) {
        return fail(lock.error());
    }
    if (m_file.active_account_id == account_id || find(account_id) == nullptr) {
        return fail(Error::InvalidRegistry);
    }
    RegistryFile previous = m_file;
    std::erase_if(m_file.profiles,
                  [&](const ManagedCodexProfileRecord& record) { return record.account_id == account_id; });
    if (auto written = persist(); !written) {
        m_file = std::move(previous);
        return written;
    }
    // The record stays removed even when its home cannot be deleted: the file no longer names it.
    return detail::remove_owned_profile_home(profile_home(m_root, account_id));
}

Result<void, ProfileRegistryError> CodexProfileRegistry::remove_profile(std::string_view account_id) {
    auto lock = lock_and_reload();
    if (!lock) {
        return fail(lock.error());
    }
    if (find(account_id) == nullptr) {
        return fail(Error::InvalidRegistry);
    }
    const fs::path home = profile_home(m_root, account_id);
    auto home_present = directory_present(home);
    if (!home_present) {
        return fail(home_present.error());
    }
    std::optional<AuthFileBackup> backup;
    if (*home_present) {
        auto read = detail::back_up_auth_file(home);
        if (!read) {
            return fail(read.error());
        }
        backup = std::move(*read);
        // The marker goes in before the credentials come out, so the clean-up of a later load
        // never takes the history of a home whose record is gone.
        auto retained = detail::home_marker_exists(home, account_id, detail::HomeMarker::RetainedHistory);
        if (!retained) {
            return fail(retained.error());
        }
        if (!*retained) {
            if (auto marked = detail::create_home_marker(*m_operations, home, account_id,
                                                         detail::HomeMarker::RetainedHistory);
                !marked) {
                return marked;
            }
        }
        if (backup) {
            if (::unlink((home / detail::auth_file_name).c_str()) != 0) {
                return fail(Error::Unavailable);
            }
            if (!m_operations->sync_directory(home)) {
                if (auto restored = detail::restore_owned_profile_auth(*m_operations, home, *backup); !restored) {
                    return restored;
                }
                return fail(Error::Unavailable);
            }
        }
    }
    RegistryFile previous = m_file;
    std::erase_if(m_file.profiles,
                  [&](const ManagedCodexProfileRecord& record) { return record.account_id == account_id; });
    if (m_file.active_account_id == account_id) {
        m_file.active_account_id.reset();
    }
    if (auto written = persist(); !written) {
        m_file = std::move(previous);
        if (backup) {
            if (auto restored = detail::restore_owned_profile_auth(*m_operations, home, *backup); !restored) {
                return restored;
            }
        }
        return written;
    }
    return {};
}

Result<void, ProfileRegistryError> CodexProfileRegistry::set_active_account(std::optional<std::string> account_id) {
    auto lock = lock_and_reload();
    if (!lock) {
        return fail(lock.error());
    }
    if (account_id && find(*account_id) == nullptr) {
        return fail(Error::InvalidRegistry);
    }
    RegistryFile previous = m_file;
    m_file.active_account_id = std::move(account_id);
    if (auto written = persist(); !written) {
        m_file = std::move(previous);
        return written;
    }
    return {};
}

codex_protocol::CodexProfileSpec CodexProfileRegistry::spec_for(const ManagedCodexProfileRecord& record) const {
    auto account_id = domain::AccountId::create(record.account_id);
    auto generation = domain::CredentialGeneration::create(record.credential_generation);
    if (!account_id || !generation) {
        // Every record of the registry or prepared by it passed the record check.
        invariant_broken("a managed profile record must pass the record check before its spec is made");
    }
    const fs::path home = profile_home(m_root, record.account_id);
    codex_protocol::PrincipalBinding binding{
        .salt = detail::decode_digest(m_file.principal_salt),
        .principal_fingerprint = std::nullopt,
    };
    if (record.principal_fingerprint) {
        binding.principal_fingerprint = detail::decode_digest(*record.principal_fingerprint);
    }
    return codex_protocol::CodexProfileSpec{
        .account_id = std::move(*account_id),
        .label = record.label,
        .codex_home = home,
        // Start-up discovery puts the system Codex home here.
        .sqlite_home = home,
        .mode = domain::ProviderMode::CodexManaged,
        .credential_generation = *generation,
        .force_file_credentials_store = true,
        .principal_binding = std::move(binding),
    };
}

}  // namespace wrenfold::profile_registry
