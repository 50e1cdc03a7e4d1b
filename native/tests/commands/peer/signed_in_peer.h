#pragma once

// The provider runtime's tests against the real Codex program: a private root under the peer
// tests' folder with a HOME and a configuration folder, the loopback model standing in for the
// usage service, and homes signed in to addresses of their own without the network.

#include "fakes/loopback_model.h"
#include "fakes/signed_in_home.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace wrenfold::tests {

class SignedInPeerTest : public testing::Test {
protected:
    // `name` sets the root apart from the other tests' (with the process id).
    explicit SignedInPeerTest(std::string_view name)
        : m_root(std::filesystem::path(WRENFOLD_PEER_CODEX_HOME) /
                 (std::string(name) + "-" + std::to_string(::getpid()))) {}

    void SetUp() override {
        std::filesystem::remove_all(m_root);
        std::filesystem::create_directories(m_home);
        if (const char* home = std::getenv("HOME")) m_saved_home = home;
        ::setenv("HOME", m_home.c_str(), 1);
        ::unsetenv("CODEX_HOME");
        auto model = LoopbackModel::start({});
        ASSERT_TRUE(model) << model.error();
        m_model = std::move(*model);
    }
    void TearDown() override {
        if (!m_saved_home.empty()) ::setenv("HOME", m_saved_home.c_str(), 1);
        m_model.reset();
        std::filesystem::remove_all(m_root);
    }

    void sign_in(const std::filesystem::path& codex_home, const std::string& email) const {
        auto written = write_signed_in_home(codex_home, email, m_model->chatgpt_base_url());
        ASSERT_TRUE(written) << written.error();
    }

    std::filesystem::path m_root;
    std::filesystem::path m_home = m_root / "home";
    std::filesystem::path m_config = m_root / "config";
    std::string m_saved_home;
    std::unique_ptr<LoopbackModel> m_model;
};

}  // namespace wrenfold::tests
