// The account registry file as a start finds it, beside two homes two hours old that it may or
// may not name: one holding an account's credentials and history and no marker, and one that a
// sign-in made and never committed. Whatever the file holds, the account's home keeps its
// credentials and history. A file the load takes is written back as it reads, and two registries
// loaded from it, as two processes hold them, keep each other's changes: one makes its first
// account active, then the other removes its last.

#include "profile_registry/profile_registry.h"

#include "fuzz_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using namespace wrenfold::profile_registry;

const std::string account_home = "codex-managed-" + std::string(32, 'a');
const std::string pending_home = "codex-managed-" + std::string(32, 'b');

[[nodiscard]] std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_private(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

void make_private_folder(const fs::path& path) {
    fs::create_directories(path);
    fs::permissions(path, fs::perms::owner_all);
}

void age_two_hours(const fs::path& path) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - 2 * 3600;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) std::abort();
}

[[nodiscard]] bool names(const RegistryFile& file, std::string_view account_id) {
    return std::any_of(file.profiles.begin(), file.profiles.end(),
                       [&](const ManagedCodexProfileRecord& record) { return record.account_id == account_id; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const fs::path root = wrenfold::fuzz::fuzz_folder().path() / "config";
    std::error_code ignored;
    fs::remove_all(root, ignored);
    make_private_folder(root / profiles_dir_name);
    const fs::path account = root / profiles_dir_name / account_home;
    const fs::path pending = root / profiles_dir_name / pending_home;
    make_private_folder(account / "sessions");
    write_private(account / "auth.json", "{\"tokens\":1}");
    write_private(account / "sessions" / "rollout.jsonl", "{}\n");
    make_private_folder(pending);
    write_private(pending / "auth.json", "{\"tokens\":2}");
    write_private(pending / ".vellumgate-sign-in-pending", "vellumgate-sign-in-pending-v1\n" + pending_home + "\n");
    for (const fs::path& home : {account, pending}) age_two_hours(home);
    write_private(root / registry_file_name, text);

    auto first = CodexProfileRegistry::load(root);
    // Only a change made through the registry may take an account's credentials or history.
    if (read_whole(account / "auth.json") != "{\"tokens\":1}" ||
        read_whole(account / "sessions" / "rollout.jsonl") != "{}\n") {
        std::abort();
    }
    if (!first) return 0;
    // The sign-in's home stays exactly when a record names it.
    if (fs::exists(pending) != names(first->file(), pending_home)) std::abort();

    const RegistryFile read = first->file();
    write_private(root / registry_file_name, render_registry_file(read));
    auto second = CodexProfileRegistry::load(root);
    if (!second || !(second->file() == read)) std::abort();
    if (read.profiles.size() < 2) return 0;

    const std::string active = read.profiles.front().account_id;
    const std::string removed = read.profiles.back().account_id;
    if (!first->set_active_account(active)) return 0;
    if (!second->remove_profile(removed)) std::abort();
    auto third = CodexProfileRegistry::load(root);
    if (!third || third->active_account_id() != active || names(third->file(), removed) ||
        third->profiles().size() != read.profiles.size() - 1) {
        std::abort();
    }
    if (read_whole(account / "sessions" / "rollout.jsonl") != "{}\n") std::abort();
    return 0;
}
