#pragma once

// What the registry tests share: registry texts built from parts, fixed ids and digests, ages
// set on disk, and file operations that fail where a test asks.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "profile_registry/profile_registry.h"
#include "support/clocks.h"
#include "support/temp_dir.h"

namespace wrenfold::profile_registry::tests {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

inline const std::string salt_hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A fixed moment for every load that looks at ages; whole seconds, so ages set on disk are exact.
inline const Clock::time_point test_now{std::chrono::seconds{1'700'000'000}};

// "codex-managed-" and 32 times `digit`.
inline std::string managed_id(char digit) { return "codex-managed-" + std::string(32, digit); }

inline std::string json_string(std::string_view text) { return "\"" + std::string(text) + "\""; }

inline ManagedCodexProfileRecord bound_record(char digit, std::string label = "Work", std::uint64_t generation = 7) {
    return ManagedCodexProfileRecord{
        .account_id = managed_id(digit),
        .label = std::move(label),
        .credential_generation = generation,
        .principal_fingerprint = std::string(64, digit),
    };
}

// One record's JSON, each value given as JSON text; `extra` is spliced in before the brace.
struct RecordJson {
    std::string account_id = json_string(managed_id('1'));
    std::string label = "\"Work\"";
    std::string generation = "7";
    std::optional<std::string> fingerprint = json_string(std::string(64, 'f'));  // none: key left out
    std::string extra;

    [[nodiscard]] std::string text() const {
        std::string out = "{\"accountId\": " + account_id + ", \"label\": " + label +
                          ", \"credentialGeneration\": " + generation;
        if (fingerprint) out += ", \"principalFingerprint\": " + *fingerprint;
        return out + extra + "}";
    }
};

// A whole registry file's JSON, each value given as JSON text.
struct RegistryJson {
    std::string version = "2";
    std::string salt = json_string(salt_hex);
    std::optional<std::string> active = "null";  // none: key left out
    std::vector<RecordJson> profiles;
    std::string extra;

    [[nodiscard]] std::string text() const {
        std::string out = "{\"schemaVersion\": " + version + ", \"principalSalt\": " + salt;
        if (active) out += ", \"activeAccountId\": " + *active;
        out += ", \"profiles\": [";
        for (std::size_t index = 0; index < profiles.size(); ++index) {
            if (index > 0) out += ", ";
            out += profiles[index].text();
        }
        return out + "]" + extra + "}";
    }
};

// `count` distinct records with ids "codex-managed-" and 32 times 1, 2, ….
inline std::vector<RecordJson> records(int count) {
    std::vector<RecordJson> out;
    for (int index = 0; index < count; ++index) {
        RecordJson record;
        record.account_id = json_string(managed_id(static_cast<char>("123456789"[index])));
        out.push_back(record);
    }
    return out;
}

inline fs::path main_file(const fs::path& root) { return root / registry_file_name; }
inline fs::path backup_file(const fs::path& root) { return root / (std::string(registry_file_name) + ".bak"); }
inline fs::path temporary_file(const fs::path& root) { return root / ("." + std::string(registry_file_name) + ".tmp"); }

inline mode_t mode_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) throw std::runtime_error("lstat " + path.string());
    return info.st_mode & 07777;
}

inline bool entry_exists(const fs::path& path) {
    std::error_code ignored;
    return fs::symlink_status(path, ignored).type() != fs::file_type::not_found;
}

// The marker a removal leaves in a home, byte for byte.
inline std::string marker_text(std::string_view account_id) {
    return "vellumgate-retained-history-v1\n" + std::string(account_id) + "\n";
}

// What a sign-in leaves in the home it made until the record is committed.
inline constexpr std::string_view pending_marker_name = ".vellumgate-sign-in-pending";
inline std::string pending_marker_text(std::string_view account_id) {
    return "vellumgate-sign-in-pending-v1\n" + std::string(account_id) + "\n";
}

// Sets the entry's modification time (of a link itself, not its target) to `age` before `now`.
inline void set_age(const fs::path& path, Clock::time_point now, std::chrono::seconds age) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>((now - age).time_since_epoch()).count();
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::runtime_error("utimensat " + path.string());
    }
}

// File operations that fail the calls a test names, and do the real thing otherwise. A failing
// write writes the first half of its bytes before it fails, as a full disk would.
class FailingFileOperations final : public FileOperations {
public:
    enum class Call { Write, SyncFile, Rename, SyncDirectory };

    // Fails every call of that kind on `path`: the file written or flushed, a rename's source,
    // or the directory flushed.
    void fail(Call call, fs::path path) { m_failing.push_back({call, std::move(path)}); }
    void heal() { m_failing.clear(); }

    [[nodiscard]] bool write_all(int fd, const fs::path& path, std::string_view bytes) const override {
        if (fails(Call::Write, path)) {
            (void)FileOperations::write_all(fd, path, bytes.substr(0, bytes.size() / 2));
            return false;
        }
        return FileOperations::write_all(fd, path, bytes);
    }
    [[nodiscard]] bool sync_file(int fd, const fs::path& path) const override {
        return !fails(Call::SyncFile, path) && FileOperations::sync_file(fd, path);
    }
    [[nodiscard]] bool rename(const fs::path& from, const fs::path& to) const override {
        return !fails(Call::Rename, from) && FileOperations::rename(from, to);
    }
    [[nodiscard]] bool sync_directory(const fs::path& directory) const override {
        return !fails(Call::SyncDirectory, directory) && FileOperations::sync_directory(directory);
    }

private:
    struct Failing {
        Call call;
        fs::path path;
    };

    [[nodiscard]] bool fails(Call call, const fs::path& path) const {
        for (const auto& failing : m_failing) {
            if (failing.call == call && failing.path == path) return true;
        }
        return false;
    }

    std::vector<Failing> m_failing;
};

// Loads the registry under `root` at `test_now` through `operations`, failing the test when it
// cannot be loaded.
inline CodexProfileRegistry load_or_fail(const fs::path& root,
                                         const FileOperations& operations = real_file_operations()) {
    const wrenfold::tests::ManualWallClock clock(test_now);
    auto loaded = CodexProfileRegistry::load(root, clock, operations);
    if (!loaded) throw std::runtime_error("load failed: " + std::string(debug_text(loaded.error())));
    return std::move(*loaded);
}

}  // namespace wrenfold::profile_registry::tests
