// A workflow URL action's text, checked by the workflow's validation and carried out by the
// desktop executor over the headless application, which records what reaches the opener: a text
// that validation refuses opens nothing, and one it takes opens its own serialization, which
// differs from the text only in the ASCII case of the scheme and the host and the "/" of an
// empty http(s) path, holds no control, space or backslash where a reader could split or reread
// it, and is itself taken and opened unchanged.

#include "tools/headless_app.h"
#include "workflow/url.h"
#include "workflow/validation.h"
#include "workflow/workflow.h"
#include "workflow_service/desktop_executor.h"

#include "fuzz_folder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

using namespace wrenfold;
using workflow::WorkflowAction;

[[nodiscard]] bool url_is_taken(const std::string& text) {
    const workflow::Workflow checked{
        1,
        "w",
        "W",
        "leaf",
        {workflow::WorkflowStep{"leaf", workflow::WorkflowStep::Action{WorkflowAction{WorkflowAction::OpenUrl{text}}},
                                workflow::ExecutionPolicy{}}}};
    return static_cast<bool>(workflow::validate_workflow(checked, workflow::ValidationLimits{}));
}

// What the executor handed the opener for `text`, as the headless application recorded it;
// none when the action failed. The run's thread waits while this one drains the posted work.
class Opener {
public:
    Opener() : m_record(fuzz::fuzz_folder().path() / "opened") {
        ::setenv(tools::opened_urls_variable, m_record.c_str(), 1);
    }

    [[nodiscard]] std::optional<std::string> open(const std::string& text) {
        std::filesystem::remove(m_record);
        std::optional<bool> done;
        std::thread run([&] {
            workflow::ExecutionContext context(std::map<std::string, std::string>{},
                                               std::make_shared<workflow::CancellationNode>());
            const bool opened = static_cast<bool>(
                m_executor.execute(WorkflowAction{WorkflowAction::OpenUrl{text}}, context));
            std::lock_guard lock(m_app.mutex());
            done = opened;
            m_app.wake();
        });
        m_app.run_until([&] { return done.has_value(); });
        run.join();
        if (!*done) return std::nullopt;
        std::ifstream in(m_record, std::ios::binary);
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // One line, as the headless application writes each URL.
        if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
        line.pop_back();
        return line;
    }

private:
    static shell::AppContext empty_context() {
        shell::AppContext context;
        context.windows.clear();
        return context;
    }

    std::filesystem::path m_record;
    tools::HeadlessApp m_app{empty_context()};
    workflow_service::DesktopWorkflowActionExecutor m_executor{
        m_app, [](shell::AppHandle&) { return std::optional<std::string>("no control centre here"); }};
};

[[nodiscard]] char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

// Whether `opened` is `text` but for ASCII case in its first `case_free` bytes and one "/"
// inserted after them.
[[nodiscard]] bool same_but_case_and_slash(std::string_view text, std::string_view opened, std::size_t case_free) {
    std::size_t t = 0;
    std::size_t o = 0;
    bool slash_inserted = false;
    while (t < text.size() || o < opened.size()) {
        if (t < text.size() && o < opened.size() &&
            (text[t] == opened[o] || (o < case_free && lower(text[t]) == lower(opened[o])))) {
            ++t;
            ++o;
        } else if (!slash_inserted && o >= case_free && o < opened.size() && opened[o] == '/') {
            slash_inserted = true;
            ++o;
        } else {
            return false;
        }
    }
    return true;
}

// The bytes that a desktop opener or the program it starts could take apart, or read as
// something other than the URL the check saw.
[[nodiscard]] bool holds_splitting_byte(std::string_view opened, const workflow::ParsedUrl& url) {
    for (const char c : opened) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return true;
    }
    // A special scheme reads a backslash as a slash up to its query; elsewhere it is a plain byte.
    if (url.scheme != "http" && url.scheme != "https") return false;
    return opened.substr(0, opened.find_first_of("?#")).find('\\') != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Opener opener;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool taken = url_is_taken(text);
    const auto opened = opener.open(text);
    // Validation and the executor take the same texts, but for the limit on the length of every
    // text of a workflow, which only validation applies: the executor runs validated workflows.
    if (size <= workflow::ValidationLimits{}.max_text_bytes && taken != opened.has_value()) std::abort();
    if (!opened) return 0;
    if (workflow::url_to_open(text) != opened) std::abort();

    const auto url = workflow::parse_url(*opened);
    if (!url || workflow::serialize_url(*url) != *opened) std::abort();
    if (holds_splitting_byte(*opened, *url)) std::abort();
    std::size_t case_free = url->scheme.size();
    if (url->host) {
        case_free += 3;  // "://"
        if (!url->username.empty() || !url->password.empty()) {
            case_free += url->username.size() + (url->password.empty() ? 0 : 1 + url->password.size()) + 1;
        }
        case_free += url->host->size();
    }
    if (!same_but_case_and_slash(text, *opened, case_free)) std::abort();
    // What is opened is itself taken and opened unchanged.
    if (!url_is_taken(*opened) || workflow::url_to_open(*opened) != opened) std::abort();
    return 0;
}
