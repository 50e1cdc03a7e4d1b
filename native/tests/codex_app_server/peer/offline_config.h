#pragma once

// A Codex home configuration for the tests against the real program: every model request goes to
// a closed local port and the features that would reach the network are off, so nothing leaves
// the machine.
inline constexpr const char* offline_codex_config = R"(model = "mock-model"
model_provider = "mock"

[model_providers.mock]
name = "mock"
base_url = "http://127.0.0.1:9/v1"
wire_api = "responses"
request_max_retries = 0
stream_max_retries = 0

[features]
plugins = false
remote_plugin = false
apps = false
enable_request_compression = false
)";
