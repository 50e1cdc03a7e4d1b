/*
 * Turns raw text into a ParsedUrl and back into text, and tells whether a text already has the
 * form it would be written back in. parse_url cleans the input, splits off the scheme, cuts out
 * fragment and query, then hands the rest to parse_authority and parse_path; parse_authority in
 * turn relies on parse_host for domains, IPv4 and IPv6 addresses. Failure travels up as an empty
 * optional or false, with no partial URL returned. serialize joins the parts and notes where host
 * and path lie, which is_written_as_serialized needs for its looser comparison.
 */
#include "workflow/url.h"

#include "common/hex.h"
#include "common/utf8.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

namespace wrenfold::workflow {

namespace {

[[nodiscard]] bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
[[nodiscard]] bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
[[nodiscard]] char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }
[[nodiscard]] std::string ascii_lowercase(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), ascii_lower);
    return lowered;
}

[[nodiscard]] bool is_forbidden_host_code_point(char c) {
    switch (c) {
        case '\0':
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|': return true;
        default: return false;
    }
}

// Applied to a domain after decoding and ToASCII, so a '%' found here survived one decoding:
// "%2541" becomes "%41" and the host is refused.
[[nodiscard]] bool is_forbidden_domain_code_point(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return is_forbidden_host_code_point(c) || byte <= 0x1F || c == '%' || byte == 0x7F;
}

// Each set holds the one before it, but for the fragment set, which stands apart from the query.
enum class EncodeSet {
    C0Control,  // C0 controls and everything above U+007E
    Fragment,  // and space, '"', '<', '>', '`'
    Query,  // and space, '"', '#', '<', '>'
    SpecialQuery,  // and '\''
    Path,  // and '?', '`', '{', '}'
    Userinfo,  // and '/', ':', ';', '=', '@', '[' to '^', '|'
};

// '%' is in no set, so escapes already in the input pass through and are not encoded twice. The
// larger sets recurse into the smaller ones, so a character added to Query also counts in
// SpecialQuery, Path and Userinfo.
[[nodiscard]] bool in_encode_set(char c, EncodeSet set) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return true;
    switch (set) {
        case EncodeSet::C0Control: return false;
        case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::SpecialQuery: return c == '\'' || in_encode_set(c, EncodeSet::Query);
        case EncodeSet::Path: return c == '?' || c == '`' || c == '{' || c == '}' || in_encode_set(c, EncodeSet::Query);
        case EncodeSet::Userinfo:
            return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|' ||
                   in_encode_set(c, EncodeSet::Path);
    }
    return true;
}

void percent_encode(char c, EncodeSet set, std::string& out) {
    if (!in_encode_set(c, set)) {
        out += c;
        return;
    }
    out += '%';
    common::append_hex(out, static_cast<std::uint8_t>(c), common::HexCase::Upper);
}

[[nodiscard]] std::string percent_encoded(std::string_view text, EncodeSet set) {
    std::string out;
    for (const char c : text) percent_encode(c, set, out);
    return out;
}

// Decodes in one pass and does not look again at what it produced. A '%' without two hex digits
// after it stays as it is, and the bytes need not be valid UTF-8, which is why parse_host repairs
// them before going on.
[[nodiscard]] std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && common::is_hex_digit(text[i + 1]) &&
            common::is_hex_digit(text[i + 2])) {
            bytes += static_cast<char>(common::hex_digit_value(text[i + 1]) * 16 +
                                       common::hex_digit_value(text[i + 2]));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    return bytes;
}

// Returns at least one part, so callers may use back() unchecked; "a.b." gives "a", "b" and an
// empty part for the trailing dot. The parts are views into the text and must not outlive it.
[[nodiscard]] std::vector<std::string_view> split_on_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// Numbers past 2^32 all fail the same way, so the value stops growing there.
constexpr std::uint64_t ipv4_number_cap = std::uint64_t{1} << 40;

// A prefix picks the radix: "0x1F" is 31, "010" is 8 and "08" fails, as 8 is no octal digit. "0x"
// with nothing after it is 0, and a lone "0" is decimal.
[[nodiscard]] std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    unsigned radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        radix = 16;
    } else if (text.size() >= 2 && text[0] == '0') {
        text.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        unsigned digit = 0;
        if (radix == 16 && common::is_hex_digit(c)) {
            digit = static_cast<unsigned>(common::hex_digit_value(c));
        } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
            digit = static_cast<unsigned>(c - '0');
        } else {
            return std::nullopt;
        }
        // After a cap the next step computes at most 2^40 * 16 + 15, well within 64 bits, and a
        // capped value still exceeds 2^32, the largest limit parse_ipv4 tests.
        value = std::min(value * radix + digit, ipv4_number_cap);
    }
    return value;
}

