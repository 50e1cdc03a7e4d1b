// wrenfold-invoke: runs the page's commands without a display, for tests and outside checks.
//
//   wrenfold-invoke [--window LABEL] COMMAND [ARGS_JSON]
//   wrenfold-invoke --lines
//   wrenfold-invoke codex-hook-relay …
//
// It builds the core's states the way the application's setup does, from the same environment
// (HOME, XDG_CONFIG_HOME, PATH), then sends each command through the access gate and the
// dispatcher exactly as a page call from window "main" of the application's own page would. There
// is no desktop: the shell's commands that need one are answered as names nothing serves.
// One command: prints its answer as one line of JSON and exits 0 on success, 1 when the command
// answered an error. --lines: reads {"cmd": …, "args": {…}, "window": "main"} objects, one a
// line, and prints {"ok": true, "value": …} or {"ok": false, "error": …} for each, in order, in
// one process, so state carries from one command to the next. A call from the control centre
// ("control-center") opens that window first. A binary reply is printed as {"bytes": Base64}.
// Usage errors exit 2.
//
// Hooks that configure_codex_hooks installs from here name this program as the relay, so it
// hands a first argument "codex-hook-relay" to the hook relay exactly as the application's entry
// does, before anything else is read or built. It queues no composer warm-up: a test counts what
// a fake Codex program was sent, and the warm-up's own child would be among it.

#include "app/context.h"
#include "app/setup.h"
#include "codex_app_server/connection.h"
#include "codex_hooks/relay_entry.h"
#include "command_dispatch/command_dispatch.h"
#include "common/json_text.h"
#include "common/strict_json.h"
#include "shell/access_control.h"
#include "shell/page_contract.h"
#include "shell/paths.h"
#include "tools/headless_app.h"
#include "widget_shell/widget_shell.h"
#include "workflow_service/workflow_service.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using namespace wrenfold;
using tools::HeadlessApp;

// Values keep their members' order, so the line is the same JSON as the page gets.
using ordered = nlohmann::ordered_json;

struct Answer {
    bool ok = false;
    ordered value;
};

// A lane or async command answers on its worker thread: the answer is put in the slot under the
// application's lock, and `run_until` reads the slot on the main thread under the same lock.
// Each reply is used by one thread at a time, the thread its call is on.
class HeadlessReply final : public shell::CommandReply {
public:
    HeadlessReply(HeadlessApp& app, std::optional<Answer>& slot) : m_app(app), m_slot(slot) {}
    ~HeadlessReply() override {
        if (!m_answered) finish(false, ordered("the command ended without an answer"));
    }
    void resolve_json(std::string text) override { finish(true, ordered::parse(text, nullptr, false)); }
    void resolve_bytes(std::string bytes) override { finish(true, ordered{{"bytes", base64(bytes)}}); }
    void reject(std::string text) override { finish(false, ordered::parse(text, nullptr, false)); }

private:
    static std::string base64(const std::string& bytes) {
        std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                            reinterpret_cast<const unsigned char*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
        out.resize(static_cast<std::size_t>(written));
        return out;
    }
    void finish(bool ok, ordered value) {
        if (m_answered) return;
        m_answered = true;
        {
            std::lock_guard lock(m_app.mutex());
            m_slot = Answer{ok, std::move(value)};
        }
        m_app.wake();
    }
    HeadlessApp& m_app;
    std::optional<Answer>& m_slot;
    bool m_answered = false;
};

class Runner {
public:
    explicit Runner(HeadlessApp& app) : m_app(app), m_dispatcher(command_dispatch::command_table()) {}

    // A page calls only from a window that is open, so a call from the control centre first
    // opens it, through the command by which the widget's page does.
    // `text`, when given, is the call's body exactly as it was written, so that what only the
    // text shows (a key given twice) reaches the command's readers.
    Answer call(const std::string& command, const json& args, const std::string& window,
                const std::optional<std::string>& text = std::nullopt) {
        if (window == widget_shell::control_center_label && m_app.window(window) == nullptr) {
            (void)send("open_control_center_window", json::object(), "main", std::nullopt);
        }
        return send(command, args, window, text);
    }

private:
    Answer send(const std::string& command, const json& args, const std::string& window,
                const std::optional<std::string>& text) {
        std::optional<Answer> slot;
        shell::CommandCall call;
        call.command = command;
        call.window_label = window;
        call.webview_label = window;
        call.origin = {shell::Origin::Kind::Local, "app://localhost/index.html"};
        call.body = text ? *text : common::reply_json_text(args);
        auto reply = std::make_unique<HeadlessReply>(m_app, slot);
        // The same order as a page call in the shell: the gate, then the dispatcher.
        const auto granted = shell::authorize_command(shell::default_access_table(), call);
        if (!granted) {
            reply->reject(common::reply_json_string(granted.error()));
        } else if (!m_dispatcher.serves(call.command)) {
            reply->reject(common::reply_json_string(shell::command_not_found(call.command)));
        } else {
            m_dispatcher.handle(m_app, std::move(call), std::move(reply));
        }
        reply.reset();
        m_app.run_until([&] { return slot.has_value(); });
        return std::move(*slot);
    }

