#include "controlplane/channel.hpp"

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "controlplane/connection_sockets.hpp"
#include "controlplane/grpc_library.hpp"
#include "controlplane/library_log.hpp"
#include "controlplane/uri.hpp"
#include "net/proxy.hpp"
#include "net/trust_store.hpp"
#include "util/log.hpp"
#include "util/per_process.hpp"
#include "util/text.hpp"

namespace orbo::controlplane {
namespace {

// A method no control plane serves: asking for it on a failed channel makes
// the library tell why its connection failed.
constexpr const char* k_probe_method = "/orbo.channel.v1.ConnectionProbe/Probe";

// How grpc 1.51 reports a TLS handshake in which the server chose no
// application protocol.
constexpr std::string_view k_no_alpn_reason = "Cannot check peer: missing selected ALPN property.";

// How long a connection may take to come up, TCP, a proxy's answer to
// CONNECT and TLS together: the library's own default, named here so that
// the messages can say it.
constexpr std::chrono::seconds k_connect_limit{20};

// The library's whole reason when it cut, at that limit, the connection to
// a proxy that had sent nothing: its CONNECT handshake ends with the
// socket's shutdown, and the reason names the proxy's address alone. A
// tunnel that opened but whose TLS handshake went unanswered ends with
// another reason ("Handshake read failed").
constexpr std::string_view k_cut_connection_reason = "FD Shutdown";

util::Error transport_error(std::string reason) { return util::Error("transport error", {std::move(reason)}); }

// The arguments of grpc 1.51's CONNECT handshaker, which declares them in its
// internal headers only: where the tunnel goes, and the headers of the request.
constexpr const char* k_connect_server_argument = "grpc.http_connect_server";
constexpr const char* k_connect_headers_argument = "grpc.http_connect_headers";

grpc::ChannelArguments channel_arguments(const Uri& uri, std::uint16_t port, const std::optional<net::Proxy>& proxy,
                                         const ConnectionSockets& sockets) {
    grpc::ChannelArguments args;
    // Requests name the server as the URL does: the library would otherwise
    // send the address it connects to, with the scheme's default port added
    // when the URL has none. TLS checks the certificate against this name too.
    args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, uri.authority);
    // Reply sizes are checked by the call itself, with its own status text.
    args.SetMaxReceiveMessageSize(-1);
    // Only the identity encoding is offered to the server.
    args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1);
    // A request the server never saw (refused, above the last stream id of
    // its GOAWAY, or never sent because the connection was going away) is
    // sent again by the library, on the next connection: it cannot have been
    // processed, so it is the same request, not a retry. Retries of anything
    // the server may have seen would need a retry policy, which only a
    // service configuration gives, and none is taken from a name server.
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 1);
    args.SetInt(GRPC_ARG_SERVICE_CONFIG_DISABLE_RESOLUTION, 1);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS,
                static_cast<int>(std::chrono::milliseconds(k_connect_limit).count()));
    // The sockets of the channel's connections, to see that a server ended
    // one before a request is written on it.
    args.SetSocketMutator(sockets.hook());
    // The registry below is the only sharing: no connection is taken from, or
    // given to, the library's global pool.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // The proxy is chosen by the rule the uploads follow too: the library's
    // own reading of the environment (lower-case names only, its own
    // exceptions) never decides. A loopback channel has none, so its
    // cleartext stream, bearer token included, stays on this machine.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    if (proxy) {
        // The connection goes to the proxy, which opens the tunnel to the
        // URL's host and port (the name is resolved there).
        args.SetString(k_connect_server_argument, fmt::format("{}:{}", uri.host, port));
        if (proxy->user) {
            const std::string authorization = proxy->basic_authorization();
            // The library's traces quote the arguments: the credentials are
            // left out of its records by their value too.
            library_secrets().add(std::string_view(authorization).substr(authorization.find(' ') + 1));
            args.SetString(k_connect_headers_argument, "Proxy-Authorization:" + authorization);
        }
    }
    return args;
}

// The library keeps the reason of a failed connection to itself; a call that
// may not wait for readiness fails at once and carries it in its message.
std::string connection_failure_reason(const std::shared_ptr<grpc::Channel>& channel) {
    grpc::GenericStub stub(channel);
    grpc::ClientContext context;
    context.set_wait_for_ready(false);
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    grpc::Slice empty("");
    grpc::ByteBuffer request(&empty, 1);
    grpc::ByteBuffer reply;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&context, k_probe_method, grpc::StubOptions(), &request, &reply,
                   [&done](grpc::Status status) { done.set_value(std::move(status)); });
    const grpc::Status status = done.get_future().get();
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE && !status.error_message().empty()) {
        // A TLS server that selected no protocol (or not HTTP/2) by ALPN: the
        // library words it as a peer check, which says nothing to a user.
        if (status.error_message().find(k_no_alpn_reason) != std::string::npos) return "HTTP/2 was not negotiated.";
        return redact_credentials(status.error_message());
    }
    return "connection failed";
}

