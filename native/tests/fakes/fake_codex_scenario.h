#pragma once

// Helpers for tests that run the fake Codex program: installing it in a temporary HOME, writing
// its scenario and reading its log. The scenario's members and actions are described at the top
// of fake_codex.cpp; the builders below only spell the actions.

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wrenfold::tests::fake_codex {

using nlohmann::json;

// The variables the fake reads; the client passes all three through to its children.
inline constexpr const char* scenario_variable = "WRENFOLD_FAKE_CODEX_SCENARIO";
inline constexpr const char* log_variable = "WRENFOLD_FAKE_CODEX_LOG";
inline constexpr const char* version_variable = "WRENFOLD_FAKE_CODEX_VERSION";

// The built fake, when the test links `wrenfold_fake_codex`.
#ifdef WRENFOLD_FAKE_CODEX
inline constexpr const char* built_executable = WRENFOLD_FAKE_CODEX;
#endif

// Copies the fake to `home`/.local/bin/codex with mode 0755 (owned by the running user, no group
// or other write bit), the first place discovery looks. Returns the installed path.
inline std::filesystem::path install(const std::filesystem::path& home, const std::filesystem::path& executable
#ifdef WRENFOLD_FAKE_CODEX
                                                                        = built_executable
#endif
) {
    const auto target = home / ".local" / "bin" / "codex";
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(executable, target, std::filesystem::copy_options::overwrite_existing);
    if (::chmod(target.c_str(), 0755) != 0) {
        throw std::runtime_error("chmod " + target.string() + ": " + std::strerror(errno));
    }
    return target;
}

// The scenario file that an installed copy reads when WRENFOLD_FAKE_CODEX_SCENARIO is unset.
inline std::filesystem::path sidecar_scenario(const std::filesystem::path& installed) {
    return installed.string() + ".scenario.json";
}

inline void write_scenario(const std::filesystem::path& path, const json& scenario) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << scenario.dump(2) << '\n';
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Every record of the log, in order; a missing file is an empty log. A last line that is still
// being written is left out.
inline std::vector<json> read_log(const std::filesystem::path& path) {
    std::vector<json> records;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (in.eof()) break;
        records.push_back(json::parse(line));
    }
    return records;
}

// The lines the fake received, in order (texts that were not UTF-8 are given as their bytes).
inline std::vector<std::string> received_lines(const std::filesystem::path& log) {
    std::vector<std::string> lines;
    for (const json& record : read_log(log)) {
        if (record.contains("received")) lines.push_back(record["received"].get<std::string>());
        if (record.contains("received_hex")) {
            const auto hex = record["received_hex"].get<std::string>();
            std::string bytes;
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
                bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            }
            lines.push_back(bytes);
        }
    }
    return lines;
}

// The messages the fake has written, in order, each once all its bytes were written.
inline std::vector<std::string> sent_lines(const std::filesystem::path& log) {
    std::vector<std::string> lines;
    for (const json& record : read_log(log)) {
        if (record.contains("sent")) lines.push_back(record["sent"].get<std::string>());
    }
    return lines;
}

// Actions. A response entry is an action or a json::array() of them.
inline json result(json value) { return {{"result", std::move(value)}}; }
inline json error(json value) { return {{"error", std::move(value)}}; }
inline json default_answer() { return {{"answer", "default"}}; }
inline json send(json message) { return {{"send", std::move(message)}}; }
inline json notification(std::string method, json params) {
    return send({{"method", std::move(method)}, {"params", std::move(params)}});
}
inline json server_request(json id, std::string method, json params) {
    return send({{"id", std::move(id)}, {"method", std::move(method)}, {"params", std::move(params)}});
}
inline json raw(std::string text) { return {{"raw", std::move(text)}}; }
inline json raw_bytes(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        hex.push_back(digits[byte >> 4U]);
        hex.push_back(digits[byte & 0x0fU]);
    }
    return {{"raw_hex", hex}};
}
inline json raw_repeat(std::string text, std::size_t count) {
    return {{"raw_repeat", {{"text", std::move(text)}, {"count", count}}}};
}
inline json delay_ms(long long milliseconds) { return {{"delay_ms", milliseconds}}; }
// Holds the fake until the test makes the file.
inline json wait_for_file(const std::filesystem::path& path) { return {{"wait_for_file", path.string()}}; }
inline json exit_with(int status) { return {{"exit", status}}; }
inline json kill_self() { return {{"kill", true}}; }
inline json close_stdout() { return {{"close_stdout", true}}; }
// No answer at all.
inline json silence() { return json::array(); }

}  // namespace wrenfold::tests::fake_codex