[[nodiscard]] bool ends_in_a_number(std::string_view domain) {
    auto parts = split_on_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
    return parse_ipv4_number(last).has_value();
}

[[nodiscard]] std::optional<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_on_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // With n numbers the last has 5 - n bytes to fill: four numbers allow up to 255, one allows up
    // to 2^32 - 1. n is 1 to 4 here, so the shift is between 8 and 32.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!text.empty()) text += '.';
        text += std::to_string((address >> shift) & 0xFF);
    }
    return text;
}

// One pass over the text between the brackets. piece is the index of the next 16-bit piece to
// fill, and compress, once set, is the index of the first piece after "::".
[[nodiscard]] std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t at = 0;
    const auto c = [&](std::size_t offset = 0) -> int {
        return at + offset < input.size() ? static_cast<unsigned char>(input[at + offset]) : -1;
    };
    // A single leading colon is refused. "::" counts as one zero piece, and the space left over is
    // filled at the end.
    if (c() == ':') {
        if (c(1) != ':') return std::nullopt;
        at += 2;
        compress = ++piece;
    }
    while (c() != -1) {
        if (piece == 8) return std::nullopt;
        // The colon that ends a piece is consumed below, so one found here is the second of a
        // "::", which may occur once.
        if (c() == ':') {
            if (compress) return std::nullopt;
            ++at;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && c() != -1 && common::is_hex_digit(static_cast<char>(c()))) {
            value = value * 16 + static_cast<unsigned>(common::hex_digit_value(static_cast<char>(c())));
            ++at;
            ++length;
        }
        // The digits just read were the first decimal number of a trailing IPv4 address, so the
        // cursor goes back to read them again in base 10. The address takes two pieces, hence the
        // limit of 6 on the index.
        if (c() == '.') {
            if (length == 0) return std::nullopt;
            at -= length;
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (c() != -1) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (c() == '.' && numbers_seen < 4) {
                        ++at;
                    } else {
                        return std::nullopt;
                    }
                }
                if (c() == -1 || !is_ascii_digit(static_cast<char>(c()))) return std::nullopt;
                while (c() != -1 && is_ascii_digit(static_cast<char>(c()))) {
                    const auto number = static_cast<unsigned>(c() - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        // A second digit after a 0 is a leading zero: "0" passes and "01" does
                        // not.
                        return std::nullopt;
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return std::nullopt;
                    ++at;
                }
                // Two decimal numbers share a piece, the first as its high byte: 192 and 168 give
                // 192 * 256 + 168 = 0xC0A8.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (c() == ':') {
            ++at;
            if (c() == -1) return std::nullopt;
        } else if (c() != -1) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Moves the pieces read after "::" to the end, last one first. For "1::2", piece is 3 and
    // compress 2, so one swap exchanges slots 2 and 7 and gives 1, six zeros, 2. Without "::" all
    // eight pieces must be there.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

[[nodiscard]] std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> compress;
    // Starting at 1 with a strict comparison leaves a single zero piece uncompressed and keeps the
    // earlier of two equal runs.
    std::size_t longest = 1;
    for (std::size_t start = 0; start < 8;) {
        std::size_t end = start;
        while (end < 8 && address[end] == 0) ++end;
        if (end - start > longest) {
            longest = end - start;
            compress = start;
        }
        start = end == start ? start + 1 : end;
    }
    std::string text = "[";
    bool ignore_zero = false;
    for (std::size_t piece = 0; piece < 8; ++piece) {
        if (ignore_zero && address[piece] == 0) continue;
        ignore_zero = false;
        if (compress == piece) {
            // The piece before has already written one colon, so one more completes "::"; at index
            // 0 both are needed. 1, six zeros, 2 becomes "[1::2]".
            text += piece == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        std::string hex;
        for (unsigned value = address[piece]; value != 0 || hex.empty(); value >>= 4)
            hex.insert(hex.begin(), common::hex_digit(value & 0xFU));
        text += hex;
        if (piece != 7) text += ':';
    }
    return text + "]";
}

// Punycode labels are ASCII, but libidn2 has to decode and check them, so domain_to_ascii must not
// take its shortcut for them. The prefix is matched in any ASCII case.
[[nodiscard]] bool has_punycode_label(std::string_view domain) {
    for (const auto label : split_on_dots(domain)) {
        if (label.size() >= 4 && ascii_lowercase(label.substr(0, 4)) == "xn--") return true;
    }
    return false;
}

// UTS #46 ToASCII, non-transitional, with the Standard's shortcut for a plain ASCII domain.
[[nodiscard]] std::optional<std::string> domain_to_ascii(const std::string& domain) {
    // libidn2 reads a C string, and a NUL is a forbidden code point anyway.
    if (domain.find('\0') != std::string::npos) return std::nullopt;
    const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return (c & 0x80) == 0; });
    std::string result;
    if (ascii && !has_punycode_label(domain)) {
        result = ascii_lowercase(domain);
    } else {
        char* converted = nullptr;
        const int status = idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
        // Takes ownership before the status is looked at, so the buffer is freed on the failure
        // path too.
        const std::unique_ptr<char, decltype(&std::free)> owned(converted, &std::free);
        if (status != IDN2_OK || converted == nullptr) return std::nullopt;
        result = converted;
    }
    if (result.empty()) return std::nullopt;
    return result;
}

