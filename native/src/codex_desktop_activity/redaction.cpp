#include "codex_desktop_activity/redaction.h"

#include <algorithm>
#include <array>
#include <vector>

#include "codex_desktop_activity/unicode.h"

namespace wrenfold::codex_desktop_activity {
namespace {

constexpr std::string_view redacted_word = "[redacted]";
constexpr std::string_view redacted_key_line = "[redacted private key]";
constexpr std::string_view fallback_task_label = "Codex subagent";
constexpr std::size_t task_label_characters = 160;

// Words that announce a credential: the word itself and the one after it are masked.
constexpr std::array<std::string_view, 24> credential_labels = {
    "token",        "token:",        "token=",        "apikey",        "apikey:",        "apikey=",
    "api_key",      "api_key:",      "api_key=",      "passwd",        "passwd:",        "passwd=",
    "password",     "password:",     "password=",     "secret",        "secret:",        "secret=",
    "access_token", "access_token:", "access_token=", "client_secret", "client_secret:", "client_secret=",
};

// A word holding one of these assigns a credential in place and is masked whole.
constexpr std::array<std::string_view, 16> assignment_markers = {
    "api_key:", "api_key=", "apikey:",        "apikey=",        "access_token:", "access_token=",
    "token:",   "token=",   "password:",      "password=",      "passwd:",       "passwd=",
    "secret:",  "secret=",  "client_secret:", "client_secret=",
};

// Prefixes of well-known service tokens, each tested only on a word of at least `bytes` bytes.
struct ServiceTokenForm {
    std::string_view prefix;
    std::size_t bytes;
};
constexpr std::array<ServiceTokenForm, 8> service_token_forms = {{
    {"sk-", 3},  // OpenAI API secret keys
    {"ghp_", 4},  // GitHub personal access tokens (classic)
    {"github_pat_", 11},  // GitHub fine-grained personal access tokens
    {"xoxb-", 5},  // Slack bot tokens
    {"xoxp-", 5},  // Slack user tokens
    {"akia", 16},  // AWS access key identifiers, which are 20 characters long
    {"bearer:", 7},
    {"bearer=", 7},
}};

// A line holding none of these (and no label, and no pending mask) cannot hold a credential that
// the rules below would mask, so it is copied without being split into words.
constexpr std::array<std::string_view, 17> hint_texts = {
    "bearer",       "sk-",    "ghp_",   "github_pat_", "xoxb-",    "xoxp-",  "akia",   "api_key",       "apikey",
    "access_token", "token ", "token:", "token=",      "password", "passwd", "secret", "client_secret",
};

// Opening quotes and brackets that may stand before a credential.
constexpr std::string_view core_openers = "\"'(<`[{";

[[nodiscard]] std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

[[nodiscard]] bool contains(std::string_view text, std::string_view part) noexcept {
    return text.find(part) != std::string_view::npos;
}

[[nodiscard]] std::string_view without_trailing(std::string_view text, std::string_view characters) noexcept {
    while (!text.empty() && characters.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
    return text;
}

// Cut after each line feed; a carriage return right before it goes too, and a final line feed
// starts no empty line.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t feed = text.find('\n', at);
        if (feed == std::string_view::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        std::string_view line = text.substr(at, feed - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        at = feed + 1;
    }
    return lines;
}

[[nodiscard]] std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined += separator;
        joined += parts[i];
    }
    return joined;
}

// The maximal runs of characters that are not white space.
[[nodiscard]] std::vector<std::string_view> split_tokens(std::string_view line) {
    std::vector<std::string_view> tokens;
    std::size_t start = std::string_view::npos;
    std::size_t at = 0;
    while (at < line.size()) {
        const unicode::DecodedChar c = unicode::decode_at(line, at);
        if (unicode::is_white_space(c.code)) {
            if (start != std::string_view::npos) tokens.push_back(line.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
        at += c.length;
    }
    if (start != std::string_view::npos) tokens.push_back(line.substr(start));
    return tokens;
}

[[nodiscard]] std::string_view token_core(std::string_view token) noexcept {
    while (!token.empty() && core_openers.find(token.front()) != std::string_view::npos) token.remove_prefix(1);
    return token;
}

[[nodiscard]] bool is_credential_label(std::string_view lower_core) noexcept {
    const std::string_view word = without_trailing(lower_core, ";,");
    return std::find(credential_labels.begin(), credential_labels.end(), word) != credential_labels.end();
}

[[nodiscard]] bool is_service_token(std::string_view lower_core) noexcept {
    return std::any_of(service_token_forms.begin(), service_token_forms.end(), [&](const ServiceTokenForm& form) {
        return lower_core.size() >= form.bytes && lower_core.starts_with(form.prefix);
    });
}

[[nodiscard]] bool holds_assignment(std::string_view lower_core) noexcept {
    return std::any_of(assignment_markers.begin(), assignment_markers.end(),
                       [&](std::string_view marker) { return contains(lower_core, marker); });
}

[[nodiscard]] bool has_hint(std::string_view lower_line) noexcept {
    return std::any_of(hint_texts.begin(), hint_texts.end(),
                       [&](std::string_view hint) { return contains(lower_line, hint); });
}

[[nodiscard]] bool has_label_token(const std::vector<std::string_view>& tokens) {
    return std::any_of(tokens.begin(), tokens.end(),
                       [](std::string_view token) { return is_credential_label(ascii_lower(token_core(token))); });
}

// The boundary lines of a PEM private-key block, tested on a line's lower form.
[[nodiscard]] bool is_key_begin_line(std::string_view lower_line) noexcept {
    return contains(lower_line, "-----begin") && contains(lower_line, "private key-----");
}
[[nodiscard]] bool is_key_end_line(std::string_view lower_line) noexcept {
    return contains(lower_line, "-----end") && contains(lower_line, "private key-----");
}

// A line that may hold a credential, word by word. `redact_next` carries a label's mask to the
// next word, across line ends too.
[[nodiscard]] std::string redact_tokens(const std::vector<std::string_view>& tokens, bool& redact_next) {
    std::vector<std::string> words;
    words.reserve(tokens.size());
    for (const std::string_view token : tokens) {
        if (redact_next) {
            words.emplace_back(redacted_word);
            redact_next = false;
            continue;
        }
        const std::string lower_core = ascii_lower(token_core(token));
        if (without_trailing(lower_core, ":=") == "bearer") {
            words.emplace_back(token);
            redact_next = true;
        } else if (is_credential_label(lower_core)) {
            words.emplace_back(redacted_word);
            redact_next = true;
        } else if (is_service_token(lower_core) || holds_assignment(lower_core)) {
            words.emplace_back(redacted_word);
        } else {
            words.emplace_back(token);
        }
    }
    return join(words, " ");
}

// The longest run of whole leading characters of at most `units` UTF-16 code units.
[[nodiscard]] std::string_view utf16_prefix(std::string_view text, std::size_t units) noexcept {
    std::size_t used = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const unicode::DecodedChar c = unicode::decode_at(text, at);
        const std::size_t width = unicode::utf16_units(c.code);
        if (used + width > units) break;
        used += width;
        at += c.length;
    }
    return text.substr(0, at);
}

[[nodiscard]] bool is_fence_line(std::string_view trimmed) noexcept {
    return trimmed.size() >= 3 && trimmed.starts_with("```");
}

// "::name{…}": a name of lowercase letters, digits, "-" and backquotes, then braces around at
// least one character.
[[nodiscard]] bool is_directive_line(std::string_view trimmed) noexcept {
    if (!trimmed.starts_with("::")) return false;
    std::size_t at = 2;
    while (at < trimmed.size()) {
        const char c = trimmed[at];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '`')) break;
        ++at;
    }
    if (at == 2 || at >= trimmed.size() || trimmed[at] != '{') return false;
    const std::string_view rest = trimmed.substr(at + 1);
    return rest.size() >= 2 && rest.back() == '}';
}

