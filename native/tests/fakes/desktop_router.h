#pragma once

// The fake desktop router (fake-desktop-router) started for one test: on a home, with a script,
// and the frames it read afterwards.
//
//     tests::TempDir home("/tmp");
//     tests::DesktopRouter router(home.path(), {{"connections", {{{{"read", 1}}, ...}}}});
//     ... the code under test connects to home/ipc/ipc.sock ...
//     ASSERT_EQ(router.wait_for_exit(), 0);  // it has served every connection, so each was closed
//     router.record()  // {"1 {...}", "1 {...}", "2 {...}"}
//
// The script, the record and the ipc folder live in the home. The router is ended with its
// process group when the object goes.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/child_process.h"

namespace wrenfold::tests {

struct DesktopRouterOptions {
    std::optional<mode_t> dir_mode;
    std::optional<mode_t> socket_mode;
    std::optional<uid_t> run_as;

    [[nodiscard]] static DesktopRouterOptions folder_mode(mode_t mode) { return {mode, std::nullopt, std::nullopt}; }
    [[nodiscard]] static DesktopRouterOptions socket_file_mode(mode_t mode) {
        return {std::nullopt, mode, std::nullopt};
    }
    [[nodiscard]] static DesktopRouterOptions serving_as(uid_t user) { return {std::nullopt, std::nullopt, user}; }
};

class DesktopRouter {
public:
    // Starts the router and waits until it listens; throws (failing the test) when it does not.
    DesktopRouter(const std::filesystem::path& home, const nlohmann::json& script, DesktopRouterOptions options = {});
    ~DesktopRouter();
    DesktopRouter(const DesktopRouter&) = delete;
    DesktopRouter& operator=(const DesktopRouter&) = delete;

    // Waits until the router has exited and gives its exit status; nothing when it is still
    // running after `eventually`'s time or was ended by a signal. It exits once the last
    // connection of its script has been read to its end, so a call that leaves a connection open
    // keeps it running.
    [[nodiscard]] std::optional<int> wait_for_exit();
    // Whether it is still running, without waiting.
    [[nodiscard]] bool running();

    // The record: one line per frame read, "<connection> <body>", without the line feeds.
    [[nodiscard]] std::vector<std::string> record() const;
    // The bodies read on one connection (numbered from 1), parsed.
    [[nodiscard]] std::vector<nlohmann::json> frames(int connection) const;

private:
    std::filesystem::path m_record;
    common::ChildProcess m_process;
    std::optional<common::ChildExit> m_exit;
};

// The path of the built fake router.
[[nodiscard]] std::filesystem::path fake_desktop_router_program();

}  // namespace wrenfold::tests
