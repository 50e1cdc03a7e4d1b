/*
 * Answers the requests that a web view makes to the "app" and "asset" schemes. An "app" request is
 * either a command, told by its path prefix and handed to the application with a reply object, or
 * a page file served at once. An "asset" request reads its file on the blocking pool and comes
 * back to the main loop to answer. The answers leave through one function, which sets status,
 * headers and body. Where an answer can come after the handler has returned, the request carries
 * an extra reference that the answering step drops.
 */
#include "shell/gtk/desktop.h"

#include "shell/asset_scope.h"
#include "shell/blocking_pool.h"

#include <libsoup/soup.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace wrenfold::shell::gtk {
namespace {

// The rest of the path is the command name: "/__ipc/save" gives "save".
constexpr std::string_view ipc_prefix = "/__ipc/";
// A page asks the asset scheme for screenshots and picked images; nothing larger is served.
constexpr std::uintmax_t asset_size_limit = 64ULL * 1024 * 1024;

struct ParsedUri {
    std::string host;
    std::string path;  // percent-decoded
};

std::optional<ParsedUri> parse(const char* text) {
    GUri* uri = g_uri_parse(text, G_URI_FLAGS_NONE, nullptr);
    if (uri == nullptr) return std::nullopt;
    ParsedUri parsed{g_uri_get_host(uri) != nullptr ? g_uri_get_host(uri) : "", g_uri_get_path(uri)};
    g_uri_unref(uri);
    return parsed;
}

// Ends the request, so it runs once for each request. An empty policy or origin leaves out the
// headers that depend on it.
void finish(WebKitURISchemeRequest* request, int status, const std::string& content_type, std::string body,
            const std::string& content_security_policy = {}, const std::string& allow_origin = {}) {
    // The body moves to the heap because the stream can be read after this function has returned.
    // The stream's own free function does nothing, since the object data set below does the
    // deleting.
    auto* owned = new std::string(std::move(body));
    GInputStream* stream = g_memory_input_stream_new_from_data(owned->data(), static_cast<gssize>(owned->size()),
                                                               [](gpointer) {});
    // The stream borrows the string; tie its lifetime to the stream's.
    g_object_set_data_full(G_OBJECT(stream), "body", owned,
                           [](gpointer data) { delete static_cast<std::string*>(data); });
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(owned->size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers replace the response's own, so the content type goes in them too.
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (!content_security_policy.empty()) {
        soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy.c_str());
    }
    if (!allow_origin.empty()) {
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin.c_str());
        soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
        soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type");
    }
    // The response takes over the headers, so they are not released here, unlike the response and
    // the stream.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

std::string request_body(WebKitURISchemeRequest* request) {
    // The stream comes with a reference of its own, hence the unref at the end. A request without
    // a body gives an empty string.
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (stream == nullptr) return {};
    std::string body;
    char buffer[16384];
    for (;;) {
        const gssize read = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
        // Zero is the end of the body and a negative count a read error; both end the loop with
        // what has arrived so far.
        if (read <= 0) break;
        body.append(buffer, static_cast<std::size_t>(read));
    }
    g_object_unref(stream);
    return body;
}

// A missing header and an empty one look the same to the caller. The headers belong to the
// request, so they are not released.
std::string header(WebKitURISchemeRequest* request, const char* name) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    if (headers == nullptr) return {};
    const char* value = soup_message_headers_get_one(headers, name);
    return value != nullptr ? value : "";
}

// Who calls: the window of the requesting web view, and whether the call comes from our own
// top-level page. A frame of another origin sends its own origin; a frame without one sends
// "null"; both count as foreign pages.
Origin caller_origin(DesktopApp& app, WebKitURISchemeRequest* request) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* view_uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    const std::string page = view_uri != nullptr ? view_uri : "";
    const std::string origin = header(request, "Origin");
    // A missing Origin header does not count against the caller, since the page check below still
    // has to pass. An Origin value has no path, so a slash is added to make it a page address that
    // `is_own_page` can judge.
    const bool own_origin = origin.empty() || origin == app_origin ||
                            (app.context().page_source.kind == PageSource::Kind::DevServer &&
                             app.is_own_page(origin + "/"));
    if (app.is_own_page(page) && own_origin) return {Origin::Kind::Local, page};
    return {Origin::Kind::Remote, origin.empty() ? page : origin};
}

