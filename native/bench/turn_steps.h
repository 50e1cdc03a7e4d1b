#pragma once

// Rollout lines for the benchmarks that list running tasks: the steps of a turn as Codex writes
// them, most of whose bytes are a command's output.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/rollout_records.h"

namespace wrenfold::bench {

// One step of a turn: the answer so far, a command, its output of 40 lines that each show
// `match` after a file name and a line number, and the tokens.
inline std::string turn_step(int step, std::string_view match) {
    namespace rollout = tests::rollout;
    using nlohmann::json;
    const std::string n = std::to_string(step);
    json call = {
        {"type", "function_call"},
        {"name", "exec_command"},
        {"arguments", json({{"cmd", "rg -n needle src/file" + n + ".cpp"}, {"workdir", "/work/project"}}).dump()},
        {"call_id", "call_" + n}};
    json tokens = {{"type", "token_count"},
                   {"info",
                    {{"total_token_usage", {{"input_tokens", 1000 + step}, {"output_tokens", 200 + step}}},
                     {"model_context_window", 258400}}}};
    std::string output;
    for (int line = 0; line < 40; ++line) {
        output += "src/file" + n + ".cpp:" + std::to_string(line) + ": ";
        output += match;
        output += "\n";
    }
    return rollout::rollout_text({rollout::assistant_message("Looking at file " + n + " for the needle."),
                                  rollout::record("response_item", std::move(call)), rollout::tool_output(output),
                                  rollout::event("token_count", std::move(tokens))});
}

}  // namespace wrenfold::bench