// The process's channels, one per control-plane URL: every client of a
// command and every SDK submission shares its connection, so one process pays
// for one TCP and TLS handshake per URL. Never destroyed: the library's
// threads may use a channel until the process ends.
class ChannelRegistry {
public:
    // What a channel was made with, besides its URL: a channel trusts the
    // roots, and goes through the proxy, of the moment it was made.
    struct Setting {
        std::shared_ptr<const std::string> roots;  // null for cleartext
        std::string proxy;                         // address and credentials; empty for none
        friend bool operator==(const Setting&, const Setting&) = default;
    };
    struct Entry {
        std::shared_ptr<grpc::Channel> handle;
        std::shared_ptr<const ConnectionSockets> sockets;
        Setting setting;
        std::shared_ptr<ConnectionUse> use;
    };

    // The channel for `url`; `create` makes one when there is none, when the
    // environment now gives another setting (the new roots or proxy serve
    // this and every later operation), or when the one there is not to be
    // trusted with a new operation: the caller then connects anew, as the
    // first one did. Calls in flight on the one replaced go on there.
    Entry get_or_create(const std::string& url, const Setting& setting, const std::function<Entry()>& create) {
        std::lock_guard lock(m_mutex);
        auto& entry = m_channels[url];
        if (entry.handle && entry.setting != setting) {
            ORBO_DEBUG("orbo_controlplane::channel", "The trusted roots or the proxy changed; connecting anew");
            entry = {};
        }
        if (entry.handle) {
            if (const char* reason = distrust(entry)) {
                ORBO_DEBUG("orbo_controlplane::channel", "{}; connecting anew", reason);
                entry = {};
            }
        }
        if (!entry.handle) entry = create();
        return entry;
    }

    // A channel whose connection failed is dropped, so that the next
    // operation starts over with a new one, as if it were the first.
    void forget(const std::string& url, const std::shared_ptr<grpc::Channel>& handle) {
        std::lock_guard lock(m_mutex);
        if (auto found = m_channels.find(url); found != m_channels.end() && found->second.handle == handle) {
            m_channels.erase(found);
        }
    }

private:
    // Why `entry` must not carry a new operation's calls, or null. A failed
    // connection is not reported again: the library would report its old
    // failure at once, though the server may be back by now.
    static const char* distrust(const Entry& entry) {
        if (entry.sockets->newest_ended_by_server()) return "The server ended the connection";
        const auto state = entry.handle->GetState(false);
        if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return "The connection failed";
        switch (entry.use->standing(connection_clock_now())) {
            case Standing::Trusted: return nullptr;
            case Standing::Lost: return "A call lost the connection";
            case Standing::Cancelled: return "A call on the connection was cancelled";
            case Standing::Idle: return "The connection has carried no call for longer than its reuse limit";
        }
        return nullptr;
    }

    std::mutex m_mutex;
    std::unordered_map<std::string, Entry> m_channels;
};

// Where a channel for one control-plane URL goes, and what it is made with.
struct Destination {
    std::string url;
    Uri uri;
    bool tls = false;
    std::uint16_t port = 0;
    std::optional<net::Proxy> proxy;
    ChannelRegistry::Setting setting;
    std::string target;  // the library's name of what the connection goes to
};

// Reads `url` and the environment's proxy and roots into a destination, or
// refuses it: the checks come before any connection is made.
util::Result<Destination> destination_of(std::string url) {
    const auto creation_error = [&](std::string reason) {
        return util::Error(fmt::format("Failed to create channel at path {}", url), {std::move(reason)});
    };
    auto uri = parse_uri(url);
    if (!uri) return util::fail(creation_error(uri.error()));

    const auto host_kind = classify_host(uri->host);
    if (!host_kind) return util::fail(transport_error(host_kind.error()));
    const std::string scheme = util::text::ascii_lower(uri->scheme);
    const bool tls = scheme == "https";
    // The bearer token travels with every call: in cleartext only as far as
    // this machine's own loopback interface.
    if (!tls && !(scheme == "http" && net::is_loopback_host(uri->host))) {
        return util::fail(creation_error(
            fmt::format("refusing to send credentials in cleartext to {}: use https, or http with a loopback host "
                        "(localhost, 127.0.0.0/8, ::1)",
                        uri->host)));
    }
    // The proxy, by the rule the uploads follow.
    auto proxy = net::proxy_for(scheme, uri->host, net::Road::ControlPlane);
    if (!proxy) return util::fail(creation_error(proxy.error().message()));
    if (*proxy && (*proxy)->scheme != "http") {
        return util::fail(creation_error(fmt::format(
            "the proxy that {} names ({}) cannot carry the control-plane connection: only http:// proxies can",
            (*proxy)->variable, (*proxy)->address())));
    }
    // Only TLS needs trust anchors, read anew for every operation; a
    // cleartext loopback channel reads none.
    ChannelRegistry::Setting setting;
    if (tls) {
        setting.roots = net::trusted_roots();
        if (setting.roots->empty()) {
            return util::fail(util::Error("transport error", {"no native certs found", net::why_no_certificates()}));
        }
    }
    if (*proxy) setting.proxy = (*proxy)->address() + "\n" + (*proxy)->basic_authorization();

    const std::uint16_t port = uri->port.value_or(tls ? 443 : 80);
    // A loopback name ("localhost", in any case, with or without its final
    // dot) that carries the token in cleartext is pinned to the loopback
    // address: a look-up could hand it to whatever a name server answers.
    const bool pinned = !tls && *host_kind == HostKind::Dns;
    std::string target = pinned ? fmt::format("ipv4:127.0.0.1:{}", port) : fmt::format("dns:///{}:{}", uri->host, port);
    if (*proxy) target = fmt::format("dns:///{}", (*proxy)->authority());
    return Destination{.url = std::move(url),
                       .uri = std::move(*uri),
                       .tls = tls,
                       .port = port,
                       .proxy = std::move(*proxy),
                       .setting = std::move(setting),
                       .target = std::move(target)};
}