void serve_ipc(DesktopApp& app, WebKitURISchemeRequest* request, const std::string& command) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    std::string allow_origin;
    // Stays empty for any other page source; then no cross-origin headers are sent and an OPTIONS
    // request ends in the 405 below.
    if (app.context().page_source.kind == PageSource::Kind::DevServer) allow_origin = header(request, "Origin");
    // The development page is served from another origin, so its calls are cross-origin and
    // the engine asks first.
    if (!allow_origin.empty() && method != nullptr && std::string_view(method) == "OPTIONS") {
        finish(request, 204, "text/plain", {}, {}, allow_origin);
        return;
    }
    if (method == nullptr || std::string_view(method) != "POST") {
        finish(request, 405, "application/json", json_string("commands are sent with POST"), {}, allow_origin);
        return;
    }
    DesktopWindow* window = app.window_of(webkit_uri_scheme_request_get_web_view(request));
    CommandCall call;
    call.command = command;
    // A web view that belongs to no known window still gets its call through, with empty labels.
    call.window_label = window != nullptr ? window->label() : "";
    call.webview_label = call.window_label;
    call.origin = caller_origin(app, request);
    call.body = request_body(request);
    // A prefix test, so that parameters after the type do not matter. Any other type leaves the
    // payload kind at its default.
    if (header(request, "Content-Type").starts_with("application/octet-stream"))
        call.payload = CommandCall::Payload::Bytes;
    // The reply may come long after this handler has returned. This reference keeps the request
    // alive until then, and the reply drops it, so the reply has to run exactly once.
    g_object_ref(request);
    auto reply = std::make_unique<ShellReply>(
        app, [request, allow_origin](int status, std::string content_type, std::string body) {
            finish(request, status, content_type, std::move(body), {}, allow_origin);
            g_object_unref(request);
        });
    app.invoke(std::move(call), std::move(reply));
}

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
    auto& app = *static_cast<DesktopApp*>(data);
    const auto uri = parse(webkit_uri_scheme_request_get_uri(request));
    if (!uri || uri->host != "localhost") {
        finish(request, 404, "text/plain", "not found");
        return;
    }
    // Commands are split off before the page lookup, so a page file under this prefix could not be
    // reached.
    if (uri->path.starts_with(ipc_prefix)) {
        serve_ipc(app, request, uri->path.substr(ipc_prefix.size()));
        return;
    }
    auto served = app.serve_page(uri->path);
    if (served.status != 200) {
        finish(request, 404, "text/plain", "not found");
        return;
    }
    // The policy goes out with HTML only; for other files the empty string leaves the header out.
    finish(request, 200, served.content_type, std::move(served.body),
           served.html ? app.context().content_security_policy : std::string());
}

// "asset://localhost/<percent-encoded absolute path>": files that the asset scope allows.
void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    auto& app = *static_cast<DesktopApp*>(data);
    const auto uri = parse(webkit_uri_scheme_request_get_uri(request));
    if (!uri || uri->host != "localhost" || !app.context().asset_protocol_enabled) {
        finish(request, 404, "text/plain", "not found");
        return;
    }
    // Taken before the job starts, because the job's last step on the main loop drops it.
    g_object_ref(request);
    const std::string path = uri->path;
    // Reading a screenshot can take a while; the loop goes on meanwhile.
    app.blocking_pool().spawn([&app, request, path] {
        // The answer starts as a refusal and changes only once a file has been read. A path
        // outside the scope, a file over the limit and one that cannot be opened therefore all
        // give the same 403.
        int status = 403;
        std::string content_type = "text/plain";
        std::string body = "forbidden";
        if (const auto allowed = app.asset_scope().resolve(path)) {
            std::error_code error;
            const auto size = std::filesystem::file_size(*allowed, error);
            std::ifstream in(*allowed, std::ios::binary);
            // The error is tested first, as the size means nothing after a failure. The limit is
            // inclusive: a file of exactly 67108864 bytes is served.
            if (!error && size <= asset_size_limit && in) {
                body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                status = 200;
                gboolean uncertain = FALSE;
                // With no data passed, the guess rests on the file name alone.
                gchar* type = g_content_type_guess(allowed->c_str(), nullptr, 0, &uncertain);
                gchar* mime = type != nullptr ? g_content_type_get_mime_type(type) : nullptr;
                content_type = mime != nullptr ? mime : "application/octet-stream";
                g_free(mime);
                g_free(type);
            }
        }
        // The request is touched again only on the main loop. The lambda is mutable so that the
        // body, up to 64 MiB, can be moved on and not copied.
        app.post_to_main([request, status, content_type, body = std::move(body)]() mutable {
            finish(request, status, content_type, std::move(body));
            g_object_unref(request);
        });
    });
}

}  // namespace

void register_schemes(DesktopApp& app) {
    WebKitWebContext* context = app.web_context();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure keeps pages from treating these schemes as insecure content; CORS-enabled lets
    // cross-origin requests reach them at all, which the development page needs for its commands.
    for (const char* scheme : {"app", "asset"}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    // The handlers get the application as a bare pointer with no destroy function, so it has to
    // outlive their use.
    webkit_web_context_register_uri_scheme(context, "app", &on_app_request, &app, nullptr);
    webkit_web_context_register_uri_scheme(context, "asset", &on_asset_request, &app, nullptr);
}

}  // namespace wrenfold::shell::gtk
