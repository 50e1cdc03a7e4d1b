#pragma once

#include <libsoup/soup.h>

#include <memory>
#include <string>
#include <vector>

namespace wrenfold::shell::gtk {

class DesktopApp;

// Test builds only: a loopback HTTP server in the application's own loop that serves the same
// page with the same policy, takes commands through the same path as a web view (the test
// names the calling window) and streams every event as server-sent events. It answers only
// requests that carry its random token and name exactly its own host and port.
//
// Started when WRENFOLD_TEST_ENDPOINT_FILE names a file; the address and token are written
// there (owner-only) once the server listens.
class TestEndpoint {
public:
    static std::unique_ptr<TestEndpoint> start_if_requested(DesktopApp& app);
    ~TestEndpoint();
    TestEndpoint(const TestEndpoint&) = delete;
    TestEndpoint& operator=(const TestEndpoint&) = delete;

    // To every event stream, or only to the streams opened for one window's page.
    void broadcast(const std::string& data_json, const std::string& window_label = {});

private:
    explicit TestEndpoint(DesktopApp& app) : m_app(app) {}
    static void on_request(SoupServer*, SoupServerMessage*, const char* path, GHashTable*, gpointer self);
    void handle(SoupServerMessage* message, const std::string& path, GHashTable* query);
    void control(SoupServerMessage* message, const std::string& path, const std::string& body);

    DesktopApp& m_app;
    SoupServer* m_server = nullptr;
    std::string m_host;
    std::string m_token;
    struct Stream {
        SoupServerMessage* message;
        std::string window_label;
    };
    std::vector<Stream> m_streams;
};

}  // namespace wrenfold::shell::gtk
