#pragma once

// The backend's single entry point for the page's named commands: it recognises the name,
// decodes the arguments by key in the command's order, runs the owner's operation and answers
// the call exactly once.
//
// A row's body is `serve<&handler, "key"...>`: the handler is a typed function of the call, the
// states it needs and, last, its request record, a struct whose `read(common::CallArguments&,
// Request&)` reads its keys. The dispatcher looks the states up under the row's keys, in the
// order the handler takes them, then reads the request; the first that fails is the answer, and
// the handler runs only with all of them, so it never sees JSON.
//
// Where a command runs is a column of its row. Commands that touch windows run on the main
// thread. Commands that wait on a Codex child (up to seconds a request, several requests a
// command) or on a socket, and those that write the workflows' files, run on the command lane:
// one worker thread that the dispatcher owns, which runs them one at a time in the order the
// calls arrived, so that they neither freeze the windows nor overtake one another. The other
// blocking work runs on the shell's blocking pool.
// Replies may be given from any thread (the shell finishes the request on the main thread); an
// event from a lane or pool body is handed to the main thread with `AppHandle::post_to_main`,
// and such a body reads no window.

#include "command_dispatch/command_lane.h"
#include "common/call_arguments.h"
#include "common/result.h"
#include "shell/page_contract.h"
#include "shell/shell.h"
#include "shell/state_registry.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace wrenfold::command_dispatch {

// The failure of one argument: the text the page receives, ready to send.
using DecodeError = std::string;

// One call in the hands of its command: who made it and its answer slot. Its arguments reach
// the handler only as the request record the dispatcher read. A main-thread command uses it on
// the main thread, an async command on a blocking-pool thread and a lane command on the command
// lane; one thread at a time in every case.
class Invocation {
public:
    Invocation(shell::AppHandle& app, shell::CommandCall call, std::unique_ptr<shell::CommandReply> reply);

    [[nodiscard]] shell::AppHandle& app() { return m_app; }
    [[nodiscard]] const std::string& command() const { return m_call.command; }
    [[nodiscard]] const std::string& window_label() const { return m_call.window_label; }
    [[nodiscard]] const std::string& webview_label() const { return m_call.webview_label; }
    [[nodiscard]] const shell::Origin& origin() const { return m_call.origin; }

    // A refusal worded as the dispatcher's, for a value the handler needs and the request lacks:
    // "invalid args `{key}` for command `{command}`: {description}".
    [[nodiscard]] DecodeError invalid(std::string_view key, std::string_view description) const;
    // "state not managed for field `key` on command `…`; …".
    [[nodiscard]] DecodeError state_not_managed(std::string_view key) const;

    // The answer; the first one counts.
    void resolve(const nlohmann::ordered_json& value);
    // A reply its owner has already written as JSON text.
    void resolve_json_text(std::string json_text);
    void resolve_null();
    void resolve_bytes(std::string bytes);
    void reject_text(std::string_view text);
    void reject_json(const nlohmann::ordered_json& value);
    // A refusal already written as JSON text.
    void reject_json_text(std::string json_text);
    // Hands the answer over to work that answers later, such as a dialog waiting for the user;
    // nothing when the call was answered already.
    [[nodiscard]] std::unique_ptr<shell::CommandReply> take_reply() { return std::move(m_reply); }

private:
    friend struct Decoding;

    // The reader of the call's arguments, for the dispatcher alone.
    [[nodiscard]] common::CallArguments arguments() const;

    shell::AppHandle& m_app;
    shell::CommandCall m_call;
    std::unique_ptr<shell::CommandReply> m_reply;
};

// The key a row gives one state of its handler, for the refusal when the state is not there.
template <std::size_t N>
struct StateKey {
    char text[N]{};
    constexpr StateKey(const char (&key)[N]) { std::copy_n(key, N, text); }  // NOLINT: a literal converts
    [[nodiscard]] constexpr std::string_view view() const { return {text, N - 1}; }
};

// A request record: a struct whose keys its `read` takes from the call's arguments.
template <typename Request>
concept RequestRecord = requires(common::CallArguments& arguments, Request& request) {
    { read(arguments, request) } -> std::same_as<bool>;
};

// A value the call itself gives its handler, such as the calling window: a type whose
// `inject(Invocation&)` gives it, or the refusal of the call.
template <typename Parameter>
concept Injected = requires(Invocation& call) {
    { Parameter::inject(call) } -> std::same_as<Result<Parameter, DecodeError>>;
};

// The calling window, for a main-thread command that acts on it.
struct CallingWindow {
    shell::Window* window = nullptr;

    [[nodiscard]] static Result<CallingWindow, DecodeError> inject(Invocation& call);
};

// The one argument "request" of many commands: a record of the serving owner, read by the
// record reader from the value as sent (whatever its JSON type), with no key of the call given
// twice, since the owner's reader refuses a key it sees twice.
template <typename Record>
struct RequestArgument {
    Record request;
};
template <typename Record>
[[nodiscard]] bool read(common::CallArguments& arguments, RequestArgument<Record>& argument) {
    return arguments.record("request", argument.request, common::Repeats::Refused);
}

template <typename Handler>
struct HandlerParameters;
template <typename... Parameters>
struct HandlerParameters<void (*)(Invocation&, Parameters...)> {
    using Types = std::tuple<std::remove_cvref_t<Parameters>...>;
};

