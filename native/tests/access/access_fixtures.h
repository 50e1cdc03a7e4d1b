#pragma once

// The callers and scope values the access tests build their calls from.

#include "shell/access_control.h"

#include <string>
#include <vector>

namespace wrenfold::shell::access_fixtures {

using Strings = std::vector<std::string>;

// The widget's own page.
inline const Origin local_page{Origin::Kind::Local, "wrenfold://localhost/index.html"};

inline Origin remote(const char* url) { return {Origin::Kind::Remote, url}; }

// A scope entry that names one URL pattern.
inline ScopeValue url(const char* pattern) { return ScopeValue{{"url", pattern}}; }

}  // namespace wrenfold::shell::access_fixtures
