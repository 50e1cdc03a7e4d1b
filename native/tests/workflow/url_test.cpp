// The URL parser, its serialization and the URL rule, judged against the URL class of the Node.js that builds the
// page, which follows the WHATWG URL Standard, over one table of inputs.

#include "common/child_process.h"
#include "workflow/url.h"
#include "workflow/validation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace wrenfold::workflow {
namespace {

using nlohmann::json;

const std::vector<std::string> inputs = {
    // The scheme, and what is stripped before it.
    "https://example.com",
    "HTTPS://EXAMPLE.COM/Path",
    "  https://a.com  ",
    "ht\ttps://a\n.com",
    "\x01https://a.com\x1f",
    "example.com",
    "1http://x",
    "h ttp://x",
    "://x",
    "",
    " ",
    "javascript:alert(1)",
    "file:///etc/passwd",
    "ftp://h",
    "ws://h:80/p",
    "data:text/plain,x",
    // The special authority.
    "http:example.com",
    "https:\\\\h\\p",
    "https:///x",
    "https://",
    "https://?",
    "https://#x",
    "https:///",
    "https://u:p@h:8080/p?q#f",
    "https://@h",
    "https://a@",
    "https://a@b@c",
    "https://h:",
    "https://h:x",
    "https://h:65535",
    "https://h:65536",
    "https://h:443",
    "http://h:0080",
    "https://h:1:2",
    // Domains.
    "https://exa%20mple.com",
    "https://%65xample.com",
    "https://a%41.com",
    "https://%zz.com",
    "https://%ff.com",
    "https://a<b",
    "https://a^b",
    "https://a|b",
    "https://a b",
    "https://a%00b",
    "https://a\x7f"
    "b",
    "https://a..b",
    "https://.",
    "https://a_b.com",
    "https://a%2Fb",
    // IPv4.
    "https://a.b.c.09",
    "https://1.2.3.4.5",
    "https://0x7f.1",
    "https://1.0x",
    "https://0x.0x.0",
    "https://4294967295",
    "https://4294967296",
    "https://0300.0250.1",
    "https://1.2.3.256",
    "https://256.1.1.1",
    "https://1.2.3.4.",
    "https://09.1",
    "https://1..2",
    "https://0x100000000",
    "https://08",
    // IPv6.
    "https://[::1]",
    "https://[1:2:3:4:5:6:7:8]",
    "https://[1:2:3:4:5:6:7:8:9]",
    "https://[::ffff:1.2.3.4]",
    "https://[1::]",
    "https://[0:0:0:0:0:0:0:0]",
    "https://[::1.2.3]",
    "https://[1:0:0:2:0:0:0:3]",
    "https://[1::2::3]",
    "https://[::1",
    "https://[g::]",
    "https://[::1]:8080",
    "https://[1:2:3:4:5:6:1.2.3.4]",
    "https://[1:2:3:4:5:6:7:1.2.3.4]",
    "https://[::01.2.3.4]",
    "https://[0:0:1:0:0:1:0:0]",
    "https://[ABCD::]",
    // Hosts that are not ASCII, and punycode.
    "https://b\u00fccher.de",
    "https://xn--bcher-kva.de",
    "https://XN--ZCA.de",
    "https://xn--a.com",
    "https://xn--/",
    "https://Fa\u00df.de",
    "https://\u200d.com",
    "https://\u24b6\u24b7.com",
    "https://a\uff0e"
    "b.com",
    "https://a\u3002"
    "b.com",
    "https://\uff0f"
    "a.com",
    "https://\u00fc..de",
    "https://\u00dc.DE",
    "https://u\u0308.de",
    "https://\ufffd.com",
    "https://a--b.\u00fc",
    // Paths of special URLs.
    "http://h/a b",
    "http://h/%2e/x",
    "http://h/a/../../b",
    "http://[::1]/\u00e9?x",
    "https://h/a\\b",
    // Credentials, queries and fragments, as they serialize.
    "https://a b@h/",
    "https://u:p:q@h",
    "https://u@v:w@h",
    "https://:p@h",
    "https://u:@h",
    "https://h?x",
    "https://h#x",
    "https://h/?",
    "https://h/#",
    "https://h/?a b'\"<>`{}#c d'\"<>`{}#",
    "https://h/?\u00e9#\x01\u00e9",
    "mailto:x?a b'#c",
    // Other schemes: the path up to the query or the fragment, or an authority.
    "mailto:someone@example.com",
    "mailto:",
    "mailto:  ",
    "mailto:%20",
    "mailto:a b",
    "mailto:\u3000",
    "mailto:x?y",
    "mailto:?to=x",
    "mailto:#x",
    "mailto://x",
    "mailto://x/",
    "mailto:/",
    "mailto://a b",
    "mailto://user@",
    "mailto://h:99999",
    "mailto:///x",
    "mailto://[::1]/p",
    "mailto:/a/./b/../c",
    "mailto:/.//x",
    "mailto:/..//x",
    "mailto:\x01x",
    "mailto:\x0b",
    "tel:+15551234567",
    "tel:",
    "tel:+1 ",
    "TEL:123",
    "tel:%2B1",
};

struct NodeUrl {
    bool ok = false;
    std::string protocol;
    std::string hostname;
    std::string pathname;
    std::string href;
};

// Node's reading of every input, in one run.
std::vector<NodeUrl> node_urls() {
    common::ChildCommand command("/usr/bin/env", common::current_environment());
    command.add_argument("node");
    command.add_argument("-e");
    command.add_argument(R"(
        const rows = JSON.parse(process.argv[1]).map((input) => {
            try {
                const url = new URL(input);
                return {ok: true, protocol: url.protocol, hostname: url.hostname, pathname: url.pathname, href: url.href};
            } catch {
                return {ok: false};
            }
        });
        process.stdout.write(JSON.stringify(rows));)");
    // Escaped, so that every input is ASCII on the command line.
    command.add_argument(json(inputs).dump(-1, ' ', true));
    auto run = common::run_captured(command, std::chrono::seconds(60), 4 * 1024 * 1024);
    if (!run || !run->exit.success()) {
        ADD_FAILURE() << "node did not run: " << (run ? run->output : "could not start it");
        return {};
    }
    std::vector<NodeUrl> urls;
    for (const auto& row : json::parse(run->output)) {
        urls.push_back(NodeUrl{row.at("ok").get<bool>(), row.value("protocol", ""), row.value("hostname", ""),
                               row.value("pathname", ""), row.value("href", "")});
    }
    return urls;
}

bool passes_the_rule(const std::string& url) {
    Workflow workflow{1, "w", "W", "s", {}};
    workflow.steps.push_back(WorkflowStep{"s", WorkflowStep::Action{WorkflowAction{WorkflowAction::OpenUrl{url}}}, {}});
    const auto checked = validate_workflow(workflow, ValidationLimits{});
    if (checked) return true;
    for (const auto& issue : checked.error()) {
        if (issue.code == "unsafe_url_scheme") return false;
    }
    return true;
}

// The rule as it reads Node's URL.
bool node_verdict(const NodeUrl& url) {
    if (!url.ok) return false;
    if (url.protocol == "http:" || url.protocol == "https:") return !url.hostname.empty();
    if (url.protocol == "mailto:" || url.protocol == "tel:") {
        // A space or a backslash stays as written in these targets, and the rule refuses both.
        return url.pathname.find_first_not_of(" \t\n\r\f\v") != std::string::npos &&
               url.pathname.find_first_of(" \\") == std::string::npos;
    }
    return false;
}

TEST(UrlParser, ReadsEveryInputAsNodeDoes) {
    const std::vector<NodeUrl> expected = node_urls();
    ASSERT_EQ(expected.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(json(inputs[i]).dump(-1, ' ', true));
        const auto parsed = parse_url(inputs[i]);
        ASSERT_EQ(parsed.has_value(), expected[i].ok);
        EXPECT_EQ(passes_the_rule(inputs[i]), node_verdict(expected[i]));
        if (!parsed) continue;
        EXPECT_EQ(parsed->scheme + ":", expected[i].protocol);
        // The file scheme is refused whatever follows it, and not parsed further.
        if (parsed->scheme == "file") continue;
        EXPECT_EQ(parsed->host.value_or(""), expected[i].hostname);
        EXPECT_EQ(parsed->path, expected[i].pathname);
        EXPECT_EQ(serialize_url(*parsed), expected[i].href);
        // A serialization reads back as itself.
        EXPECT_TRUE(is_written_as_serialized(expected[i].href, *parsed));
    }
}

TEST(UrlParser, KeepsThePortUnlessItIsTheSchemesOwn) {
    EXPECT_EQ(parse_url("https://h:8443")->port, 8443);
    EXPECT_EQ(parse_url("https://h:443")->port, std::nullopt);
    EXPECT_EQ(parse_url("http://h:0080")->port, std::nullopt);
    EXPECT_EQ(parse_url("mailto://h:25")->port, 25);
}

TEST(UrlParser, LibidnIsStricterThanTheStandardForSomeHostsThatAreNotAscii) {
    // IDNA2008's hyphen rules, and symbols it disallows: refused here, although the Standard
    // takes them.
    for (const char* input :
         {"https://-a.\u00fc", "https://ab--c.\u00fc", "https://\U0001F4A9.la", "https://xn--ls8h.la"}) {
        SCOPED_TRACE(input);
        EXPECT_FALSE(parse_url(input));
        EXPECT_FALSE(passes_the_rule(input));
    }
    // The same hyphens in an ASCII domain are taken as the Standard takes them.
    EXPECT_EQ(parse_url("https://-a.example")->host, "-a.example");
}

}  // namespace
}  // namespace wrenfold::workflow