// Brackets mean IPv6 under any scheme. Otherwise the scheme decides: a host under a scheme that is
// not special stays opaque and may be empty, while one under a special scheme is decoded and
// normalized as a domain or an IPv4 address.
[[nodiscard]] std::optional<std::string> parse_host(std::string_view input, bool special) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']') || input.size() < 2) return std::nullopt;
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        return serialize_ipv6(*address);
    }
    if (!special) {
        // An opaque host: kept as given, its controls and non-ASCII bytes percent-encoded.
        if (std::any_of(input.begin(), input.end(), is_forbidden_host_code_point)) return std::nullopt;
        std::string host;
        for (const char c : input) percent_encode(c, EncodeSet::C0Control, host);
        return host;
    }
    // The order matters: the forbidden characters are looked for after decoding and mapping, since
    // "a%2Fb" shows its slash only then. "ex%41mple.com" ends as "example.com".
    const std::string domain = common::lossy_utf8(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    if (std::any_of(ascii->begin(), ascii->end(), is_forbidden_domain_code_point)) return std::nullopt;
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

[[nodiscard]] bool is_single_dot(std::string_view segment) {
    return segment == "." || ascii_lowercase(segment) == "%2e";
}
[[nodiscard]] bool is_double_dot(std::string_view segment) {
    const std::string lowered = ascii_lowercase(segment);
    return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// A path of segments, from the text after its first slash up to "?" or "#".
[[nodiscard]] std::string parse_path(std::string_view input, bool special) {
    std::vector<std::string> segments;
    std::string buffer;
    // Runs one position past the text, so that the last segment is closed by the same code as the
    // others. An empty input therefore gives one empty segment and the path "/".
    for (std::size_t at = 0;; ++at) {
        const bool end = at == input.size() || input[at] == '?' || input[at] == '#';
        const bool slash = !end && (input[at] == '/' || (special && input[at] == '\\'));
        if (end || slash) {
            // "a/../b" gives "/b", and ".." with no segment left changes nothing. A dot segment at
            // the very end leaves an empty segment, so "a/b/.." gives "/a/" and keeps its final
            // slash.
            if (is_double_dot(buffer)) {
                if (!segments.empty()) segments.pop_back();
                if (!slash) segments.emplace_back();
            } else if (is_single_dot(buffer)) {
                if (!slash) segments.emplace_back();
            } else {
                segments.push_back(buffer);
            }
            buffer.clear();
            if (end) break;
            continue;
        }
        percent_encode(input[at], EncodeSet::Path, buffer);
    }
    std::string path;
    for (const auto& segment : segments) path += "/" + segment;
    return path;
}

[[nodiscard]] bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// The authority up to its end: credentials, host and port. Fills the URL's host and port.
[[nodiscard]] bool parse_authority(std::string_view authority, bool special, ParsedUrl& url) {
    if (const auto at_sign = authority.rfind('@'); at_sign != std::string_view::npos) {
        // Every "@" but the last belongs to the credentials; the first ":" ends the username.
        const std::string_view credentials = authority.substr(0, at_sign);
        const auto colon = credentials.find(':');
        url.username = percent_encoded(credentials.substr(0, colon), EncodeSet::Userinfo);
        if (colon != std::string_view::npos) {
            url.password = percent_encoded(credentials.substr(colon + 1), EncodeSet::Userinfo);
        }
        authority.remove_prefix(at_sign + 1);
        if (authority.empty()) return false;
    }
    // Colons within brackets belong to an IPv6 address: in "[::1]:8080" the port colon is the one
    // after "]".
    bool inside_brackets = false;
    std::size_t colon = std::string_view::npos;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') inside_brackets = true;
        if (authority[i] == ']') inside_brackets = false;
        if (authority[i] == ':' && !inside_brackets) {
            colon = i;
            break;
        }
    }
    const std::string_view host_text = authority.substr(0, colon);
    if (colon != std::string_view::npos && host_text.empty()) return false;
    if (special && host_text.empty()) return false;
    auto host = parse_host(host_text, special);
    if (!host) return false;
    url.host = std::move(*host);
    if (colon == std::string_view::npos) return true;
    const std::string_view port_text = authority.substr(colon + 1);
    if (port_text.empty()) return true;
    std::uint32_t port = 0;
    for (const char c : port_text) {
        if (!is_ascii_digit(c)) return false;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps port at or below 655359, so it cannot overflow, and
        // leading zeros do no harm.
        if (port > 65535) return false;
    }
    // Needs url.scheme to be set already. An empty default differs from any number, so a scheme
    // without one keeps its port: 443 is dropped for https and kept for http.
    if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
    return true;
}

// The serialization, with where its host and its path start; the host ends where the port or the
// path starts.
struct Serialization {
    std::string text;
    std::size_t host_start = 0;
    std::size_t host_end = 0;
    std::size_t path_start = 0;
};

[[nodiscard]] Serialization serialize(const ParsedUrl& url) {
    Serialization out;
    out.text = url.scheme + ":";
    if (url.host) {
        out.text += "//";
        if (!url.username.empty() || !url.password.empty()) {
            out.text += url.username;
            if (!url.password.empty()) out.text += ":" + url.password;
            out.text += "@";
        }
        out.host_start = out.text.size();
        out.text += *url.host;
        out.host_end = out.text.size();
        if (url.port) out.text += ":" + std::to_string(*url.port);
    } else if (url.path.starts_with("//")) {
        // Without it the path would read back as an authority.
        out.text += "/.";
    }
    out.path_start = out.text.size();
    out.text += url.path;
    if (url.query) out.text += "?" + *url.query;
    if (url.fragment) out.text += "#" + *url.fragment;
    return out;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go, then every tab and newline.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    input.reserve(raw.size());
    for (const char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    }

    if (input.empty() || !is_ascii_alpha(input[0])) return std::nullopt;
    std::size_t colon = 1;
    while (colon < input.size() && (is_ascii_alpha(input[colon]) || is_ascii_digit(input[colon]) ||
                                    input[colon] == '+' || input[colon] == '-' || input[colon] == '.')) {
        ++colon;
    }
    if (colon == input.size() || input[colon] != ':') return std::nullopt;
    ParsedUrl url;
    url.scheme = ascii_lowercase(std::string_view(input).substr(0, colon));
    std::string_view rest = std::string_view(input).substr(colon + 1);

    if (url.scheme == "file") {
        // The rule refuses the scheme whatever follows, so nothing of it is parsed further.
        url.path = std::string(rest);
        return url;
    }
    // Neither an authority nor a path holds a "?" or a "#", so the first "#" starts the fragment
    // and the first "?" before it the query.
    const bool special = is_special(url.scheme);
    const auto hash = rest.find('#');
    // rest is not shortened here; the steps below stop at "?" or "#" on their own.
    if (hash != std::string_view::npos) url.fragment = percent_encoded(rest.substr(hash + 1), EncodeSet::Fragment);
    const std::string_view before_fragment = rest.substr(0, hash);
    if (const auto question = before_fragment.find('?'); question != std::string_view::npos) {
        url.query = percent_encoded(before_fragment.substr(question + 1),
                                    special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    }
    if (special) {
        // Any run of slashes and backslashes leads to the authority.
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
        const auto end = rest.find_first_of("/\\?#");
        if (!parse_authority(rest.substr(0, end), true, url)) return std::nullopt;
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        // parse_path expects the text after the first slash, so one is removed here; when the path
        // is missing it still returns "/".
        if (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
        url.path = parse_path(rest, true);
        return url;
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto end = rest.find_first_of("/?#");
        if (!parse_authority(rest.substr(0, end), false, url)) return std::nullopt;
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        if (rest.starts_with('/')) url.path = parse_path(rest.substr(1), false);
        return url;
    }
    if (rest.starts_with('/')) {
        url.path = parse_path(rest.substr(1), false);
        return url;
    }
    // An opaque path, up to the query or the fragment.
    url.path = percent_encoded(rest.substr(0, rest.find_first_of("?#")), EncodeSet::C0Control);
    return url;
}

std::string serialize_url(const ParsedUrl& url) { return serialize(url).text; }

bool is_written_as_serialized(std::string_view text, const ParsedUrl& url) {
    Serialization expected = serialize(url);
    // Drops the "/" only when the text is exactly one byte shorter. It lies behind the host, so
    // the host offsets stay valid.
    if (is_special(url.scheme) && url.path == "/" && text.size() + 1 == expected.text.size()) {
        expected.text.erase(expected.path_start, 1);
    }
    if (text.size() != expected.text.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool any_case = i < url.scheme.size() || (i >= expected.host_start && i < expected.host_end);
        if (text[i] == expected.text[i]) continue;
        if (!any_case || ascii_lower(text[i]) != ascii_lower(expected.text[i])) return false;
    }
    return true;
}

}  // namespace wrenfold::workflow