    HeadlessApp& m_app;
    command_dispatch::Dispatcher m_dispatcher;
};

int usage(const std::string& why) {
    std::cerr << "wrenfold-invoke: " << why << "\n"
              << "usage: wrenfold-invoke [--window LABEL] COMMAND [ARGS_JSON]\n"
              << "       wrenfold-invoke --lines\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto code = codex_hooks::run_codex_hook_relay_from_process(
            std::span<char* const>(argv, static_cast<std::size_t>(argc)))) {
        std::_Exit(*code);
    }
    std::vector<std::string> arguments(argv + 1, argv + argc);
    bool lines = false;
    std::string window = "main";
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--lines") {
            lines = true;
        } else if (arguments[i] == "--window") {
            if (i + 1 == arguments.size()) return usage("--window needs a label");
            window = arguments[++i];
        } else if (arguments[i].starts_with("--")) {
            return usage("unknown option " + arguments[i]);
        } else {
            positional.push_back(arguments[i]);
        }
    }
    if (lines ? !positional.empty() : (positional.empty() || positional.size() > 2)) return usage("wrong arguments");
    json args = json::object();
    if (!lines && positional.size() == 2) {
        auto parsed = common::read_json<json>(positional[1], common::lenient_outside_options);
        if (!parsed || !parsed->is_object()) return usage("ARGS_JSON must be a JSON object");
        args = std::move(*parsed);
    }

    static const shell::PageTable no_page{nullptr, 0, nullptr, 0, 0, nullptr};
    auto context = app::build_context(no_page, nullptr);
    auto paths = shell::desktop_paths(context.product.identifier);
    HeadlessApp app(std::move(context), std::move(paths));
    if (auto error = app::setup(app, app::ComposerWarmUp::Skipped)) {
        std::cerr << "Failed to setup app: " << *error << "\n";
        return 101;
    }
    // Made after the application, so that the dispatcher and its command lane are gone before
    // the application's states are.
    Runner runner(app);

    if (!lines) {
        const Answer answer = runner.call(positional[0], args, window,
                                          positional.size() == 2 ? std::optional(positional[1]) : std::nullopt);
        std::cout << common::reply_json_text(answer.value) << std::endl;
        return answer.ok ? 0 : 1;
    }
    // Lines are read on a thread of their own, so that the main thread goes on running posted
    // work between lines as the application's loop does: a workflow run started by one line
    // carries out its actions while the runner waits for the next.
    std::deque<std::string> pending;
    bool input_ended = false;
    std::jthread reader([&app, &pending, &input_ended] {
        std::string read;
        while (std::getline(std::cin, read)) {
            std::lock_guard lock(app.mutex());
            pending.push_back(std::move(read));
            app.wake();
        }
        std::lock_guard lock(app.mutex());
        input_ended = true;
        app.wake();
    });
    for (;;) {
        app.run_until([&] { return !pending.empty() || input_ended; });
        std::string line;
        {
            std::lock_guard lock(app.mutex());
            if (pending.empty()) break;
            line = std::move(pending.front());
            pending.pop_front();
        }
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        const json request = common::read_json<json>(line, common::lenient_outside_options).value_or(json());
        ordered out;
        if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string() ||
            (request.contains("args") && !request["args"].is_object()) ||
            (request.contains("window") && !request["window"].is_string())) {
            out = {{"ok", false},
                   {"error", "each line must be {\"cmd\": string, \"args\": object, \"window\": string}"}};
        } else {
            const Answer answer = runner.call(request["cmd"].get<std::string>(), request.value("args", json::object()),
                                              request.value("window", std::string("main")));
            out = {{"ok", answer.ok}, {answer.ok ? "value" : "error", answer.value}};
        }
        std::cout << common::reply_json_text(out) << std::endl;
    }
    // A workflow run still under way is cut off with the process, as the application's end cuts
    // it off, so that the next process reads it as interrupted: the service's own end would stop
    // it and record it cancelled.
    if (const auto* workflows = app.states().find<workflow_service::DesktopWorkflowState>();
        workflows != nullptr && workflows->service().has_unfinished_runs()) {
        codex_app_server::end_all_app_server_children();
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}
