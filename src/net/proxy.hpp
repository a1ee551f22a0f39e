#pragma once
// The proxy a connection goes through, as the environment names it: one
// reading, libcurl's documented rule, for the control plane and the uploads
// alike, so that both sides of a program leave the machine the same way.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace orbo::net {

// A proxy parsed from a variable's value.
struct Proxy {
    std::string scheme;  // lower case: http (when the value has none), https, socks4, socks4a, socks5, socks5h
    std::string host;    // an IPv6 address keeps its brackets
    std::uint16_t port = 0;
    std::optional<std::string> user;  // percent-decoded, as is the password
    std::string password;
    std::string variable;  // the variable that named it

    // "scheme://host:port": the proxy without its credentials, the only form
    // that logs and messages show.
    [[nodiscard]] std::string address() const;
    // "host:port".
    [[nodiscard]] std::string authority() const;
    // The Proxy-Authorization value for the credentials ("Basic " and the
    // base64 of "user:password"); empty without a user.
    [[nodiscard]] std::string basic_authorization() const;
};

// Reads one environment variable; nullopt when it is unset.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
// The process's environment.
std::optional<std::string> process_environment(std::string_view name);

// Who connects. The control plane also honours gRPC's own `grpc_proxy`
// (before the rule below, for every target) with `no_grpc_proxy`, else the
// no-proxy list below, as its exceptions.
enum class Road { Uploads, ControlPlane };

// The proxy for a connection to `host` over `scheme` ("http" or "https"), or
// nullopt to connect directly. The rule, libcurl's:
//   - http to a loopback host (localhost, 127.0.0.0/8, ::1) is never proxied;
//   - no_proxy, else NO_PROXY: "*" alone for every host, else a list
//     (commas or blanks) of host names, which match themselves and their
//     subdomains (a leading or trailing dot is ignored, case too), and of
//     IPv4 or IPv6 addresses, with an optional /bits network;
//   - otherwise <scheme>_proxy, else <SCHEME>_PROXY (never HTTP_PROXY), else
//     all_proxy, else ALL_PROXY.
// An empty variable of these counts as unset, as in libcurl (grpc_proxy and
// no_grpc_proxy keep gRPC's reading: set counts, an empty grpc_proxy is no
// proxy). A proxy without a scheme is http://, without a port 1080 (443 for
// https, and for grpc_proxy whatever its scheme, as gRPC's tools read it).
// Fails, naming the variable but never its value nor any part of it, when
// the value that applies is not a proxy URL.
util::Result<std::optional<Proxy>> proxy_for(std::string_view scheme, std::string_view host, Road road,
                                             const Environment& environment = process_environment);

// The port of a proxy value that names none: libcurl's (1080, 443 for
// https://), or the one gRPC's tools take for grpc_proxy (443).
enum class DefaultPort { Curl, Grpc };

// Parses a proxy variable's value (see proxy_for); `variable` names it in
// errors and in the result. A scheme is a prefix shaped like one (a letter,
// then letters, digits, '+', '-' or '.') before "://". A value whose user or
// password holds an unencoded '/', '?' or '#' (an '@' after the authority's
// end), or whose authority holds a ':' followed by anything but a port, is
// refused.
util::Result<Proxy> parse_proxy(std::string_view value, std::string_view variable,
                                DefaultPort default_port = DefaultPort::Curl);

// Whether the no-proxy list `list` names `host` (a name, an IPv4 address or
// a bracketed IPv6 address).
bool no_proxy_names(std::string_view list, std::string_view host);

// localhost (any case, with or without its final dot), 127.0.0.0/8 or [::1].
bool is_loopback_host(std::string_view host);

}  // namespace orbo::net
