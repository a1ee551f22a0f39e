/*
 * Chooses the proxy a connection uses from environment variables and parses its URL. proxy_for
 * reads variables through the given Environment and checks the no-proxy list with no_proxy_names.
 * That function classifies the host as a name, an IPv4 address or a bracketed IPv6 address, then
 * hands each list entry to entry_names. The value that applies becomes a Proxy through
 * parse_proxy, which takes scheme, credentials, host and port in that order, each step narrowing
 * the remaining text. Every refusal comes from unusable and names the variable, and no state is
 * kept between calls.
 */
#include "net/proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "util/text.hpp"

namespace orbo::net {
namespace {

// The schemes parse_proxy accepts, matched after lower-casing; any other well-formed scheme, such
// as "ftp", is refused rather than read as http.
constexpr std::array<std::string_view, 6> k_schemes = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

// libcurl's port for a proxy URL that names none; gRPC's is 443 whatever
// the scheme.
constexpr std::uint16_t k_default_proxy_port = 1080;
constexpr std::uint16_t k_default_https_proxy_port = 443;
constexpr std::uint16_t k_default_grpc_proxy_port = 443;

// EVP_EncodeBlock writes 4 characters per 3 input bytes, rounded up, and then a terminating NUL,
// hence the +1; the string is then cut to the returned length. For a 2-byte input the buffer holds
// 5 bytes and the result is 4 characters.
std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(std::max(length, 0)));
    return out;
}

// inet_pton needs a NUL-terminated string, so the view is copied; it returns 1 only for a complete
// address of the family, which makes these also the tests of a host's form.
bool parse_ipv4(std::string_view text, in_addr& out) {
    return ::inet_pton(AF_INET, std::string(text).c_str(), &out) == 1;
}
bool parse_ipv6(std::string_view text, in6_addr& out) {
    return ::inet_pton(AF_INET6, std::string(text).c_str(), &out) == 1;
}

// Blanks and commas both separate no-proxy entries.
bool blank(char c) { return c == ' ' || c == '\t'; }

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A URL scheme's shape: a letter, then letters, digits, '+', '-' and '.'.
bool is_scheme(std::string_view text) {
    // An empty prefix, or one starting with a digit or symbol, is not a scheme, so the value is
    // then read as having none.
    if (text.empty() || !ascii_letter(text.front())) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
}

// An address against a network entry "address[/bits]", as libcurl compares
// them: no bits, or out-of-range bits, mean the whole address (IPv4) or
// whatever the check of the whole bytes gives (IPv6).
bool ipv4_in(std::string_view host, std::string_view network, unsigned bits) {
    in_addr address{};
    in_addr check{};
    // Bits above 32, or either side not being a dotted IPv4 address, means no match.
    if (bits > 32 || !parse_ipv4(host, address) || !parse_ipv4(network, check)) return false;
    if (bits != 0 && bits != 32) {
        const std::uint32_t mask = 0xffffffffu << (32 - bits);
        return ((ntohl(address.s_addr) ^ ntohl(check.s_addr)) & mask) == 0;
    }
    return address.s_addr == check.s_addr;
}

bool ipv6_in(std::string_view host, std::string_view network, unsigned bits) {
    // An entry without '/' compares the whole 128-bit address.
    if (bits == 0) bits = 128;
    in6_addr address{};
    in6_addr check{};
    if (!parse_ipv6(host, address) || !parse_ipv6(network, check)) return false;
    // A prefix is compared as whole bytes, then the high bits of the next byte: /65 compares 8
    // bytes and the top bit of byte 8 (mask 0x80); /129 and above match nothing.
    const unsigned bytes = bits / 8;
    const unsigned rest = bits % 8;
    if (bytes > 16 || (bytes == 16 && rest != 0)) return false;
    if (std::memcmp(&address, &check, bytes) != 0) return false;
    if (rest != 0) {
        const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
        return ((address.s6_addr[bytes] ^ check.s6_addr[bytes]) & mask) == 0;
    }
    return true;
}

// How no_proxy_names classified the host; it decides whether entries compare as domain names or as
// addresses.
enum class HostForm { Name, Ipv4, Ipv6 };

bool entry_names(std::string_view entry, std::string_view host, HostForm form) {
    if (form == HostForm::Name) {
        // One trailing and one leading dot of the entry are dropped, so ".example.com" acts as
        // "example.com".
        if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
        if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
        const std::string name = util::text::ascii_lower(host);
        const std::string wanted = util::text::ascii_lower(entry);
        // Names match case-insensitively, either exactly or as a subdomain whose suffix is
        // preceded by a dot. For "a.example.com" (13 chars) and "example.com" (11), name[1] is
        // '.', a match; "notexample.com" has 't' there.
        if (wanted.size() == name.size()) return wanted == name;
        return wanted.size() < name.size() && name[name.size() - wanted.size() - 1] == '.' && name.ends_with(wanted);
    }
    std::string_view network = entry;
    unsigned bits = 0;
    if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
        network = entry.substr(0, slash);
        // atoi yields 0 for non-numeric bits, which the address tests read as the whole address; a
        // negative count wraps to a huge unsigned value that matches nothing.
        bits = static_cast<unsigned>(std::atoi(std::string(entry.substr(slash + 1)).c_str()));
    }
    return form == HostForm::Ipv6 ? ipv6_in(host, network, bits) : ipv4_in(host, network, bits);
}