// A new channel to `to`, not yet connected.
ChannelRegistry::Entry make_channel(const Destination& to) {
    if (to.proxy) {
        ORBO_DEBUG("orbo_controlplane::channel", "Connecting to {} through the proxy {} that {} names", to.url,
                   to.proxy->address(), to.proxy->variable);
    }
    auto sockets = std::make_shared<const ConnectionSockets>();
    std::shared_ptr<grpc::ChannelCredentials> credentials;
    if (to.tls) {
        grpc::SslCredentialsOptions options;
        options.pem_root_certs = *to.setting.roots;
        credentials = grpc::SslCredentials(options);
    } else {
        credentials = grpc::InsecureChannelCredentials();
    }
    auto arguments = channel_arguments(to.uri, to.port, to.proxy, *sockets);
    return ChannelRegistry::Entry{grpc::CreateCustomChannel(to.target, credentials, arguments), std::move(sockets),
                                  to.setting, std::make_shared<ConnectionUse>(connection_clock_now())};
}

// Connects now rather than on the first call, so that an unreachable control
// plane is reported before any request is made. A shared channel that is
// already up answers at once; one that fails is dropped from `registry`.
// The reason of a connection through `proxy` that failed: the library's,
// unless it says no more than that it cut a proxy that stayed silent.
std::string proxied_failure_reason(std::string reason, const net::Proxy& proxy) {
    if (!reason.ends_with(k_cut_connection_reason)) return reason;
    return fmt::format("the proxy at {} that {} names did not answer within {} s", proxy.authority(), proxy.variable,
                       k_connect_limit.count());
}

util::Status wait_until_ready(const std::shared_ptr<grpc::Channel>& handle, const Destination& to,
                              ChannelRegistry& registry, const util::CancelToken& cancel) {
    const std::string& url = to.url;
    auto state = handle->GetState(true);
    while (state != GRPC_CHANNEL_READY) {
        if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
            auto reason = connection_failure_reason(handle);
            if (to.proxy) reason = proxied_failure_reason(std::move(reason), *to.proxy);
            // The command line shows the outer message only; the cause is here.
            ORBO_DEBUG("orbo_controlplane::channel", "Connecting to {} failed: transport error: {}", url, reason);
            registry.forget(url, handle);
            return util::fail(util::Error(fmt::format("Failed to connect to endpoint {}", url),
                                          {"transport error", std::move(reason)}));
        }
        if (cancel.cancelled()) return util::fail(util::k_cancelled_message);
        handle->WaitForStateChange(state, std::chrono::system_clock::now() + util::CancelToken::k_poll_interval);
        state = handle->GetState(true);
    }
    return {};
}

}  // namespace

util::Result<Channel> get_channel(std::string_view url, const util::CancelToken& cancel) {
    if (auto started = start_library(); !started) return util::fail(started.error());
    auto destination = destination_of(std::string(url));
    if (!destination) return util::fail(destination.error());
    // A forked child must not speak on the parent's connections: it starts
    // without channels.
    auto& registry = util::per_process<ChannelRegistry>();
    auto entry = registry.get_or_create(destination->url, destination->setting,
                                        [&] { return make_channel(*destination); });
    if (auto ready = wait_until_ready(entry.handle, *destination, registry, cancel); !ready) {
        return util::fail(ready.error());
    }
    return Channel(std::move(entry.handle), destination->url, std::move(entry.use));
}

}  // namespace orbo::controlplane
