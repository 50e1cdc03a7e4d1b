/*
 * Builds a throwaway machine on disk for the hook bridge tests, then reads back or damages what an
 * install wrote there. receipt_marker and make_recoverable parse files the constructor does not
 * create, so an install has to come first.
 */
#include "machine.h"

#include <sys/stat.h>

namespace wrenfold::codex_hook_bridge {

namespace fs = std::filesystem;

Machine::Machine(bool with_codex_home) {
    tests::write_file(executable, "#!/bin/sh\n", 0755);
    fs::create_directories(home);
    if (with_codex_home) {
        fs::create_directories(codex_home);
        fs::permissions(codex_home, fs::perms::owner_all);
    }
}

void Machine::make_config_dir() const {
    fs::create_directories(config_dir);
    fs::permissions(config_dir, fs::perms::owner_all);
}

std::optional<std::string> Machine::contents(const fs::path& path) const {
    // The link itself is checked, so a dangling link counts as present and is read, not reported
    // as missing.
    if (!fs::exists(fs::symlink_status(path))) return std::nullopt;
    return tests::read_file(path);
}

nlohmann::json Machine::snapshot() const {
    nlohmann::json files = nlohmann::json::object();
    for (const auto& root : {codex_home, hooks_dir}) {
        if (!fs::exists(root)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            files[entry.path().string()] = entry.is_regular_file() ? tests::read_file(entry.path()) : "<dir>";
        }
    }
    return files;
}

std::string Machine::receipt_marker() const {
    return nlohmann::json::parse(tests::read_file(receipt)).at("marker").get<std::string>();
}

void Machine::make_drifted() const { fs::remove(receipt); }

void Machine::make_recoverable() const {
    auto config = nlohmann::json::parse(tests::read_file(hooks_json));
    // Event names stay with empty arrays, and groups of other tools are emptied along with the
    // owned ones.
    for (auto& [event, groups] : config["hooks"].items()) groups = nlohmann::json::array();
    tests::write_file(hooks_json, config.dump(2), 0600);
}

}  // namespace wrenfold::codex_hook_bridge