util::Error unusable(std::string_view variable, std::string_view reason) {
    return util::Error(fmt::format("the proxy that {} names cannot be used: {}", variable, reason));
}

}  // namespace

std::string Proxy::address() const { return fmt::format("{}://{}:{}", scheme, host, port); }

std::string Proxy::authority() const { return fmt::format("{}:{}", host, port); }

// A user without a password still gives credentials, encoding "user:"; only a missing user gives
// an empty string.
std::string Proxy::basic_authorization() const {
    if (!user) return {};
    return "Basic " + base64(*user + ":" + password);
}

// A variable set to the empty string returns an empty string, not nullopt; proxy_for relies on
// that difference for grpc_proxy and no_grpc_proxy.
std::optional<std::string> process_environment(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

bool is_loopback_host(std::string_view host) {
    // Only a bracketed form is read as IPv6, and only ::1 counts; "[]" is too short to try.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr address{};
        return parse_ipv6(host.substr(1, host.size() - 2), address) &&
               std::memcmp(&address, &in6addr_loopback, sizeof address) == 0;
    }
    if (in_addr address{}; parse_ipv4(host, address)) return (ntohl(address.s_addr) >> 24) == 127;
    std::string name = util::text::ascii_lower(host);
    // One final dot is dropped, so "LOCALHOST." matches too.
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name == "localhost";
}

bool no_proxy_names(std::string_view list, std::string_view host) {
    // The wildcard applies only when the whole list is exactly "*"; inside a longer list "*" is
    // compared like a name and matches no ordinary host.
    if (host.empty() || list.empty()) return false;
    if (list == "*") return true;
    HostForm form = HostForm::Name;
    // A bracketed host is reduced to the address inside; one without its ']' matches nothing.
    if (host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        host = host.substr(1, close - 1);
        form = HostForm::Ipv6;
    } else if (in_addr address{}; parse_ipv4(host, address)) {
        form = HostForm::Ipv4;
    } else if (host.back() == '.') {
        host.remove_suffix(1);
    }
    std::size_t at = 0;
    while (at < list.size()) {
        while (at < list.size() && (blank(list[at]) || list[at] == ',')) ++at;
        const std::size_t start = at;
        while (at < list.size() && !blank(list[at]) && list[at] != ',') ++at;
        // Requiring at > start keeps runs of separators, as in "a.com,, b.com", from producing an
        // empty entry.
        if (at > start && entry_names(list.substr(start, at - start), host, form)) return true;
    }
    return false;
}

util::Result<Proxy> parse_proxy(std::string_view value, std::string_view variable, DefaultPort default_port) {
    Proxy proxy;
    proxy.variable = std::string(variable);
    std::string_view rest = value;
    if (const auto separator = rest.find("://");
        separator != std::string_view::npos && is_scheme(rest.substr(0, separator))) {
        proxy.scheme = util::text::ascii_lower(rest.substr(0, separator));
        rest.remove_prefix(separator + 3);
        if (std::find(k_schemes.begin(), k_schemes.end(), proxy.scheme) == k_schemes.end()) {
            return util::fail(unusable(variable, fmt::format("unsupported scheme \"{}\"", proxy.scheme)));
        }
    } else {
        proxy.scheme = "http";
    }
    const auto authority_end = rest.find_first_of("/?#");
    // The user and password end at an '@' that the authority holds: one after
    // its end means that a '/', '?' or '#' of theirs cut it, and what is left
    // before the cut would name part of them as the host.
    if (authority_end != std::string_view::npos && rest.find('@', authority_end) != std::string_view::npos) {
        return util::fail(unusable(variable, "a '/', '?' or '#' in its user or password must be percent-encoded"));
    }
    // Any path, query or fragment after the authority is ignored.
    rest = rest.substr(0, authority_end);
    // The last '@' ends the credentials, so an '@' inside them still leaves the right host; the
    // first ':' splits user from password, so a password may hold colons. A bare '@' gives an
    // empty but present user.
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        const std::string_view credentials = rest.substr(0, at);
        const auto colon = credentials.find(':');
        proxy.user = util::text::percent_decoded(credentials.substr(0, colon));
        if (colon != std::string_view::npos) {
            proxy.password = util::text::percent_decoded(credentials.substr(colon + 1));
        }
        rest.remove_prefix(at + 1);
    }
    std::string_view port;
    // A bracketed host must be a valid IPv6 address followed by nothing or ":port", and is kept
    // with its brackets.
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        in6_addr address{};
        if (close == std::string_view::npos || !parse_ipv6(rest.substr(1, close - 1), address)) {
            return util::fail(unusable(variable, "invalid IPv6 address"));
        }
        proxy.host = std::string(rest.substr(0, close + 1));
        rest.remove_prefix(close + 1);
        if (!rest.empty() && rest.front() != ':') return util::fail(unusable(variable, "invalid host"));
        // A trailing ':' alone leaves the port empty, and so the default.
        port = rest.empty() ? std::string_view{} : rest.substr(1);
    } else {
        // The first ':' ends the host, so in "host:1:2" the port is "1:2" and is refused below.
        const auto colon = rest.find(':');
        proxy.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    }
    if (proxy.host.empty()) return util::fail(unusable(variable, "no host"));
    if (proxy.host.find_first_of(" \t\r\n") != std::string::npos) return util::fail(unusable(variable, "invalid host"));
    // An empty port takes the default: 443 for any grpc_proxy value, else 443 for https and 1080
    // for the rest.
    if (port.empty() && default_port == DefaultPort::Grpc) {
        proxy.port = k_default_grpc_proxy_port;
    } else if (port.empty()) {
        proxy.port = proxy.scheme == "https" ? k_default_https_proxy_port : k_default_proxy_port;
    } else {
        // Digits only; checking number > 65535 before each multiply keeps it below 655360, so it
        // never overflows. "65536" passes the loop and is refused below, as is "0".
        unsigned number = 0;
        for (char c : port) {
            if (c < '0' || c > '9' || number > 65535) return util::fail(unusable(variable, "invalid port"));
            number = number * 10 + static_cast<unsigned>(c - '0');
        }
        if (number == 0 || number > 65535) return util::fail(unusable(variable, "invalid port"));
        proxy.port = static_cast<std::uint16_t>(number);
    }
    return proxy;
}

