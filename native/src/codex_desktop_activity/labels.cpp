#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "codex_desktop_activity/codex_desktop_activity.h"
#include "codex_desktop_activity/unicode.h"
#include "common/hex.h"
#include "common/utf8.h"

namespace wrenfold::codex_desktop_activity {
namespace {

constexpr std::size_t project_label_characters = 48;
constexpr std::string_view fallback_project_label = "Project";

// The path's final name: the last component that is neither empty nor ".", so a trailing slash
// does not hide the directory's name. None for the root, for "." alone and for a path that ends
// in "..", whose name is not what it says.
[[nodiscard]] std::optional<std::string_view> final_name(std::string_view path) {
    std::optional<std::string_view> last;
    std::size_t at = 0;
    while (at <= path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view component = path.substr(at, end - at);
        if (!component.empty() && component != ".") last = component;
        at = end + 1;
    }
    if (last && *last == "..") return std::nullopt;
    return last;
}

}  // namespace

bool is_codex_thread_id(std::string_view id) noexcept {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_position ? id[i] != '-' : !common::is_hex_digit(id[i])) return false;
    }
    return true;
}

std::string project_label(std::string_view cwd) {
    const auto name = final_name(cwd);
    if (!name || !common::is_valid_utf8(*name)) return std::string(fallback_project_label);
    std::string label;
    std::size_t characters = 0;
    for (std::size_t at = 0; at < name->size() && characters < project_label_characters;) {
        const unicode::DecodedChar c = unicode::decode_at(*name, at);
        if (!unicode::is_control(c.code)) {
            label.append(name->substr(at, c.length));
            ++characters;
        }
        at += c.length;
    }
    if (label.empty()) return std::string(fallback_project_label);
    return label;
}

}  // namespace wrenfold::codex_desktop_activity
