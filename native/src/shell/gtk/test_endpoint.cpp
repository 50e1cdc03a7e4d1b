/*
 * Runs a local HTTP server through which a test can load the page, send commands, follow events
 * and drive the windows. Starting it draws a token, listens on a free port and writes both to a
 * file, in that order. Each request then passes the host check and, for some paths, the token
 * check before it is sorted by path and method. Commands and scripts are answered later, so their
 * messages are paused and referenced until the result is there. Open event streams are kept in a
 * list that broadcasts walk and that loses an entry when its message finishes.
 */
#include "shell/gtk/test_endpoint.h"

#include "shell/gtk/desktop.h"

#include "common/entropy.h"
#include "common/strict_json.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace wrenfold::shell::gtk {
namespace {

using nlohmann::json;

// Writes to a neighbouring file and renames it over the target, so a test waiting for the file
// finds either no new file or a whole one, never half of the JSON.
bool write_private(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    // Mode 0600 applies from the moment the file is created, and O_NOFOLLOW makes the open fail if
    // the temporary name is a symbolic link.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // A short write counts as a failure, and the sync comes before the rename so that the new name
    // does not stand for data still unwritten.
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    close(fd);
    return written && rename(temporary.c_str(), path.c_str()) == 0;
}

// The body is copied, so callers may pass a string that ends with their scope. Headers set on the
// message earlier stay.
void respond(SoupServerMessage* message, int status, const std::string& content_type, const std::string& body) {
    soup_server_message_set_status(message, static_cast<guint>(status), nullptr);
    soup_server_message_set_response(message, content_type.c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
}

// A missing key, a missing query and an empty value all give an empty string, which callers take
// as "not given".
std::string query_value(GHashTable* query, const char* key) {
    if (query == nullptr) return {};
    const auto* value = static_cast<const char*>(g_hash_table_lookup(query, key));
    return value != nullptr ? value : "";
}

}  // namespace

std::unique_ptr<TestEndpoint> TestEndpoint::start_if_requested(DesktopApp& app) {
    const char* file = std::getenv("WRENFOLD_TEST_ENDPOINT_FILE");
    if (file == nullptr || file[0] == '\0') return nullptr;
    // 128 bits: no other local process can guess it within the life of a test run.
    auto token = common::random_hex_token(16);
    if (!token) {
        std::fprintf(stderr, "wrenfold: the test endpoint cannot start: the kernel's random source gave no token\n");
        return nullptr;
    }
    // From here on an early return also cleans up, since the destructor disconnects and releases
    // the server. The constructor is private, which rules out `make_unique`.
    std::unique_ptr<TestEndpoint> endpoint(new TestEndpoint(app));
    endpoint->m_token = std::move(*token);
    endpoint->m_server = soup_server_new(nullptr, nullptr);
    GError* error = nullptr;
    // Port 0 lets the system choose a free port, so several runs can go side by side; the number
    // is read back from the server's own addresses below.
    if (!soup_server_listen_local(endpoint->m_server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
        std::fprintf(stderr, "wrenfold: the test endpoint cannot listen: %s\n", error->message);
        g_clear_error(&error);
        return nullptr;
    }
    GSList* uris = soup_server_get_uris(endpoint->m_server);
    const int port = uris != nullptr ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    endpoint->m_host = "127.0.0.1:" + std::to_string(port);
    // A null path makes this the handler for every path. It keeps a bare pointer to the endpoint,
    // which stays valid when the unique pointer is moved to the caller.
    soup_server_add_handler(endpoint->m_server, nullptr, &on_request, endpoint.get(), nullptr);
    const json info{{"url", "http://" + endpoint->m_host}, {"token", endpoint->m_token}, {"pid", getpid()}};
    // Comes last: whoever finds the file can connect at once. If it cannot be written, nobody
    // could learn the token, so the server is given up.
    if (!write_private(file, info.dump())) {
        std::fprintf(stderr, "wrenfold: cannot write the test endpoint file %s\n", file);
        return nullptr;
    }
    return endpoint;
}

TestEndpoint::~TestEndpoint() {
    if (m_server != nullptr) {
        // Stops listening and closes the connections before the reference goes.
        soup_server_disconnect(m_server);
        g_object_unref(m_server);
    }
}

void TestEndpoint::on_request(SoupServer*, SoupServerMessage* message, const char* path, GHashTable* query,
                              gpointer self) {
    static_cast<TestEndpoint*>(self)->handle(message, path, query);
}

void TestEndpoint::handle(SoupServerMessage* message, const std::string& path, GHashTable* query) {
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
    const char* host = soup_message_headers_get_one(headers, "Host");
    // A page of another site could reach a loopback port through DNS rebinding; it cannot make
    // its requests name this host and port.
    if (host == nullptr || m_host != host) {
        respond(message, 421, "text/plain", "wrong host");
        return;
    }
    const std::string method = soup_server_message_get_method(message);
    const char* header_token = soup_message_headers_get_one(headers, "X-Ipc-Token");
    // The query form serves callers that cannot set headers, such as a browser's EventSource.
    const bool authorised = (header_token != nullptr && m_token == header_token) ||
                            query_value(query, "token") == m_token;

    // These three groups act on the application or read its events, so they need the token. Page
    // files are answered without it, as the links inside a page do not carry one.
    if (path.starts_with("/__ipc/") || path == "/__events" || path.starts_with("/__test/control/")) {
        if (!authorised) {
            respond(message, 401, "text/plain", "missing or wrong token");
            return;
        }
    }
    SoupMessageBody* request_body = soup_server_message_get_request_body(message);
    // Joins the body's chunks into one block, which is copied and released at once. An empty body
    // may have no data pointer, hence the fallback.
    GBytes* flattened = soup_message_body_flatten(request_body);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(flattened, &size));
    const std::string body(data != nullptr ? data : "", size);
    g_bytes_unref(flattened);

    if (path.starts_with("/__ipc/") && method == "POST") {
        // The 7 is the length of "/__ipc/". A broken escape gives null, which becomes an empty
        // command name.
        gchar* command = g_uri_unescape_string(path.c_str() + 7, nullptr);
        CommandCall call;
        call.command = command != nullptr ? command : "";
        g_free(command);
        call.window_label = query_value(query, "window").empty() ? "main" : query_value(query, "window");
        call.webview_label = call.window_label;
        // The call counts as coming from our own page, whatever Origin header it carries; the
        // token has already been checked.
        call.origin = {Origin::Kind::Local, "http://" + m_host + "/"};
        call.body = body;
        const char* content_type = soup_message_headers_get_one(headers, "Content-Type");
        if (content_type != nullptr && std::string_view(content_type).starts_with("application/octet-stream")) {
            call.payload = CommandCall::Payload::Bytes;
        }
        // Without the pause the server would send a response as soon as this handler returns.
        // Pause and reference come before the invoke, so even a reply given at once finds them in
        // place and can undo them.
        soup_server_message_pause(message);
        g_object_ref(message);
        m_app.invoke(std::move(call),
                     std::make_unique<ShellReply>(m_app, [message](int status, std::string type, std::string text) {
                         respond(message, status, type, text);
                         soup_server_message_unpause(message);
                         g_object_unref(message);
                     }));
        return;
    }
    if (path == "/__events" && method == "GET") {
        soup_server_message_set_status(message, 200, nullptr);
        SoupMessageHeaders* response = soup_server_message_get_response_headers(message);
        soup_message_headers_set_content_type(response, "text/event-stream", nullptr);
        // The length is not known in advance, so the body goes out in chunks. No step completes
        // it, so the stream lasts until the connection ends.
        soup_message_headers_set_encoding(response, SOUP_ENCODING_CHUNKED);
        soup_message_headers_append(response, "Cache-Control", "no-store");
        SoupMessageBody* stream = soup_server_message_get_response_body(message);
        // Chunks already sent are dropped; otherwise a long run would gather every event in
        // memory.
        soup_message_body_set_accumulate(stream, FALSE);
        // A line that starts with a colon is a comment in an event stream: the client ignores it,
        // yet it gives the server something to send straight away. The 8 counts both line breaks.
        soup_message_body_append(stream, SOUP_MEMORY_STATIC, ": open\n\n", 8);
        const std::string window = query_value(query, "window");
        m_streams.push_back({message, window.empty() ? "main" : window});
        // The list holds the message without a reference, so the entry has to go when the message
        // finishes, or the next broadcast would use a dead pointer.
        g_signal_connect(message, "finished", G_CALLBACK(+[](SoupServerMessage* ended, gpointer self) {
                             auto& streams = static_cast<TestEndpoint*>(self)->m_streams;
                             std::erase_if(streams, [ended](const Stream& open) { return open.message == ended; });
                         }),
                         this);
        return;
    }
    if (path.starts_with("/__test/control/") && method == "POST") {
        // The 16 is the length of "/__test/control/", so "/__test/control/show" gives the action
        // "show".
        control(message, path.substr(16), body);
        return;
    }
    // What is left is a page lookup. A GET on a command path also ends here, since the command
    // branch takes POST only.
    if (method != "GET" && method != "HEAD") {
        respond(message, 405, "text/plain", "method not allowed");
        return;
    }
    const auto served = m_app.serve_page(path);
    if (served.status != 200) {
        respond(message, 404, "text/plain", "not found");
        return;
    }
    if (served.html) {
        soup_message_headers_append(soup_server_message_get_response_headers(message), "Content-Security-Policy",
                                    m_app.context().content_security_policy.c_str());
    }
    soup_message_headers_append(soup_server_message_get_response_headers(message), "Cache-Control", "no-store");
    respond(message, 200, served.content_type, served.body);
}

void TestEndpoint::broadcast(const std::string& data_json, const std::string& window_label) {
    // The blank line ends the event. The JSON has to be on one line, because a line break inside
    // it would cut the data field short.
    const std::string frame = "data: " + data_json + "\n\n";
    for (const Stream& stream : m_streams) {
        if (!window_label.empty() && stream.window_label != window_label) continue;
        soup_message_body_append(soup_server_message_get_response_body(stream.message), SOUP_MEMORY_COPY, frame.data(),
                                 frame.size());
        // A chunked message stops when it has nothing more to send, so each new chunk needs this
        // push.
        soup_server_message_unpause(stream.message);
    }
}

// What the window tests need to drive the real windows: show or hide one, open a second one,
// resize one directly (the yardstick of the widget's own size changes), tell whether there is a
// tray, and run a script in one's page (a function body; its promise is awaited).
void TestEndpoint::control(SoupServerMessage* message, const std::string& action, const std::string& body) {
    // An empty body counts as an empty object, so actions such as "show" work on the main window
    // without any arguments.
    const auto parsed = common::read_json<json>(body.empty() ? std::string_view("{}") : body,
                                                common::lenient_outside_options);
    if (!parsed || !parsed->is_object()) {
        respond(message, 400, "application/json", json_string("expected a JSON object"));
        return;
    }
    const json& args = *parsed;
    const std::string label = args.value("window", std::string("main"));
    // May be null here. "create" and "tray" come before the null check because neither needs an
    // existing window; the later actions do.
    auto* window = static_cast<DesktopWindow*>(m_app.window(label));
    if (action == "create") {
        WindowConfig config;
        config.label = label;
        config.url = args.value("url", std::string("index.html"));
        config.title = args.value("title", std::string("Wrenfold"));
        config.width = args.value("width", 960);
        config.height = args.value("height", 640);
        config.visible = args.value("visible", true);
        const bool created = m_app.create_window(config) != nullptr;
        respond(message, created ? 200 : 400, "application/json", created ? "null" : json_string("window exists"));
        return;
    }
    if (action == "tray") {
        respond(message, 200, "application/json", m_app.has_tray() ? "true" : "false");
        return;
    }
    if (window == nullptr) {
        respond(message, 404, "application/json", json_string("no window " + label));
        return;
    }
    if (action == "show" || action == "hide") {
        action == "show" ? window->show() : window->hide();
        respond(message, 200, "application/json", "null");
        return;
    }
    if (action == "resize") {
        // Zero stands for a missing or non-integer value, so {"width": 800, "height": "600"} gives
        // 800 and 0 and is refused by the check below.
        const auto dimension = [&args](const char* key) {
            const auto found = args.find(key);
            return found != args.end() && found->is_number_integer() ? found->get<int>() : 0;
        };
        const int width = dimension("width");
        const int height = dimension("height");
        if (width <= 0 || height <= 0) {
            respond(message, 400, "application/json", json_string("expected a width and a height above 0"));
            return;
        }
        window->resize(width, height);
        respond(message, 200, "application/json", "null");
        return;
    }
    if (action == "eval") {
        const std::string script = args.value("script", std::string());
        // Held like a command: the script's promise may settle much later, and the callback ends
        // the pause and drops the reference on both outcomes.
        soup_server_message_pause(message);
        g_object_ref(message);
        webkit_web_view_call_async_javascript_function(
            window->web_view(), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer data) {
                auto* pending = static_cast<SoupServerMessage*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result,
                                                                                        &error);
                // No value means that the script failed or threw, and the error text becomes the
                // 500 answer.
                if (value == nullptr) {
                    respond(pending, 500, "application/json",
                            json_string(error != nullptr ? error->message : "failed"));
                    g_clear_error(&error);
                } else {
                    // Undefined has no JSON form and is answered as "null". A script of "return 1
                    // + 1" gives "2"; one without a return gives "null".
                    gchar* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                    respond(pending, 200, "application/json", text != nullptr ? text : "null");
                    g_free(text);
                    g_object_unref(value);
                }
                soup_server_message_unpause(pending);
                g_object_unref(pending);
            },
            message);
        return;
    }
    respond(message, 404, "application/json", json_string("unknown control " + action));
}

}  // namespace wrenfold::shell::gtk
