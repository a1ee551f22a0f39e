#pragma once
// The control-plane URL as the channel reads it: an HTTP URI (absolute,
// authority-only or path-only) split into scheme, host and port.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orbo::controlplane {

struct Uri {
    std::string scheme;               // empty when the text has none
    std::string host;                 // empty when the text has no authority; IPv6 keeps its brackets
    std::optional<std::uint16_t> port;
    std::string authority;            // host[:port] as the text gives them, without user information
    std::string path_and_query;
};

// Parses `text`; the error is the parser's reason ("empty string", "uri too
// long", "invalid uri character", "invalid scheme", "invalid authority",
// "invalid port", "invalid format").
std::expected<Uri, std::string> parse_uri(std::string_view text);

enum class HostKind { Dns, Ipv4, Ipv6 };

// What a host names: a DNS name or an IP address. The error is "invalid URI"
// for an empty host and "invalid dns name" for anything else that is neither.
std::expected<HostKind, std::string> classify_host(std::string_view host);

}  // namespace orbo::controlplane
