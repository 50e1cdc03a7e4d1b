// The composer's agent scan at its bounds, 128 definition files of 64 KiB over eight folders
// (seven of a repository from the working directory up to its root, and the Codex home's),
// against the TOML library alone reading and parsing the same files, in the same run. The scan
// runs under the follow-up state's mutex, so it must stay close to the parse it cannot avoid.
// The goal: within 2x of the parse. Prints the figures; never fails on them.

#include "codex_desktop_followup/codex_desktop_followup.h"
#include "bench_support.h"

#include <toml++/toml.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using wrenfold::bench::median_time;

constexpr int folders = 8;
constexpr int files_per_folder = 16;
constexpr std::size_t file_bytes = 65'536;

// A definition of exactly 64 KiB: its name and description, then comment lines.
void write_definition(const fs::path& path, const std::string& name) {
    std::string text = "name = \"" + name + "\"\ndescription = \"Reviews the change before it lands\"\n";
    const std::string comment = "# " + std::string(76, 'x') + "\n";
    while (text.size() + comment.size() <= file_bytes) text += comment;
    text += std::string(file_bytes - text.size() - 1, '#') + "\n";
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

int main() {
    const auto made = wrenfold::bench::private_folder("wrenfold-agent-bench");
    if (!made) return 1;
    const fs::path root = *made;
    const fs::path repository = root / "repo";
    fs::create_directories(repository / ".git");
    fs::path work = repository;
    std::vector<fs::path> agent_folders;
    for (int level = 0; level < folders - 1; ++level) {
        agent_folders.push_back(work / ".codex" / "agents");
        if (level + 1 < folders - 1) work /= "level" + std::to_string(level);
    }
    const fs::path codex_home = root / "codex-home";
    agent_folders.push_back(codex_home / "agents");
    std::vector<fs::path> files;
    for (std::size_t folder = 0; folder < agent_folders.size(); ++folder) {
        fs::create_directories(agent_folders[folder]);
        for (int file = 0; file < files_per_folder; ++file) {
            const std::string name = "agent-" + std::to_string(folder) + "-" + std::to_string(file);
            files.push_back(agent_folders[folder] / (name + ".toml"));
            write_definition(files.back(), name);
        }
    }
    fs::create_directories(work);

    std::size_t collected = 0;
    const double scan = median_time(
        21, [&] { collected = wrenfold::codex_desktop_followup::collect_agents(work, codex_home).size(); });
    std::size_t parsed = 0;
    const double parse = median_time(21, [&] {
        parsed = 0;
        for (const auto& file : files) {
            try {
                auto table = toml::parse_file(file.string());
                if (table.contains("name")) ++parsed;
            } catch (const toml::parse_error&) {}
        }
    });
    fs::remove_all(root);
    if (collected != files.size() || parsed != files.size()) {
        std::fprintf(stderr, "the scan found %zu and the parse %zu of %zu definitions\n", collected, parsed,
                     files.size());
        return 1;
    }
    std::printf("agent scan of %zu definitions of 64 KiB: %.0f us (median of 21)\n", files.size(), scan);
    std::printf("TOML parse of the same files:          %.0f us\n", parse);
    std::printf("scan / parse: %.2fx (goal: within 2x)\n", scan / parse);
    return 0;
}
