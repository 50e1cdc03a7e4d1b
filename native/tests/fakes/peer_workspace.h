#pragma once

// A folder of a test's own in which the real Codex program runs a turn against the loopback model:
// a Codex home, a project folder that the home trusts, and a temporary folder that stands as
// TMPDIR while the object lives. Codex will not make the helper its sandbox runs under the
// temporary folder, and a build tree (a clean clone, say) may lie there; a temporary folder of
// the test's own keeps the Codex home out of it.

#include <filesystem>
#include <optional>
#include <string>

#include "fakes/loopback_model.h"

namespace wrenfold::tests {

class PeerCodexWorkspace {
public:
    // Makes `root` afresh with its folders and points TMPDIR into it; throws when it cannot,
    // failing the calling test.
    explicit PeerCodexWorkspace(std::filesystem::path root);
    // Puts TMPDIR back and removes the folder with everything in it.
    ~PeerCodexWorkspace();
    PeerCodexWorkspace(const PeerCodexWorkspace&) = delete;
    PeerCodexWorkspace& operator=(const PeerCodexWorkspace&) = delete;

    [[nodiscard]] const std::filesystem::path& root() const noexcept { return m_root; }
    [[nodiscard]] const std::filesystem::path& home() const noexcept { return m_home; }
    // Canonical, as Codex reports it.
    [[nodiscard]] const std::filesystem::path& project() const noexcept { return m_project; }

    // Writes the home's "config.toml": Codex asks the user before any command that is not known to
    // be safe, sandboxes commands to the project, takes its model from `model`, and trusts the
    // project up front, as it would otherwise record that trust itself on the first thread.
    void write_config(const LoopbackModel& model) const;

private:
    std::filesystem::path m_root;
    std::filesystem::path m_home;
    std::filesystem::path m_project;
    std::optional<std::string> m_previous_tmpdir;
};

}  // namespace wrenfold::tests