// What stops a text from being taken as it is, in lower case: a hint (each of `hint_texts`
// holds one), a label ("token" is the one no hint holds) or the opening of a key block.
constexpr std::array<std::string_view, 14> unchanged_text_stoppers = {
    "bearer",  "sk-",    "ghp_",  "github_pat_", "xoxb-",  "xoxp-",  "akia",
    "api_key", "apikey", "token", "password",    "passwd", "secret", "-----begin",
};

// The first letters of the stoppers, for the one test most bytes get.
constexpr std::array<bool, 128> stopper_starts = [] {
    std::array<bool, 128> starts{};
    for (const std::string_view stopper : unchanged_text_stoppers) {
        starts[static_cast<unsigned char>(stopper.front())] = true;
    }
    return starts;
}();

// Whether the rules above leave `text` as it is: lines of printable ASCII and tabs with nothing
// to trim at either end, nothing a stopper begins in any case, and at most `limit` units. Most
// answers and requests are such texts, and one pass over them spares copying them through every
// rule.
[[nodiscard]] bool passes_unchanged(std::string_view text, std::size_t limit) noexcept {
    if (text.empty() || text.size() > limit) return false;
    const auto is_edge_space = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    if (is_edge_space(text.front()) || is_edge_space(text.back())) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if ((c < 0x20 || c > 0x7E) && c != '\t' && c != '\n') return false;
        const char first = lower(c);
        if (!stopper_starts[static_cast<unsigned char>(first)]) continue;
        for (const std::string_view stopper : unchanged_text_stoppers) {
            if (stopper.front() != first || text.size() - at < stopper.size()) continue;
            std::size_t matched = 1;
            while (matched < stopper.size() && lower(text[at + matched]) == stopper[matched]) ++matched;
            if (matched == stopper.size()) return false;
        }
    }
    return true;
}

}  // namespace

