#pragma once

// A small URL parser for what the workflow URL rule reads, following the WHATWG URL Standard's
// basic URL parser for an input without a base: leading and trailing C0 controls and spaces are
// stripped and tabs and newlines removed; the scheme is lower-cased; the special schemes http
// and https go through the authority steps (slashes and backslashes, credentials, the port, the
// host parser with its forbidden code points, the IPv4 and IPv6 forms, and UTS #46 ToASCII of a
// host that is not ASCII, non-transitional, through libidn2); any other scheme keeps its path up
// to "?" or "#", with an authority when the path starts with "//". The credentials, the query
// and the fragment are kept percent-encoded, so that the URL can be written back as the Standard
// serializes it.
//
// libidn2 applies IDNA2008's rules on top of UTS #46, so it refuses some hosts that are not
// ASCII and that the Standard accepts: a label with a hyphen at either end or in its third and
// fourth places, a label longer than 63 bytes, and symbols such as emoji.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wrenfold::workflow {

struct ParsedUrl {
    // Lower-cased, without the colon.
    std::string scheme;
    // Serialized; empty when the URL has none.
    std::string username;
    std::string password;
    // Serialized: a domain in ASCII, an IPv4 address in dotted decimal, an IPv6 address in
    // brackets; none for a URL without an authority.
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    // Serialized, as a URL's pathname reads.
    std::string path;
    // Serialized, without the "?" or "#"; none when the input had no "?" or "#".
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// The URL, or none when the input is not a URL without a base. For a scheme that is neither
// special nor "mailto" or "tel", only the scheme is meant to be relied upon.
[[nodiscard]] std::optional<ParsedUrl> parse_url(std::string_view input);

// The URL as the Standard serializes it, as a URL's href reads. A "file" URL is not parsed past
// its scheme, so its serialization is not the Standard's.
[[nodiscard]] std::string serialize_url(const ParsedUrl& url);

// Whether `text` is written exactly as `url` serializes, but for the ASCII case of the scheme and
// of the host and, for a special scheme, the "/" that an empty path is serialized as. Those three
// are the rewrites every reader of a URL agrees on; any other difference (white space or a
// control stripped, a backslash or a run of slashes taken for one slash, a byte percent-encoded,
// a host decoded, mapped or renumbered, a dot segment or a default port dropped) is a place where
// another reader may not see the URL the parser saw.
[[nodiscard]] bool is_written_as_serialized(std::string_view text, const ParsedUrl& url);

}  // namespace wrenfold::workflow
