/*
 * Parses the control-plane address and classifies its host. parse_uri first rejects empty text,
 * overlong text and any byte outside the URI set. It then picks path form (leading '/' or "*"),
 * absolute form (a scheme followed by "://"), or bare authority form. The last two pass the
 * authority to parse_authority, which fills host, port and authority in the Uri. classify_host
 * then tells an IPv6 literal, an IPv4 address and a DNS name apart, using inet_pton and the label
 * rules of valid_dns_name.
 */
#include "controlplane/uri.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include "util/text.hpp"

namespace orbo::controlplane {
namespace {

constexpr std::size_t k_max_uri_length = 65534;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Unreserved, reserved and the percent sign: every byte a URI may hold as it stands.
bool is_uri_char(char c) {
    if (is_alpha(c) || is_digit(c)) return true;
    // '%' passes on its own; escape sequences are not checked. Space, '"', '<' and control bytes
    // fail.
    return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool valid_scheme(std::string_view scheme) {
    if (scheme.empty() || !is_alpha(scheme.front())) return false;
    for (char c : scheme) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

std::expected<void, std::string> parse_authority(std::string_view authority, Uri& uri) {
    // The last '@' ends the user information, so "u@x@host:80" leaves "host:80".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected("invalid authority");
        // The host keeps its brackets, as Uri documents.
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected("invalid authority");
            port = after.substr(1);
        }
    } else {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            // A second colon fails, so an unbracketed IPv6 address such as "::1:80" is rejected.
            if (port.find(':') != std::string_view::npos) return std::unexpected("invalid authority");
        }
    }
    const bool bracketed = !host.empty() && host.front() == '[';
    const std::string_view inside = bracketed ? host.substr(1, host.size() - 2) : host;
    // Brackets inside the host fail: "a[b" and "[[::1]]" are both rejected.
    if (inside.find_first_of("[]") != std::string_view::npos) return std::unexpected("invalid authority");
    if (!port.empty()) {
        unsigned value = 0;
        for (char c : port) {
            if (!is_digit(c)) return std::unexpected("invalid port");
            value = value * 10 + static_cast<unsigned>(c - '0');
            // Checked after each digit, so a long digit string cannot overflow. "65536" fails at
            // its last digit, and "080" is 80. An empty port ("host:") leaves the port unset.
            if (value > 65535) return std::unexpected("invalid port");
        }
        uri.port = static_cast<std::uint16_t>(value);
    }
    uri.host = std::string(host);
    // The authority is rebuilt from the host and port text, so user information is gone and the
    // port keeps its digits as written.
    uri.authority = port.empty() ? uri.host : fmt::format("{}:{}", host, port);
    return {};
}

bool valid_dns_name(std::string_view name) {
    // One trailing dot, as in a fully qualified name, is allowed.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    bool last_label_numeric = false;
    while (!name.empty()) {
        const auto dot = name.find('.');
        const std::string_view label = name.substr(0, dot);
        name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
        // After the trailing dot is removed, "a.." is "a.": the last dot leaves nothing behind it,
        // so it fails.
        if (dot != std::string_view::npos && name.empty()) return false;  // "a..": empty last label
        if (label.empty() || label.size() > 63) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        last_label_numeric = true;
        for (char c : label) {
            if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '_') return false;
            if (!is_digit(c)) last_label_numeric = false;
        }
    }
    // An all-digit final label would read as a malformed IPv4 address.
    return !last_label_numeric;
}

}  // namespace

std::expected<Uri, std::string> parse_uri(std::string_view text) {
    if (text.empty()) return std::unexpected("empty string");
    if (text.size() > k_max_uri_length) return std::unexpected("uri too long");
    for (char c : text) {
        if (!is_uri_char(c)) return std::unexpected("invalid uri character");
    }
    Uri uri;
    // Path form carries no scheme, host or port.
    if (text.front() == '/' || text == "*") {
        uri.path_and_query = std::string(text);
        return uri;
    }
    if (const auto separator = text.find("://"); separator != std::string_view::npos) {
        const std::string_view scheme = text.substr(0, separator);
        if (!valid_scheme(scheme)) return std::unexpected("invalid scheme");
        uri.scheme = std::string(scheme);
        const std::string_view rest = text.substr(separator + 3);
        const auto authority_end = rest.find_first_of("/?#");
        const std::string_view authority = rest.substr(0, authority_end);
        if (authority.empty()) return std::unexpected("invalid format");
        if (auto parsed = parse_authority(authority, uri); !parsed) return std::unexpected(parsed.error());
        if (authority_end != std::string_view::npos) uri.path_and_query = std::string(rest.substr(authority_end));
        return uri;
    }
    // Authority form ("localhost:50051"): nothing but host and port.
    if (text.find_first_of("/?#") != std::string_view::npos) return std::unexpected("invalid format");
    if (auto parsed = parse_authority(text, uri); !parsed) return std::unexpected(parsed.error());
    // ":80" parses to an empty host and is refused here.
    if (uri.host.empty()) return std::unexpected("invalid format");
    return uri;
}

std::expected<HostKind, std::string> classify_host(std::string_view host) {
    if (host.empty()) return std::unexpected("invalid URI");
    const std::string text(host);
    if (host.front() == '[') {
        in6_addr address{};
        const std::string inner(host.substr(1, host.size() - 2));
        // The brackets are stripped before inet_pton, which must accept the whole inside, and the
        // closing bracket must be the last byte.
        if (host.back() == ']' && ::inet_pton(AF_INET6, inner.c_str(), &address) == 1) return HostKind::Ipv6;
        return std::unexpected("invalid dns name");
    }
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) == 1) return HostKind::Ipv4;
    if (valid_dns_name(host)) return HostKind::Dns;
    return std::unexpected("invalid dns name");
}

}  // namespace orbo::controlplane
