#pragma once

// The command runner's `--lines` mode held open as a conversation, for tests that drive the
// page's commands in one process and look at each answer before sending the next (polling a
// drain, say): one command line written, its one answer line read.

#include "common/child_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace wrenfold::tests {

class InvokeLines {
public:
    // Starts `runner --lines` with exactly `environment`.
    InvokeLines(const std::filesystem::path& runner, common::Environment environment) {
        common::ignore_sigpipe();
        common::ChildCommand command(runner, std::move(environment));
        command.add_argument("--lines");
        auto child = common::ChildProcess::start(command, common::ChildInput::Pipe);
        if (!child) {
            ADD_FAILURE() << "the runner did not start";
            return;
        }
        m_child.emplace(std::move(*child));
    }
    ~InvokeLines() { close(); }
    InvokeLines(const InvokeLines&) = delete;
    InvokeLines& operator=(const InvokeLines&) = delete;

    // The answer line {"ok", "value" or "error"} of one command from window "main"; null (and a
    // failure of the test) when the runner gives none within `timeout`.
    nlohmann::ordered_json call(std::string_view command, const nlohmann::ordered_json& args,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        if (!m_child) return nullptr;
        const nlohmann::ordered_json line{{"cmd", command}, {"args", args}};
        const std::string text = line.dump() + "\n";
        std::string_view rest = text;
        while (!rest.empty()) {
            const ssize_t written = ::write(m_child->input_fd(), rest.data(), rest.size());
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                ADD_FAILURE() << "the runner stopped reading";
                return nullptr;
            }
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
        auto answer = read_line(timeout);
        if (!answer) {
            ADD_FAILURE() << command << ": no answer within " << timeout.count() << " ms";
            return nullptr;
        }
        return nlohmann::ordered_json::parse(*answer);
    }

    // Ends the conversation as the runner's input ending does: it answers nothing more and exits.
    void close() {
        if (!m_child) return;
        (void)m_child->take_input();
        (void)read_line(std::chrono::seconds(30));
        m_child->end();
        m_child.reset();
    }

private:
    std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto end = m_buffer.find('\n'); end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd ready{m_child->output_fd(), POLLIN, 0};
            const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
            if (polled < 0 && errno == EINTR) continue;
            if (polled <= 0) return std::nullopt;
            char chunk[65536];
            const ssize_t count = ::read(m_child->output_fd(), chunk, sizeof chunk);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) return std::nullopt;
            m_buffer.append(chunk, static_cast<std::size_t>(count));
        }
    }

    std::optional<common::ChildProcess> m_child;
    std::string m_buffer;
};

}  // namespace wrenfold::tests
