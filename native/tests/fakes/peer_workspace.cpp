/*
 * Sets up and clears away a disposable Codex folder tree, tying the process-wide TMPDIR variable
 * to the lifetime of one object. The constructor empties the root, builds the folders and
 * redirects TMPDIR; the destructor reverses this, restoring the variable before deleting the
 * folder it pointed to.
 */
#include "fakes/peer_workspace.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace wrenfold::tests {

namespace fs = std::filesystem;

PeerCodexWorkspace::PeerCodexWorkspace(fs::path root)
    : m_root(std::move(root)), m_home(m_root / "home"), m_project(m_root / "project") {
    fs::remove_all(m_root);
    fs::create_directories(m_home);
    fs::create_directories(m_project);
    fs::create_directories(m_root / "tmp");
    // Resolving symbolic links needs an existing path, so this follows the creation of the folder.
    m_project = fs::canonical(m_project);
    // Copied into a string, since setenv may invalidate the pointer from getenv; an unset variable
    // stays nullopt and is unset again later.
    if (const char* previous = std::getenv("TMPDIR")) m_previous_tmpdir = previous;
    if (::setenv("TMPDIR", (m_root / "tmp").c_str(), 1) != 0) throw std::runtime_error("cannot set TMPDIR");
}

PeerCodexWorkspace::~PeerCodexWorkspace() {
    if (m_previous_tmpdir) {
        ::setenv("TMPDIR", m_previous_tmpdir->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(m_root, ignored);
}

void PeerCodexWorkspace::write_config(const LoopbackModel& model) const {
    // Top-level keys come before the provider's tables.
    std::ofstream config(m_home / "config.toml", std::ios::binary | std::ios::trunc);
    config << "approval_policy = \"untrusted\"\nsandbox_mode = \"workspace-write\"\n"
           << model.mock_provider_config() << "\n[projects.\"" << m_project.string()
           << "\"]\ntrust_level = \"trusted\"\n";
    if (!config.good()) throw std::runtime_error("cannot write " + (m_home / "config.toml").string());
}

}  // namespace wrenfold::tests