// Decodes a call for its handler; see `serve`.
struct Decoding {
    template <typename Parameters>
    static constexpr bool takes_request() {
        constexpr std::size_t count = std::tuple_size_v<Parameters>;
        if constexpr (count == 0) {
            return false;
        } else {
            return RequestRecord<std::tuple_element_t<count - 1, Parameters>>;
        }
    }

    // How many of the first `Count` parameters are states.
    template <typename Parameters, std::size_t Count>
    static constexpr std::size_t states_before() {
        return []<std::size_t... Index>(std::index_sequence<Index...>) {
            return (std::size_t{0} + ... + (Injected<std::tuple_element_t<Index, Parameters>> ? 0 : 1));
        }
        (std::make_index_sequence<Count>());
    }

    template <typename Parameter>
    using Slot = std::conditional_t<Injected<Parameter>, std::optional<Parameter>, Parameter*>;

    template <auto Handler, typename Parameters, bool TakesRequest, std::size_t... Index>
    static void run(Invocation& call, [[maybe_unused]] std::span<const std::string_view> keys,
                    std::index_sequence<Index...> /*injected*/) {
        [[maybe_unused]] std::tuple<Slot<std::tuple_element_t<Index, Parameters>>...> slots{};
        const bool given = ([&] {
            using Parameter = std::tuple_element_t<Index, Parameters>;
            auto& slot = std::get<Index>(slots);
            if constexpr (Injected<Parameter>) {
                auto injected = Parameter::inject(call);
                if (!injected) call.reject_text(injected.error());
                if (injected) slot = std::move(*injected);
            } else {
                slot = call.app().states().template find<Parameter>();
                if (slot == nullptr) call.reject_text(call.state_not_managed(keys[states_before<Parameters, Index>()]));
            }
            return static_cast<bool>(slot);
        }() && ...);
        if (!given) return;
        if constexpr (TakesRequest) {
            std::tuple_element_t<sizeof...(Index), Parameters> request{};
            common::CallArguments arguments = call.arguments();
            if (!read(arguments, request)) return call.reject_text(arguments.refusal());
            Handler(call, *std::get<Index>(slots)..., std::move(request));
        } else {
            Handler(call, *std::get<Index>(slots)...);
        }
    }
};

// The body of a row whose handler takes the call, then what the call itself gives it and its
// states, each state under the row's key in the same order, then optionally its request record.
// They are decoded in that order, and the first that fails answers the call.
template <auto Handler, StateKey... Keys>
void serve(Invocation& call) {
    using Parameters = typename HandlerParameters<decltype(Handler)>::Types;
    constexpr bool takes_request = Decoding::takes_request<Parameters>();
    constexpr std::size_t injected_count = std::tuple_size_v<Parameters> - (takes_request ? 1 : 0);
    static_assert(sizeof...(Keys) == Decoding::states_before<Parameters, injected_count>(),
                  "a row names one key for each state its handler takes");
    static constexpr std::array<std::string_view, sizeof...(Keys)> keys{Keys.view()...};
    Decoding::run<Handler, Parameters, takes_request>(call, keys, std::make_index_sequence<injected_count>());
}

enum class RunsOn {
    MainThread,  // in the shell's call, on the main thread
    Async,  // on the blocking pool, beside other async commands
    Lane,  // on the command lane, after every lane call that arrived before it
};

// One row of the command table: the page contract's name (or a shell command's), where it runs
// and its body, `serve` of its handler with the keys of the handler's states, which decodes the
// call in order and lets the handler answer. An async or lane command
// answers `job_failure` when its body ends, or throws, without answering: as a JSON string, or
// as the JSON value `job_failure_json` holds the text of when the row has one.
struct CommandSpec {
    std::string_view name;
    RunsOn runs_on;
    void (*run)(Invocation& call);
    std::string_view job_failure;
    std::string_view job_failure_json = {};
};

// Shortest and longest names of the page contract; any other name outside them is refused
// unread. The shell's own commands, named "plugin:<namespace>|<command>", stand outside the
// contract and are looked up by name alone.
inline constexpr std::size_t shortest_command = shell::shortest_page_command;
inline constexpr std::size_t longest_command = shell::longest_page_command;
inline constexpr std::string_view shell_command_prefix = "plugin:";

// Owns the command lane. It is destroyed before the states its lane commands use: see
// `CommandLane` for what becomes of the lane calls still waiting then.
class Dispatcher final : public shell::CommandHandler {
public:
    explicit Dispatcher(std::span<const CommandSpec> table) : m_table(table) {}

    [[nodiscard]] const CommandSpec* find(std::string_view command) const;
    [[nodiscard]] bool serves(std::string_view command) const override { return find(command) != nullptr; }
    void handle(shell::AppHandle& app, shell::CommandCall call, std::unique_ptr<shell::CommandReply> reply) override;
    void stop() override;

private:
    std::span<const CommandSpec> m_table;
    std::atomic<bool> m_stopped{false};
    CommandLane m_lane;
};

// The commands whose owners the application has, the shell's own among them; the rest of the
// page contract is answered "Command {cmd} not found".
[[nodiscard]] std::span<const CommandSpec> command_table();

}  // namespace wrenfold::command_dispatch