util::Result<std::optional<Proxy>> proxy_for(std::string_view scheme, std::string_view host, Road road,
                                             const Environment& environment) {
    // Only http skips the loopback host, so https to localhost still follows the variables below.
    const std::string lower_scheme = util::text::ascii_lower(scheme);
    // The bearer token and the uploads to a stand-in on this machine stay on it.
    if (lower_scheme == "http" && is_loopback_host(host)) return std::nullopt;

    // libcurl's variables count only when they hold something, as its
    // curl_getenv reads them: an empty one is as good as unset, so that a
    // shell's `no_proxy=` leaves NO_PROXY to decide. The lower-case name first.
    const auto curl_variable = [&](std::string_view name) {
        auto value = environment(name);
        return value && !value->empty() ? value : std::nullopt;
    };
    const auto either_case = [&](std::string_view lower, std::string_view upper) {
        auto value = curl_variable(lower);
        return value ? value : curl_variable(upper);
    };
    const auto chosen = [&](std::optional<std::string> value, std::string_view variable,
                            DefaultPort default_port = DefaultPort::Curl) -> util::Result<std::optional<Proxy>> {
        // An unset or empty value means a direct connection; a value that does not parse fails the
        // whole lookup instead of falling back to another variable.
        if (!value || value->empty()) return std::nullopt;
        auto proxy = parse_proxy(*value, variable, default_port);
        if (!proxy) return util::fail(proxy.error());
        return std::optional<Proxy>(std::move(*proxy));
    };
    const auto no_proxy = either_case("no_proxy", "NO_PROXY");

    // gRPC's own pair keeps gRPC's reading: set counts, and an empty
    // grpc_proxy means no proxy.
    if (road == Road::ControlPlane) {
        // A set grpc_proxy decides alone: an empty one makes chosen return nullopt, and the
        // variables below are never read.
        if (auto grpc_proxy = environment("grpc_proxy")) {
            const auto exceptions = environment("no_grpc_proxy");
            // A set no_grpc_proxy, even an empty one, replaces no_proxy as the exception list;
            // only an unset one falls back to it.
            if (no_proxy_names((exceptions ? exceptions : no_proxy).value_or(""), host)) return std::nullopt;
            return chosen(std::move(grpc_proxy), "grpc_proxy", DefaultPort::Grpc);
        }
    }
    // The no-proxy list is checked before any proxy variable, so an excepted host never needs a
    // parsable proxy value.
    if (no_proxy_names(no_proxy.value_or(""), host)) return std::nullopt;

    // For "https" these are https_proxy and HTTPS_PROXY.
    const std::string lower = lower_scheme + "_proxy";
    std::string upper = lower;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // HTTP_PROXY is left alone, as libcurl does: a web server's CGI programs
    // get it from the request's "Proxy" header.
    if (auto value = curl_variable(lower)) return chosen(std::move(value), lower);
    if (lower_scheme != "http") {
        if (auto value = curl_variable(upper)) return chosen(std::move(value), upper);
    }
    if (auto value = curl_variable("all_proxy")) return chosen(std::move(value), "all_proxy");
    // chosen turns an unset or empty ALL_PROXY into nullopt, a direct connection.
    return chosen(curl_variable("ALL_PROXY"), "ALL_PROXY");
}

}  // namespace orbo::net