std::string redact_obvious_secret_tokens(std::string_view text) {
    bool in_key_block = false;
    bool redact_next = false;
    std::vector<std::string> output;
    for (const std::string_view line : split_lines(text)) {
        const std::string lower = ascii_lower(line);
        if (is_key_begin_line(lower)) {
            // A key whose both boundaries share this line still opens a block: what follows is
            // hidden up to the next end line.
            output.emplace_back(redacted_key_line);
            in_key_block = true;
            continue;
        }
        if (in_key_block) {
            if (is_key_end_line(lower)) in_key_block = false;
            continue;
        }
        if (!redact_next && !has_hint(lower) && !contains(lower, "token")) {
            output.emplace_back(line);
            continue;
        }
        // Only "token" among the labels is no hint, so a line without it was decided above.
        const std::vector<std::string_view> tokens = split_tokens(line);
        if (redact_next || has_hint(lower) || has_label_token(tokens)) {
            output.push_back(redact_tokens(tokens, redact_next));
        } else {
            output.emplace_back(line);
        }
    }
    return join(output, "\n");
}

std::string safe_task_label(std::string_view text) {
    std::string collapsed;
    collapsed.reserve(text.size());
    bool in_separator = false;
    for (std::size_t at = 0; at < text.size();) {
        const unicode::DecodedChar c = unicode::decode_at(text, at);
        if (unicode::is_white_space(c.code) || unicode::is_control(c.code)) {
            if (!in_separator) collapsed += ' ';
            in_separator = true;
        } else {
            collapsed.append(text.substr(at, c.length));
            in_separator = false;
        }
        at += c.length;
    }
    std::string label = redact_obvious_secret_tokens(unicode::trim_white_space(collapsed));
    if (label.empty()) return std::string(fallback_task_label);

    std::size_t characters = 0;
    std::size_t cut = 0;  // the end of the 159th character
    for (std::size_t at = 0; at < label.size();) {
        at += unicode::decode_at(label, at).length;
        ++characters;
        if (characters == task_label_characters - 1) cut = at;
    }
    if (characters <= task_label_characters) return label;
    label.resize(cut);
    label += cut_mark;
    return label;
}

std::optional<std::string> safe_bounded_message(std::string_view text, std::size_t limit) {
    if (passes_unchanged(text, limit)) return std::string(text);
    std::string normalized;
    normalized.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == '\r') {
            normalized += '\n';
            at += (at + 1 < text.size() && text[at + 1] == '\n') ? 2 : 1;
            continue;
        }
        const unicode::DecodedChar c = unicode::decode_at(text, at);
        if (unicode::is_control(c.code) && c.code != '\n' && c.code != '\t') {
            normalized += ' ';
        } else {
            normalized.append(text.substr(at, c.length));
        }
        at += c.length;
    }
    const std::string_view trimmed = unicode::trim_white_space(normalized);
    if (trimmed.empty()) return std::nullopt;

    std::string message = redact_obvious_secret_tokens(trimmed);
    if (unicode::utf16_length(message) <= limit) return message;
    std::string bounded(utf16_prefix(message, limit > 0 ? limit - 1 : 0));
    bounded += cut_mark;
    return bounded;
}

std::optional<std::string> safe_completion_message(std::string_view text) {
    // Every directive line holds "::"; without one, the lines stay as they are.
    if (text.find("::") == std::string_view::npos && passes_unchanged(text, completion_message_limit)) {
        return std::string(text);
    }
    std::vector<std::string> kept;
    bool in_fence = false;
    for (const std::string_view line : split_lines(text)) {
        const std::string_view trimmed = unicode::trim_white_space(line);
        if (is_fence_line(trimmed)) {
            in_fence = !in_fence;
        } else if (!in_fence && is_directive_line(trimmed)) {
            continue;
        }
        kept.emplace_back(line);
    }
    return safe_bounded_message(join(kept, "\n"), completion_message_limit);
}

}  // namespace wrenfold::codex_desktop_activity
